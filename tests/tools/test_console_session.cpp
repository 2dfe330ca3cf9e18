// The bot as an operator runs it: `vorbel init`, then `vorbel console` with typed lines,
// "/exit" or a signal at the end; and the plugin in the host stand-in, with an administrator
// working over ICQ and the host's Unload at the end. Both must leave the changes on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "settings/Settings.h"
#include "support/LocalServer.h"
#include "support/ScriptedUser.h"
#include "support/TempDir.h"
#include "tools/host/HostStandIn.h"

namespace {

constexpr const char* kBotUIN = "100001";
constexpr int kExitTimeoutMs = 20000;

// The vorbel program as a child with a pipe to its standard input and one from its
// standard error.
class Tool {
public:
    explicit Tool(const std::vector<std::string>& vArgs) {
        int afdIn[2], afdErr[2];
        if (pipe(afdIn) != 0 || pipe(afdErr) != 0) return;
        nPid = fork();
        if (nPid == 0) {
            dup2(afdIn[0], STDIN_FILENO);
            dup2(afdErr[1], STDERR_FILENO);
            close(afdIn[1]);
            close(afdErr[0]);
            std::vector<char*> vArgv;
            vArgv.push_back(const_cast<char*>(VORBEL_TOOL_PATH));
            for (const std::string& strArg : vArgs)
                vArgv.push_back(const_cast<char*>(strArg.c_str()));
            vArgv.push_back(nullptr);
            execv(VORBEL_TOOL_PATH, vArgv.data());
            _exit(127);
        }
        close(afdIn[0]);
        close(afdErr[1]);
        fdIn = afdIn[1];
        fdErr = afdErr[0];
    }
    ~Tool() {
        CloseInput();
        if (fdErr >= 0) close(fdErr);
        if (nPid > 0 && !fReaped) {
            kill(nPid, SIGKILL);
            waitpid(nPid, nullptr, 0);
        }
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    bool Started() const { return nPid > 0; }
    pid_t Pid() const { return nPid; }
    void Type(const std::string& strLines) {
        ASSERT_EQ(write(fdIn, strLines.data(), strLines.size()),
                  static_cast<ssize_t>(strLines.size()));
    }
    void CloseInput() {
        if (fdIn >= 0) close(fdIn);
        fdIn = -1;
    }
    // Reads standard error until the text shows or the time runs out.
    bool WaitOutput(const std::string& strText, int nTimeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (strErr.find(strText) == std::string::npos) {
            int nLeft = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             deadline - std::chrono::steady_clock::now())
                                             .count());
            if (nLeft <= 0 || !ReadSome(nLeft)) return strErr.find(strText) != std::string::npos;
        }
        return true;
    }
    // Waits for the exit; the exit status, or -1 after a time-out or a signal.
    int WaitExit(int nTimeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            ReadSome(50);
            int nStatus = 0;
            if (waitpid(nPid, &nStatus, WNOHANG) == nPid) {
                fReaped = true;
                while (ReadSome(0)) {
                }
                return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
            }
        }
        return -1;
    }
    const std::string& Output() const { return strErr; }

    // User and system CPU time of the child so far, in clock ticks.
    long CpuTicks() const {
        std::string strStat;
        FILE* f = std::fopen(("/proc/" + std::to_string(nPid) + "/stat").c_str(), "r");
        if (!f) return -1;
        char abBuffer[1024];
        std::size_t n = std::fread(abBuffer, 1, sizeof abBuffer - 1, f);
        std::fclose(f);
        strStat.assign(abBuffer, n);
        // Fields after the command name in brackets: state is field 3, utime 14, stime 15.
        std::size_t nPos = strStat.rfind(')');
        std::vector<std::string> vFields;
        std::size_t nStart = nPos + 2;
        while (nStart < strStat.size()) {
            std::size_t nEnd = strStat.find(' ', nStart);
            vFields.push_back(strStat.substr(nStart, nEnd - nStart));
            if (nEnd == std::string::npos) break;
            nStart = nEnd + 1;
        }
        return vFields.size() > 12 ? std::stol(vFields[11]) + std::stol(vFields[12]) : -1;
    }

private:
    bool ReadSome(int nTimeoutMs) {
        pollfd pfd{fdErr, POLLIN, 0};
        if (fdErr < 0 || poll(&pfd, 1, nTimeoutMs) <= 0) return false;
        char abBuffer[4096];
        ssize_t nRead = read(fdErr, abBuffer, sizeof abBuffer);
        if (nRead <= 0) return false;
        strErr.append(abBuffer, static_cast<std::size_t>(nRead));
        return true;
    }

    pid_t nPid = -1;
    int fdIn = -1;
    int fdErr = -1;
    bool fReaped = false;
    std::string strErr;
};

// A working directory as `vorbel init` writes it, with the bot's account filled in and the
// moderators' right to /histon raised in Commands.ini.
void PrepareDirectory(const TempDir& dir, const std::string& strHost) {
    Tool init({"init", dir.Path()});
    ASSERT_TRUE(init.Started());
    ASSERT_EQ(init.WaitExit(kExitTimeoutMs), 0) << init.Output();
    dir.WriteFile(kContactsFileName,
                  std::string("[User]\nUIN=") + kBotUIN + "\nName=Bot\nPass=botpass\nHost=" +
                      strHost + "\n\n[Accounts]\ncount=1\nUIN0=" + kBotUIN + "\nName0=Bot\n");
    std::string strCommands = dir.ReadFile(kCommandsFileName);
    std::size_t nSection = strCommands.find("[6]");
    ASSERT_NE(nSection, std::string::npos) << strCommands;
    std::size_t nRights = strCommands.find("Rights=false", nSection);
    ASSERT_NE(nRights, std::string::npos) << strCommands;
    strCommands.replace(nRights, std::strlen("Rights=false"), "Rights=true");
    dir.WriteFile(kCommandsFileName, strCommands);
}

bool FlagBit(const std::string& strOptions, unsigned nByte, unsigned nBit) {
    return (static_cast<unsigned char>(strOptions.at(nByte)) >> nBit) & 1;
}

std::string Password(const std::string& strOptions, std::size_t nOffset) {
    unsigned nLength = static_cast<unsigned char>(strOptions.at(nOffset));
    return strOptions.substr(nOffset + 1, nLength);
}

// What the sessions below change, as it must be on disk afterwards.
void ExpectSaved(const TempDir& dir, const std::string& strModerPassword) {
    std::string strOptions = dir.ReadFile(kOptionsFileName);
    ASSERT_GT(strOptions.size(), kOptModerPassword + 32);
    EXPECT_FALSE(FlagBit(strOptions, 3, 2)) << "fBot";
    EXPECT_FALSE(FlagBit(strOptions, 4, 4)) << "fBootEnter";
    EXPECT_EQ(Password(strOptions, kOptModerPassword), strModerPassword);
    EXPECT_EQ(dir.ReadFile(kBanFileName), "100003 - Zed\r\n");
    // The command file is rewritten from the table: the raised right stays, the others read
    // false (keys in lower case, blanks around "=" as the INI store writes them).
    std::string strCommands;
    for (char c : dir.ReadFile(kCommandsFileName))
        if (c != ' ') strCommands += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t nSix = strCommands.find("[6]");
    std::size_t nSeven = strCommands.find("[7]");
    ASSERT_NE(nSix, std::string::npos);
    ASSERT_NE(nSeven, std::string::npos);
    EXPECT_NE(strCommands.substr(nSix, nSeven - nSix).find("rights=true"), std::string::npos)
        << strCommands;
    EXPECT_NE(strCommands.substr(nSeven).find("rights=false"), std::string::npos) << strCommands;
}

const char kSessionLines[] = "/off\n/mpwd m0d\n/add 100003 Zed\n/ban 100003\n";

TEST(ConsoleSession, ExitSavesOptionsBansAndCommands) {
    TempDir dir;
    PrepareDirectory(dir, "127.0.0.1:1");
    Tool console({"console", "--no-connect", dir.Path()});
    ASSERT_TRUE(console.Started());
    console.Type(std::string(kSessionLines) + "/exit\n");
    ASSERT_EQ(console.WaitExit(kExitTimeoutMs), 0) << console.Output();
    EXPECT_NE(console.Output().find("Chat-bot is off."), std::string::npos) << console.Output();
    EXPECT_NE(console.Output().find("New moderator password: ***"), std::string::npos);
    EXPECT_EQ(console.Output().find("m0d"), std::string::npos) << console.Output();
    ExpectSaved(dir, "m0d");
}

TEST(ConsoleSession, EndOfInputKeepsTheBotAndASignalSaves) {
    for (int nSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(nSignal));
        TempDir dir;
        PrepareDirectory(dir, "127.0.0.1:1");
        Tool console({"console", "--no-connect", dir.Path()});
        ASSERT_TRUE(console.Started());
        console.Type(kSessionLines);
        console.CloseInput();
        ASSERT_TRUE(console.WaitOutput("standard input ended", kExitTimeoutMs)) << console.Output();
        ASSERT_TRUE(console.WaitOutput("Contact is banned", kExitTimeoutMs)) << console.Output();
        // Idle after the end of input: it waits, it does not spin.
        long nBefore = console.CpuTicks();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long nAfter = console.CpuTicks();
        ASSERT_GE(nBefore, 0);
        EXPECT_LT(nAfter - nBefore, sysconf(_SC_CLK_TCK) / 4);
        EXPECT_EQ(waitpid(console.Pid(), nullptr, WNOHANG), 0) << "the bot ended";

        ASSERT_EQ(kill(console.Pid(), nSignal), 0);
        ASSERT_EQ(console.WaitExit(kExitTimeoutMs), 0) << console.Output();
        ExpectSaved(dir, "m0d");
    }
}

// An operator who only fills in [User] of the file `vorbel init` wrote still gets a console
// with administrator rights: the bot's own account is put into the roster at start-up.
TEST(ConsoleSession, AFreshDirectoryGivesTheConsoleAdministratorRights) {
    TempDir dir;
    Tool init({"init", dir.Path()});
    ASSERT_TRUE(init.Started());
    ASSERT_EQ(init.WaitExit(kExitTimeoutMs), 0) << init.Output();
    std::string strContacts = dir.ReadFile(kContactsFileName);
    for (const char* szKey : {"UIN", "Name", "Host"}) {
        std::size_t nKey = strContacts.find(std::string("\n") + szKey);
        ASSERT_NE(nKey, std::string::npos) << szKey << " in " << strContacts;
        std::size_t nEnd = strContacts.find('\n', nKey + 1);
        std::string strValue = std::string(szKey) == "UIN"    ? std::string(kBotUIN)
                               : std::string(szKey) == "Name" ? std::string("Bot")
                                                              : std::string("127.0.0.1:1");
        strContacts.replace(nKey + 1, nEnd - nKey - 1, std::string(szKey) + " = " + strValue);
    }
    dir.WriteFile(kContactsFileName, strContacts);

    Tool console({"console", "--no-connect", dir.Path()});
    ASSERT_TRUE(console.Started());
    console.Type("/mpwd m0d\n/exit\n");
    ASSERT_EQ(console.WaitExit(kExitTimeoutMs), 0) << console.Output();
    EXPECT_NE(console.Output().find("New moderator password: ***"), std::string::npos)
        << console.Output();
    EXPECT_EQ(Password(dir.ReadFile(kOptionsFileName), kOptModerPassword), "m0d");
}

TEST(ConsoleSession, WithoutTheBotsUINTheConsoleSaysOnceWhatToFill) {
    TempDir dir;
    Tool init({"init", dir.Path()});
    ASSERT_TRUE(init.Started());
    ASSERT_EQ(init.WaitExit(kExitTimeoutMs), 0) << init.Output();
    Tool console({"console", "--no-connect", dir.Path()});
    ASSERT_TRUE(console.Started());
    console.Type("hello\nhi\n/opt\n/exit\n");
    ASSERT_EQ(console.WaitExit(kExitTimeoutMs), 0) << console.Output();
    const std::string& strOut = console.Output();
    std::string strSaid = "The bot's own UIN is not set: fill UIN= in section [User] of " +
                          dir.Path() + "/" + kContactsFileName + ", then start the bot again.";
    std::size_t nFirst = strOut.find(strSaid);
    EXPECT_NE(nFirst, std::string::npos) << strOut;
    EXPECT_EQ(strOut.find(strSaid, nFirst + 1), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("No UIN of the sender"), std::string::npos) << strOut;
}

// Nothing takes the scripts' lines under the console: they are never queued, so a long
// session reports no dropped lines.
TEST(ConsoleSession, ManyChatLinesOnTheConsoleDropNothingForScripts) {
    TempDir dir;
    Tool init({"init", dir.Path()});
    ASSERT_TRUE(init.Started());
    ASSERT_EQ(init.WaitExit(kExitTimeoutMs), 0) << init.Output();
    std::string strContacts = dir.ReadFile(kContactsFileName);
    std::size_t nKey = strContacts.find("\nUIN");
    ASSERT_NE(nKey, std::string::npos) << strContacts;
    strContacts.replace(nKey + 1, strContacts.find('\n', nKey + 1) - nKey - 1,
                        std::string("UIN=") + kBotUIN);
    dir.WriteFile(kContactsFileName, strContacts);

    Tool console({"console", "--no-connect", dir.Path()});
    ASSERT_TRUE(console.Started());
    std::string strLines;
    for (int i = 0; i < 300; ++i) strLines += "line " + std::to_string(i) + "\n";
    console.Type(strLines + "/exit\n");
    ASSERT_EQ(console.WaitExit(kExitTimeoutMs), 0) << console.Output();
    EXPECT_NE(console.Output().find("line 299"), std::string::npos) << console.Output();
    EXPECT_EQ(console.Output().find("scripts are behind"), std::string::npos) << console.Output();
}

TEST(ConsoleSession, BadDirectoryIsAClearError) {
    Tool console({"console", "/nonexistent/vorbel-dir"});
    ASSERT_TRUE(console.Started());
    EXPECT_EQ(console.WaitExit(kExitTimeoutMs), 1);
    EXPECT_NE(console.Output().find("cannot use /nonexistent/vorbel-dir"), std::string::npos)
        << console.Output();
}

// The plugin: an administrator logs in over ICQ and changes what the console session above
// changed; the host never types "/exit", so its Unload must save.
TEST(PluginSession, UnloadSavesWhatCommandsChangedOverICQ) {
    vorbel::test::LocalServer server;
    server.AddAccount(kBotUIN, "botpass", "Bot");
    server.AddAccount("100002", "annpass", "Ann");
    ASSERT_TRUE(server.Start());

    TempDir dir(true);
    PrepareDirectory(dir, server.LoginAddress());
    // The administrator password, as `vorbel options set szAdminPassword` stores it.
    std::string strOptions = dir.ReadFile(kOptionsFileName);
    strOptions[kOptAdminPassword] = 5;
    strOptions.replace(kOptAdminPassword + 1, 5, "adm1n");
    dir.WriteFile(kOptionsFileName, strOptions);

    StderrCapture capture;
    HostStandIn host;
    ASSERT_TRUE(host.LoadPlugin()) << host.Error();
    AMX* lpScript = host.AddScript("main", true);
    host.CallNative(lpScript, "icqconnect");
    ASSERT_TRUE(server.WaitOnline(kBotUIN, 20000)) << capture.Text();

    vorbel::test::ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    // The bot answers only once its set-up is complete: repeat the first line until then.
    bool fAdmin = false;
    for (int nTry = 0; nTry < 20 && !fAdmin; ++nTry) {
        ann.SendText(kBotUIN, "/login adm1n");
        fAdmin = ann.WaitMessage("You have entered as ADMIN", 1000, kBotUIN).has_value();
    }
    ASSERT_TRUE(fAdmin) << capture.Text();
    const char* kSteps[][2] = {
        {"/off", "Chat-bot is off."},
        {"/mpwd zzz", "New moderator password: \\*\\*\\*"},
        {"/add 100003 Zed", "Contact is added to chat: 100003 - Zed"},
        {"/ban 100003", "Contact is banned: 100003 - Zed"},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step[0]);
        ann.SendText(kBotUIN, step[0]);
        ASSERT_TRUE(ann.WaitMessage(step[1], 10000, kBotUIN)) << capture.Text();
    }
    host.RemoveScript(lpScript);
    host.Unload();
    bool fLogged = false;
    for (const std::string& strLine : host.LogTexts())
        fLogged |= strLine.find("options, passwords, bans and commands saved") != std::string::npos;
    EXPECT_TRUE(fLogged);
    ExpectSaved(dir, "zzz");
}

// The operator speaks while the bot is off-line: the line waits and reaches every member
// once the session is back.
TEST(ConsoleSession, WhatTheOperatorSaysDuringAnOutageReachesEveryMemberAfterTheReconnect) {
    vorbel::test::LocalServer server;
    server.AddAccount(kBotUIN, "botpass", "Bot");
    server.AddAccount("100002", "annpass", "Ann");
    server.AddAccount("100003", "bobpass", "Bob");
    ASSERT_TRUE(server.Start());
    TempDir dir;
    PrepareDirectory(dir, server.LoginAddress());
    Tool options({"options", "set", dir.Path(), "nTimeReconnect=2"});
    ASSERT_EQ(options.WaitExit(kExitTimeoutMs), 0) << options.Output();

    Tool console({"console", dir.Path()});
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(console.WaitOutput("Welcome!!!", kExitTimeoutMs)) << console.Output();
    vorbel::test::ScriptedUser ann("100002", "annpass"), bob("100003", "bobpass");
    for (auto* lpUser : {&ann, &bob}) {
        ASSERT_TRUE(lpUser->Login(server));
        lpUser->SendText(kBotUIN, "/in " + std::string(lpUser == &ann ? "Ann" : "Bob"));
        ASSERT_TRUE(lpUser->WaitMessage("Welcome", 10000, kBotUIN)) << console.Output();
    }
    ASSERT_TRUE(server.DropSession(kBotUIN));
    ASSERT_TRUE(console.WaitOutput("Disconnecting...", kExitTimeoutMs)) << console.Output();
    console.Type("said during the outage\n");
    for (auto* lpUser : {&ann, &bob}) {
        ASSERT_TRUE(lpUser->WaitMessage("said during the outage", 20000, kBotUIN))
            << console.Output();
        std::size_t nCount = 0;
        for (const auto& message : lpUser->Messages())
            nCount += message.utf8.find("said during the outage") != std::string::npos;
        EXPECT_EQ(nCount, 1u);
    }
    console.Type("/exit\n");
    EXPECT_EQ(console.WaitExit(kExitTimeoutMs), 0) << console.Output();
}

}  // namespace
