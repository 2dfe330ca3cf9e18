// TMemIniFile hands the INI library a copy of the file with stand-ins for the values (so that
// no password passes through the library's buffers): what it reads must be exactly what the
// library reads from the file itself, for every way a line can give a value.
#include <gtest/gtest.h>

#include <iniparser.h>

#include <string>

#include "runtime/IniFile.h"
#include "support/TempDir.h"

namespace {

TEST(IniFileValues, EveryValueReadsAsTheLibraryReadsTheFileItself) {
    const std::string kLong(990, 'v');
    const char* const kFiles[] = {
        "[User]\nPass=Acct-Pw-7q\nHost=127.0.0.1:5190\n\n[Accounts]\ncount=0\n",
        "[ S p a c e d ]\n  Key  =   spaced value   \nTabs\t=\tvalue\t\r\n",
        "[q]\na = \"quoted ; # value \"\nb = 'single \" quoted'\nc = \"\"\nd = ''\ne = \"open\n",
        "[c]\na = value ; comment\nb = value # comment\nc = ;only comment\nd =\ne=#\nf = =x\n",
        "[m]\nkey = first \\\n  second \\\nthird\nnext = 2\n",
        "; comment\n# comment\n[s]\n\nx\n=novalue\nk=v",
        "[dup]\nk=1\nK=2\n[dup]\nk=3\n",
        "[long]\nk=" "%LONG%" "\n",
        "no section=1\n[a]\nb=c",
        "[bad]\nnot a key line\nk=v\n",
        "[end]\nk=v\nlast = joined at the end \\",
        "",
    };
    for (const char* szFile : kFiles) {
        std::string strFile = szFile;
        std::size_t nAt = strFile.find("%LONG%");
        if (nAt != std::string::npos) strFile.replace(nAt, 6, kLong);
        TempDir dir;
        dir.WriteFile("a.ini", strFile);
        dictionary* lpDirect = iniparser_load(dir.File("a.ini").c_str());
        TMemIniFile ini(dir.File("a.ini").c_str());
        ASSERT_EQ(ini.IsLoaded(), lpDirect != nullptr) << strFile;
        if (lpDirect == nullptr) continue;
        for (int nSection = 0; nSection < iniparser_getnsec(lpDirect); ++nSection) {
            std::string strSection = iniparser_getsecname(lpDirect, nSection);
            int nKeys = iniparser_getsecnkeys(lpDirect, strSection.c_str());
            std::vector<const char*> vKeys(static_cast<std::size_t>(nKeys > 0 ? nKeys : 0));
            if (nKeys > 0) iniparser_getseckeys(lpDirect, strSection.c_str(), vKeys.data());
            for (const char* szJoined : vKeys) {
                std::string strKey = std::string(szJoined).substr(strSection.size() + 1);
                const char* szExpected = iniparser_getstring(lpDirect, szJoined, "<none>");
                EXPECT_STREQ(ini.ReadString(strSection.c_str(), strKey.c_str(), "<none>").c_str(), szExpected)
                    << szJoined << " in\n" << strFile.substr(0, 200);
            }
        }
        iniparser_freedict(lpDirect);
    }
}

// A value written over a loaded one, and a new one, are what is read back and written out.
TEST(IniFileValues, WrittenValuesReadBackAndReachTheFile) {
    TempDir dir;
    dir.WriteFile("a.ini", "[User]\nPass=old-secret\n");
    {
        TMemIniFile ini(dir.File("a.ini").c_str());
        ini.WriteString("User", "Pass", "new-secret");
        ini.WriteString("User", "Name", "Bot");
        ini.DeleteKey("User", "Gone");
        EXPECT_STREQ(ini.ReadString("User", "Pass", "").c_str(), "new-secret");
        EXPECT_EQ(ini.ReadInteger("User", "Name", 7), 0);
        ASSERT_TRUE(ini.UpdateFileChecked());
    }
    EXPECT_EQ(dir.ReadFile("a.ini"), "[user]\npass=new-secret\nname=Bot\n\n");
}

}  // namespace
