// TMemIniFile: section/key access to an INI file held in memory, written back whole.
#include <gtest/gtest.h>

#include "runtime/IniFile.h"
#include "support/TempDir.h"

namespace {

// Hex, Oct, Word and Neg each feed one case of the integer test; 111 checks that a key made of
// digits is found like any other.
const char kUserIni[] = "[User]\n"
                        "Pass=abc\n"
                        "Hex=0x10\n"
                        "Oct=010\n"
                        "Word=abc\n"
                        "Neg=-3\n"
                        "[Accounts]\n"
                        "111=Bob\n";

}  // namespace

TEST(IniFile, ReadsAreCaseInsensitiveWithDefaults) {
    TempDir dir;
    dir.WriteFile("a.ini", kUserIni);
    TMemIniFile ini(dir.File("a.ini").c_str());
    ASSERT_TRUE(ini.IsLoaded());
    struct Row {
        const char* szSection;
        const char* szKey;
        const char* szExpected;
    };
    // The default must come back both for a key missing from a known section and for a section
    // that does not exist.
    const Row kRows[] = {
        {"User", "Pass", "abc"},     {"USER", "pass", "abc"},  {"user", "PASS", "abc"},
        {"User", "Missing", "dflt"}, {"Nope", "Pass", "dflt"}, {"Accounts", "111", "Bob"},
    };
    for (const Row& row : kRows) {
        EXPECT_STREQ(ini.ReadString(row.szSection, row.szKey, "dflt").c_str(), row.szExpected)
            << row.szSection << ":" << row.szKey;
    }
    EXPECT_STREQ(ini.ReadString("User", "Pass", "").c_str(), "abc");
}

TEST(IniFile, ReadIntegerUsesStrtolBaseZero) {
    TempDir dir;
    dir.WriteFile("a.ini", kUserIni);
    TMemIniFile ini(String(dir.File("a.ini").c_str()));
    struct Row {
        const char* szKey;
        int nExpected;
    };
    // The prefix picks the base: 0x10 is 16 and 010 is 8, not 10. A value without digits, such as
    // abc, gives 0 and not the default; 77 is returned only for the key that is absent.
    const Row kRows[] = {{"Hex", 16}, {"Oct", 8}, {"Word", 0}, {"Neg", -3}, {"Missing", 77}};
    for (const Row& row : kRows) {
        EXPECT_EQ(ini.ReadInteger("User", row.szKey, 77), row.nExpected) << row.szKey;
    }
}

TEST(IniFile, MissingFileGivesDefaultsAndUpdateCreatesEmptyFile) {
    TempDir dir;
    // The capture has to start before the constructor, because loading happens there and reports
    // the missing file.
    StderrCapture capture;
    TMemIniFile ini(dir.File("none.ini").c_str());
    std::string strErr = capture.Stop();
    EXPECT_FALSE(ini.IsLoaded());
    EXPECT_NE(strErr.find("cannot open"), std::string::npos) << strErr;
    EXPECT_STREQ(ini.ReadString("User", "Pass", "d").c_str(), "d");
    EXPECT_EQ(ini.ReadInteger("User", "Pass", 5), 5);
    // A write to a store that did not load is dropped without an error: the next read still gives
    // the default, and the file created by the update is empty. Callers that need to keep values
    // must check IsLoaded first.
    ini.WriteString("User", "Pass", "x");
    EXPECT_STREQ(ini.ReadString("User", "Pass", "d").c_str(), "d");
    ini.UpdateFile();
    EXPECT_TRUE(dir.Exists("none.ini"));
    EXPECT_EQ(dir.ReadFile("none.ini"), "");
    // No permission bit may be set for group or others on the new file.
    EXPECT_EQ(dir.Mode("none.ini") & 077, 0);
}

TEST(IniFile, UpdateFileKeepsTheLayoutWithKeysInLowerCaseAndChanges) {
    TempDir dir;
    dir.WriteFile("a.ini", "[User]\nUIN=123\nPass=abc\n\n[Accounts]\n111=Bob\n");
    {
        // The block ends this store before the file is read again, so what the second one returns
        // can come only from disk.
        TMemIniFile ini(dir.File("a.ini").c_str());
        ini.WriteString("Accounts", "222", "Eve");
        ini.WriteInteger("User", "Count", -4);
        // Deleting ignores case as reading does, so PASS removes Pass. Deleting a key that is
        // absent changes nothing.
        ini.DeleteKey("User", "PASS");
        ini.DeleteKey("User", "Absent");
        EXPECT_STREQ(ini.ReadString("accounts", "222", "").c_str(), "Eve");
        EXPECT_FALSE(ini.ValueExists("User", "Pass"));
        ini.UpdateFile();
    }
    // The deleted key's line is gone, the new key follows the section's last key, the blank
    // line stays where it stood; texts are quoted, numbers are not.
    EXPECT_EQ(dir.ReadFile("a.ini"),
              "[user]\nuin=123\ncount=-4\n\n[accounts]\n111=\"Bob\"\n222=\"Eve\"\n");
    // Loading the result again shows that the added quotes belong to the file format and not to
    // the value: Eve comes back without them, and -4 still reads as a number.
    TMemIniFile again(dir.File("a.ini").c_str());
    EXPECT_STREQ(again.ReadString("Accounts", "222", "").c_str(), "Eve");
    EXPECT_EQ(again.ReadInteger("User", "Count", 0), -4);
}

TEST(IniFile, UnwritableFileIsLeftAsItWas) {
    TempDir dir;
    dir.WriteFile("a.ini", kUserIni);
    TMemIniFile ini(dir.File("a.ini").c_str());
    // The parent directory does not exist, so the update has nowhere to write. It must answer
    // false and must not create the directory on the way.
    TMemIniFile inDir((dir.Path() + "/missing-dir/a.ini").c_str());
    StderrCapture capture;
    EXPECT_FALSE(inDir.UpdateFileChecked());
    capture.Stop();
    EXPECT_FALSE(dir.Exists("missing-dir"));
}
