// The bot's files at their worst: a ban list of a hundred thousand contacts (the session is
// set up, the chat works, the save at Unload writes every ban and contact back and leaves no
// temporary file), and a contacts file with a 10 MB line and binary garbage in it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/test_session_harness.h"
#include "runtime/IniFile.h"
#include "support/ScriptedUser.h"

using session::BotConfig;
using session::BotUnderTest;
using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

namespace {

// ThreadSanitizer makes every step many times slower, so that the full list would only
// measure the sanitizer's cost; it checks the threads of a long list with a tenth of it.
#if defined(__SANITIZE_THREAD__)
constexpr int kBans = 10000;
#else
constexpr int kBans = 100000;
#endif

std::string BanFile() {
    std::string strText;
    for (int i = 0; i < kBans; ++i) {
        std::string strUin = std::to_string(200000000 + i);
        strText += strUin + " - banned " + strUin + "\r\n";
    }
    return strText;
}

std::vector<std::string> TemporaryFiles(const std::string& strDir) {
    std::vector<std::string> vNames;
    if (DIR* lpDir = opendir(strDir.c_str())) {
        while (dirent* lpEntry = readdir(lpDir)) {
            std::string strName = lpEntry->d_name;
            if (strName.find(".tmp") != std::string::npos) vNames.push_back(strName);
        }
        closedir(lpDir);
    }
    return vNames;
}

}  // namespace

TEST(SessionFiles, AHundredThousandBansAreSetUpUsedAndSavedWhole) {
    LocalServer server(vorbel::test::FastMessages());
    server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
    server.AddAccount("100002", "annpass", "Ann");
    server.AddAccount("100003", "bobpass", "Bob");
    ASSERT_TRUE(server.Start());
    const std::string strBans = BanFile();
    BotConfig config;
    config.vFiles = {{"banfile.txt", strBans}};
    BotUnderTest bot(config, server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    // The old roster took minutes for ten thousand bans and never finished the set-up.
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 120000)) << bot.Console().substr(0, 2000);

    ScriptedUser ann("100002", "annpass"), bob("100003", "bobpass");
    ASSERT_TRUE(ann.Login(server));
    ASSERT_TRUE(bob.Login(server));
    ann.SendText(session::kBotUin, "/in Ann");
    ASSERT_TRUE(ann.WaitMessage("Welcome", 20000)) << bot.Console().substr(0, 2000);
    bob.SendText(session::kBotUin, "/in Bob");
    ASSERT_TRUE(bob.WaitMessage("Welcome", 20000));
    bob.SendText(session::kBotUin, "a line among many bans");
    EXPECT_TRUE(ann.WaitMessage("a line among many bans", 20000));

    bot.Unload();
    bool fSaved = false;
    for (const std::string& strLine : bot.Host().LogTexts()) {
        fSaved |= strLine.find("options, passwords, bans and commands saved") != std::string::npos;
    }
    EXPECT_TRUE(fSaved);
    EXPECT_TRUE(bot.ReadWorkFile("banfile.txt") == strBans) << "the ban list changed in the save";
    EXPECT_TRUE(TemporaryFiles(".").empty());
    TMemIniFile ini("AccList.ini");
    EXPECT_TRUE(ini.DamagedLines().empty());
    int nCount = ini.ReadInteger("Accounts", "count", 0);
    EXPECT_GE(nCount, kBans + 2);  // the bans, Ann and Bob (and the bot's own account)
    EXPECT_TRUE(ini.ValueExists("Accounts", String("UIN") + String(nCount - 1)));
    EXPECT_FALSE(ini.ValueExists("Accounts", String("UIN") + String(nCount)));
}

TEST(SessionFiles, ADamagedContactsFileStillLogsIn) {
    LocalServer server;
    server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
    ASSERT_TRUE(server.Start());
    std::string strGarbage;
    for (int i = 0; i < 2048; ++i)
        strGarbage += static_cast<char>((i * 167 + 11) % 256 == '\n' ? 'x' : (i * 167 + 11) % 256);
    BotConfig config;
    config.vContacts = {{"100002", "Ann"}};
    std::string strAccList = vorbel::test::AccListText(config, server.LoginAddress());
    // Before [User]: nothing of the damage may cost the account.
    config.vFiles = {{"AccList.ini", "Name7=" + std::string(10 * 1024 * 1024, 'v') + "\n" +
                                         strGarbage + "\n" + strAccList}};
    BotUnderTest bot(config, server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 30000)) << bot.Console().substr(0, 2000);
    EXPECT_EQ(bot.CountConsole("Input UIN and PASSWORD."), 0u);
    EXPECT_NE(bot.Console().find("AccList.ini, line 1: longer than an INI line can be"),
              std::string::npos)
        << bot.Console().substr(0, 2000);
    bot.Unload();
    TMemIniFile ini("AccList.ini");
    EXPECT_EQ(ini.ReadString("Accounts", "Name0", ""), "Ann");
    EXPECT_EQ(ini.ReadString("User", "UIN", ""), session::kBotUin);
}
