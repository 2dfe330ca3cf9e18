// TMemIniFile over iniparser: parsing and lookup are the library's; writing the file back is
// done here so that the layout is exactly "[section]", "key=value" lines and an empty line.
#include "runtime/IniFile.h"

#include <iniparser.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/MyWinFuncs.h"

namespace {

std::string JoinKey(const String& strSection, const String& strKey) {
    return std::string(strSection.c_str()) + ":" + strKey.c_str();
}

}  // namespace

TMemIniFile::TMemIniFile(const String& strFileName) : strFileName(strFileName) {
    lpDictionary = iniparser_load(strFileName.c_str());
}

TMemIniFile::TMemIniFile(const char* szFileName) : TMemIniFile(String(szFileName)) {}

TMemIniFile::~TMemIniFile() {
    if (lpDictionary) {
        iniparser_freedict(lpDictionary);
    }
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
    const char* szValue = iniparser_getstring(lpDictionary, strJoined.c_str(), nullptr);
    return szValue ? String(szValue) : strDefault;
}

int TMemIniFile::ReadInteger(const String& strSection, const String& strKey,
                             int nDefault) const {
    if (!lpDictionary) {
        return nDefault;
    }
    std::string strJoined = JoinKey(strSection, strKey);
    const char* szValue = iniparser_getstring(lpDictionary, strJoined.c_str(), nullptr);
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
        iniparser_set(lpDictionary, JoinKey(strSection, strKey).c_str(), strValue.c_str());
    }
}

void TMemIniFile::WriteInteger(const String& strSection, const String& strKey, int nValue) {
    WriteString(strSection, strKey, String(nValue));
}

void TMemIniFile::DeleteKey(const String& strSection, const String& strKey) {
    if (lpDictionary) {
        iniparser_unset(lpDictionary, JoinKey(strSection, strKey).c_str());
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
    std::string strText;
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
                    const char* szValue = iniparser_getstring(lpDictionary, szKey, "");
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
