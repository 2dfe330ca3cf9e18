// Unloading while connected and sending: after the host's Unload no thread of the library
// runs, so the host may unmap it and keep running; also while a connect gets no answer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "e2e/test_session_harness.h"
#include "support/LoopbackPeer.h"
#include "support/ScriptedUser.h"

using session::BotConfig;
using session::BotUnderTest;
using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

namespace {

bool IsMapped(const std::string& strPath) {
    std::ifstream maps("/proc/self/maps");
    std::string strLine;
    while (std::getline(maps, strLine))
        if (strLine.find(strPath) != std::string::npos) return true;
    return false;
}

// Unloads within the bound, then closes the host's handle: no thread of the library is left
// and the library is no longer mapped.
void UnloadAndUnmap(BotUnderTest& bot, int nBaseThreads) {
    auto started = std::chrono::steady_clock::now();
    bot.Unload();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              6.0);
    EXPECT_EQ(session::QuietThreadCount(), nBaseThreads);
    EXPECT_EQ(bot.CountConsole("did not end in time"), 0u) << bot.Console();

    void* lpHandle = dlopen(bot.LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lpHandle, nullptr);
    dlclose(lpHandle);
    dlclose(lpHandle);  // the stand-in's own reference
    EXPECT_FALSE(IsMapped(bot.LibraryPath()));
}

}  // namespace

TEST(SessionUnload, UnloadingWhileSendingLeavesNoThreadAndTheHostRunsOn) {
    LocalServer server;
    server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
    server.AddAccount("100002", "annpass", "Ann");
    ASSERT_TRUE(server.Start());
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    const int nBaseThreads = session::QuietThreadCount();

    BotConfig config;
    config.vContacts = {{"100002", "Ann"}};
    config.nTimeSndPing = 4;
    config.nTimeWaitPing = 3;
    BotUnderTest bot(config, server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 15000)) << bot.Console();
    ann.SendText(session::kBotUin, "/in");
    ASSERT_TRUE(ann.WaitMessage(".", 10000, session::kBotUin)) << bot.Console();

    // Keep the queue busy right up to the unload.
    for (int i = 0; i < 40; ++i) {
        bot.Host().CallNative(bot.Script(), "icqsendmessage", {"line " + std::to_string(i)});
        bot.Host().Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(ann.WaitMessage("line", 10000, session::kBotUin));

    // The host's order at shut-down: scripts first, then the plugin, then the library.
    bot.Host().RemoveScript(bot.Script());
    ASSERT_NO_FATAL_FAILURE(UnloadAndUnmap(bot, nBaseThreads));

    // Past a few keep-alive periods: nothing of the library wakes up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(session::QuietThreadCount(), nBaseThreads);
    EXPECT_TRUE(server.WaitOffline(session::kBotUin, 5000));
}

TEST(SessionUnload, UnloadingWhileTheConnectGetsNoAnswerEndsItWithinTheBound) {
    vorbel::test::HangingLoopbackListener hanging;
    ASSERT_TRUE(hanging.Hangs());
    LocalServer server;  // not started: the login host is the silent listener
    const int nBaseThreads = session::QuietThreadCount();

    BotConfig config;
    config.strLoginHost = "127.0.0.1:" + std::to_string(hanging.Port());
    BotUnderTest bot(config, server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Connection on-time", 15000)) << bot.Console();
    // Let the connect reach its wait for the handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    bot.Host().RemoveScript(bot.Script());
    ASSERT_NO_FATAL_FAILURE(UnloadAndUnmap(bot, nBaseThreads));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(session::QuietThreadCount(), nBaseThreads);
}
