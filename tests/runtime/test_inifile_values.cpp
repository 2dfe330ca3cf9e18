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
        "[long]\nk="
        "%LONG%"
        "\n",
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
        ASSERT_TRUE(ini.IsLoaded()) << strFile;
        // A file the library refuses whole costs the store only the lines it names.
        EXPECT_EQ(ini.DamagedLines().empty(), lpDirect != nullptr) << strFile;
        if (lpDirect == nullptr) continue;
        for (int nSection = 0; nSection < iniparser_getnsec(lpDirect); ++nSection) {
            std::string strSection = iniparser_getsecname(lpDirect, nSection);
            int nKeys = iniparser_getsecnkeys(lpDirect, strSection.c_str());
            std::vector<const char*> vKeys(static_cast<std::size_t>(nKeys > 0 ? nKeys : 0));
            if (nKeys > 0) iniparser_getseckeys(lpDirect, strSection.c_str(), vKeys.data());
            for (const char* szJoined : vKeys) {
                std::string strKey = std::string(szJoined).substr(strSection.size() + 1);
                const char* szExpected = iniparser_getstring(lpDirect, szJoined, "<none>");
                EXPECT_STREQ(ini.ReadString(strSection.c_str(), strKey.c_str(), "<none>").c_str(),
                             szExpected)
                    << szJoined << " in\n"
                    << strFile.substr(0, 200);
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
    EXPECT_EQ(dir.ReadFile("a.ini"), "[user]\npass=\"new-secret\"\nname=\"Bot\"\n");
}

}  // namespace

namespace {

// A value that the file has to quote (or must not) is written so that the next load reads
// the same bytes, whichever section it is in.
TEST(IniFileValues, EveryWrittenValueComesBackUnchanged) {
    const std::string kValues[] = {
        "bot;pa#ss",
        "Bot #1; main",
        "a=b",
        "=",
        "say \"hi\"",
        "it's",
        "\"quoted\"",
        "'single'",
        "back\\",
        "\\",
        "[x]",
        "[section]",
        "]",
        "  leading",
        "trailing  ",
        " both ",
        "\t tab",
        "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0",
        "\xA0\xA0",
        "\"\"",
        "''",
        "",
        "0",
        "-12",
        "0x10",
        "true",
        ";",
        "#",
        "a \"b\" 'c'",
        std::string(960, 'L'),
        std::string(959, 'Q') + ";",
    };
    const char* const kSections[] = {"User", "Accounts", "33"};
    TempDir dir;
    dir.WriteFile("a.ini", "; the operator's note\n[User]\n\n[Accounts]\n# another\n[33]\n");
    {
        TMemIniFile ini(dir.File("a.ini").c_str());
        int nKey = 0;
        for (const char* szSection : kSections) {
            for (const std::string& strValue : kValues) {
                ini.WriteString(szSection, String("k") + String(nKey++), strValue.c_str());
            }
        }
        ASSERT_TRUE(ini.UpdateFileChecked());
    }
    std::string strFirst = dir.ReadFile("a.ini");
    {
        TMemIniFile ini(dir.File("a.ini").c_str());
        EXPECT_TRUE(ini.DamagedLines().empty());
        int nKey = 0;
        for (const char* szSection : kSections) {
            for (const std::string& strValue : kValues) {
                EXPECT_EQ(
                    std::string(
                        ini.ReadString(szSection, String("k") + String(nKey++), "<none>").c_str()),
                    strValue)
                    << szSection;
            }
        }
        ASSERT_TRUE(ini.UpdateFileChecked());
    }
    // The library itself reads the same values, and a second save changes nothing.
    EXPECT_EQ(dir.ReadFile("a.ini"), strFirst);
    dictionary* lpDirect = iniparser_load(dir.File("a.ini").c_str());
    ASSERT_NE(lpDirect, nullptr);
    EXPECT_STREQ(iniparser_getstring(lpDirect, "user:k0", ""), "bot;pa#ss");
    iniparser_freedict(lpDirect);
    EXPECT_EQ(strFirst.compare(0, 23, "; the operator's note\n["), 0) << strFirst;
}

// Comments and blank lines stay where they stood; values stay on their own lines.
TEST(IniFileValues, ASaveKeepsTheOperatorsLayout) {
    TempDir dir;
    dir.WriteFile("a.ini",
                  "; AccList.ini of the chat\n\n[User]\n# the bot's own account\nUIN = 100001\n"
                  "Pass=\"bot;pa#ss\"\n\n; contacts below\n[Accounts]\ncount=1\nUIN0=100\n"
                  "Name0=Ann ; a comment after the value\n\n; the end\n");
    {
        TMemIniFile ini(dir.File("a.ini").c_str());
        ini.WriteString("Accounts", "UIN1", "200");
        ini.WriteString("Accounts", "Name1", "Bea");
        ini.WriteString("Accounts", "count", "2");
        ASSERT_TRUE(ini.UpdateFileChecked());
    }
    EXPECT_EQ(dir.ReadFile("a.ini"),
              "; AccList.ini of the chat\n\n[user]\n# the bot's own account\nuin=100001\n"
              "pass=\"bot;pa#ss\"\n\n; contacts below\n[accounts]\ncount=2\nuin0=100\n"
              "name0=\"Ann\"\nuin1=200\nname1=\"Bea\"\n\n; the end\n");
}

// A file written with CR LF line ends keeps them on the lines the save writes.
TEST(IniFileValues, ASaveKeepsCrLfLineEnds) {
    TempDir dir;
    dir.WriteFile("a.ini", "; note\r\n[User]\r\nPass=a;b\r\n\r\n[Accounts]\r\ncount=0\r\n");
    {
        TMemIniFile ini(dir.File("a.ini").c_str());
        EXPECT_EQ(ini.ReadString("User", "Pass", ""), "a");
        ini.WriteString("User", "Pass", "a;b");
        ini.WriteString("Accounts", "UIN0", "100");
        ASSERT_TRUE(ini.UpdateFileChecked());
    }
    EXPECT_EQ(dir.ReadFile("a.ini"),
              "; note\r\n[user]\r\npass=\"a;b\"\r\n\r\n[accounts]\r\ncount=0\r\nuin0=100\r\n");
}

// A line the library would refuse the whole file for is skipped, named by its number, and
// kept in the file; every other line still counts. Real sizes: a 10 MB value.
TEST(IniFileValues, ADamagedLineCostsOnlyThatLine) {
    std::string strGarbage;
    for (int i = 0; i < 4096; ++i) strGarbage += static_cast<char>((i * 131 + 7) % 256);
    struct Row {
        std::string strDamage;
        std::size_t nLines;  // 1: one damaged line, kept byte for byte; 0: garbage, some of
                             // whose lines may even read as keys
    };
    const Row kRows[] = {
        {"Name9=" + std::string(10 * 1024 * 1024, 'v') + "\n", 1},
        {std::string("zero\0byte=1\n", 12), 1},
        {"this line is no key\n", 1},
        {"a = joined \\\n" + std::string(1200, 'j') + "\n", 1},
        {strGarbage + "\n", 0},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.strDamage.substr(0, 40));
        TempDir dir;
        std::string strFile = "[User]\nUIN=100001\nPass=\"p;w\"\n" + row.strDamage +
                              "Host=h:1\n[Accounts]\ncount=0\n";
        dir.WriteFile("a.ini", strFile);
        {
            TMemIniFile ini(dir.File("a.ini").c_str());
            ASSERT_TRUE(ini.IsLoaded());
            ASSERT_FALSE(ini.DamagedLines().empty());
            if (row.nLines == 1) {
                ASSERT_EQ(ini.DamagedLines().size(), 1u);
                EXPECT_EQ(ini.DamagedLines()[0].nLine, 4u);
            }
            EXPECT_EQ(ini.ReadString("User", "Pass", ""), "p;w");
            EXPECT_EQ(ini.ReadString("User", "UIN", ""), "100001");
            EXPECT_EQ(ini.ReadString("Accounts", "count", ""), "0");
            ini.WriteString("Accounts", "count", "1");
            ASSERT_TRUE(ini.UpdateFileChecked());
        }
        // The damaged bytes are still there, byte for byte, and still cost nothing else.
        std::string strSaved = dir.ReadFile("a.ini");
        EXPECT_TRUE(row.nLines == 0 || strSaved.find(row.strDamage) != std::string::npos);
        TMemIniFile again(dir.File("a.ini").c_str());
        EXPECT_EQ(again.ReadString("User", "Pass", ""), "p;w");
        EXPECT_EQ(again.ReadString("User", "Host", ""), "h:1");
        EXPECT_EQ(again.ReadInteger("Accounts", "count", 0), 1);
    }
}

}  // namespace
