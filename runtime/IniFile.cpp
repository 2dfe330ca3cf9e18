// TMemIniFile over iniparser: parsing and lookup are the library's; writing the file back is
// done here so that the layout is exactly "[section]", "key=value" lines and an empty line.
// AccList.ini holds the account's password, so no value passes through the library: it reads
// a copy of the file with each value replaced by a stand-in that leads to the value here,
// kept in buffers that are wiped when they are freed (the library's own line copies and its
// stdio buffer would keep the bytes in freed memory otherwise).
#include "runtime/IniFile.h"

#include <dictionary.h>
#include <fcntl.h>
#include <iniparser.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/MyWinFuncs.h"
#include "runtime/Secret.h"

namespace {

// iniparser 4.1 reads lines of at most this many bytes; longer ones fail the load.
constexpr std::size_t kParserLine = 1000;
// A value stand-in: this byte, then the value's index in vValues.
constexpr char kStandIn = '\x01';

std::string JoinKey(const String& strSection, const String& strKey) {
    return std::string(strSection.c_str()) + ":" + strKey.c_str();
}

// Leading and trailing white space off, as the library's strstrip does.
void Strip(WipedString& strText) {
    std::size_t nEnd = strText.size();
    while (nEnd > 0 && std::isspace(static_cast<unsigned char>(strText[nEnd - 1]))) --nEnd;
    std::size_t nBegin = 0;
    while (nBegin < nEnd && std::isspace(static_cast<unsigned char>(strText[nBegin]))) ++nBegin;
    std::memmove(&strText[0], strText.data() + nBegin, nEnd - nBegin);
    WipeMemory(&strText[nEnd - nBegin], strText.size() - (nEnd - nBegin));
    strText.resize(nEnd - nBegin);
}

// The key and value of a line as iniparser 4.1's line parser takes them (same patterns, same
// order); false for an empty line, a comment, a section or a syntax error.
bool ParseValueLine(const WipedString& strLogical, WipedString& strKey, WipedString& strValue) {
    WipedString strLine(strLogical);
    Strip(strLine);
    std::size_t nLength = strLine.size();
    if (nLength < 1 || strLine[0] == '#' || strLine[0] == ';' || (strLine[0] == '[' && strLine[nLength - 1] == ']'))
        return false;
    WipedString strK(nLength + 1, '\0'), strV(nLength + 1, '\0');
    char* szK = &strK[0];
    char* szV = &strV[0];
    const char* szLine = strLine.c_str();
    bool fStripValue = false;
    if (std::sscanf(szLine, "%[^=] = \"%[^\"]\"", szK, szV) == 2 || std::sscanf(szLine, "%[^=] = '%[^\']'", szK, szV) == 2) {
    } else if (std::sscanf(szLine, "%[^=] = %[^;#]", szK, szV) == 2) {
        fStripValue = true;
    } else if (std::sscanf(szLine, "%[^=] = %[;#]", szK, szV) == 2 || std::sscanf(szLine, "%[^=] %[=]", szK, szV) == 2) {
        szV[0] = '\0';
    } else {
        return false;
    }
    strKey.assign(szK);
    strValue.assign(szV);
    if (fStripValue) {
        Strip(strValue);
        if (strValue == "\"\"" || strValue == "''") strValue.Wipe();
    }
    return true;
}

// The file's text with every value replaced by its stand-in (the values go to vValues), line
// for line as the library would read it: trailing white space and a joining backslash
// handled as it handles them. False for what the library would not read the same way (lines
// near its limit, zero bytes): that file is given to it as it is.
bool MaskValues(const WipedString& strFile, std::string& strMasked, std::vector<WipedString>& vValues) {
    if (std::memchr(strFile.data(), '\0', strFile.size()) != nullptr) return false;
    WipedString strLogical, strKey, strValue;
    std::size_t nAt = 0;
    while (nAt < strFile.size()) {
        std::size_t nEnd = strFile.find('\n', nAt);
        std::size_t nNext = nEnd == std::string::npos ? strFile.size() : nEnd + 1;
        if (nNext - nAt > kParserLine) return false;
        std::size_t nStart = strLogical.size();
        strLogical.append(strFile, nAt, nNext - nAt);
        nAt = nNext;
        // The library skips a line of at most one byte (its newline) unless it continues one.
        if (nStart == 0 && strLogical.size() <= 1) {
            strMasked.append(strLogical.data(), strLogical.size());
            strLogical.Wipe();
            continue;
        }
        if (strLogical.size() > kParserLine) return false;
        while (!strLogical.empty() && (strLogical.back() == '\n' || std::isspace(static_cast<unsigned char>(strLogical.back()))))
            strLogical.pop_back();
        if (!strLogical.empty() && strLogical.back() == '\\') {
            strLogical.pop_back();
            continue;
        }
        if (ParseValueLine(strLogical, strKey, strValue)) {
            strMasked += std::string(strKey.data(), strKey.size()) + "=" + kStandIn + std::to_string(vValues.size()) + "\n";
            vValues.emplace_back(strValue);
        } else {
            strMasked.append(strLogical.data(), strLogical.size());
            strMasked += "\n";
        }
        strLogical.Wipe();
        strKey.Wipe();
        strValue.Wipe();
    }
    // A line still joined to the next when the file ends is dropped, as the library drops it.
    strLogical.Wipe();
    return true;
}

// Reads the file straight into a buffer that is wiped afterwards (no stdio buffer keeps it).
bool ReadWhole(const char* szPath, WipedString& strFile) {
    int hFile = open(szPath, O_RDONLY | O_CLOEXEC);
    if (hFile < 0) return false;
    struct stat st;
    bool fOk = fstat(hFile, &st) == 0 && S_ISREG(st.st_mode);
    std::size_t nDone = 0;
    if (fOk) strFile.resize(static_cast<std::size_t>(st.st_size) + 1);
    while (fOk) {
        if (nDone == strFile.size()) strFile.resize(strFile.size() * 2);
        ssize_t n = read(hFile, &strFile[nDone], strFile.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fOk = false;
        if (n <= 0) break;
        nDone += static_cast<std::size_t>(n);
    }
    close(hFile);
    if (fOk) {
        WipeMemory(&strFile[nDone], strFile.size() - nDone);
        strFile.resize(nDone);
    }
    return fOk;
}

int Quiet(const char*, ...) { return 0; }

// The library reads only named files: the masked text goes to an anonymous in-memory file
// (memfd through the system call, which every supported kernel has) read by its /proc name.
_dictionary_* LoadMasked(const char* szPath, std::vector<WipedString>& vValues) {
    WipedString strFile;
    std::string strMasked;
    if (!ReadWhole(szPath, strFile) || !MaskValues(strFile, strMasked, vValues)) {
        vValues.clear();
        return iniparser_load(szPath);
    }
    strFile.Wipe();
    int hMem = static_cast<int>(syscall(SYS_memfd_create, "vorbel-ini", 1u /* MFD_CLOEXEC */));
    if (hMem < 0) {
        vValues.clear();
        return iniparser_load(szPath);
    }
    std::size_t nDone = 0;
    while (nDone < strMasked.size()) {
        ssize_t n = write(hMem, strMasked.data() + nDone, strMasked.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        nDone += static_cast<std::size_t>(n);
    }
    _dictionary_* lpLoaded = nullptr;
    if (nDone == strMasked.size()) {
        // Quietly: a file the copy does not load (a syntax error, no /proc in a chroot) is
        // loaded again by its own name below, and the library's messages name that file.
        iniparser_set_error_callback(Quiet);
        lpLoaded = iniparser_load(("/proc/self/fd/" + std::to_string(hMem)).c_str());
        iniparser_set_error_callback(nullptr);
    }
    close(hMem);
    if (lpLoaded == nullptr) {
        vValues.clear();
        lpLoaded = iniparser_load(szPath);
    }
    return lpLoaded;
}

}  // namespace

TMemIniFile::TMemIniFile(const String& strFileName) : strFileName(strFileName) {
    lpDictionary = LoadMasked(strFileName.c_str(), vValues);
    if (lpDictionary == nullptr) vValues.clear();
    // Our own line buffers were on this stack.
    WipeStack();
}

TMemIniFile::TMemIniFile(const char* szFileName) : TMemIniFile(String(szFileName)) {}

TMemIniFile::~TMemIniFile() {
    if (lpDictionary) {
        // Values set without a stand-in (a file the library read itself) are wiped too.
        for (ssize_t i = 0; i < lpDictionary->size; ++i) {
            if (lpDictionary->val[i] != nullptr) WipeMemory(lpDictionary->val[i], std::strlen(lpDictionary->val[i]));
        }
        iniparser_freedict(lpDictionary);
    }
}

const char* TMemIniFile::Resolve(const char* szStored) const {
    if (szStored == nullptr || szStored[0] != kStandIn) return szStored;
    std::size_t nIndex = static_cast<std::size_t>(std::strtoul(szStored + 1, nullptr, 10));
    return nIndex < vValues.size() ? vValues[nIndex].c_str() : szStored;
}

void TMemIniFile::Store(const std::string& strJoined, const char* szValue) {
    const char* szStored = iniparser_getstring(lpDictionary, strJoined.c_str(), nullptr);
    if (szStored != nullptr && szStored[0] == kStandIn) {
        std::size_t nIndex = static_cast<std::size_t>(std::strtoul(szStored + 1, nullptr, 10));
        if (nIndex < vValues.size()) {
            vValues[nIndex].Wipe();
            vValues[nIndex].assign(szValue);
            return;
        }
    }
    if (szStored != nullptr) WipeMemory(const_cast<char*>(szStored), std::strlen(szStored));
    std::string strStandIn = kStandIn + std::to_string(vValues.size());
    vValues.emplace_back(szValue);
    iniparser_set(lpDictionary, strJoined.c_str(), strStandIn.c_str());
}

String TMemIniFile::ReadString(const String& strSection, const String& strKey,
                               const String& strDefault) const {
    if (!lpDictionary) {
        return strDefault;
    }
    std::string strJoined = JoinKey(strSection, strKey);
    if (!iniparser_find_entry(lpDictionary, strJoined.c_str())) {
        return strDefault;
    }
    const char* szValue = Resolve(iniparser_getstring(lpDictionary, strJoined.c_str(), nullptr));
    return szValue ? String(szValue) : strDefault;
}

int TMemIniFile::ReadInteger(const String& strSection, const String& strKey,
                             int nDefault) const {
    if (!lpDictionary) {
        return nDefault;
    }
    std::string strJoined = JoinKey(strSection, strKey);
    const char* szValue = Resolve(iniparser_getstring(lpDictionary, strJoined.c_str(), nullptr));
    if (!szValue) {
        return nDefault;
    }
    return static_cast<int>(std::strtol(szValue, nullptr, 0));
}

bool TMemIniFile::ValueExists(const String& strSection, const String& strKey) const {
    return lpDictionary &&
           iniparser_find_entry(lpDictionary, JoinKey(strSection, strKey).c_str()) != 0;
}

void TMemIniFile::WriteString(const String& strSection, const String& strKey,
                              const String& strValue) {
    if (lpDictionary) {
        Store(JoinKey(strSection, strKey), strValue.c_str());
    }
}

void TMemIniFile::WriteInteger(const String& strSection, const String& strKey, int nValue) {
    WriteString(strSection, strKey, String(nValue));
}

void TMemIniFile::DeleteKey(const String& strSection, const String& strKey) {
    if (lpDictionary) {
        std::string strJoined = JoinKey(strSection, strKey);
        const char* szStored = iniparser_getstring(lpDictionary, strJoined.c_str(), nullptr);
        const char* szValue = Resolve(szStored);
        if (szValue != nullptr) WipeMemory(const_cast<char*>(szValue), std::strlen(szValue));
        if (szStored != nullptr && szStored != szValue) WipeMemory(const_cast<char*>(szStored), std::strlen(szStored));
        iniparser_unset(lpDictionary, strJoined.c_str());
    }
}

void TMemIniFile::UpdateFile() { UpdateFileChecked(); }

bool TMemIniFile::UpdateFileChecked() {
    // The file may hold the account's password: a new file is private to its owner.
    int hFile = CreateFile(strFileName, kFileWriteOnly, 0, nullptr, kOpenTruncate, kMode0600,
                           nullptr);
    if (hFile < 0) {
        return false;
    }
    WipedString strText;
    if (lpDictionary) {
        int nSections = iniparser_getnsec(lpDictionary);
        for (int i = 0; i < nSections; ++i) {
            const char* szSection = iniparser_getsecname(lpDictionary, i);
            if (!szSection) {
                continue;
            }
            strText += "[";
            strText += szSection;
            strText += "]\n";
            int nKeys = iniparser_getsecnkeys(lpDictionary, szSection);
            if (nKeys > 0) {
                std::vector<const char*> vKeys(static_cast<size_t>(nKeys), nullptr);
                iniparser_getseckeys(lpDictionary, szSection, vKeys.data());
                size_t nPrefix = std::string(szSection).size() + 1;
                for (const char* szKey : vKeys) {
                    if (!szKey) {
                        continue;
                    }
                    const char* szValue = Resolve(iniparser_getstring(lpDictionary, szKey, ""));
                    strText += szKey + nPrefix;
                    strText += "=";
                    strText += szValue ? szValue : "";
                    strText += "\n";
                }
            }
            strText += "\n";
        }
    }
    bool fOk = true;
    size_t nDone = 0;
    while (nDone < strText.size()) {
        unsigned nWritten = 0;
        if (!WriteFile(hFile, strText.data() + nDone,
                       static_cast<unsigned>(strText.size() - nDone), &nWritten, nullptr) ||
            nWritten == 0) {
            fOk = false;
            break;
        }
        nDone += nWritten;
    }
    CloseHandle(hFile);
    return fOk;
}
