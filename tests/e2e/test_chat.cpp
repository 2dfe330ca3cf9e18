// The chat end to end: the real vorbel.so in the host stand-in with two scripts, logged in to
// the local OSCAR server, and scripted ICQ users who write to it, enter the chat and talk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>

#include "e2e/ChatBot.h"
#include "tools/devserver/Codec.h"

namespace chat {
namespace {

using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

const char kTime[] = R"(\[\d\d:\d\d:\d\d\] )";
// The head of the /chat reply.
const char kMemberList[] = R"(^\*\*\*online\*\*\*)";

std::string Quote(const std::string& strText) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(strText, special, R"(\$&)");
}

// The body of a channel-1 message to the bot whose one message block holds these texts.
std::string Fragments(const std::vector<std::string>& vTexts) {
    devserver::Writer block;
    for (const std::string& strText : vTexts)
        block.U8(1)
            .U8(1)
            .U16(static_cast<uint16_t>(strText.size() + 4))
            .U16(0)
            .U16(0)
            .Bytes(strText);
    devserver::Writer body;
    body.Bytes("ABCDEFGH").U16(1).U8(6).Bytes(kBotUin).Tlv(0x0002, block.str());
    return body.Take();
}

// Waits until each pattern (ECMAScript, searched) has matched a line of the bot's messages to
// the user, in whatever order the lines come: which lines wait together and leave joined
// depends on when the bot got them. Every message of the bot looked at is taken.
bool WaitLinesInAnyOrder(ScriptedUser& user, std::vector<std::string> vPatterns) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!vPatterns.empty()) {
        auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count();
        auto message = user.WaitMessageIf(
            [](const ScriptedUser::Message& m) { return m.from == kBotUin; },
            nLeft > 0 ? static_cast<int>(nLeft) : 0);
        if (!message) return false;
        std::istringstream lines(message->utf8);
        for (std::string strLine; std::getline(lines, strLine);) {
            if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
            auto it = std::find_if(vPatterns.begin(), vPatterns.end(),
                                   [&](const std::string& strPattern) {
                                       return std::regex_search(strLine, std::regex(strPattern));
                                   });
            if (it != vPatterns.end()) vPatterns.erase(it);
        }
    }
    return true;
}

// A relayed line as the defaults make it: time prefix, sender's nick, text.
std::string Relayed(const std::string& strNick, const std::string& strText) {
    return std::string("^") + kTime + Quote(strNick) + ": " + Quote(strText) + "$";
}

class Chat : public ChatTest {
protected:
    // Ann, Bob and Carol signed on and in the chat.
    void ThreeMembers() {
        ann = SignOn(server, "100002");
        bob = SignOn(server, "100003");
        carol = SignOn(server, "100004");
        ASSERT_TRUE(Enter(*ann, "Ann"));
        ASSERT_TRUE(Enter(*bob, "Bob"));
        ASSERT_TRUE(Enter(*carol, "Carol"));
    }

    std::unique_ptr<ScriptedUser> ann, bob, carol;
};

TEST_F(Chat, StrangersGetTheInstructionsAndMembersTalkThroughTheBot) {
    StartBot();
    auto dave = SignOn(server, "100005");
    dave->SendText(kBotUin, "hello?");
    auto reply = dave->WaitMessage("YOUR_NICK", kWaitMs, kBotUin);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->text.find("to enter, or:"), std::string::npos);

    ThreeMembers();
    ann->SendText(kBotUin, "hi all");
    EXPECT_TRUE(bob->WaitMessage(Relayed("Ann", "hi all"), kWaitMs, kBotUin));
    EXPECT_TRUE(carol->WaitMessage(Relayed("Ann", "hi all"), kWaitMs, kBotUin));
    EXPECT_TRUE(ann->NoMessageFor(500, "hi all"));   // never the sender herself
    EXPECT_TRUE(dave->NoMessageFor(100, "hi all"));  // nor a stranger

    ASSERT_TRUE(bot->WaitScripts(1));
    std::vector<ReceivedMessage> vGot = bot->Host().Received();
    ASSERT_EQ(vGot.size(), 1u);  // the script without OnICQMessage is skipped
    EXPECT_EQ(vGot[0], (ReceivedMessage{"listener", "Ann", "hi all"}));
    EXPECT_TRUE(bot->WaitConsole("Ann: hi all"));
}

TEST_F(Chat, ScriptsGetEveryLineInOrderAndBotMarkedLinesGoNowhere) {
    StartBot();
    ThreeMembers();
    // Two text fragments in one packet are one line: the first text.
    ann->SendSnac(0x0004, 0x0006, 0x4242, Fragments({"first", "2"}));
    ann->SendText(kBotUin, "smile :)");
    // A line with the bot-mark cookie (as another bot of this kind relays) is only shown.
    ann->SendFragment(kBotUin, 0x0000, "marked line", "vorbelBT");
    ann->SendText(kBotUin, "last");

    ASSERT_TRUE(bot->WaitScripts(3));
    std::vector<ReceivedMessage> vGot = bot->Host().Received();
    ASSERT_EQ(vGot.size(), 3u);
    EXPECT_EQ(vGot[0].strText, "first");
    EXPECT_EQ(vGot[1].strText, "smile :-)");  // the interpreter saw ":)", scripts see ":-)"
    EXPECT_EQ(vGot[2].strText, "last");
    EXPECT_TRUE(WaitLines(*bob, {"Ann: first$", "Ann: smile :-\\)$", "Ann: last$"}));
    EXPECT_TRUE(bob->NoMessageFor(200, "Ann: 2"));
    EXPECT_TRUE(bob->NoMessageFor(500, "marked line"));
    EXPECT_TRUE(bot->WaitConsole("marked line"));

    // The host logged each line once, as sender, a blank and the text.
    std::vector<std::string> vLog = bot->Host().LogTexts();
    EXPECT_NE(std::find(vLog.begin(), vLog.end(), "Ann smile :-)"), vLog.end());
}

TEST_F(Chat, CyrillicFromUcs2AndFromUtf8ArrivesAsTheSameCp1251) {
    StartBot();
    ThreeMembers();
    const std::string strUtf8 =
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\x81\xD0\xB6";  // "Привет, Ёж"
    const std::string strCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, \xA8\xE6";
    ann->SendUcs2(kBotUin, strUtf8);
    ann->SendChannel4(kBotUin, 0x01, strUtf8);  // old-style plain message, UTF-8 text
    // Both reach Bob as the same CP1251 bytes, after the time prefix.
    std::vector<std::string> vLines;
    ASSERT_TRUE(WaitLines(*bob, {Quote(strUtf8), Quote(strUtf8)}, &vLines));
    for (const std::string& strLine : vLines) {
        EXPECT_TRUE(std::regex_search(strLine, std::regex(std::string("^") + kTime)));
        EXPECT_EQ(strLine.substr(11), "Ann: " + strCp1251);
    }
    EXPECT_TRUE(bot->WaitConsole("Ann: " + strUtf8, kWaitMs, 2));
}

TEST_F(Chat, CommandsOverIcqFromPrivateLinesToBans) {
    StartBot();
    ThreeMembers();
    bob->SendText(kBotUin, "/pm Carol psst");
    EXPECT_TRUE(carol->WaitMessage("Bob.*psst", kWaitMs, kBotUin));
    EXPECT_TRUE(ann->NoMessageFor(500, "psst"));

    bob->SendText(kBotUin, "/chat");
    EXPECT_TRUE(bob->WaitMessage(kMemberList + std::string("[\\s\\S]*Carol"), kWaitMs, kBotUin));

    carol->SendText(kBotUin, "/out");
    EXPECT_TRUE(carol->WaitMessage("You have left the chat.", kWaitMs, kBotUin));
    ann->SendText(kBotUin, "after carol left");
    EXPECT_TRUE(bob->WaitMessage("after carol left", kWaitMs, kBotUin));
    EXPECT_TRUE(carol->NoMessageFor(500, "after carol left"));

    ann->SendText(kBotUin, std::string("/login ") + kAdminPassword);
    EXPECT_TRUE(ann->WaitMessage("You have entered as ADMIN", kWaitMs, kBotUin));
    EXPECT_TRUE(bot->WaitConsole("/login *****"));
    EXPECT_EQ(bot->Console().find(kAdminPassword), std::string::npos);
    EXPECT_EQ(bot->History().find(kAdminPassword), std::string::npos);

    ASSERT_TRUE(Enter(*carol, "Carol"));
    ann->SendText(kBotUin, "/kick 100004");
    EXPECT_TRUE(carol->WaitMessage("You were kicked by administrator", kWaitMs, kBotUin));
    EXPECT_TRUE(ann->WaitMessage("Contact is kicked: 100004", kWaitMs, kBotUin));

    ASSERT_TRUE(bot->WaitScripts(1));  // "after carol left"
    std::size_t nBefore = bot->Host().Received().size();
    ann->SendText(kBotUin, "/ban 100003");
    EXPECT_TRUE(ann->WaitMessage("Contact is banned: 100003", kWaitMs, kBotUin));
    bob->SendText(kBotUin, "banned words");
    bob->SendText(kBotUin, "/in Bobby");
    EXPECT_TRUE(ann->NoMessageFor(1500, "banned words"));
    EXPECT_TRUE(bob->NoMessageFor(100));  // no reply either
    bot->Host().Tick(5);
    EXPECT_EQ(bot->Host().Received().size(), nBefore);
}

TEST_F(Chat, LinesPiledUpForOneMemberLeaveJoined) {
    StartBot();
    ThreeMembers();
    // The next session's list comes late: lines said during its set-up wait together and
    // leave when it ends, so Bob gets one message with three lines.
    ASSERT_EQ(server.Control("stage list slow"), "ok");
    const uint64_t nListRequests = server.Raw().SnacCount(kBotUin, 0x0013, 0x0004);
    ASSERT_TRUE(server.DropSession(kBotUin));
    ASSERT_TRUE(
        WaitFor([&] { return server.Raw().SnacCount(kBotUin, 0x0013, 0x0004) > nListRequests; }));
    for (const char* szLine : {"one", "two", "three"}) ann->SendText(kBotUin, szLine);
    ASSERT_TRUE(bot->WaitConsole("Ann: three"));
    auto joined = bob->WaitMessage("three", kWaitMs, kBotUin);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(
        std::regex_match(joined->text, std::regex(std::string(kTime) + "Ann: one\r\n" + kTime +
                                                  "Ann: two\r\n" + kTime + "Ann: three")))
        << joined->text;
}

TEST_F(Chat, AMessageOfSevenThousandTwoHundredFragmentsIsOneLine) {
    StartBot();
    ThreeMembers();
    // 64 kB: 7,200 one-byte texts, each in a fragment of its own.
    std::vector<std::string> vTexts(7200, "x");
    vTexts.front() = "y";
    ann->SendSnac(0x0004, 0x0006, 0x4444, Fragments(vTexts));
    ann->SendText(kBotUin, "after it");
    ASSERT_TRUE(WaitLines(*bob, {"Ann: y$", "Ann: after it$"}));
    ASSERT_TRUE(bot->WaitScripts(2));
    EXPECT_EQ(bot->Host().Received().size(), 2u);
    EXPECT_TRUE(bob->NoMessageFor(500, "Ann: x"));
    EXPECT_EQ(vorbel::test::CountOf(bot->Console(), "Ann: y"), 1u);
    EXPECT_EQ(vorbel::test::CountOf(bot->Console(), "Ann: x"), 0u);
    EXPECT_EQ(bot->Console().find("Reconnection"), std::string::npos);
    EXPECT_EQ(server.GetCounters(kBotUin).logins, 1u);
}

TEST_F(Chat, OneFloodingMemberIsCutAtTheLimitWhileOthersAndCommandsGetThrough) {
    ChatConfig config;
    config.nFloodLines = 3;
    config.nFloodSeconds = 60;
    StartBot(config);
    ThreeMembers();
    for (int i = 0; i < 8; ++i) ann->SendText(kBotUin, "flood " + std::to_string(i));
    ann->SendText(kBotUin, "/chat");  // a command is no chat line: never dropped
    bob->SendText(kBotUin, "normal line");
    EXPECT_TRUE(ann->WaitMessage("Too many lines", kWaitMs, kBotUin));
    EXPECT_TRUE(ann->WaitMessage(kMemberList, kWaitMs, kBotUin));
    ASSERT_TRUE(WaitLines(*carol, {"Ann: flood 0$", "Ann: flood 1$", "Ann: flood 2$"}));
    auto fnCarolHas = [&](const std::string& strPart) {
        for (const auto& message : carol->Messages())
            if (message.utf8.find(strPart) != std::string::npos) return true;
        return false;
    };
    // Bob spoke after Ann's flood: a relayed flood line would have reached Carol before him.
    EXPECT_TRUE(WaitFor([&] { return fnCarolHas("Bob: normal line"); }));
    for (int i = 3; i < 8; ++i) EXPECT_FALSE(fnCarolHas("Ann: flood " + std::to_string(i))) << i;
    EXPECT_EQ(vorbel::test::CountOf(bot->Console(), "Flood from Ann (100002)"), 1u)
        << bot->Console();
    std::size_t nNotices = 0;
    for (const auto& message : ann->Messages())
        if (message.utf8.find("Too many lines") != std::string::npos) ++nNotices;
    EXPECT_EQ(nNotices, 1u);
}

TEST_F(Chat, MembersWhoGoOffLineLeaveTheChat) {
    // Bob is a known contact on the bot's server-side list: the bot gets his presence notices.
    ChatConfig config;
    config.vContacts = {{"100003", "Bob"}};
    server.AddContact(kBotUin, "100003", "Bob");
    StartBot(config);
    ThreeMembers();
    ASSERT_TRUE(bot->WaitConsole("Bob is on-line"));
    // Carol's session ends without a word; the next line for her fails at the server.
    carol->Disconnect();
    ASSERT_TRUE(server.WaitOffline("100004", kWaitMs));
    ann->SendText(kBotUin, "are you there");
    ASSERT_TRUE(bot->WaitConsole(
        session::Utf8("100004 (Carol) \xF3\xE4\xE0\xEB\xE5\xED(\xE0) \xE8\xE7 "
                      "\xF7\xE0\xF2\xE0. \xCF\xF0\xE8\xF7\xE8\xED\xE0: off-line")));
    bob->SendText(kBotUin, "/chat");
    auto list = bob->WaitMessage(kMemberList, kWaitMs, kBotUin);
    ASSERT_TRUE(list);
    EXPECT_NE(list->text.find("Ann"), std::string::npos);
    EXPECT_EQ(list->text.find("Carol"), std::string::npos);

    // The server's off-line notice for a member on the bot's list does the same.
    bob->Disconnect();
    ASSERT_TRUE(bot->WaitConsole("Bob disconnected (off-line)"));
    ann->SendText(kBotUin, "/chat");
    auto after = ann->WaitMessage(kMemberList, kWaitMs, kBotUin);
    ASSERT_TRUE(after);
    EXPECT_NE(after->text.find("Ann"), std::string::npos);
    EXPECT_EQ(after->text.find("Bob"), std::string::npos);
}

TEST_F(Chat, ScriptNativesReachTheChatAndSingleUsers) {
    StartBot();
    ThreeMembers();
    for (int i = 0; i < 5; ++i) ann->SendText(kBotUin, "busy " + std::to_string(i));
    ASSERT_TRUE(bot->WaitConsole("Ann: busy 0"));  // the chat is busy now
    bot->Host().CallNative(bot->Listener(), "icqsendmessage", {"from the script"});
    bot->Host().CallNative(bot->Listener(), "icqsendtoname", {"Bob", "to bob only"});
    bot->Host().CallNative(bot->Quiet(), "icqsendonuin", {"100004", "to carol only"});

    // The lines to one user are taken first: the waits for the broadcast take every message
    // they look at. The broadcast goes out as it is (no prefixes), possibly joined with Ann's
    // lines, and ahead of or behind any of them, as the host's thread got to the natives.
    auto toBob = bob->WaitMessage("^to bob only$", kWaitMs, kBotUin);
    auto toCarol = carol->WaitMessage("^to carol only$", kWaitMs, kBotUin);
    ASSERT_TRUE(toBob);
    ASSERT_TRUE(toCarol);
    EXPECT_EQ(toBob->cookie, "vorbelMS");  // the plain cookie, not the bot mark
    EXPECT_EQ(toCarol->cookie, "vorbelMS");
    EXPECT_TRUE(WaitLinesInAnyOrder(*ann, {"^from the script$"}));
    EXPECT_TRUE(WaitLinesInAnyOrder(*bob, {"^from the script$", "Ann: busy 4$"}));
    EXPECT_TRUE(WaitLinesInAnyOrder(*carol, {"^from the script$", "Ann: busy 4$"}));
    EXPECT_TRUE(ann->NoMessageFor(500, "only"));
}

TEST_F(Chat, ScriptSendsLeaveInTheOrderTheScriptCalledThem) {
    StartBot();
    ThreeMembers();
    // Both single-user natives, alternating, to one member: the natives only queue their
    // texts, and the bot's thread must still send them in the order of the calls.
    constexpr int kSends = 12;
    for (int i = 0; i < kSends; ++i) {
        std::string strText = "step " + std::to_string(i) + ".";
        if (i % 2 == 0)
            bot->Host().CallNative(bot->Listener(), "icqsendonuin", {"100004", strText});
        else
            bot->Host().CallNative(bot->Listener(), "icqsendtoname", {"Carol", strText});
    }
    ASSERT_TRUE(carol->WaitMessage("step " + std::to_string(kSends - 1) + "\\.", kWaitMs, kBotUin));
    std::string strReceived;
    for (const auto& message : carol->Messages())
        if (message.from == kBotUin) strReceived += message.text + "\n";
    std::size_t nLast = 0;
    for (int i = 0; i < kSends; ++i) {
        std::size_t nAt = strReceived.find("step " + std::to_string(i) + ".");
        ASSERT_NE(nAt, std::string::npos) << i << "\n" << strReceived;
        EXPECT_GE(nAt, nLast) << i << "\n" << strReceived;
        nLast = nAt;
    }
}

}  // namespace
}  // namespace chat
