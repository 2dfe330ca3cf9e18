// What the INI library itself makes of a file, written in the layout TMemIniFile::UpdateFile
// uses: the reference that TMemIniFile's own reading of values (it hides them from the
// library) must match for every section, key and value.
#pragma once

#include <iniparser.h>

#include <cstring>
#include <string>
#include <vector>

inline std::string IniReferenceText(const char* szPath) {
    dictionary* lpDict = iniparser_load(szPath);
    std::string strText;
    if (lpDict == nullptr) return strText;
    int nSections = iniparser_getnsec(lpDict);
    for (int i = 0; i < nSections; ++i) {
        const char* szSection = iniparser_getsecname(lpDict, i);
        if (szSection == nullptr) continue;
        strText += std::string("[") + szSection + "]\n";
        int nKeys = iniparser_getsecnkeys(lpDict, szSection);
        if (nKeys > 0) {
            std::vector<const char*> vKeys(static_cast<std::size_t>(nKeys), nullptr);
            iniparser_getseckeys(lpDict, szSection, vKeys.data());
            for (const char* szKey : vKeys) {
                if (szKey == nullptr) continue;
                const char* szValue = iniparser_getstring(lpDict, szKey, "");
                strText += std::string(szKey + std::strlen(szSection) + 1) + "=" + (szValue ? szValue : "") + "\n";
            }
        }
        strText += "\n";
    }
    iniparser_freedict(lpDict);
    return strText;
}
