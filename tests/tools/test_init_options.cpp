// The working-directory tool as operators run it: the built vorbel program in a temporary
// directory (init, options show, options set), and the bot's own loading and saving on the
// directory it wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bot/BotFiles.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "runtime/IniFile.h"
#include "settings/Settings.h"
#include "settings/WorkDir.h"
#include "support/TempDir.h"

namespace {

// Drives the built vorbel program through a shell, or through a pseudo-terminal for the typed
// password, and checks its exit status, its output and the files it leaves behind. The Tool
// fixture gives each test two temporary directories: one holds the bot's directory, the other the
// captured output. Most tests run init first, since options show and options set work on the files
// it writes. Where the bot's own code must agree, a test points SetWorkDir at the same directory
// and loads into the process-wide settings, which TearDown resets for the next test.
struct ToolRun {
    int nStatus;
    std::string strOut;
    std::string strErr;
};

// Runs the vorbel program with the arguments (already shell-quoted where needed).
ToolRun RunTool(const TempDir& scratch, const std::string& strArgs,
                const std::string& strInput = "") {
    // Output and errors go to separate files, so a test can demand that a message is on one stream
    // and absent from the other. Each run overwrites the files of the run before it; the results
    // must therefore be copied into ToolRun before the next call.
    std::string strCommand = std::string("'") + VORBEL_TOOL_PATH + "' " + strArgs + " >'" +
                             scratch.File("out") + "' 2>'" + scratch.File("err") + "'";
    // Empty input means /dev/null and not the test's own standard input, so a tool that reads
    // unexpectedly meets the end of input at once instead of hanging the test run.
    if (!strInput.empty()) {
        scratch.WriteFile("in", strInput);
        strCommand += " <'" + scratch.File("in") + "'";
    } else {
        strCommand += " </dev/null";
    }
    int nRaw = std::system(strCommand.c_str());
    ToolRun run;
    // A program ended by a signal has no exit code and is reported as -1, which matches neither
    // the 0 nor the 1 that tests expect.
    run.nStatus = WIFEXITED(nRaw) ? WEXITSTATUS(nRaw) : -1;
    run.strOut = scratch.ReadFile("out");
    run.strErr = scratch.ReadFile("err");
    return run;
}

// Reads a file of the source tree as raw bytes, so the comparison with what init wrote also covers
// line ends. A file that cannot be opened gives an empty string.
std::string ReadSource(const std::string& strRelative) {
    std::string strPath = std::string(VORBEL_SOURCE_DIR) + "/" + strRelative;
    FILE* f = std::fopen(strPath.c_str(), "rb");
    std::string strText;
    if (f) {
        char abBuffer[4096];
        std::size_t n;
        while ((n = std::fread(abBuffer, 1, sizeof abBuffer, f)) > 0) {
            strText.append(abBuffer, n);
        }
        std::fclose(f);
    }
    return strText;
}

class Tool : public ::testing::Test {
protected:
    // Only the path is set here; the bot subdirectory does not exist yet, so init has to create
    // it.
    void SetUp() override { strWork = work.Path() + "/bot"; }
    // Runs after a failed ASSERT too, so a test may return early without freeing anything. The
    // pointers are set back to null because they are globals that outlive the fixture; tests that
    // never load the bot leave them null, and delete accepts that.
    void TearDown() override {
        delete lpclList;
        lpclList = nullptr;
        delete lpctCommandsTable;
        lpctCommandsTable = nullptr;
        ResetSettings();
        SetWorkDir("");
    }
    std::string Work(const char* szFile) const { return strWork + "/" + szFile; }
    std::string ReadWork(const char* szFile) const {
        return work.ReadFile(std::string("bot/") + szFile);
    }

    TempDir work;
    TempDir scratch;
    std::string strWork;
};

TEST_F(Tool, InitWritesTheTemplatesAndKeepsExistingFiles) {
    ToolRun run = RunTool(scratch, "init '" + strWork + "'");
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    const char* kTemplates[] = {kContactsFileName, kCommandsFileName, kBotInfoFileName,
                                kBotHelloFileName};
    // The templates are compared with the files under config/, so a template changed in only one
    // of the two places fails here.
    for (const char* szFile : kTemplates) {
        EXPECT_EQ(ReadWork(szFile), ReadSource(std::string("config/") + szFile)) << szFile;
    }
    unsigned char abDefault[kOptionsFileSize];
    BuildDefaultOptionsFile(abDefault);
    // The string is built with an explicit length because the options file is binary: a zero byte
    // inside it must not end the comparison early.
    EXPECT_EQ(ReadWork(kOptionsFileName),
              std::string(reinterpret_cast<char*>(abDefault), sizeof abDefault));
    EXPECT_EQ(work.Mode(std::string("bot/") + kOptionsFileName), 0600);
    EXPECT_EQ(work.Mode(std::string("bot/") + kContactsFileName), 0600);

    // A marker text tells the two modes apart: a plain init must leave "mine" alone and report it
    // as kept, while --force must put the default text back.
    work.WriteFile(std::string("bot/") + kBotInfoFileName, "mine");
    run = RunTool(scratch, "init '" + strWork + "'");
    EXPECT_EQ(run.nStatus, 0);
    EXPECT_EQ(ReadWork(kBotInfoFileName), "mine");
    EXPECT_NE(run.strOut.find("kept"), std::string::npos);
    run = RunTool(scratch, "init --force '" + strWork + "'");
    EXPECT_EQ(run.nStatus, 0);
    EXPECT_EQ(ReadWork(kBotInfoFileName), kDefaultBotInfo);

    // Two directories on one command line must be refused.
    EXPECT_NE(RunTool(scratch, "init a b").nStatus, 0);
    EXPECT_NE(RunTool(scratch, "init '" + work.File("bot/options.dat/x") + "'").nStatus, 0);
}

TEST_F(Tool, ShowOnAFreshDirectoryPrintsTheDefaults) {
    ASSERT_EQ(RunTool(scratch, "init '" + strWork + "'").nStatus, 0);
    ToolRun run = RunTool(scratch, "options show '" + strWork + "'");
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    // The match includes the padding: names fill a column of 21 characters, so "fBot" is followed
    // by 17 spaces and "nTimeReconnect" by 7. A change of the column width in the tool means
    // changing these lines as well.
    const char* kLines[] = {
        "fBot                 on   Chat-bot",
        "fSysHist             off  System log",
        "fSaveWindowState     off  stored only",
        "nTimeReconnect       60 s",
        "nTimeSndPing         600 s",
        "nTimeWaitPing        540 s",
        "nUserLimit           15",
        "nLoginLimit          10",
        "strFolderName        ChatList",
        "strSkinName          \xD1\x82\xD1\x80\xD0\xB0\xD0\xB2\xD0\xBA\xD0\xB0",  // UTF-8
        "szAdminPassword      unset",
        "szModerPassword      unset",
        "127.0.0.1:5190",
    };
    for (const char* szLine : kLines) {
        EXPECT_NE(run.strOut.find(szLine), std::string::npos) << szLine << "\n" << run.strOut;
    }
    // Goes through the table of flags itself, so a flag added there must also appear in the output
    // without this test being edited.
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        EXPECT_NE(run.strOut.find(kOptionFlags[i].szName), std::string::npos);
    }
}

TEST_F(Tool, SetChangesWhatTheBotLoadsAndRefusesBadInput) {
    ASSERT_EQ(RunTool(scratch, "init '" + strWork + "'").nStatus, 0);
    // The value "-" makes the tool take the password from standard input, here "hidden-pw"
    // followed by a line end that must not become part of it. The ping times 100 and 99 are the
    // closest pair allowed, as the wait must stay below the send interval.
    ToolRun run = RunTool(scratch,
                          "options set '" + strWork +
                              "' fBot=off nTimeSndPing=100 nTimeWaitPing=99 "
                              "strFolderName=Friends szModerPassword=- nUserLimit=7",
                          "hidden-pw\n");
    ASSERT_EQ(run.nStatus, 0) << run.strErr;
    EXPECT_EQ(run.strOut.find("hidden-pw"), std::string::npos);

    // Taken after the successful set, so the comparison below the loop proves that none of the
    // refused commands touched the file.
    std::string strBefore = ReadWork(kOptionsFileName);
    struct {
        const char* szArgs;
        const char* szError;
    } kBad[] = {
        {"fbot=off", "did you mean fBot?"},
        {"nosuch=1", "unknown setting"},
        {"fBot=maybe", "on or off"},
        {"nTimeReconnect=99999", "0 to 65535"},
        {"strFolderName=Chat2", "ASCII letters"},
        {"szAdminPassword=0123456789012345678901234567890123", "at most 31"},
        {"fBot", "not NAME=VALUE"},
        {"fHist=off fBot=maybe", "nothing was changed"},  // one bad value changes nothing
    };
    // Each refusal must give its reason on the error stream. The last case puts a valid fHist=off
    // before a bad value; the later check that fHist is still true shows that the valid half was
    // not stored either.
    for (const auto& c : kBad) {
        run = RunTool(scratch, "options set '" + strWork + "' " + c.szArgs);
        EXPECT_NE(run.nStatus, 0) << c.szArgs;
        EXPECT_NE(run.strErr.find(c.szError), std::string::npos) << c.szArgs << ": " << run.strErr;
    }
    EXPECT_EQ(ReadWork(kOptionsFileName), strBefore);
    EXPECT_NE(RunTool(scratch, "options set '" + work.File("missing") + "' fBot=off").nStatus, 0);
    EXPECT_NE(RunTool(scratch, "options frob '" + strWork + "'").nStatus, 0);

    // The bot's own start-up reads the changes back.
    SetWorkDir(strWork.c_str());
    // The contact list and the command table are globals that the test creates itself before
    // LoadOpts; TearDown deletes them.
    lpclList = new ContactsList;
    lpctCommandsTable = new CmdTable;
    lpctCommandsTable->AddBuiltInCommands();
    LoadOpts();
    EXPECT_FALSE(fBot);
    EXPECT_TRUE(fHist);
    EXPECT_EQ(nTimeSndPing, 100);
    EXPECT_EQ(nTimeWaitPing, 99);
    EXPECT_EQ(nUserLimit, 7);
    EXPECT_STREQ(strFolderName.c_str(), "Friends");
    EXPECT_STREQ(szModerPassword, "hidden-pw");
    EXPECT_EQ(lpctCommandsTable->GetCommandId("/in"), kCmdIn);
    EXPECT_STREQ(szLoginHost, "127.0.0.1");

    run = RunTool(scratch, "options show '" + strWork + "'");
    // The listing may say only that a password is set, even though the stored one has just been
    // read back in full.
    EXPECT_NE(run.strOut.find("szModerPassword      set"), std::string::npos);
    EXPECT_EQ(run.strOut.find("hidden-pw"), std::string::npos);
}

// One command line for options set and its expected outcome. The baseline fixes the limits that
// depend on each other: with 600 and 300, nTimeWaitPing may be 1 to 599 and nTimeSndPing 301 to
// 65535. When both are given, the resulting pair is what counts, in either order:
// nTimeWaitPing=700 nTimeSndPing=900 passes although 700 is above the baseline's 600, while 200
// with 250 is refused.
struct SetCase {
    const char* szArgs;  // after a baseline of nTimeSndPing=600 nTimeWaitPing=300
    bool fStored;
    const char* szText;  // stored: the line `options show` prints; refused: in the reason
};

// Every kind of value at, inside and beyond its limits: what is printed as set is what the
// bot reads back, and a refusal names the allowed values and writes nothing.
const SetCase kSetCases[] = {
    {"fBot=off", true, "fBot                 off"},
    {"fBot=yes", true, "fBot                 on"},
    {"fBot=maybe", false, "expected on or off"},
    {"nTimeReconnect=1", true, "nTimeReconnect       1 s"},
    {"nTimeReconnect=65535", true, "nTimeReconnect       65535 s"},
    {"nTimeReconnect=0", false, "nTimeReconnect: 0 would be read back as 30; allowed: 1 to 65535"},
    {"nTimeReconnect=65536", false, "0 to 65535"},
    {"nTimeWaitPing=1", true, "nTimeWaitPing        1 s"},
    {"nTimeWaitPing=599", true, "nTimeWaitPing        599 s"},
    {"nTimeWaitPing=600", false,
     "nTimeWaitPing: 600 is not below nTimeSndPing; allowed now: 1 to 599"},
    {"nTimeWaitPing=700", false, "allowed now: 1 to 599 (below nTimeSndPing, 600)"},
    {"nTimeWaitPing=0", false, "allowed now: 1 to 599"},
    {"nTimeSndPing=301", true, "nTimeSndPing         301 s"},
    {"nTimeSndPing=65535", true, "nTimeSndPing         65535 s"},
    {"nTimeSndPing=300", false,
     "nTimeSndPing: 300 is not above nTimeWaitPing (300); allowed now: 301 to 65535"},
    {"nTimeSndPing=0", false, "nTimeSndPing: 0 would be read back as 180"},
    {"nTimeSndPing=900 nTimeWaitPing=700", true, "nTimeWaitPing        700 s"},
    {"nTimeWaitPing=700 nTimeSndPing=900", true, "nTimeSndPing         900 s"},
    {"nTimeSndPing=200 nTimeWaitPing=250", false, "nTimeWaitPing: 250 is not below nTimeSndPing"},
    {"nUserLimit=0", true, "nUserLimit           0"},
    {"nUserLimit=65535", true, "nUserLimit           65535"},
    {"nUserLimit=65536", false, "expected a number from 0 to 65535"},
    {"nUserLimit=abc", false, "nUserLimit: expected a number from 0 to 65535\n"},  // no guess
    {"nLoginLimit=3", true, "nLoginLimit          3"},
    {"nLoginLimit=-1", false, "expected a number from 0 to 65535\n"},
    {"strFolderName=abcdefghijklmnopqrstuvwxyzABCDE", true, "abcdefghijklmnopqrstuvwxyzABCDE"},
    {"strFolderName=abcdefghijklmnopqrstuvwxyzABCDEF", false, "1 to 31 ASCII letters"},
    {"strFolderName=", false, "1 to 31 ASCII letters"},
    {"szAdminPassword=0123456789012345678901234567890", true, "szAdminPassword      set"},
    {"szAdminPassword=", true, "szAdminPassword      unset"},
    {"szAdminPassword=01234567890123456789012345678901", false, "at most 31"},
    {"nUserLimt=5", false, "unknown setting (did you mean nUserLimit?)"},
    {"fbot=on", false, "unknown setting (did you mean fBot?)"},
    {"colour=red", false, "unknown setting\n(vorbel options show lists the names)"},
};

TEST_F(Tool, SetStoresWhatItPrintsOrRefusesWithTheAllowedValues) {
    ASSERT_EQ(RunTool(scratch, "init '" + strWork + "'").nStatus, 0);
    for (const SetCase& c : kSetCases) {
        SCOPED_TRACE(c.szArgs);
        // Puts both ping times back before every case, because an earlier case may have stored
        // others and the expected limits are worked out from 600 and 300. Other settings keep what
        // earlier cases stored, so a case must not count on their defaults.
        ASSERT_EQ(
            RunTool(scratch, "options set '" + strWork + "' nTimeSndPing=600 nTimeWaitPing=300")
                .nStatus,
            0);
        // Read after the baseline is stored, so a refused case is compared with the state just
        // before it.
        std::string strBefore = ReadWork(kOptionsFileName);
        ToolRun run = RunTool(scratch, "options set '" + strWork + "' " + c.szArgs);
        std::string strShown = RunTool(scratch, "options show '" + strWork + "'").strOut;
        if (c.fStored) {
            EXPECT_EQ(run.nStatus, 0) << run.strErr;
            // Position 0 means that the output has to begin with "set ", not merely contain it.
            EXPECT_EQ(run.strOut.find("set "), 0u) << run.strOut;
            EXPECT_NE(strShown.find(c.szText), std::string::npos) << strShown;
        } else {
            EXPECT_EQ(run.nStatus, 1);
            EXPECT_NE(run.strErr.find(c.szText), std::string::npos) << run.strErr;
            EXPECT_NE(run.strErr.find("nothing was changed"), std::string::npos) << run.strErr;
            // Cuts the name off at the first "=" and forbids it as a suggestion: for nUserLimt=5
            // the text "did you mean nUserLimt?" must be absent, while "did you mean nUserLimit?"
            // is expected.
            EXPECT_EQ(run.strErr.find(
                          "did you mean " +
                          std::string(c.szArgs).substr(0, std::string(c.szArgs).find('=')) + "?"),
                      std::string::npos)
                << run.strErr;  // never the very name given
            EXPECT_TRUE(run.strOut.empty()) << run.strOut;
            EXPECT_EQ(ReadWork(kOptionsFileName), strBefore);
        }
    }
}

TEST_F(Tool, ShowAndInitSayWhenTheLoginHostCanNotBeUsed) {
    ASSERT_EQ(RunTool(scratch, "init '" + strWork + "'").nStatus, 0);
    std::string strAccounts = ReadWork(kContactsFileName);
    std::size_t nHost = strAccounts.find("Host=");
    // The position is used to cut the text below, so the test stops here if the accounts file has
    // no Host entry.
    ASSERT_NE(nHost, std::string::npos);
    const struct {
        const char* szHost;
        bool fUsable;
    } kHosts[] = {
        {"h:0", false}, {"h:99999", false}, {"1.2.3.4:abc", false}, {"h.example:5191", true}};
    for (const auto& c : kHosts) {
        SCOPED_TRACE(c.szHost);
        // Replaces only the value of the Host line: the text before it, the new entry, then
        // everything from that line's end onward. It starts from the original text each time, so
        // the cases do not build on each other. The line must end in a newline, or substr would
        // throw.
        std::string strText = strAccounts.substr(0, nHost) + "Host=" + c.szHost +
                              strAccounts.substr(strAccounts.find('\n', nHost));
        work.WriteFile(std::string("bot/") + kContactsFileName, strText);
        std::string strOut = RunTool(scratch, "options show '" + strWork + "'").strOut;
        std::string strInit = RunTool(scratch, "init '" + strWork + "'").strOut;  // keeps the file
        std::string strWarning = std::string("Host=") + c.szHost +
                                 " is not host or host:port (a port from 1 to 65535): the bot uses "
                                 "127.0.0.1:5190 instead";
        // Compares two truth values, so the warning must appear for the three unusable hosts and
        // must be absent for h.example:5191.
        EXPECT_EQ(strOut.find(strWarning) != std::string::npos, !c.fUsable) << strOut;
        EXPECT_EQ(strInit.find(strWarning) != std::string::npos, !c.fUsable) << strInit;
    }
}

// Reads the pseudo-terminal's output until it holds strUntil or the child closes it.
std::string ReadTerminal(int fdMaster, const std::string& strUntil, std::string strSoFar = "") {
    char abBuffer[256];
    // An empty strUntil never counts as found, so the loop then runs until the child closes its
    // side. Text passed in strSoFar is searched before the first read.
    while (strUntil.empty() || strSoFar.find(strUntil) == std::string::npos) {
        pollfd pfd{fdMaster, POLLIN, 0};
        // The ten seconds apply to each wait for more output, not to the whole call. On a timeout
        // the text so far is returned, and the caller's check on it fails with that text shown.
        if (poll(&pfd, 1, 10000) <= 0) {
            break;
        }
        ssize_t n = read(fdMaster, abBuffer, sizeof abBuffer);
        if (n <= 0) {
            break;  // EIO once the child has closed its side
        }
        strSoFar.append(abBuffer, static_cast<std::size_t>(n));
    }
    return strSoFar;
}

TEST_F(Tool, APasswordFromATerminalIsAskedForAndNotShown) {
    ASSERT_EQ(RunTool(scratch, "init '" + strWork + "'").nStatus, 0);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int fdMaster = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(fdMaster, 0);
    ASSERT_EQ(grantpt(fdMaster), 0);
    // The other side cannot be opened until it has been granted and unlocked, so both calls come
    // before the fork.
    ASSERT_EQ(unlockpt(fdMaster), 0);
    std::string strSlave = ptsname(fdMaster);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A new session has no controlling terminal, which lets the terminal opened next take that
        // role on Linux.
        setsid();
        int fdSlave = open(strSlave.c_str(), O_RDWR);
        if (fdSlave < 0) {
            // _exit leaves the child without running the test program's exit handlers or flushing
            // its copied output buffers. The codes 126 and 127 tell a failed open from a failed
            // exec.
            _exit(126);
        }
        dup2(fdSlave, 0);
        dup2(fdSlave, 1);
        dup2(fdSlave, 2);
        execl(VORBEL_TOOL_PATH, VORBEL_TOOL_PATH, "options", "set", strWork.c_str(),
              "szAdminPassword=-", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits for the prompt before typing, because a terminal echoes by default and a password sent
    // too early could appear on the screen.
    std::string strScreen = ReadTerminal(fdMaster, "szAdminPassword (not shown): ");
    EXPECT_NE(strScreen.find("szAdminPassword (not shown): "), std::string::npos) << strScreen;
    // Eleven bytes: the ten characters of the password and the line end that completes the
    // terminal's input line.
    ASSERT_EQ(write(fdMaster, "pty-secret\n", 11), 11);
    // Reads on until the child closes the terminal, before waitpid, so a child with more to print
    // cannot block on a full terminal buffer. Passing the earlier text along makes the echo check
    // cover the whole session.
    strScreen = ReadTerminal(fdMaster, "", strScreen);
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    close(fdMaster);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strScreen;
    EXPECT_EQ(strScreen.find("pty-secret"), std::string::npos) << strScreen;  // no echo
    EXPECT_NE(strScreen.find("set szAdminPassword (set)"), std::string::npos) << strScreen;

    SetWorkDir(strWork.c_str());
    LoadOptionsFile();
    EXPECT_STREQ(szAdminPassword, "pty-secret");
}

// What the bot writes when it saves into a directory that init prepared: contacts,
// commands, options and bans all land in their files.
TEST_F(Tool, TheBotSavesIntoAnInitedDirectory) {
    ASSERT_EQ(RunTool(scratch, "init '" + strWork + "'").nStatus, 0);
    SetWorkDir(strWork.c_str());
    lpclList = new ContactsList;
    lpctCommandsTable = new CmdTable;
    lpctCommandsTable->AddBuiltInCommands();
    LoadOpts();
    // The spaces at both ends and the semicolon are there on purpose: an INI reader or writer that
    // trims values or takes ";" for a comment would lose part of this name.
    lpclList->AddContact("111", " Spaced ;name ");
    lpclList->AddContact("222", "Banned");
    lpclList->SetBanByUIN("222", true);
    lpctCommandsTable->SetEnableForModerators(kCmdKick, true);
    fSayOut = false;
    ASSERT_TRUE(lpclList->SaveListToIni(false));
    ASSERT_TRUE(SaveOpts(0));

    // Opens the saved files afresh, so the checks see what reached the disk and not the objects
    // still in memory.
    TMemIniFile contacts(Work(kContactsFileName).c_str());
    EXPECT_EQ(contacts.ReadInteger(kIniAccounts, kIniCount, 0), 2);
    EXPECT_STREQ(contacts.ReadString(kIniAccounts, "Name0", "").c_str(), " Spaced ;name ");
    TMemIniFile commands(Work(kCommandsFileName).c_str());
    EXPECT_STREQ(commands.ReadString("24", kIniCmdRights, "").c_str(), "true");
    EXPECT_EQ(commands.ReadInteger(kIniMeta, kIniMetaCount, 0), 32);
    EXPECT_EQ(ReadWork(kBanFileName), "222 - Banned\r\n");
    // Checks the stored bit directly in the fourth byte of the file, while options show below
    // checks the same setting by name. Together they catch a layout change that the reader and the
    // writer share.
    EXPECT_EQ(static_cast<unsigned char>(ReadWork(kOptionsFileName)[3]) & 0x02, 0);

    ToolRun run = RunTool(scratch, "options show '" + strWork + "'");
    EXPECT_NE(run.strOut.find("fSayOut              off"), std::string::npos) << run.strOut;
}

}  // namespace
