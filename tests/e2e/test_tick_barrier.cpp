// A throw in the host's tick while it delivers a chat line to the scripts: the line is lost
// to them, the console says so once per failed tick, and the host's ticks and the chat go on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/ChatBot.h"

namespace chat {

TEST(TickBarrier, AThrowWhileTheTickDeliversIsOneLineAndTheChatGoesOn) {
    vorbel::test::LocalServer server{FastMessages()};
    AddBotAccount(server);
    ASSERT_TRUE(server.Start());
    ChatBot bot(ChatConfig(), server);
    // Read by the copy of the library when it is loaded.
    setenv("VORBEL_TEST_THROW_AT", "ProcessTick", 1);
    bool fStarted = bot.Start();
    unsetenv("VORBEL_TEST_THROW_AT");
    ASSERT_TRUE(fStarted) << bot.Error();
    auto ann = SignOn(server, "100002");
    auto bob = SignOn(server, "100003");
    ASSERT_TRUE(Enter(*ann, "Ann"));
    ASSERT_TRUE(Enter(*bob, "Bob"));

    ann->SendText(kBotUin, "hi all");
    EXPECT_FALSE(bot.WaitScripts(1, 3000));
    EXPECT_TRUE(
        bot.WaitConsole("icq_plug: ProcessTick: exception stopped: injected at ProcessTick\n"))
        << bot.Console();
    EXPECT_TRUE(bob->WaitMessage("hi all", kWaitMs, kBotUin));
    EXPECT_TRUE(bot.Host().Received().empty());
}

}  // namespace chat
