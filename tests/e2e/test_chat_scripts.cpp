// Scripts and the chat end to end: the real vorbel.so in the host stand-in (whose string copy
// sign-extends like the real abstract machine), logged in to the local OSCAR server, with
// scripted ICQ users who enter, talk and leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/ChatBot.h"

namespace chat {
namespace {

using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

// The listener's join and leave calls as "Public(arg, ...)" lines, leave reasons as numbers.
std::vector<std::string> ChatCalls(HostStandIn& host) {
    std::vector<std::string> vOut;
    for (const PublicCall& call : host.Calls()) {
        if (call.strScript != "listener" || call.strPublic == "OnICQMessage") continue;
        std::string strLine = call.strPublic + "(" + call.vArgs.at(0) + ", " + call.vArgs.at(1);
        if (call.strPublic == "OnICQLeave") strLine += ", " + std::to_string(call.vCells.at(2));
        vOut.push_back(strLine + ")");
    }
    return vOut;
}

// The members as a script reads them through the natives: "name uin" each, sorted (the
// roster's own order follows the nicknames' first letters).
std::vector<std::string> Members(HostStandIn& host, AMX* amx) {
    std::vector<std::string> vOut;
    cell addrName = host.AllotArray(amx, 64);
    cell addrUIN = host.AllotArray(amx, 16);
    cell nCount = host.CallNative(amx, "icqmembercount");
    for (cell i = 0; i < nCount; ++i) {
        if (host.CallNativeRaw(amx, "icqgetmember", {4 * sizeof(cell), i, addrName, addrUIN, 16}) ==
            1)
            vOut.push_back(host.StringAt(amx, addrName) + " " + host.StringAt(amx, addrUIN));
    }
    std::sort(vOut.begin(), vOut.end());
    return vOut;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class ChatScripts : public ChatTest {
protected:
    // Ticks the host until the listener's join and leave calls are exactly these.
    bool WaitChatCalls(const std::vector<std::string>& vExpected) {
        bool fDone = bot->Host().TickUntil(
            [&] { return ChatCalls(bot->Host()).size() >= vExpected.size(); }, kWaitMs);
        EXPECT_EQ(ChatCalls(bot->Host()), vExpected);
        return fDone;
    }
};

TEST_F(ChatScripts, EveryUpperCp1251ByteGoesThroughAScriptAndBackUnchanged) {
    StartBot();
    auto ann = SignOn(server, "100002");
    auto bob = SignOn(server, "100003");
    ASSERT_TRUE(Enter(*ann, "Ann"));
    ASSERT_TRUE(Enter(*bob, "Bob"));
    // The script echoes Ann's lines to the chat, as a Pawn script passes its argument on.
    HostStandIn& host = bot->Host();
    AMX* lpListener = bot->Listener();
    host.AddPublic(lpListener, "OnICQMessage",
                   [&host, lpListener](const std::vector<std::string>& vArgs) {
                       if (vArgs.size() == 2 && vArgs[0] == "Ann")
                           host.CallNative(lpListener, "icqsendmessage", {vArgs[1]});
                   });
    std::string strBytes;
    for (int c = 0x80; c <= 0xFF; ++c) strBytes += static_cast<char>(c);
    ann->SendText(kBotUin, strBytes);
    ASSERT_TRUE(bot->WaitScripts(1));
    auto echo = ann->WaitMessageIf(
        [&](const ScriptedUser::Message& m) { return m.from == kBotUin && m.text == strBytes; },
        kWaitMs);
    EXPECT_TRUE(echo) << "the script's echo did not come back byte for byte";
    ReceivedMessage got = bot->Host().Received().at(0);
    EXPECT_EQ(got.strName, "Ann");
    EXPECT_EQ(got.strText, strBytes);

    // A line longer than the send queue keeps inside a slot comes back whole as well.
    const std::string strLong = strBytes + std::string(300, 'x') + strBytes;
    ann->SendText(kBotUin, strLong);
    ASSERT_TRUE(bot->WaitScripts(2));
    EXPECT_TRUE(ann->WaitMessageIf(
        [&](const ScriptedUser::Message& m) { return m.from == kBotUin && m.text == strLong; },
        kWaitMs))
        << "the script's echo of a long line did not come back byte for byte";
}

TEST_F(ChatScripts, JoinsLeavesOfEveryKindAndTheMembersWhileTheyComeAndGo) {
    // Eve is on the bot's server-side list: the bot hears when she goes off-line.
    ChatConfig config;
    config.vContacts = {{"100006", "Eve"}};
    server.AddContact(kBotUin, "100006", "Eve");
    StartBot(config);
    HostStandIn& host = bot->Host();
    host.AddPublic(bot->Listener(), "OnICQJoin");
    host.AddPublic(bot->Listener(), "OnICQLeave");
    AMX* lpQuiet = bot->Quiet();                  // reads the members; has no chat publics
    EXPECT_TRUE(Members(host, lpQuiet).empty());  // the bot's own account is no member for scripts

    auto ann = SignOn(server, "100002");
    auto bob = SignOn(server, "100003");
    auto carol = SignOn(server, "100004");
    auto dave = SignOn(server, "100005");
    auto eve = SignOn(server, "100006");
    ASSERT_TRUE(bot->WaitConsole("Eve is on-line"));
    std::vector<std::string> vCalls;
    const std::pair<ScriptedUser*, const char*> kEntering[] = {{ann.get(), "Ann"},
                                                               {bob.get(), "Bob"},
                                                               {carol.get(), "Carol"},
                                                               {dave.get(), "Dave"},
                                                               {eve.get(), "Eve"}};
    for (const auto& entering : kEntering) {
        ASSERT_TRUE(Enter(*entering.first, entering.second));
        vCalls.push_back(std::string("OnICQJoin(") + entering.second + ", " +
                         entering.first->Uin() + ")");
    }
    ASSERT_TRUE(WaitChatCalls(vCalls));
    EXPECT_EQ(Members(host, lpQuiet),
              Sorted({"Ann 100002", "Bob 100003", "Carol 100004", "Dave 100005", "Eve 100006"}));

    ann->SendText(kBotUin, "/login " + std::string(kAdminPassword));
    ASSERT_TRUE(ann->WaitMessage("entered as ADMIN", kWaitMs, kBotUin));
    bob->SendText(kBotUin, "/out");
    vCalls.push_back("OnICQLeave(Bob, 100003, 0)");
    ASSERT_TRUE(WaitChatCalls(vCalls));
    EXPECT_EQ(Members(host, lpQuiet),
              Sorted({"Ann 100002", "Carol 100004", "Dave 100005", "Eve 100006"}));

    ann->SendText(kBotUin, "/kick 100004");
    vCalls.push_back("OnICQLeave(Carol, 100004, 1)");
    ASSERT_TRUE(WaitChatCalls(vCalls));
    ann->SendText(kBotUin, "/ban 100005");
    vCalls.push_back("OnICQLeave(Dave, 100005, 2)");
    ASSERT_TRUE(WaitChatCalls(vCalls));
    eve->Disconnect();
    vCalls.push_back("OnICQLeave(Eve, 100006, 3)");
    ASSERT_TRUE(WaitChatCalls(vCalls));
    EXPECT_EQ(Members(host, lpQuiet), Sorted({"Ann 100002"}));

    // Bob comes back: the scripts see him join again, and the members with him.
    ASSERT_TRUE(Enter(*bob, "Bob"));
    vCalls.push_back("OnICQJoin(Bob, 100003)");
    ASSERT_TRUE(WaitChatCalls(vCalls));
    EXPECT_EQ(Members(host, lpQuiet), Sorted({"Ann 100002", "Bob 100003"}));
}

}  // namespace
}  // namespace chat
