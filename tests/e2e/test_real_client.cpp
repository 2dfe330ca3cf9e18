// A real ICQ client against the bot: libpurple's ICQ protocol plugin (the code behind the ICQ
// accounts of Pidgin and Finch) in a headless client, its two users signed on to the local
// server with the MD5 login. Nothing stands between that client and the real plugin but the
// local server. Texts are compared as the client shows them (UTF-8, markup rendered).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/ChatBot.h"
#include "support/PurpleClient.h"

namespace {

using chat::kBotUin;
using chat::kWaitMs;
using vorbel::test::LocalServer;
using vorbel::test::PurpleClient;

constexpr const char* kAnn = "100002";
constexpr const char* kBob = "100003";
const char kTime[] = R"(\[\d\d:\d\d:\d\d\] )";

std::string Quote(const std::string& strText) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(strText, special, R"(\$&)");
}

class RealClient : public ::testing::Test {
protected:
    void SetUp() override {
#if !VORBEL_REAL_CLIENT
        GTEST_SKIP()
            << "built with VORBEL_REAL_CLIENT=OFF: this build has no libpurple test client";
#endif
        chat::AddBotAccount(server);
        server.AddAccount(kAnn, "ann-pass", "Ann");
        server.AddAccount(kBob, "bob-pass", "Bob");
        ASSERT_TRUE(server.Start());
        bot = std::make_unique<chat::ChatBot>(chat::ChatConfig(), server);
        ASSERT_TRUE(bot->Start()) << bot->Error();
        client = std::make_unique<PurpleClient>(server.LoginPort());
        ASSERT_TRUE(client->Start()) << client->Error();
    }

    // A user types a text to someone (UTF-8; "\n" for a line break).
    void Type(const char* szFrom, const char* szTo, const std::string& strText) {
        ASSERT_TRUE(client->Command(std::string("send ") + szFrom + " " + szTo + " " + strText))
            << client->Transcript();
    }
    // The user's client shows a message from szFrom whose text matches the pattern.
    bool Shows(const char* szAccount, const char* szFrom, const std::string& strPattern) {
        std::regex pattern(strPattern);
        return client->WaitIm(
            [&](const PurpleClient::Im& im) {
                return im.strAccount == szAccount && im.strFrom == szFrom &&
                       std::regex_search(im.strText, pattern);
            },
            kWaitMs);
    }

    LocalServer server{vorbel::test::FastMessages()};
    std::unique_ptr<chat::ChatBot> bot;
    std::unique_ptr<PurpleClient> client;
};

TEST_F(RealClient, TwoUsersSignOnTalkAndUseTheBotsChat) {
    // Sign-on with the MD5 login, each adds the other, and both see the other on-line.
    ASSERT_TRUE(client->Command(std::string("account ") + kAnn + " ann-pass"));
    ASSERT_TRUE(client->Command(std::string("account ") + kBob + " bob-pass"));
    ASSERT_TRUE(client->WaitReport(std::string("signed-on ") + kAnn, kWaitMs))
        << client->Transcript();
    ASSERT_TRUE(client->WaitReport(std::string("signed-on ") + kBob, kWaitMs))
        << client->Transcript();
    ASSERT_TRUE(client->Command(std::string("add ") + kAnn + " " + kBob));
    ASSERT_TRUE(client->Command(std::string("add ") + kBob + " " + kAnn));
    EXPECT_TRUE(client->WaitReport(std::string("online ") + kAnn + " " + kBob, kWaitMs))
        << client->Transcript();
    EXPECT_TRUE(client->WaitReport(std::string("online ") + kBob + " " + kAnn, kWaitMs))
        << client->Transcript();

    // The two real users between themselves, in ASCII with markup characters and in Cyrillic.
    const std::string strAscii = "Hello <Bob> & \"you\"";
    const std::string strCyrillic =
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\x81\xD1\x91";  // "Привет, Ёё"
    Type(kAnn, kBob, strAscii + "\\nsecond line");
    Type(kBob, kAnn, strCyrillic);
    EXPECT_TRUE(Shows(kBob, kAnn, "^" + Quote(strAscii) + "\nsecond line$"))
        << client->Transcript();
    EXPECT_TRUE(Shows(kAnn, kBob, "^" + Quote(strCyrillic) + "$")) << client->Transcript();

    // Both enter the bot's chat with the client's defaults (HTML-wrapped, ISO-8859-1 encoding).
    Type(kAnn, kBotUin, "/in Ann");
    ASSERT_TRUE(Shows(kAnn, kBotUin, "entered the chat as: Ann"))
        << client->Transcript() << bot->Console();
    Type(kBob, kBotUin, "/in Bob");
    ASSERT_TRUE(Shows(kBob, kBotUin, "entered the chat as: Bob"))
        << client->Transcript() << bot->Console();

    // Chat lines both ways, ASCII and Cyrillic, relayed by the bot and read right.
    const std::string strAnnLine = "Hi all & <everyone>, 1 < 2";
    const std::string strBobLine =
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB2\xD1\x81\xD0\xB5\xD0\xBC, "
        "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0!";  // "Привет всем, Ёлка!"
    Type(kAnn, kBotUin, strAnnLine);
    EXPECT_TRUE(Shows(kBob, kBotUin, "^" + std::string(kTime) + "Ann: " + Quote(strAnnLine) + "$"))
        << client->Transcript();
    Type(kBob, kBotUin, strBobLine);
    EXPECT_TRUE(Shows(kAnn, kBotUin, "^" + std::string(kTime) + "Bob: " + Quote(strBobLine) + "$"))
        << client->Transcript();
    // The scripts get what was typed, the markup gone.
    ASSERT_TRUE(bot->WaitScripts(2));
    EXPECT_EQ(bot->Host().Received()[0].strText, strAnnLine);

    // Commands: help, a private line, a wrong password, leaving.
    Type(kAnn, kBotUin, "/?");
    EXPECT_TRUE(Shows(kAnn, kBotUin, "^/in [\\s\\S]*\n/pm [\\s\\S]*\n/\\? "))
        << client->Transcript();
    Type(kAnn, kBotUin, "/pm Bob psst, " + strCyrillic);
    EXPECT_TRUE(Shows(kBob, kBotUin, "Ann[\\s\\S]*psst, " + Quote(strCyrillic)))
        << client->Transcript();
    Type(kBob, kBotUin, "/login not-the-password");
    EXPECT_TRUE(Shows(kBob, kBotUin, "^Wrong password\\.$")) << client->Transcript();
    Type(kAnn, kBotUin, "/out");
    EXPECT_TRUE(Shows(kAnn, kBotUin, "^You have left the chat\\.$")) << client->Transcript();
    Type(kBob, kBotUin, "after Ann left");
    Type(kBob, kBob, "mark");  // a message to oneself ends the wait for anything still on its way
    EXPECT_TRUE(Shows(kBob, kBob, "^mark$")) << client->Transcript();

    // Every line once, and none with markup left or read in the wrong code page.
    std::vector<PurpleClient::Im> vIms = client->Ims();
    auto count = [&](const char* szAccount, const std::string& strPattern) {
        std::regex pattern(strPattern);
        std::size_t n = 0;
        for (const PurpleClient::Im& im : vIms)
            n += im.strAccount == szAccount && std::regex_search(im.strText, pattern);
        return n;
    };
    EXPECT_EQ(count(kBob, "^" + Quote(strAscii)), 1u);
    EXPECT_EQ(count(kAnn, "^" + Quote(strCyrillic) + "$"), 1u);
    EXPECT_EQ(count(kAnn, "entered the chat as"), 1u);
    EXPECT_EQ(count(kBob, "entered the chat as"), 1u);
    EXPECT_EQ(count(kBob, "Ann: " + Quote(strAnnLine)), 1u);
    EXPECT_EQ(count(kAnn, "Bob: " + Quote(strBobLine)), 1u);
    EXPECT_EQ(count(kAnn, "Ann: "), 0u);  // never the sender's own line
    EXPECT_EQ(count(kBob, "psst"), 1u);
    EXPECT_EQ(count(kBob, "Wrong password"), 1u);
    EXPECT_EQ(count(kAnn, "You have left the chat"), 1u);
    EXPECT_EQ(count(kAnn, "after Ann left"), 0u);
    for (const PurpleClient::Im& im : vIms) {
        EXPECT_EQ(im.strText.find("<HTML"), std::string::npos) << im.strText;
        EXPECT_EQ(im.strText.find("&lt;"), std::string::npos) << im.strText;
        // CP1251 read as ISO-8859-1 shows as Latin-1 letters (U+00C0..U+00FF: C3 80..C3 BF).
        EXPECT_EQ(im.strText.find("\xC3"), std::string::npos) << im.strText;
    }
}

}  // namespace
