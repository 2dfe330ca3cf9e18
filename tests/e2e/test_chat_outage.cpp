// Nothing said during an outage is lost: the local server drops the bot's session mid-chat;
// a script speaks while the bot is off-line, a member speaks and a newcomer enters while the
// next session is still being set up; after the reconnect every member gets each line once,
// in order, and the newcomer gets the welcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/ChatBot.h"

namespace chat {
namespace {

using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

// How often a member received a message whose text holds the line.
std::size_t Received(const ScriptedUser& user, const std::string& strLine) {
    std::size_t nCount = 0;
    for (const ScriptedUser::Message& message : user.Messages())
        if (message.from == kBotUin && message.utf8.find(strLine) != std::string::npos) ++nCount;
    return nCount;
}

// Where the line first appears in everything the member received from the bot (joined
// lines included), or npos.
std::size_t Position(const ScriptedUser& user, const std::string& strLine) {
    std::string strAll;
    for (const ScriptedUser::Message& message : user.Messages())
        if (message.from == kBotUin) strAll += message.utf8 + "\n";
    return strAll.find(strLine);
}

TEST(ChatOutage, LinesOfTheOutageReachEveryMemberOnceInOrderAfterTheReconnect) {
    LocalServer server{vorbel::test::FastMessages()};
    AddBotAccount(server);
    ASSERT_TRUE(server.Start());
    ChatBot bot(ChatConfig{}, server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    auto ann = SignOn(server, "100002");
    auto bob = SignOn(server, "100003");
    auto carol = SignOn(server, "100004");
    ASSERT_TRUE(Enter(*ann, "Ann"));
    ASSERT_TRUE(Enter(*bob, "Bob"));
    ann->SendText(kBotUin, "before the outage");
    ASSERT_TRUE(WaitLines(*bob, {"Ann: before the outage$"}));

    // The next session's server-side list comes 3 s late: the set-up stays open meanwhile.
    ASSERT_EQ(server.Control("stage list slow"), "ok");
    const uint64_t nListRequests = server.Raw().SnacCount(kBotUin, 0x0013, 0x0004);
    ASSERT_TRUE(server.DropSession(kBotUin));
    ASSERT_TRUE(bot.WaitConsole("Disconnecting...")) << bot.Console();
    bot.Host().CallNative(bot.Listener(), "icqsendmessage", {"script during the outage"});
    // Signed on again, the list not yet there: a member speaks, a newcomer enters.
    ASSERT_TRUE(WaitFor([&] {
        return server.Raw().SnacCount(kBotUin, 0x0013, 0x0004) > nListRequests;
    })) << bot.Console();
    ann->SendText(kBotUin, "during the set-up");
    carol->SendText(kBotUin, "/in Carol");
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", kWaitMs, 2)) << bot.Console();

    EXPECT_TRUE(carol->WaitMessage("Welcome!\\.", kWaitMs, kBotUin)) << bot.Console();
    ASSERT_TRUE(WaitLines(*bob, {"^script during the outage$", "Ann: during the set-up$"}))
        << bot.Console();
    ASSERT_TRUE(WaitLines(*ann, {"^script during the outage$"})) << bot.Console();
    EXPECT_TRUE(bob->NoMessageFor(1000, "twice"));
    EXPECT_EQ(Received(*bob, "script during the outage"), 1u);
    EXPECT_EQ(Received(*bob, "Ann: during the set-up"), 1u);
    EXPECT_EQ(Received(*ann, "script during the outage"), 1u);
    EXPECT_EQ(Received(*ann, "during the set-up"), 0u);  // never the sender herself
    EXPECT_LT(Position(*bob, "script during the outage"), Position(*bob, "Ann: during the set-up"));
}

}  // namespace
}  // namespace chat
