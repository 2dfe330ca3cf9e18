// The session end to end: the real vorbel.so in the host stand-in logs in to the local OSCAR
// server, sets the session up in order, keeps it alive, and reports every login error.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <thread>
#include <tuple>

#include "e2e/test_session_harness.h"

using session::BotConfig;
using session::BotUnderTest;
using vorbel::test::LocalServer;

namespace {

constexpr int kLoginTimeoutMs = 15000;

std::string Word(uint16_t wValue) {
    return std::string{static_cast<char>(wValue >> 8), static_cast<char>(wValue & 0xFF)};
}

std::string Words(std::initializer_list<uint16_t> words) {
    std::string strBytes;
    for (uint16_t w : words) strBytes += Word(w);
    return strBytes;
}

// The TLVs of a login request after its version DWORD, by type.
// nAt: where the TLVs start (4 after the version of a channel-1 request, 10 after a SNAC
// header).
std::map<uint16_t, std::string> RequestTlvs(const std::string& strData, std::size_t nAt = 4) {
    std::map<uint16_t, std::string> mTlvs;
    while (nAt + 4 <= strData.size()) {
        uint16_t wType = static_cast<uint16_t>((static_cast<unsigned char>(strData[nAt]) << 8) |
                                               static_cast<unsigned char>(strData[nAt + 1]));
        std::size_t nLength = (static_cast<unsigned char>(strData[nAt + 2]) << 8) |
                              static_cast<unsigned char>(strData[nAt + 3]);
        if (nAt + 4 + nLength > strData.size()) break;
        mTlvs[wType] = strData.substr(nAt + 4, nLength);
        nAt += 4 + nLength;
    }
    return mTlvs;
}

struct Server {
    LocalServer server;
    Server() {
        server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
        EXPECT_TRUE(server.Start());
    }
};

}  // namespace

TEST(SessionLogin, SignsOnAndSetsTheSessionUpInOrder) {
    Server s;
    BotConfig config;
    // The answer takes up to a read pause, a packet tick and a send tick to be seen: the
    // wait leaves room for them.
    config.nTimeSndPing = 4;
    config.nTimeWaitPing = 3;
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(s.server.WaitOnline(session::kBotUin, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000)) << bot.Console();
    EXPECT_GE(bot.CountConsole("Sending UIN and password.."), 1u);
    EXPECT_GE(bot.CountConsole("Trying to connect..."), 1u);
    EXPECT_GE(bot.CountConsole("Data loading..."), 1u);
    // The rate information lists the message class: no warning about missing limits.
    EXPECT_EQ(bot.CountConsole(session::Utf8("\xC2\xED\xE8\xEC\xE0\xED\xE8\xE5!")), 0u);

    // The login request, byte for byte where the client decides the bytes.
    std::vector<std::string> vRequests = session::LoginRequests(s.server);
    ASSERT_EQ(vRequests.size(), 1u);
    EXPECT_EQ(vRequests[0].substr(0, 4), std::string("\0\0\0\1", 4));
    std::map<uint16_t, std::string> mTlvs = RequestTlvs(vRequests[0]);
    const unsigned char abRoast[] = {0xF3, 0x26, 0x81, 0xC4, 0x39, 0x86, 0xDB};
    std::string strRoasted;
    for (std::size_t i = 0; i < 7; ++i)
        strRoasted += static_cast<char>(session::kBotPassword[i] ^ abRoast[i]);
    EXPECT_EQ(mTlvs[0x0001], session::kBotUin);
    EXPECT_EQ(mTlvs[0x0002], strRoasted);
    EXPECT_EQ(mTlvs[0x0003], "DEVI");
    EXPECT_EQ(mTlvs[0x0016], Word(0x010A));
    EXPECT_EQ(mTlvs[0x0017], Word(6));
    EXPECT_EQ(mTlvs[0x0018], Word(5));
    EXPECT_EQ(mTlvs[0x0019], Word(0));
    EXPECT_EQ(mTlvs[0x001A], Word(0x041A));
    EXPECT_EQ(mTlvs[0x0014], std::string(4, '\0'));
    EXPECT_EQ(mTlvs[0x000F], "ru");
    EXPECT_EQ(mTlvs[0x000E], "ru");

    // The set-up SNACs in their order, with the bodies the client builds.
    std::vector<LocalServer::SnacRecord> vSnacs = s.server.SnacsFrom(session::kBotUin);
    const std::vector<std::pair<uint16_t, uint16_t>> vExpected = {
        {0x0001, 0x0017}, {0x0001, 0x0006}, {0x0013, 0x0004},
        {0x0013, 0x0007}, {0x0001, 0x001E}, {0x0001, 0x0002}};
    std::vector<std::pair<uint16_t, uint16_t>> vSetup;
    for (const auto& snac : vSnacs)
        if (snac.family != 0x0002) vSetup.emplace_back(snac.family, snac.subtype);
    ASSERT_GE(vSetup.size(), vExpected.size());
    vSetup.resize(vExpected.size());
    EXPECT_EQ(vSetup, vExpected);

    auto body = [&](uint16_t wFamily, uint16_t wSubtype) {
        for (const auto& snac : vSnacs)
            if (snac.family == wFamily && snac.subtype == wSubtype) return snac.body;
        return std::string("<missing>");
    };
    // The server offers 1, 2, 3, 4, 9, 0x13, 0x15: words for 1, 3, 4, 0x13 and 0x15 only.
    EXPECT_EQ(body(0x0001, 0x0017),
              Words({1,    1, 1,    3, 1,    7,    1,    0x0B, 1,    0x0F, 1,    0x18, 3,
                     1,    3, 3,    3, 0x0B, 3,    0x0C, 4,    1,    4,    7,    4,    0x0A,
                     0x13, 1, 0x13, 6, 0x13, 0x0E, 0x13, 0x19, 0x15, 1,    0x15, 3}));
    EXPECT_EQ(body(0x0001, 0x0006), "");
    EXPECT_EQ(body(0x0013, 0x0004), "");
    EXPECT_EQ(body(0x0013, 0x0007), std::string(6, '\0'));
    EXPECT_EQ(body(0x0001, 0x001E), Words({0x0006, 0x0004, 0x1000, 0x0020}));
    std::string strReady;
    const uint16_t aReady[][2] = {{1, 3}, {2, 1}, {3, 1}, {0x15, 1},
                                  {4, 1}, {6, 1}, {9, 1}, {0x0A, 3}};
    for (const auto& entry : aReady) strReady += Words({entry[0], entry[1], 0x010A, 0x028A});
    EXPECT_EQ(body(0x0001, 0x0002), strReady);

    // The keep-alive every nTimeSndPing seconds, answered, so no reconnect follows.
    ASSERT_TRUE(s.server.WaitForSnac(session::kBotUin, 0x0002, 0x0002, 8000, 1));
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.server.WaitForSnac(session::kBotUin, 0x0002, 0x0002, 10000, 2));
    double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    EXPECT_GT(dSeconds, 3.0);
    EXPECT_LT(dSeconds, 6.0);
    EXPECT_EQ(bot.CountConsole("Reconnection on-time (no ping)"), 0u);
    EXPECT_EQ(s.server.GetCounters(session::kBotUin).logins, 1u);
}

// Every login error code: its console line, and no further attempt.
struct LoginErrorRow {
    const char* szName;  // the row's name in the test list
    uint16_t wCode;      // 0: the server's own answer to the account below
    const char* szPassword;
    const char* szUin;
    const char* szText;  // CP1251
    bool fWatch;         // also watch a while that nothing tries again
};

void PrintTo(const LoginErrorRow& row, std::ostream* lpStream) { *lpStream << row.szName; }

// Each row with the roasted login (false) and the MD5 login (true).
class SessionLoginError : public ::testing::TestWithParam<std::tuple<bool, LoginErrorRow>> {};

TEST_P(SessionLoginError, ShowsItsTextAndDoesNotTryAgain) {
    const LoginErrorRow& row = std::get<1>(GetParam());
    Server s;
    if (row.wCode != 0) s.server.SetLoginError(row.wCode);
    BotConfig config;
    if (std::get<0>(GetParam())) config.strUserLines = "Login=md5\n";
    config.strUin = row.szUin;
    config.strPassword = row.szPassword;
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    std::string strText = session::Utf8(row.szText);
    ASSERT_TRUE(bot.WaitConsole(strText, kLoginTimeoutMs)) << bot.Console();
    // Well past nTimeReconnect: nothing tries again.
    if (row.fWatch) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(session::LoginRequests(s.server).size(), 1u);
    EXPECT_EQ(bot.CountConsole(strText), 1u);
    EXPECT_EQ(bot.CountConsole("Trying to connect..."), 0u);
    EXPECT_EQ(bot.CountConsole("Reconnection on-time (no ping)"), 0u);
    EXPECT_FALSE(s.server.IsOnline(row.szUin));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SessionLoginError,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(
            LoginErrorRow{"WrongPassword", 0, "wrongpass", session::kBotUin, "Wrong password!",
                          true},
            LoginErrorRow{"UnknownUin", 0, session::kBotPassword, "100999",
                          "This UIN was not registered!", true},
            LoginErrorRow{"Code01", 0x0001, session::kBotPassword, session::kBotUin, "Wrong UIN!",
                          false},
            LoginErrorRow{"Code04", 0x0004, session::kBotPassword, session::kBotUin,
                          "Wrong password!", false},
            LoginErrorRow{"Code08", 0x0008, session::kBotPassword, session::kBotUin,
                          "This UIN was not registered!", false},
            LoginErrorRow{"Code16", 0x0016, session::kBotPassword, session::kBotUin,
                          "Too many connections from one ip!", false},
            LoginErrorRow{"Code17", 0x0017, session::kBotPassword, session::kBotUin,
                          "Too many connections from one ip!", false},
            LoginErrorRow{"Code18", 0x0018, session::kBotPassword, session::kBotUin,
                          "The limit of connections was up!", false},
            LoginErrorRow{"Code1B", 0x001B, session::kBotPassword, session::kBotUin,
                          "ICQ protocol was updated! Use the last version of DERV, please.", false},
            LoginErrorRow{"Code1D", 0x001D, session::kBotPassword, session::kBotUin,
                          "Connectoin is unavailable. Try again later.", false},
            LoginErrorRow{"Code1E", 0x001E, session::kBotPassword, session::kBotUin,
                          "Connectoin is unavailable. Try again later.", false},
            LoginErrorRow{"Code02", 0x0002, session::kBotPassword, session::kBotUin,
                          "\xCD\xE5\xE8\xE7\xE2\xE5\xF1\xF2\xED\xE0\xFF \xEE\xF8\xE8\xE1\xEA\xE0 "
                          "\xEF\xEE\xE4\xEA\xEB\xFE\xF7\xE5\xED\xE8\xFF.",
                          false})),
    [](const ::testing::TestParamInfo<std::tuple<bool, LoginErrorRow>>& row) {
        return std::string(std::get<0>(row.param) ? "Md5" : "Roasted") +
               std::get<1>(row.param).szName;
    });

TEST(SessionLogin, TheMd5LoginSignsOnThroughKeyAndHashedPassword) {
    Server s;
    BotConfig config;
    config.strUserLines = "Login=md5\n";
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(s.server.WaitOnline(session::kBotUin, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000)) << bot.Console();
    // On the login service: the bare version, the key request, the hashed login; no
    // roasted password anywhere.
    std::vector<std::string> vLogin;
    for (const auto& frame : s.server.Received())
        if (!frame.bos) vLogin.push_back(std::to_string(frame.channel) + ":" + frame.data);
    ASSERT_EQ(vLogin.size(), 3u);
    EXPECT_EQ(vLogin[0], std::string("1:\0\0\0\1", 6));
    EXPECT_EQ(vLogin[1].substr(0, 6), std::string("2:\0\x17\0\x06", 6));
    EXPECT_EQ(RequestTlvs(vLogin[1].substr(2), 10)[0x0001], session::kBotUin);
    ASSERT_EQ(vLogin[2].substr(0, 6), std::string("2:\0\x17\0\x02", 6));
    std::map<uint16_t, std::string> mTlvs = RequestTlvs(vLogin[2].substr(2), 10);
    EXPECT_EQ(mTlvs[0x0001], session::kBotUin);
    EXPECT_EQ(mTlvs[0x0025].size(), 16u);
    EXPECT_EQ(mTlvs.count(0x004C), 1u);
    EXPECT_EQ(mTlvs.count(0x0002), 0u);
    EXPECT_EQ(mTlvs[0x0003], "DEVI");
    EXPECT_EQ(s.server.GetCounters(session::kBotUin).logins, 1u);
}

TEST(SessionLogin, AReplyForAnotherScreenNameIsIgnored) {
    Server s;
    s.server.SetLoginScreenName(session::kBotUin, "200002");
    BotUnderTest bot(BotConfig{}, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Sending UIN and password..", kLoginTimeoutMs)) << bot.Console();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(bot.CountConsole("Trying to connect..."), 0u);
    EXPECT_EQ(s.server.GetCounters(session::kBotUin).logins, 0u);
    EXPECT_FALSE(s.server.IsOnline(session::kBotUin));
}

TEST(SessionLogin, WithoutAPasswordNothingIsTried) {
    Server s;
    BotConfig config;
    config.strPassword = "";
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Input UIN and PASSWORD.", kLoginTimeoutMs)) << bot.Console();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(bot.CountConsole("Input UIN and PASSWORD."), 1u);
    // Once, and plainly: which key of which file to fill.
    EXPECT_EQ(bot.CountConsole("The bot's password is not set: fill Pass= in section [User] of "),
              1u)
        << bot.Console();
    EXPECT_EQ(bot.CountConsole("Connection is unavailable"), 1u);  // the box's caption
    EXPECT_TRUE(session::LoginRequests(s.server).empty());
}
