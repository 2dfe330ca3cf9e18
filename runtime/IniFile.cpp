// TMemIniFile: the INI files' own reader and writer. Each line is read with the patterns and
// in the order iniparser 4.1 reads it (the tests and the fuzzer hold the two side by side),
// but a line it would refuse costs only that line, and values sit in a hash map rather than
// in its linear dictionary. AccList.ini holds the account's password: every buffer that held
// a value or a line is wiped when it is freed.
#include "runtime/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/ByteReader.h"
#include "runtime/LogSink.h"
#include "runtime/MyWinFuncs.h"

namespace {

// iniparser takes white space as the C locale's isspace does.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(const char* szText) {
    std::string strOut(szText);
    for (char& c : strOut) c = Lower(c);
    return strOut;
}

// Leading and trailing white space off, as the library's strstrip does.
template <typename Text>
void Strip(Text& strText) {
    std::size_t nEnd = strText.size();
    while (nEnd > 0 && IsBlank(strText[nEnd - 1])) --nEnd;
    std::size_t nBegin = 0;
    while (nBegin < nEnd && IsBlank(strText[nBegin])) ++nBegin;
    std::memmove(&strText[0], strText.data() + nBegin, nEnd - nBegin);
    WipeMemory(&strText[nEnd - nBegin], strText.size() - (nEnd - nBegin));
    strText.resize(nEnd - nBegin);
}

enum class Parsed { kEmpty, kComment, kSection, kSectionKept, kValue, kError };

// One logical line as iniparser 4.1's line parser takes it (same patterns, same order):
// strName gets the section or the key (stripped, in lower case), strValue the value.
Parsed ParseLine(const WipedString& strLogical, std::string& strName, WipedString& strValue) {
    WipedString strLine(strLogical);
    Strip(strLine);
    std::size_t nLength = strLine.size();
    if (nLength < 1) return Parsed::kEmpty;
    if (strLine[0] == '#' || strLine[0] == ';') return Parsed::kComment;
    if (strLine[0] == '[' && strLine[nLength - 1] == ']') {
        // "[%[^]]" matches nothing in "[]...": the library keeps the section it had, cut
        // to the line's length less one (its lower-casing copies no more); strName gets
        // the line.
        if (strLine[1] == ']') {
            strName = strLine.c_str();
            return Parsed::kSectionKept;
        }
        std::string strSection = strLine.substr(1, strLine.find(']', 1) - 1).c_str();
        Strip(strSection);
        strName = LowerCase(strSection.c_str());
        return Parsed::kSection;
    }
    // The common line "key = value" without quotes, ";" or "#" reads as the third pattern
    // reads it; the patterns themselves are left to the other lines.
    std::size_t nEqual = strLine.find('=');
    if (nEqual != std::string::npos && nEqual > 0) {
        std::size_t nValue = nEqual + 1;
        while (nValue < nLength && IsBlank(strLine[nValue])) ++nValue;
        if (nValue == nLength || (strLine[nValue] != '"' && strLine[nValue] != '\'' &&
                                  strLine.find_first_of(";#", nValue) == std::string::npos)) {
            std::string strKey(strLine.data(), nEqual);
            Strip(strKey);
            strName = LowerCase(strKey.c_str());
            strValue.assign(strLine, nValue, std::string::npos);
            return Parsed::kValue;
        }
    }
    WipedString strK(nLength + 1, '\0'), strV(nLength + 1, '\0');
    char* szK = &strK[0];
    char* szV = &strV[0];
    const char* szLine = strLine.c_str();
    bool fStripValue = false;
    if (std::sscanf(szLine, "%[^=] = \"%[^\"]\"", szK, szV) == 2 ||
        std::sscanf(szLine, "%[^=] = '%[^\']'", szK, szV) == 2) {
    } else if (std::sscanf(szLine, "%[^=] = %[^;#]", szK, szV) == 2) {
        fStripValue = true;
    } else if (std::sscanf(szLine, "%[^=] = %[;#]", szK, szV) == 2 ||
               std::sscanf(szLine, "%[^=] %[=]", szK, szV) == 2) {
        szV[0] = '\0';
    } else {
        return Parsed::kError;
    }
    std::string strKey(szK);
    Strip(strKey);
    strName = LowerCase(strKey.c_str());
    strValue.assign(szV);
    if (fStripValue) {
        Strip(strValue);
        if (strValue == "\"\"" || strValue == "''") strValue.Wipe();
    }
    return Parsed::kValue;
}

std::string JoinKey(const String& strSection, const String& strKey) {
    return LowerCase(strSection.c_str()) + ":" + LowerCase(strKey.c_str());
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

bool IsPlain(const char* szValue) {
    if (szValue[0] == '\0' || std::strcmp(szValue, "true") == 0 ||
        std::strcmp(szValue, "false") == 0)
        return true;
    const char* lpDigit = szValue[0] == '-' ? szValue + 1 : szValue;
    if (*lpDigit == '\0') return false;
    for (; *lpDigit; ++lpDigit) {
        if (*lpDigit < '0' || *lpDigit > '9') return false;
    }
    return true;
}

// True when the line "k=" + strText gives back exactly szValue.
bool ReadsBackAs(const WipedString& strText, const char* szValue) {
    if (strText.find('\n') != std::string::npos) return false;
    WipedString strLine("k=");
    strLine += strText;
    std::size_t nEnd = strLine.size();
    while (nEnd > 0 && IsBlank(strLine[nEnd - 1])) --nEnd;
    if (nEnd > 0 && strLine[nEnd - 1] == '\\') return false;  // it would join the next line
    std::string strKey;
    WipedString strValue;
    return ParseLine(strLine, strKey, strValue) == Parsed::kValue && strValue == szValue;
}

}  // namespace

WipedString IniValueText(const char* szValue) {
    WipedString strBare(szValue);
    if (IsPlain(szValue)) return strBare;
    // In double quotes every text without one (and without a line break) reads back as it is.
    if (szValue[0] != '\0' && std::strpbrk(szValue, "\"\n") == nullptr) {
        WipedString strQuoted("\"");
        strQuoted += szValue;
        strQuoted += "\"";
        return strQuoted;
    }
    const char* const kQuotes[] = {"\"", "'"};
    for (const char* szQuote : kQuotes) {
        if (std::strchr(szValue, szQuote[0]) != nullptr) continue;
        WipedString strQuoted(szQuote);
        strQuoted += szValue;
        strQuoted += szQuote;
        if (ReadsBackAs(strQuoted, szValue)) return strQuoted;
    }
    if (ReadsBackAs(strBare, szValue)) return strBare;
    // Nothing gives these bytes back (a line break, both quotes with ";"): one line still,
    // so the value cannot add lines of its own to the file.
    for (char& c : strBare) {
        if (c == '\n') c = ' ';
    }
    return strBare;
}

TMemIniFile::TMemIniFile(const String& strPath) : strFileName(strPath) {
    {
        WipedString strFile;
        if (ReadWhole(strPath.c_str(), strFile)) {
            fLoaded = true;
            Load(strFile);
        } else {
            std::string strLine = std::string("IniFile: cannot open ") + strPath.c_str() + "\n";
            WriteToStandardError(strLine.data(), strLine.size());
        }
    }
    // Our own line buffers were on this stack.
    WipeStack();
}

TMemIniFile::TMemIniFile(const char* szFileName) : TMemIniFile(String(szFileName)) {}

TMemIniFile::~TMemIniFile() = default;

void TMemIniFile::Load(const WipedString& strFile) {
    std::size_t nFirstEnd = strFile.find('\n');
    fCrLf = nFirstEnd != std::string::npos && nFirstEnd > 0 && strFile[nFirstEnd - 1] == '\r';
    std::string strSection;  // the section the library is in
    WipedString strLogical;  // the line as the library joins it
    WipedString strRaw;      // its lines as they stand in the file
    std::string strName;
    WipedString strValue;
    const char* szDamage = nullptr;
    std::size_t nLine = 0, nFirst = 0;
    auto keepText = [&] { vLines.push_back(Line{LineKind::kText, strRaw, std::string(), 0}); };
    auto nextLine = [&] {
        strRaw.Wipe();
        strRaw.clear();
        strLogical.Wipe();
        strLogical.clear();
        szDamage = nullptr;
    };
    ByteReader reader(reinterpret_cast<const unsigned char*>(strFile.data()), strFile.size());
    const unsigned char* lpPart = nullptr;
    std::size_t nPart = 0;
    while (reader.ReadLine(&lpPart, &nPart)) {
        const char* szPart = reinterpret_cast<const char*>(lpPart);
        ++nLine;
        if (strRaw.empty()) nFirst = nLine;
        strRaw.append(szPart, nPart);
        bool fZero = std::memchr(szPart, '\0', nPart) != nullptr;
        // The library skips a line of at most one byte (its newline) unless it continues one.
        if (strLogical.empty() && nPart <= 1 && !fZero) {
            keepText();
            nextLine();
            continue;
        }
        if (fZero) {
            szDamage = "a zero byte in it";
        } else if (strLogical.size() + nPart > kIniLineLimit) {
            szDamage = "longer than an INI line can be";
        } else {
            strLogical.append(szPart, nPart);
        }
        if (szDamage != nullptr) {
            vDamaged.push_back(IniDamagedLine{nFirst, szDamage});
            keepText();
            nextLine();
            continue;
        }
        while (!strLogical.empty() && IsBlank(strLogical.back())) strLogical.pop_back();
        if (!strLogical.empty() && strLogical.back() == '\\') {
            strLogical.pop_back();
            continue;
        }
        switch (ParseLine(strLogical, strName, strValue)) {
        case Parsed::kSectionKept:
            // The cut name may end in a blank, which no header could give: the line is kept
            // as it stands and cuts the same name again at the next load.
            strSection.resize(std::min(strSection.size(), strName.size() - 1));
            sSections.insert(strSection);
            vLines.push_back(Line{LineKind::kSection, strRaw, strSection, 0});
            break;
        case Parsed::kSection:
            strSection = strName;
            sSections.insert(strSection);
            vLines.push_back(Line{LineKind::kSection, WipedString(), strSection, 0});
            break;
        case Parsed::kValue: {
            std::size_t nEntry = Set(strSection, strSection + ":" + strName, strValue.c_str());
            vLines.push_back(Line{LineKind::kValue, WipedString(), strSection, nEntry});
            break;
        }
        case Parsed::kError:
            vDamaged.push_back(IniDamagedLine{nFirst, "neither a key, a section nor a comment"});
            keepText();
            break;
        default: keepText(); break;
        }
        strValue.Wipe();
        nextLine();
    }
    // A line still joined to the next when the file ends is dropped, as the library drops it.
    if (!strRaw.empty()) keepText();
}

namespace {

uint32_t KeyHash(const std::string& strJoined) { return FlatIndex::Hash(strJoined); }

}  // namespace

std::size_t TMemIniFile::IndexOf(const std::string& strJoined, uint32_t nHash) const {
    FlatIndex::Id nId = mEntries.Find(
        nHash, [&](FlatIndex::Id nIndex) { return vEntries[nIndex].strJoined == strJoined; });
    return nId == FlatIndex::kNone ? std::string::npos : static_cast<std::size_t>(nId);
}

const TMemIniFile::Entry* TMemIniFile::Find(const std::string& strJoined) const {
    std::size_t nIndex = IndexOf(strJoined, KeyHash(strJoined));
    if (nIndex == std::string::npos || vEntries[nIndex].fDeleted) return nullptr;
    return &vEntries[nIndex];
}

std::size_t TMemIniFile::Set(const std::string& strSection, std::string strJoined,
                             const char* szValue) {
    uint32_t nHash = KeyHash(strJoined);
    std::size_t nIndex = IndexOf(strJoined, nHash);
    if (nIndex != std::string::npos) {
        Entry& entry = vEntries[nIndex];
        entry.strValue.Wipe();
        entry.strValue.assign(szValue);
        entry.fDeleted = false;
        return nIndex;
    }
    vEntries.push_back(Entry{std::move(strJoined), strSection, WipedString(szValue), false});
    mEntries.Insert(nHash, vEntries.size() - 1);
    return vEntries.size() - 1;
}

String TMemIniFile::ReadString(const String& strSection, const String& strKey,
                               const String& strDefault) const {
    const Entry* lpEntry = Find(JoinKey(strSection, strKey));
    return lpEntry ? String(lpEntry->strValue.c_str()) : strDefault;
}

int TMemIniFile::ReadInteger(const String& strSection, const String& strKey, int nDefault) const {
    const Entry* lpEntry = Find(JoinKey(strSection, strKey));
    return lpEntry ? static_cast<int>(std::strtol(lpEntry->strValue.c_str(), nullptr, 0))
                   : nDefault;
}

bool TMemIniFile::ValueExists(const String& strSection, const String& strKey) const {
    return Find(JoinKey(strSection, strKey)) != nullptr;
}

bool TMemIniFile::SectionExists(const String& strSection) const {
    return sSections.count(LowerCase(strSection.c_str())) != 0;
}

void TMemIniFile::WriteString(const String& strSection, const String& strKey,
                              const String& strValue) {
    if (fLoaded) Set(LowerCase(strSection.c_str()), JoinKey(strSection, strKey), strValue.c_str());
}

void TMemIniFile::WriteInteger(const String& strSection, const String& strKey, int nValue) {
    WriteString(strSection, strKey, String(nValue));
}

void TMemIniFile::DeleteKey(const String& strSection, const String& strKey) {
    std::string strJoined = JoinKey(strSection, strKey);
    std::size_t nIndex = IndexOf(strJoined, KeyHash(strJoined));
    if (nIndex == std::string::npos) return;
    Entry& entry = vEntries[nIndex];
    entry.strValue.Wipe();
    entry.strValue.clear();
    entry.fDeleted = true;
}

WipedString TMemIniFile::Text() const {
    WipedString strText;
    if (!fLoaded) return strText;
    const char* szEnd = fCrLf ? "\r\n" : "\n";
    // New keys of a section follow its last key line (or its last header).
    std::unordered_map<std::string, std::size_t> mInsertAfter;
    for (std::size_t i = 0; i < vLines.size(); ++i) {
        if (vLines[i].eKind != LineKind::kText) mInsertAfter[vLines[i].strSection] = i;
    }
    std::vector<bool> vInsertAfter(vLines.size(), false);
    for (const auto& point : mInsertAfter) vInsertAfter[point.second] = true;
    std::vector<bool> vWritten(vEntries.size(), false);
    auto writeEntry = [&](std::size_t nIndex) {
        const Entry& entry = vEntries[nIndex];
        vWritten[nIndex] = true;
        if (entry.fDeleted) return;
        strText.append(entry.strJoined, entry.strSection.size() + 1, std::string::npos);
        strText += "=";
        strText += IniValueText(entry.strValue.c_str());
        strText += szEnd;
    };
    std::unordered_map<std::string, std::vector<std::size_t>> mBySection;
    for (std::size_t i = 0; i < vEntries.size(); ++i)
        mBySection[vEntries[i].strSection].push_back(i);
    for (std::size_t i = 0; i < vLines.size(); ++i) {
        const Line& line = vLines[i];
        switch (line.eKind) {
        case LineKind::kText:
            strText += line.strText;
            if (line.strText.empty() || line.strText.back() != '\n') strText += szEnd;
            break;
        case LineKind::kSection:
            if (!line.strText.empty()) {
                strText += line.strText;
                if (line.strText.back() != '\n') strText += szEnd;
            } else {
                // "[]" would read as no name at all: an empty name is written with a blank.
                strText += "[" + (line.strSection.empty() ? std::string(" ") : line.strSection) +
                           "]";
                strText += szEnd;
            }
            break;
        case LineKind::kValue: {
            if (!vWritten[line.nEntry]) writeEntry(line.nEntry);
            break;
        }
        }
        if (vInsertAfter[i]) {
            for (std::size_t nIndex : mBySection[line.strSection]) {
                if (!vWritten[nIndex]) writeEntry(nIndex);
            }
        }
    }
    return strText;
}

void TMemIniFile::UpdateFile() { UpdateFileChecked(); }

bool TMemIniFile::UpdateFileChecked() {
    // The file may hold the account's password: a new file is private to its owner.
    int hFile = CreateFile(strFileName, kFileWriteOnly, 0, nullptr, kOpenTruncate, kMode0600,
                           nullptr);
    if (hFile < 0) {
        return false;
    }
    WipedString strText = Text();
    bool fOk = true;
    size_t nDone = 0;
    while (nDone < strText.size()) {
        unsigned nWritten = 0;
        if (!WriteFile(hFile, strText.data() + nDone, static_cast<unsigned>(strText.size() - nDone),
                       &nWritten, nullptr) ||
            nWritten == 0) {
            fOk = false;
            break;
        }
        nDone += nWritten;
    }
    CloseHandle(hFile);
    return fOk;
}
