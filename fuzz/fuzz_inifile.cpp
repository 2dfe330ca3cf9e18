// TMemIniFile on arbitrary file contents: a save reads back as exactly what was saved (so a
// second save writes the same bytes), and a file the INI library reads whole gives the
// store the very values the library reads.
#include <iniparser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzWorld.h"
#include "runtime/IniFile.h"

namespace {

void Fail(const char* szWhat) {
    std::fprintf(stderr, "TMemIniFile: %s\n", szWhat);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize) {
    fuzz::SetUpWorld(false);
    if (nSize > 0x10000) return 0;
    fuzz::WriteWorkFile("mine.ini", lpData, nSize);
    fuzz::WriteWorkFile("plain.ini", lpData, nSize);
    TMemIniFile ini("mine.ini");
    if (!ini.IsLoaded()) Fail("an existing file did not load");
    WipedString strSaved = ini.Text();
    if (!ini.UpdateFileChecked()) Fail("the save failed");
    {
        TMemIniFile again("mine.ini");
        if (again.Text() != strSaved) Fail("a saved file does not read back as itself");
    }
    if (!ini.DamagedLines().empty()) return 0;
    dictionary* lpDirect = iniparser_load("plain.ini");
    if (lpDirect == nullptr) Fail("the library refused a file the store found no fault in");
    for (int nSection = 0; nSection < iniparser_getnsec(lpDirect); ++nSection) {
        std::string strSection = iniparser_getsecname(lpDirect, nSection);
        int nKeys = iniparser_getsecnkeys(lpDirect, strSection.c_str());
        if (nKeys <= 0) continue;
        std::vector<const char*> vKeys(static_cast<std::size_t>(nKeys));
        iniparser_getseckeys(lpDirect, strSection.c_str(), vKeys.data());
        for (const char* szJoined : vKeys) {
            std::string strKey = std::string(szJoined).substr(strSection.size() + 1);
            const char* szExpected = iniparser_getstring(lpDirect, szJoined, "");
            if (szExpected == nullptr) continue;  // "[a:b]" is a section, not a value of "a"
            if (std::strcmp(ini.ReadString(strSection.c_str(), strKey.c_str(), "<none>").c_str(),
                            szExpected) != 0)
                Fail("a value differs from the library's");
        }
    }
    iniparser_freedict(lpDirect);
    return 0;
}
