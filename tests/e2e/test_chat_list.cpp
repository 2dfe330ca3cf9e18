// The server-side list end to end: new users put into the bot's folder on the server, the
// list of a fresh connection mirrored into the roster, authorisation and the old-style system
// messages, with the real vorbel.so against the local OSCAR server.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/ChatBot.h"

namespace chat {
namespace {

using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;
using vorbel::test::SsiItem;

class ChatList : public ChatTest {
protected:
    // The list SNACs (family 0x0013) the bot sent after its set-up, as (subtype, request id).
    std::vector<std::pair<uint16_t, uint32_t>> ListEdits() {
        std::vector<std::pair<uint16_t, uint32_t>> vEdits;
        for (const LocalServer::SnacRecord& snac : server.SnacsFrom(kBotUin)) {
            if (snac.family == 0x0013 && snac.subtype != 0x0004 && snac.subtype != 0x0007)
                vEdits.emplace_back(snac.subtype, snac.requestId);
        }
        return vEdits;
    }
};

const SsiItem* FindItem(const std::vector<SsiItem>& vList, const std::string& strName) {
    auto it = std::find_if(vList.begin(), vList.end(),
                           [&](const SsiItem& item) { return item.name == strName; });
    return it == vList.end() ? nullptr : &*it;
}

TEST_F(ChatList, ANewUsersFirstMessagePutsItIntoTheFolder) {
    ChatConfig config;
    config.vFlags = {{"fAutoAdd", true}};
    StartBot(config);
    auto zed = SignOn(server, "100020");
    zed->SendText(kBotUin, "hello?");
    ASSERT_TRUE(zed->WaitMessage("YOUR_NICK", kWaitMs, kBotUin));
    ASSERT_TRUE(bot->WaitConsole("Contact adding result 100020 (USER102):"));
    EXPECT_TRUE(bot->WaitConsole("Folder adding result ChatList:"));
    EXPECT_TRUE(bot->WaitConsole("Contact is added", kWaitMs, 2));

    std::vector<std::pair<uint16_t, uint32_t>> vExpected = {
        {0x0011, 0x000B}, {0x0008, 0x0008}, {0x0008, 102}, {0x0009, 0x0009}, {0x0012, 0x000C}};
    EXPECT_EQ(ListEdits(), vExpected);
    std::vector<SsiItem> vList = server.List(kBotUin);
    const SsiItem* lpFolder = FindItem(vList, "ChatList");
    const SsiItem* lpContact = FindItem(vList, "100020");
    ASSERT_NE(lpFolder, nullptr);
    ASSERT_NE(lpContact, nullptr);
    EXPECT_EQ(lpFolder->group, 101);
    EXPECT_EQ(lpContact->group, 101);
    EXPECT_EQ(lpContact->id, 102);
    EXPECT_EQ(lpContact->Nick(), "USER102");

    // The roster knows the user by that nick now: a script can write to it by name.
    bot->Host().CallNative(bot->Listener(), "icqsendtoname", {"USER102", "found by name"});
    EXPECT_TRUE(zed->WaitMessage("^found by name$", kWaitMs, kBotUin));

    // A second message adds nothing more.
    zed->SendText(kBotUin, "again");
    ASSERT_TRUE(zed->WaitMessage("YOUR_NICK", kWaitMs, kBotUin));
    EXPECT_EQ(ListEdits().size(), vExpected.size());
}

TEST_F(ChatList, TheListOfAFreshConnectionMirrorsNicksIntoTheRoster) {
    server.SetList(kBotUin, {
                                devserver::MakeGroup("", 0, {5}),
                                devserver::MakeGroup("General", 5, {1, 2, 3}),
                                devserver::MakeContact("100030", 5, 1, "Anna"),
                                devserver::MakeContact("100031", 5, 2, "Anna"),
                                devserver::MakeContact("100032", 5, 3, "Zoe"),
                            });
    ChatConfig config;
    config.vFlags = {{"fRenameContacts", true}};
    config.vContacts = {{"100039", "Anna"}};
    StartBot(config);
    // The list reply saved the roster file with the renamed nicks.
    std::string strFile = bot->File("AccList.ini");
    EXPECT_NE(strFile.find("Anna2"), std::string::npos) << strFile;
    EXPECT_NE(strFile.find("Anna3"), std::string::npos);
    EXPECT_NE(strFile.find("Zoe"), std::string::npos);

    auto second = SignOn(server, "100031");
    bot->Host().CallNative(bot->Listener(), "icqsendtoname", {"Anna3", "you are Anna3"});
    EXPECT_TRUE(second->WaitMessage("^you are Anna3$", kWaitMs, kBotUin));
}

TEST_F(ChatList, AuthorisationRequestsAreGrantedAndSystemMessagesShown) {
    ChatConfig config;
    config.vFlags = {{"fAskAuth", true}, {"fAutoAdd", true}};
    StartBot(config);
    auto kim = SignOn(server, "100040");

    kim->RequestAuthorisation(kBotUin, "let me in");
    auto reply = kim->WaitAuth(kBotUin, false, kWaitMs);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->granted);
    EXPECT_TRUE(bot->WaitConsole("Authorization is done"));

    ASSERT_TRUE(server.SendSystemMessage("100040", kBotUin, 0x06, "123456please"));
    EXPECT_TRUE(bot->WaitConsole(
        "Authorisation request from: 100040 ()\nText: please\nAuthorisation is done"));
    EXPECT_TRUE(kim->WaitAuth(kBotUin, false, kWaitMs));

    ASSERT_TRUE(server.SendSystemMessage("100040", kBotUin, 0x04, "123456http://example.org"));
    EXPECT_TRUE(bot->WaitConsole("From: 100040 ()\nType: URL. Text: http://example.org"));
    ASSERT_TRUE(server.SendSystemMessage("100040", kBotUin, 0xE8, "123456at lunch"));
    EXPECT_TRUE(bot->WaitConsole("Auto message from: 100040 ()\nWent away. Text: at lunch"));
    ASSERT_TRUE(server.SendSystemMessage("100040", kBotUin, 0x0C, ""));
    EXPECT_TRUE(bot->WaitConsole("You were included by: 100040 ()"));

    // A grant from a user the bot does not know puts the user into the folder.
    ASSERT_TRUE(server.SendSystemMessage("100040", kBotUin, 0x08, ""));
    EXPECT_TRUE(bot->WaitConsole("You were authorised by: 100040 ()"));
    EXPECT_TRUE(bot->WaitConsole("Contact adding result 100040 (USER102):"));
    EXPECT_NE(FindItem(server.List(kBotUin), "100040"), nullptr);
    EXPECT_TRUE(bot->Host().Received().empty());  // none of this reaches the scripts
}

}  // namespace
}  // namespace chat
