// The command table: the built-in rows, the result codes of its changing operations, and
// Commands.ini read at start-up and written with the options, over real files.
#include <gtest/gtest.h>

#include <string>

#include "bot/Commands.h"
#include "runtime/IniFile.h"
#include "settings/WorkDir.h"
#include "support/TempDir.h"

namespace {

// Each test starts in a fresh temporary directory with a table that holds only the built-in rows.
// The table has not read Commands.ini yet: a test first writes the file it needs and then calls
// ReadCommandsIni itself, so a call made before the read sees built-in values and one made after
// it sees the file's.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        SetWorkDir(dir.Path().c_str());
        table.AddBuiltInCommands();
    }
    // The working directory is set through a free function and outlives the fixture object, so it
    // is reset here, before the members and with them the temporary directory are destroyed.
    void TearDown() override { SetWorkDir(""); }

    // A Commands.ini with every built-in section (so a save has somewhere to write) plus
    // the given text.
    void WriteFile(const std::string& strExtra, int nSections = kBuiltInCommandCount) {
        // The given text comes first and the bare sections are appended to it, so strExtra has to
        // end with a line break or its last line would run into the next header.
        std::string strText = strExtra;
        for (int nId = 1; nId <= nSections; ++nId) {
            // The closing bracket is part of the search, so "[33]" does not pass for "[3]". With
            // "[Meta]", "[5]" and "[33]" in strExtra and nSections 33, the loop adds the other 31
            // sections. The search is plain text: a "[5]" inside a value would also count as the
            // section.
            if (strExtra.find("[" + std::to_string(nId) + "]") == std::string::npos) {
                strText += "[" + std::to_string(nId) + "]\n";
            }
        }
        dir.WriteFile(kCommandsFileName, strText);
    }

    TempDir dir;
    CmdTable table;
};

TEST_F(Commands, BuiltInTableWithoutAFile) {
    table.ReadCommandsIni();
    EXPECT_EQ(table.GetCmdCount(), kBuiltInCommandCount);
    EXPECT_EQ(table.GetCommandId("/in"), kCmdIn);
    // Words are matched with their case, and an unknown word gives id 0, the same answer as the
    // empty word below.
    EXPECT_EQ(table.GetCommandId("/IN"), 0);
    EXPECT_EQ(table.GetCommandId("/about"), kCmdAbout);
    EXPECT_EQ(table.GetCommandId("/?"), kCmdHelp);
    EXPECT_EQ(table.GetCommandId(""), 0);
    EXPECT_EQ(table.GetCommandParam(kCmdKick), "UIN");
    EXPECT_EQ(table.GetCommandParam(kCmdIn), "NICK");
    EXPECT_EQ(table.GetCommandAbout(kCmdIn), "enter the chat (or just /in if you are registered)");
    EXPECT_EQ(table.GetCommandName(99), "");
    // Listed for everyone: exactly ids 1-4, 31, 32; no command is open to moderators yet.
    for (uint16_t nId = 1; nId <= kBuiltInCommandCount; ++nId) {
        bool fForAll = nId <= 4 || nId == 31 || nId == 32;
        EXPECT_EQ(table.GetAllRights(nId), fForAll) << nId;
        EXPECT_FALSE(table.GetModerRights(nId)) << nId;
        // The way from id to word and back must end at the same id. Two rows sharing a word would
        // fail here, because the lookup can name only one of them.
        EXPECT_EQ(table.GetCommandId(table.GetCommandName(nId)), nId);
        // Every description says something.
        std::string strAbout = table.GetCommandAbout(nId).c_str();
        EXPECT_NE(strAbout.find_first_not_of(" ."), std::string::npos) << nId;
    }
    EXPECT_TRUE(table.GetAllRightsByName("/pm"));
    EXPECT_FALSE(table.GetAllRightsByName("/nothing"));
}

TEST_F(Commands, ChangingOperationsAnswerWithTheirCodes) {
    CmdTable empty;
    // Id 1 is absent here as well, yet the answer is kCmdTableEmpty and not kCmdNoSuchId: the
    // empty table is reported ahead of the missing id. Adding is the one operation of the three
    // that works on it.
    EXPECT_EQ(empty.ChangeCommand(1, "/x", "", ""), kCmdTableEmpty);
    EXPECT_EQ(empty.SetEnableForModerators(1, true), kCmdTableEmpty);
    EXPECT_EQ(empty.AddCommand(1, "/x", "", "", "true"), kCmdDone);

    // The calls run while the array is being filled, from top to bottom, and the loop below only
    // compares stored results. The rows therefore build on each other: id 2 gets the texts "p" and
    // "a" in the sixth row, and the refused changes after it meet a row that already holds them.
    // Moving a row can change what later rows answer.
    struct {
        int nResult;
        int nExpected;
        const char* szWhat;
    } kCases[] = {
        {table.AddCommand(32, "/new", "", "", "false"), kCmdIdTaken, "id of the last entry"},
        {table.AddCommand(33, "/about", "", "", "false"), kCmdWordTaken, "word of the last"},
        {table.AddCommand(33, "/a b", "", "", "false"), kCmdWordBlank, "blank in the word"},
        {table.AddCommand(33, "", "", "", "false"), kCmdWordEmpty, "empty word"},
        {table.ChangeCommand(2, "/in", "", ""), kCmdWordTaken, "word of id 1"},
        {table.ChangeCommand(2, "/out", "p", "a"), kCmdDone, "its own current word"},
        {table.ChangeCommand(99, "/zz", "", ""), kCmdNoSuchId, "absent id"},
        {table.ChangeCommand(2, "/o t", "", ""), kCmdWordBlank, "blank"},
        {table.ChangeCommand(2, "", "", ""), kCmdWordEmpty, "empty"},
        {table.SetEnableForModerators(99, true), kCmdNoSuchId, "absent id"},
        {table.SetEnableForAll(5, true), kCmdDone, "for-all raised"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(c.nResult, c.nExpected) << c.szWhat;
    }
    // The two refused changes of id 2 that came after the accepted one passed empty texts. That
    // "p" is still there shows that a refused change writes nothing.
    EXPECT_EQ(table.GetCommandParam(2), "p");
    EXPECT_TRUE(table.GetAllRights(5));
    EXPECT_EQ(table.ChangeCommand(2, "/leave"), kCmdDone);
    EXPECT_EQ(table.GetCommandAbout(2), "a");  // the word-only form keeps the texts
    // The String form takes the for-all text only when it is exactly "true".
    EXPECT_EQ(table.AddCommand(40, String("/s1"), "", "", String("trueish")), kCmdDone);
    // The same text as in the line above, but as a plain character array: here "trueish" does
    // raise the right, so the two forms of AddCommand differ for command 41 and command 40.
    EXPECT_EQ(table.AddCommand(41, "/s2", "", "", "trueish"), kCmdDone);
    EXPECT_FALSE(table.GetAllRights(40));
    EXPECT_TRUE(table.GetAllRights(41));
}

TEST_F(Commands, FileOverridesWordsAndRaisesRightsOnly) {
    // Each section tries one rule: 1 takes a new word, 2 asks for a word in use, 3 gives only
    // blanks, 4 sets a description alone, 5 pairs a bad word with a good flag, 6 raises a right, 7
    // tries to lower one, and 8 gives texts that say nothing.
    WriteFile("[1]\nName=/enter\n[2]\nName=/chat\nAbout=x\n[6]\nRights=true\n"
              "[7]\nRights=false\n[5]\nOwnFlag=true\nName=/bye bye\n[3]\nName=\"  \"\n"
              "[4]\nAbout=log in by password\n[8]\nAbout=\". . . .  \"\nParam=\" \"\n");
    // The right is raised before the file is read, so that "Rights=false" in section 7 has
    // something it could wrongly clear.
    table.SetEnableForModerators(7, true);
    table.ReadCommandsIni();
    EXPECT_EQ(table.GetCommandId("/enter"), kCmdIn);
    EXPECT_EQ(table.GetCommandId("/in"), 0);
    EXPECT_EQ(table.GetCommandName(kCmdOut), "/out");             // "/chat" belongs to id 3
    EXPECT_EQ(table.GetCommandAbout(kCmdOut), "leave the chat");  // refused with its word
    // The operator's text wins where the file sets one; blanks and dots set none.
    EXPECT_EQ(table.GetCommandName(kCmdLogin), "/login");
    EXPECT_EQ(table.GetCommandAbout(kCmdLogin), "log in by password");
    // Section 4 has no Param key, so the built-in hint stays although the description beside it
    // was replaced.
    EXPECT_EQ(table.GetCommandParam(kCmdLogin), "PASSWORD");
    EXPECT_EQ(table.GetCommandAbout(kCmdSysOn), "save system events in the history too");
    EXPECT_EQ(table.GetCommandParam(kCmdSysOn), "");
    EXPECT_TRUE(table.GetModerRights(kCmdHistOn));
    EXPECT_TRUE(table.GetModerRights(kCmdHistOff));  // "false" never clears
    EXPECT_TRUE(table.GetAllRights(kCmdLogout));     // flags apply despite a bad word
    EXPECT_EQ(table.GetCommandName(kCmdLogout), "/logout");
    EXPECT_EQ(table.GetCommandName(kCmdChat), "/chat");

    // A fresh table is needed because the first one has already renamed id 1 to "/enter", which
    // left "/in" free. Here id 1 still holds "/in" when section 2 asks for it.
    CmdTable other;
    other.AddBuiltInCommands();
    WriteFile("[2]\nName=/in\n");
    other.ReadCommandsIni();
    EXPECT_EQ(other.GetCommandName(kCmdOut), "/out");  // the word belongs to id 1
    EXPECT_EQ(other.GetCommandId("/in"), kCmdIn);
}

// The added commands are the sections that follow the built-in ids up to the first gap,
// whatever "Meta" "count" says.
TEST_F(Commands, SectionsAboveTheBuiltInOnesAddCommandsUpToTheFirstGap) {
    // In this file OwnFlag opens command 33 to everyone and Rights opens it to moderators, which
    // the last two checks read back separately.
    WriteFile("[Meta]\ncount=34\n[33]\nName=/dance\nParam=who\nAbout=dance\nRights=true\n"
              "OwnFlag=true\n[35]\nName=/beyond\n");
    table.ReadCommandsIni();
    EXPECT_EQ(table.GetCmdCount(), 33);  // no section 34: 35 is beyond the gap
    EXPECT_EQ(table.GetCommandId("/dance"), 33);
    EXPECT_EQ(table.GetCommandParam(33), "who");
    EXPECT_TRUE(table.GetAllRights(33));
    EXPECT_TRUE(table.GetModerRights(33));

    const char* const kCounts[] = {
        "count=20", "count=-3", "count=abc", "count=2000000000", "count=99999999999999999999", ""};
    for (const char* szCount : kCounts) {
        CmdTable other;
        other.AddBuiltInCommands();
        // The file is written directly and not through WriteFile, so it has none of the sections 1
        // to 32. The search for added commands must still start at 33 and not stop at the missing
        // built-in ones.
        dir.WriteFile(kCommandsFileName, std::string("[Meta]\n") + szCount +
                                             "\n[33]\nName=/yes\n[34]\n[36]\nName=/far\n");
        other.ReadCommandsIni();
        EXPECT_EQ(other.GetCommandId("/yes"), 33) << szCount;
        EXPECT_EQ(other.GetCmdCount(), 33) << szCount;  // 34 has no word, 36 follows a gap
        ASSERT_TRUE(other.WriteCommandsIni());
        TMemIniFile ini(dir.File(kCommandsFileName).c_str());
        // The save replaces the count it found: "count=20" and the overflowing number both become
        // 33, and where the key was missing it is added, since the section itself exists.
        EXPECT_EQ(ini.ReadInteger(kIniMeta, kIniMetaCount, 0), 33) << szCount;
    }
}

TEST_F(Commands, SavingWritesEveryCommandAndKeepsOwnFlag) {
    WriteFile("[Meta]\ncount=33\n[5]\nOwnFlag=true\n[33]\nName=/dance\nAbout=; #1 = [x]  \n", 33);
    // Appended after the helper has built the file, this section belongs to no command and shows
    // whether a save keeps what it does not know.
    dir.WriteFile(kCommandsFileName, dir.ReadFile(kCommandsFileName) + "[unrelated]\nk=v\n");
    table.ReadCommandsIni();
    table.SetEnableForModerators(kCmdKick, true);
    table.ChangeCommand(kCmdIn, "/enter", "", "  enter;the #chat  ");
    ASSERT_TRUE(table.WriteCommandsIni());

    TMemIniFile ini(dir.File(kCommandsFileName).c_str());
    EXPECT_EQ(ini.ReadInteger(kIniMeta, kIniMetaCount, 0), 33);
    EXPECT_EQ(ini.ReadString("24", kIniCmdRights, ""), "true");
    for (int nId = 1; nId <= 33; ++nId) {
        if (nId != kCmdKick) {
            EXPECT_EQ(ini.ReadString(String(nId), kIniCmdRights, ""), "false") << nId;
        }
        // Ids 1 to 4, 31 and 32 are open to everyone in the table, yet a save must not put OwnFlag
        // into their sections. For id 5 the condition is false before the file is asked, because
        // its flag came from the operator and has to stay.
        EXPECT_FALSE(nId != 5 && ini.ValueExists(String(nId), kIniCmdOwnFlag)) << nId;
    }
    EXPECT_EQ(ini.ReadString("5", kIniCmdOwnFlag, ""), "true");
    EXPECT_EQ(ini.ReadString("unrelated", "k", ""), "v");

    // Texts come back unchanged, blanks, ";" and "#" included.
    CmdTable reloaded;
    reloaded.AddBuiltInCommands();
    reloaded.ReadCommandsIni();
    EXPECT_EQ(reloaded.GetCommandId("/enter"), kCmdIn);
    EXPECT_EQ(reloaded.GetCommandAbout(kCmdIn), "  enter;the #chat  ");
    EXPECT_EQ(reloaded.GetCommandAbout(kCmdSysOn), "save system events in the history too");
    EXPECT_EQ(reloaded.GetCommandParam(kCmdPm), "NICK TEXT");
    EXPECT_EQ(reloaded.GetCommandAbout(33), "");  // the unquoted original lost its comment
    EXPECT_TRUE(reloaded.GetModerRights(kCmdKick));
}

// Every hint and description a command can hold comes back from the file unchanged, and the
// operator's comments stay where they stood.
TEST_F(Commands, TextsComeBackUnchangedThroughTheFile) {
    const std::string kTexts[] = {
        "; # = [ ]",
        "say \"hi\"",
        "it's",
        "back\\",
        "  leading",
        "trailing  ",
        "\xCF\xF0\xE8\xE2\xE5\xF2",
        "'quoted'",
        "\"double\"",
        "[section]",
        "a=b;c#d",
        std::string(960, 'A'),
    };
    WriteFile("; the operator's commands\n[Meta]\ncount=32\n");
    table.ReadCommandsIni();
    uint16_t nId = 1;
    for (const std::string& strText : kTexts) {
        // Passing the command's own current word is accepted, so only the two texts change. The
        // twelve texts land on ids 1 to 12, each as both hint and description.
        ASSERT_EQ(
            table.ChangeCommand(nId, table.GetCommandName(nId), strText.c_str(), strText.c_str()),
            0);
        ++nId;
    }
    ASSERT_TRUE(table.WriteCommandsIni());
    // The second save works on the file the first one wrote, so quoting that was applied twice
    // would show up in the reloaded texts.
    ASSERT_TRUE(table.WriteCommandsIni());
    // 26 is the length of the comment line with its line break, so the comparison covers exactly
    // the start of the file.
    EXPECT_EQ(dir.ReadFile(kCommandsFileName).compare(0, 26, "; the operator's commands\n"), 0);
    CmdTable reloaded;
    reloaded.AddBuiltInCommands();
    reloaded.ReadCommandsIni();
    nId = 1;
    for (const std::string& strText : kTexts) {
        EXPECT_EQ(std::string(reloaded.GetCommandParam(nId).c_str()), strText) << nId;
        EXPECT_EQ(std::string(reloaded.GetCommandAbout(nId).c_str()), strText) << nId;
        ++nId;
    }
}

TEST_F(Commands, SavingIntoAMissingFileCreatesItEmpty) {
    // The save reports success although no command is stored: keys are written only into sections
    // the file already has, and a new file has none.
    ASSERT_TRUE(table.WriteCommandsIni());
    EXPECT_TRUE(dir.Exists(kCommandsFileName));
    EXPECT_EQ(dir.ReadFile(kCommandsFileName), "");
}

TEST_F(Commands, CursorsWalkInInsertionOrder) {
    // The position of a walk lives in the cursor and not in the table. The first cursor is run to
    // its end below, and the second, reset at the same time, still starts at "/in".
    CommandCursor first, second;
    table.ResetSearch(first);
    table.ResetSearch(second);
    uint16_t nId = 0;
    CommandOptions options;
    String strName, strParam, strAbout;
    int nCount = 0;
    while (table.GetNextCommand(first, nId, options, strName, strParam, strAbout)) {
        ++nCount;
        // The built-in rows are added in id order, so the id equals the number of steps taken.
        EXPECT_EQ(nId, nCount);
    }
    EXPECT_EQ(nCount, kBuiltInCommandCount);
    ASSERT_TRUE(table.GetNextCommand(second, nId, options, strName, strAbout));
    EXPECT_EQ(strName, "/in");
    EXPECT_TRUE(options.fForAll);
}

}  // namespace
