// Secrets and files over a whole session: the account password, the role passwords and every
// /login, /apwd and /mpwd argument stay out of the console, the host's log, the history, the
// other members' messages and every file but the one that must keep them; those files are
// 0600; hostile nicknames and texts change no file beyond their own field; and no clear-text
// password stays in the bot's memory where a core of its process would show it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "reliability/Bot.h"
#include "settings/Settings.h"
#include "support/BotSession.h"
#include "support/CoreImage.h"
#include "support/ScriptedUser.h"

namespace reliability {
namespace {

using vorbel::test::CoreImage;
using vorbel::test::FastMessages;
using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

std::unique_ptr<ScriptedUser> SignOn(LocalServer& server, const std::string& strUin) {
    server.AddAccount(strUin, "pw" + strUin, "user" + strUin);
    auto user = std::make_unique<ScriptedUser>(strUin, "pw" + strUin);
    EXPECT_TRUE(user->Login(server)) << strUin << " could not sign on";
    return user;
}

// Every file of the directory but the plugin's copy, by name.
std::map<std::string, std::string> WorkFiles(const TempDir& dir) {
    std::map<std::string, std::string> files;
    DIR* lpDir = opendir(dir.Path().c_str());
    if (lpDir == nullptr) return files;
    while (dirent* lpEntry = readdir(lpDir)) {
        std::string strName = lpEntry->d_name;
        if (strName != "." && strName != ".." && strName != "vorbel.so")
            files[strName] = dir.ReadFile(strName);
    }
    closedir(lpDir);
    return files;
}

std::string Frame(uint8_t bChannel, uint16_t wSequence, const std::string& strData) {
    std::string strFrame = {'\x2A',
                            static_cast<char>(bChannel),
                            static_cast<char>(wSequence >> 8),
                            static_cast<char>(wSequence & 0xFF),
                            static_cast<char>(strData.size() >> 8),
                            static_cast<char>(strData.size() & 0xFF)};
    return strFrame + strData;
}

// With VORBEL_FUZZ_CAPTURE set to a directory, the frames the server sent the bot become
// seeds of the fuzz targets (a byte of connection state first, as the targets read it):
// each SNAC for fuzz_snac, each connection's stream for fuzz_flap, the list reply for
// fuzz_list. The committed corpora under fuzz/corpus come from such a run.
void CaptureSeeds(const LocalServer& server) {
    const char* szDir = std::getenv("VORBEL_FUZZ_CAPTURE");
    if (szDir == nullptr || *szDir == '\0') return;
    std::string strDir = szDir;
    for (const char* szTarget : {"fuzz_snac", "fuzz_flap", "fuzz_list", "fuzz_signon"})
        mkdir((strDir + "/" + szTarget).c_str(), 0755);
    auto write = [&](const std::string& strName, const std::string& strBytes) {
        std::ofstream(strDir + "/" + strName, std::ios::binary) << strBytes;
    };
    std::string strLogin = "\x00", strBos = "\x03";
    uint16_t wSequence = 0;
    int nSnac = 0;
    for (const auto& frame : server.Sent()) {
        if (frame.uin != kBotUin) continue;
        (frame.bos ? strBos : strLogin) += Frame(frame.channel, wSequence++, frame.data);
        if (frame.channel == 4 && !frame.bos)
            write("fuzz_signon/capture-login-reply", "\x00" + frame.data);
        if (frame.channel != 2 || frame.data.size() < 10) continue;
        char szName[64];
        std::snprintf(szName, sizeof(szName), "fuzz_snac/capture-%02x%02x-%02x%02x-%03d",
                      frame.data[0] & 0xFF, frame.data[1] & 0xFF, frame.data[2] & 0xFF,
                      frame.data[3] & 0xFF, nSnac++);
        write(szName, "\x01" + frame.data);
        if (frame.data[1] == 0x13 && frame.data[3] == 0x06)
            write("fuzz_list/capture-list-reply", "\x00" + frame.data.substr(10));
    }
    write("fuzz_flap/capture-login", strLogin);
    write("fuzz_flap/capture-session", strBos);
}

struct Secret {
    std::string strValue;
    std::string strHome;  // the one file that may hold it after the session ("" for none)
};

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        config.strAdminPassword = "Adm-Pw-K3y";
        config.strModerPassword = "Mod-Pw-Q9";
        // Command texts go to the console and the history too: the passwords must not.
        config.vFlags = {{"fHist", true}, {"fHistCmd", true}, {"fOutCmd", true}};
        bot = std::make_unique<Bot>(config);
        bot->AddAccount(server);
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(bot->Start(server)) << bot->Error();
    }

    // Sends the text and waits for the bot's answer that matches the pattern.
    bool Ask(ScriptedUser& user, const std::string& strText, const std::string& strAnswer) {
        user.SendText(kBotUin, strText);
        bool fAnswered = bot->Host().TickUntil(
            [&] { return user.WaitMessage(strAnswer, 50, kBotUin).has_value(); }, kWaitMs);
        EXPECT_TRUE(fAnswered) << "no answer \"" << strAnswer << "\" to " << strText << "\n"
                               << bot->Console();
        return fAnswered;
    }

    BotConfig config;
    LocalServer server{FastMessages()};
    std::unique_ptr<Bot> bot;
};

TEST_F(Secrets, NoPasswordLeavesItsFileInAWholeSession) {
    auto ann = SignOn(server, "100002");
    auto boss = SignOn(server, "100003");
    auto mod = SignOn(server, "100004");
    auto guess = SignOn(server, "100005");
    ASSERT_TRUE(Ask(*ann, "/in Ann", "entered the chat as: Ann"));
    ASSERT_TRUE(Ask(*boss, "/login Adm-Pw-K3y", "You have entered as ADMIN"));
    ASSERT_TRUE(Ask(*boss, "/mpwd NewMod-Pw-Z1", R"(New moderator password: \*{12}$)"));
    ASSERT_TRUE(Ask(*boss, "/apwd NewAdm-Pw-Z2", R"(New administrator password: \*{12}$)"));
    ASSERT_TRUE(Ask(*mod, "/login NewMod-Pw-Z1", "You have entered as MODERATOR"));
    ASSERT_TRUE(Ask(*guess, "/login Guess-Pw-X0", "Wrong password."));
    ASSERT_TRUE(Ask(*guess, "/login Adm-Pw-K3y", "Wrong password."));  // the old one is gone
    ASSERT_TRUE(Ask(*boss, "/in Boss", "entered the chat as: Boss"));
    boss->SendText(kBotUin, "a line for the history");
    ASSERT_TRUE(bot->Host().TickUntil(
        [&] { return ann->WaitMessage("a line for the history", 50, kBotUin).has_value(); },
        kWaitMs));
    bot->Unload();
    CaptureSeeds(server);

    const std::vector<Secret> vSecrets = {{config.strPassword, "AccList.ini"},
                                          {"Adm-Pw-K3y", ""},
                                          {"Mod-Pw-Q9", ""},
                                          {"NewMod-Pw-Z1", "options.dat"},
                                          {"NewAdm-Pw-Z2", "options.dat"},
                                          {"Guess-Pw-X0", ""}};
    std::map<std::string, std::string> outputs = WorkFiles(bot->Dir());
    ASSERT_TRUE(outputs.count("ChatHist.txt")) << "the history was not written";
    EXPECT_NE(outputs["ChatHist.txt"].find("a line for the history"), std::string::npos);
    std::map<std::string, std::string> streams = {{"console", bot->Console()}};
    std::string strLog;
    for (const std::string& strLine : bot->Host().LogTexts()) strLog += strLine + "\n";
    streams["host log"] = strLog;
    for (ScriptedUser* lpUser : {ann.get(), boss.get(), mod.get(), guess.get()}) {
        std::string strReceived;
        for (const ScriptedUser::Message& m : lpUser->Messages()) strReceived += m.text + "\n";
        streams["messages to " + lpUser->Uin()] = strReceived;
    }
    for (const Secret& secret : vSecrets) {
        for (const auto& stream : streams)
            EXPECT_EQ(stream.second.find(secret.strValue), std::string::npos)
                << secret.strValue << " in the " << stream.first;
        for (const auto& file : outputs) {
            bool fFound = file.second.find(secret.strValue) != std::string::npos;
            EXPECT_EQ(fFound, file.first == secret.strHome)
                << secret.strValue << " and " << file.first;
        }
    }
    for (const char* szName : {"AccList.ini", "options.dat", "ChatHist.txt"})
        EXPECT_EQ(bot->Dir().Mode(szName), 0600) << szName;
}

// The [section] and key=value structure of an INI file, values left out.
std::multiset<std::string> IniShape(const std::string& strText) {
    std::multiset<std::string> shape;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        if (strLine.empty()) continue;
        std::string strKey = strLine[0] == '[' ? strLine : strLine.substr(0, strLine.find('='));
        for (char& c : strKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        shape.insert(strKey);
    }
    return shape;
}

TEST_F(Secrets, HostileNicknamesAndTextsStayInTheirOwnField) {
    const std::string strBefore = bot->Dir().ReadFile("options.dat");
    auto ann = SignOn(server, "100002");
    auto eve = SignOn(server, "100003");
    auto fmt = SignOn(server, "100004");
    ASSERT_TRUE(Ask(*ann, "/in Ann", "entered the chat as: Ann"));
    // A nickname that would forge a section and a key of AccList.ini is not taken.
    eve->SendText(kBotUin, "/in Eve\r\n[User]\r\nPass=forged\r\nUIN=1");
    ASSERT_TRUE(bot->Host().TickUntil([&] { return eve->MessageCount() > 0; }, kWaitMs));
    ASSERT_TRUE(Ask(*eve, "/in Eve", "entered the chat as: Eve"));
    ASSERT_TRUE(Ask(*fmt, "/in %s%n%x%p", "entered the chat as: %s%n%x%p"));

    const std::string strLong(10000, 'L');
    const std::vector<std::string> vTexts = {"%s%s%s%n%n%x%p %99999999d",
                                             std::string("ctl\x01\x02\x1b[2J\x7f", 10),
                                             "two\r\n[00:00:00] Bot: forged line", strLong};
    for (const std::string& strText : vTexts) {
        eve->SendText(kBotUin, strText);
        // Ann gets the line (a long one possibly in pieces); the console shows it.
        ASSERT_TRUE(bot->Host().TickUntil(
            [&] {
                return ann
                    ->WaitMessageIf(
                        [&](const ScriptedUser::Message& m) { return m.from == kBotUin; }, 50)
                    .has_value();
            },
            kWaitMs))
            << strText.substr(0, 40);
    }
    bot->Unload();

    std::string strIni = bot->Dir().ReadFile("AccList.ini");
    // Keys as the file's writer spells them (lower case); entry 0 is the bot's own account.
    std::multiset<std::string> expected = {"[user]", "uin",        "name", "pass",
                                           "host",   "[accounts]", "count"};
    for (int i = 0; i < 4; ++i)
        for (const char* szKey : {"uin", "name"}) expected.insert(szKey + std::to_string(i));
    std::multiset<std::string> shape = IniShape(strIni);
    EXPECT_EQ(shape, expected) << strIni;
    EXPECT_EQ(strIni.find("forged"), std::string::npos) << strIni;
    EXPECT_NE(strIni.find("%s%n%x%p"), std::string::npos) << strIni;
    // The unload's save clears only the connect-at-start flag (as "/exit" leaves it).
    std::string strExpected = strBefore;
    const OptionFlag* lpBoot = FindOptionFlag("fBootEnter");
    strExpected[lpBoot->nByte] = static_cast<char>(strExpected[lpBoot->nByte] &
                                                   ~(1u << lpBoot->nBit));
    EXPECT_EQ(bot->Dir().ReadFile("options.dat"), strExpected);

    // The history holds each text whole after its sender's nickname; a message of several
    // lines keeps its line breaks there (the history's format), so only the record as a
    // whole can be checked.
    std::string strHist = bot->Dir().ReadFile("ChatHist.txt");
    for (const std::string& strText : vTexts)
        EXPECT_NE(strHist.find("Eve: " + strText.substr(0, 2000)), std::string::npos)
            << strText.substr(0, 40);
}

}  // namespace
}  // namespace reliability

namespace reliability {
namespace {

#ifdef VORBEL_TOOL_PATH

// The bot in a process of its own, `vorbel host --hold` in the working directory, so that
// its memory can be read as a core of it would hold it; its output goes to a file.
class BotProcess {
public:
    BotProcess() = default;
    ~BotProcess() {
        if (nPid <= 0) return;
        if (hInput >= 0) close(hInput);
        // The held process ends when its standard input closes; a stuck one is killed.
        if (!WaitFor([&] { return waitpid(nPid, nullptr, WNOHANG) == nPid; }, kWaitMs)) {
            kill(nPid, SIGKILL);
            waitpid(nPid, nullptr, 0);
        }
    }
    BotProcess(const BotProcess&) = delete;
    BotProcess& operator=(const BotProcess&) = delete;

    bool Start(const TempDir& work, const std::string& strOutput) {
        strOutputFile = strOutput;
        std::vector<std::string> vArgs = {VORBEL_TOOL_PATH,   "host",   "--plugin",
                                          VORBEL_PLUGIN_PATH, "--hold", work.Path()};
        std::vector<char*> vArgv;
        for (std::string& strArg : vArgs) vArgv.push_back(&strArg[0]);
        vArgv.push_back(nullptr);
        int ahPipe[2];
        if (pipe(ahPipe) != 0) return false;
        int hOutput = open(strOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        nPid = fork();
        if (nPid == 0) {
            dup2(ahPipe[0], 0);
            dup2(hOutput, 1);
            dup2(hOutput, 2);
            // Nothing of the test (its server's sockets) goes with the bot.
            for (int h = 3; h < 1024; ++h) close(h);
            execv(vArgv[0], vArgv.data());
            _exit(127);
        }
        close(ahPipe[0]);
        close(hOutput);
        hInput = ahPipe[1];
        return nPid > 0;
    }
    pid_t Pid() const { return nPid; }
    std::string Output() const {
        std::ifstream in(strOutputFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool WaitOutput(const std::string& strText) {
        return WaitFor([&] { return Output().find(strText) != std::string::npos; });
    }
    // Stops the bot as a server does at its end: Unload; the process then stays for reading.
    bool Unload() {
        kill(nPid, SIGTERM);
        return WaitOutput("host: plugin unloaded");
    }

private:
    pid_t nPid = -1;
    int hInput = -1;
    std::string strOutputFile;
};

void SetFlag(std::string& strImage, const char* szName, bool fValue) {
    const OptionFlag* lpFlag = FindOptionFlag(szName);
    ASSERT_NE(lpFlag, nullptr) << szName;
    char bMask = static_cast<char>(1u << lpFlag->nBit);
    strImage[lpFlag->nByte] = static_cast<char>(fValue ? strImage[lpFlag->nByte] | bMask
                                                       : strImage[lpFlag->nByte] & ~bMask);
}

void PutPassword(std::string& strImage, std::size_t nOffset, const std::string& strPassword) {
    strImage[nOffset] = static_cast<char>(strPassword.size());
    strImage.replace(nOffset + 1, strPassword.size(), strPassword);
}

// Every place a secret sits in the image, as one message ("" for none).
std::string Places(const CoreImage& image, const std::vector<std::string>& vSecrets) {
    std::string strPlaces;
    for (const std::string& strSecret : vSecrets)
        for (const std::string& strPlace : image.Find(strSecret))
            strPlaces += strSecret + " at " + strPlace + "\n";
    return strPlaces;
}

// A whole session with right, wrong and old /login, /apwd, /mpwd and chat; then the bot's
// memory, read as the kernel writes a core, holds none of the passwords in clear text: while
// it runs (the passwords it keeps live in memory a core leaves out) and after Unload (where
// nothing at all may remain, the left-out memory included).
TEST(SecretsInMemory, NoPasswordInACoreOfTheBotWhileRunningOrAfterUnload) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed memory out of use on purpose and maps its own left-out shadow.
    GTEST_SKIP() << "memory as a core holds it is only the plain build's";
#endif
    const std::string strAccount = "Acct-Pw-7q", strAdmin = "Adm-Pw-K3y", strModer = "Mod-Pw-Q9";
    LocalServer server{FastMessages()};
    server.AddAccount(kBotUin, strAccount, "Bot");
    ASSERT_TRUE(server.Start());
    TempDir work, output;
    work.WriteFile("AccList.ini",
                   "[User]\nUIN=" + std::string(kBotUin) + "\nName=Bot\nPass=" + strAccount +
                       "\nHost=" + server.LoginAddress() + "\n\n[Accounts]\ncount=0\n");
    unsigned char abImage[kOptionsFileSize];
    BuildDefaultOptionsFile(abImage);
    std::string strImage(reinterpret_cast<const char*>(abImage), sizeof(abImage));
    for (const char* szFlag :
         {"fBootEnter", "fReconnect", "fSysHist", "fHist", "fHistCmd", "fOutCmd"})
        SetFlag(strImage, szFlag, true);
    SetFlag(strImage, "fAutoAdd", false);
    PutPassword(strImage, kOptAdminPassword, strAdmin);
    PutPassword(strImage, kOptModerPassword, strModer);
    work.WriteFile("options.dat", strImage);

    BotProcess bot;
    ASSERT_TRUE(bot.Start(work, output.File("output.txt")));
    ASSERT_TRUE(server.WaitOnline(kBotUin, kWaitMs)) << bot.Output();
    ASSERT_TRUE(bot.WaitOutput("Welcome!!!")) << bot.Output();

    auto ask = [&](ScriptedUser& user, const std::string& strText, const std::string& strAnswer) {
        user.SendText(kBotUin, strText);
        return user.WaitMessage(strAnswer, kWaitMs, kBotUin).has_value();
    };
    auto ann = SignOn(server, "100002");
    auto boss = SignOn(server, "100003");
    auto mod = SignOn(server, "100004");
    auto guess = SignOn(server, "100005");
    ASSERT_TRUE(ask(*ann, "/in Ann", "entered the chat as: Ann")) << bot.Output();
    ASSERT_TRUE(ask(*boss, "/login " + strAdmin, "You have entered as ADMIN"));
    ASSERT_TRUE(ask(*boss, "/mpwd NewMod-Pw-Z1", "New moderator password"));
    ASSERT_TRUE(ask(*boss, "/apwd NewAdm-Pw-Z2", "New administrator password"));
    ASSERT_TRUE(ask(*mod, "/login NewMod-Pw-Z1", "You have entered as MODERATOR"));
    ASSERT_TRUE(ask(*guess, "/login Guess-Pw-X0", "Wrong password."));
    ASSERT_TRUE(ask(*guess, "/login " + strAdmin, "Wrong password."));
    ASSERT_TRUE(ask(*boss, "/in Boss", "entered the chat as: Boss"));
    boss->SendText(kBotUin, "a line for the history");
    ASSERT_TRUE(ann->WaitMessage("a line for the history", kWaitMs, kBotUin).has_value());
    // The last line before the reading: nothing after it reuses what its copies freed.
    ASSERT_TRUE(ask(*guess, "/login Guess-Long-Password-W4", "Wrong password."));
    guess->SendUcs2(kBotUin, "/login Ucs2-Long-Password-K8");
    ASSERT_TRUE(guess->WaitMessage("Wrong password.", kWaitMs, kBotUin).has_value());

    // Each password whole, and its last six bytes: a freed buffer whose first bytes the
    // allocator reused would still show most of it.
    std::vector<std::string> vSecrets;
    for (const std::string& strSecret :
         {strAccount, strAdmin, strModer, std::string("NewMod-Pw-Z1"), std::string("NewAdm-Pw-Z2"),
          std::string("Guess-Pw-X0"), std::string("Guess-Long-Password-W4"),
          std::string("Ucs2-Long-Password-K8")}) {
        vSecrets.push_back(strSecret);
        vSecrets.push_back(strSecret.substr(strSecret.size() - 6));
    }
    // The account password as the login request carries it, roasted with the login
    // service's public table: as good as clear text to whoever reads it.
    const unsigned char kRoast[16] = {0xF3, 0x26, 0x81, 0xC4, 0x39, 0x86, 0xDB, 0x92,
                                      0x71, 0xA3, 0xB9, 0xE6, 0x53, 0x7A, 0x95, 0x7C};
    std::string strRoasted = strAccount;
    for (std::size_t i = 0; i < strRoasted.size(); ++i)
        strRoasted[i] = static_cast<char>(strRoasted[i] ^ kRoast[i % 16]);
    vSecrets.push_back(strRoasted);
    std::string strUcs2;  // the UCS-2 password as it came over the wire
    for (char c : std::string("Ucs2-Long-Password-K8")) strUcs2 += std::string(1, '\0') + c;
    vSecrets.push_back(strUcs2);
    CoreImage running;
    ASSERT_TRUE(running.Read(bot.Pid())) << running.Error();
    // The reading reaches the heap: the plugin's path and the bot's number are there.
    EXPECT_FALSE(running.Find(VORBEL_PLUGIN_PATH).empty());
    EXPECT_FALSE(running.Find(kBotUin).empty());
    EXPECT_GE(running.DontDumpRegions(), 1u)
        << "the passwords the bot keeps are not in left-out memory";
    EXPECT_EQ(Places(running, vSecrets), "");

    ASSERT_TRUE(bot.Unload()) << bot.Output();
    CoreImage unloaded;
    ASSERT_TRUE(unloaded.Read(bot.Pid(), true)) << unloaded.Error();
    EXPECT_FALSE(unloaded.Find(VORBEL_PLUGIN_PATH).empty());
    EXPECT_EQ(unloaded.DontDumpRegions(), 0u);
    EXPECT_EQ(Places(unloaded, vSecrets), "");
}

#endif  // VORBEL_TOOL_PATH

}  // namespace
}  // namespace reliability
