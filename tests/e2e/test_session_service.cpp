// Service and presence SNACs end to end: rate information without the message class, the
// server's rate-change notices in the fExtrim regime, its pause notice, and contacts coming
// on-line and going off-line.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/test_session_harness.h"
#include "support/ScriptedUser.h"

using session::BotConfig;
using session::BotUnderTest;
using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

namespace {

constexpr int kLoginTimeoutMs = 15000;
constexpr const char* kAnnUin = "100002";
constexpr const char* kAnnPassword = "annpass";

// CP1251 console lines.
const char* const kNoLimits =
    "\xC2\xED\xE8\xEC\xE0\xED\xE8\xE5! \xCE\xE3\xF0\xE0\xED\xE8\xF7\xE5\xED\xE8\xFF \xED\xE5 "
    "\xEF\xEE\xEB\xF3\xF7\xE5\xED\xFB!";
const char* const kNoSafeSpeed =
    "\xC1\xE5\xE7\xEE\xEF\xE0\xF1\xED\xE0\xFF \xF1\xEA\xEE\xF0\xEE\xF1\xF2\xFC \xEF\xEE\xEA\xE0 "
    "\xED\xE5\xE4\xEE\xF1\xF2\xF3\xEF\xE5\xED\xE0!";
const char* const kNormal =
    "\xD1\xE5\xF0\xE2\xE5\xF0 \xF1\xEE\xEE\xE1\xF9\xE0\xE5\xF2 \xEE \xED\xEE\xF0\xEC\xE0\xEB\xFC"
    "\xED\xEE\xE9 \xF0\xE0\xE1\xEE\xF2\xE5 \xF7\xE0\xF2\xE0.";
const char* const kPaused =
    "\xD7\xE0\xF2 \xEF\xF0\xE8\xEE\xF1\xF2\xE0\xED\xE0\xE2\xEB\xE8\xE2\xE0\xE5\xF2\xF1\xFF "
    "\xEF\xEE \xF2\xF0\xE5\xE1\xEE\xE2\xE0\xED\xE8\xFE \xF1\xE5\xF0\xE2\xE5\xF0\xE0 ICQ.";
const char* const kPausedWait =
    "\xCF\xEE\xE4\xEE\xE6\xE4\xE8\xF2\xE5 \xE2\xEE\xE7\xEE\xE1\xED\xEE\xE2\xEB\xE5\xED\xE8\xFF "
    "\xF0\xE0\xE1\xEE\xF2\xFB.";
const char* const kPausedLoss = "\xC2\xEE\xE7\xEC\xEE\xE6\xED\xE0 \xEF\xEE\xF2\xE5\xF0\xFF "
                                "\xF1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xE9.";
const char* const kSlower = "Too many massages. Chat gets slowler.";

// Big-endian, as the notices need it: 0x000A becomes 00 0A. The braces build the string from two
// characters, so a zero byte is kept and doesn't end it.
std::string Word(uint16_t w) {
    return std::string{static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
}
// High word first: 300 is 0x0000012C and becomes 00 00 01 2C.
std::string Dword(uint32_t d) {
    return Word(static_cast<uint16_t>(d >> 16)) + Word(static_cast<uint16_t>(d));
}

// One rate class record: class 3, alert 300, limit 240, the given current level.
std::string Record(uint32_t dwCurrent) {
    // The order and widths are the wire layout, so a field can't be moved or left out: 2 bytes of
    // class, eight values of 4 bytes and one closing byte make 35.
    return Word(3) + Dword(80) + Dword(350) + Dword(300) + Dword(240) + Dword(100) +
           Dword(dwCurrent) + Dword(6000) + Dword(0) + std::string(1, '\0');
}
// Code 8 carries its record at offset 12; code 4 right after the code.
std::string LevelsNotice(uint32_t dwCurrent) {
    return Word(8) + std::string(10, '\0') + Record(dwCurrent);
}
// The same record with its current level at 6000, far above the alert level of 300. The tests send
// it to bring the bot back to normal operation.
std::string ClearNotice() { return Word(4) + Record(6000); }

// Both accounts are added before the server starts, so either side can sign on as soon as a test
// wants it. The options let a test choose another rate profile.
struct Server {
    LocalServer server;
    explicit Server(LocalServer::Options options = LocalServer::Options()) : server(options) {
        server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
        server.AddAccount(kAnnUin, kAnnPassword, "Ann");
        EXPECT_TRUE(server.Start());
    }
};

}  // namespace

TEST(SessionRates, RateInformationWithoutTheMessageClassSwitchesToExtrim) {
    LocalServer::Options options;
    options.profile = vorbel::test::RateProfile::WithoutClass3();
    Server s(options);
    BotUnderTest bot(BotConfig{}, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", kLoginTimeoutMs)) << bot.Console();
    EXPECT_EQ(bot.CountConsole(session::Utf8(kNoLimits)), 1u);
    EXPECT_EQ(bot.CountConsole(session::Utf8(kNoSafeSpeed)), 1u);
    // The regime is a setting: the unload's save keeps it.
    ASSERT_FALSE(session::FlagInImage(session::OptionsImage(BotConfig{}), "fExtrim"));
    // The flag was off in the options the bot started from, as checked above, so finding it on
    // afterwards shows that the session changed it. The file is read only after Unload, since that
    // is when it is saved.
    bot.Unload();
    EXPECT_TRUE(session::FlagInImage(bot.ReadWorkFile("options.dat"), "fExtrim"));
}

// The rows of the rate-change notices in the fExtrim regime (alert 300, limit 240, third 20):
// each slower pace announces itself once when the pace was normal; below the limit sending
// pauses until the server reports normal operation again.
TEST(SessionRates, RateChangesSlowDownPauseAndResumeSending) {
    Server s;
    ScriptedUser ann(kAnnUin, kAnnPassword);
    BotConfig config;
    config.vFlags = {{"fExtrim", true}, {"fMidSpeed", false}};
    config.vContacts = {{kAnnUin, "Ann"}};
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(ann.Login(s.server));
    // Ann has to enter the chat first, because the script's lines go to its members. The "." she
    // waits for shows that the bot has handled her "/in"; without this the check for a held-back
    // line would prove nothing.
    ann.SendText(session::kBotUin, "/in");
    ASSERT_TRUE(ann.WaitMessage(".", 10000, session::kBotUin)) << bot.Console();

    struct Row {
        uint32_t dwCurrent;
        const char* szPace;
    };
    // The span from limit to alert is 300 - 240 = 60, in thirds of 20. 290 lies in the top third,
    // 270 in the middle one and 250 in the lowest. The console line is the same for all three, so
    // szPace serves to name the row in a failure.
    const Row aRows[] = {{290, "slow"}, {270, "slower"}, {250, "slowest"}};
    // Lines expected so far. The console is cumulative, so each wait asks for one more than the
    // last; a fixed count would be met by an earlier row's line.
    std::size_t nSlower = 0, nNormal = 0;
    for (const Row& row : aRows) {
        // Back to normal before each row: the slower pace is announced only when the pace was
        // normal, so without this the second and third rows would show no line.
        ASSERT_TRUE(s.server.SendSnac(session::kBotUin, 0x0001, 0x000A, 0, ClearNotice()));
        ASSERT_TRUE(bot.WaitConsole(session::Utf8(kNormal), 5000, ++nNormal)) << row.szPace;
        ASSERT_TRUE(
            s.server.SendSnac(session::kBotUin, 0x0001, 0x000A, 0, LevelsNotice(row.dwCurrent)));
        EXPECT_TRUE(bot.WaitConsole(kSlower, 5000, ++nSlower)) << row.szPace << bot.Console();
    }
    // At or above the alert level nothing changes.
    ASSERT_TRUE(s.server.SendSnac(session::kBotUin, 0x0001, 0x000A, 0, ClearNotice()));
    ASSERT_TRUE(bot.WaitConsole(session::Utf8(kNormal), 5000, ++nNormal));
    // No wait follows, as no line is expected. The count of kSlower further down checks it, once
    // the kPaused line shows that the later notice has been handled too.
    ASSERT_TRUE(s.server.SendSnac(session::kBotUin, 0x0001, 0x000A, 0, LevelsNotice(300)));

    // Below the limit: the three lines, and nothing is sent until normal operation.
    ASSERT_TRUE(s.server.SendSnac(session::kBotUin, 0x0001, 0x000A, 0, LevelsNotice(230)));
    ASSERT_TRUE(bot.WaitConsole(session::Utf8(kPaused), 5000)) << bot.Console();
    EXPECT_EQ(bot.CountConsole(session::Utf8(kPausedWait)), 1u);
    EXPECT_EQ(bot.CountConsole(session::Utf8(kPausedLoss)), 1u);
    EXPECT_EQ(bot.CountConsole(kSlower), nSlower);
    // Sent while paused. Ann must not get it for 3 s, and must get it after the clear notice, so
    // the pause is shown to delay this line and not to lose it.
    bot.Host().CallNative(bot.Script(), "icqsendmessage", {"held back"});
    EXPECT_TRUE(ann.NoMessageFor(3000, "held back"));
    ASSERT_TRUE(s.server.SendSnac(session::kBotUin, 0x0001, 0x000A, 0, ClearNotice()));
    ASSERT_TRUE(bot.WaitConsole(session::Utf8(kNormal), 5000, ++nNormal));
    EXPECT_TRUE(ann.WaitMessage("held back", 10000, session::kBotUin));
}

TEST(SessionRates, TheServersPauseNoticeArmsTheWatchdog) {
    Server s;
    BotUnderTest bot(BotConfig{}, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(s.server.WaitOnline(session::kBotUin, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000));
    ASSERT_TRUE(s.server.SendServerPause(session::kBotUin));
    ASSERT_TRUE(bot.WaitConsole("Notice: server will be disconnected soon...", 5000));
    // Nothing disarms the watchdog: it reconnects (the keep-alive is 600 s away).
    ASSERT_TRUE(bot.WaitConsole("Reconnection on-time (no ping)", 5000)) << bot.Console();
    // Two logins or more: the first is the one the test began with, so the second is the
    // watchdog's reconnect.
    EXPECT_TRUE(s.server.WaitUntil(
        [&] { return s.server.GetCounters(session::kBotUin).logins >= 2; }, kLoginTimeoutMs));
}

TEST(SessionPresence, ContactsComeOnLineAndAnOffLineMemberLeavesTheChat) {
    Server s;
    s.server.AddContact(session::kBotUin, kAnnUin, "Ann");
    BotConfig config;
    config.vContacts = {{kAnnUin, "Ann"}};
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", kLoginTimeoutMs)) << bot.Console();

    {
        // The block ends this user before another one signs on with the same UIN, so the two don't
        // exist side by side.
        ScriptedUser ann(kAnnUin, kAnnPassword);
        ASSERT_TRUE(ann.Login(s.server));
        ASSERT_TRUE(bot.WaitConsole("Ann is on-line", 5000)) << bot.Console();
        ann.SendText(session::kBotUin, "/in");
        ASSERT_TRUE(ann.WaitMessage(".", 10000, session::kBotUin)) << bot.Console();
        // The counterpart of the last check: a line does reach Ann while she is a member, so the
        // silence after her return comes from her having left the chat and not from sending that
        // doesn't work.
        bot.Host().CallNative(bot.Script(), "icqsendmessage", {"first line"});
        ASSERT_TRUE(ann.WaitMessage("first line", 10000, session::kBotUin)) << bot.Console();
        ann.Disconnect();
        // Waited for before she signs on again, so that the bot has handled her leaving and the
        // second on-line line belongs to a new arrival.
        ASSERT_TRUE(bot.WaitConsole("Ann disconnected (off-line)", 5000)) << bot.Console();
    }
    ScriptedUser ann(kAnnUin, kAnnPassword);
    ASSERT_TRUE(ann.Login(s.server));
    ASSERT_TRUE(bot.WaitConsole("Ann is on-line", 5000, 2)) << bot.Console();
    // Back on-line, but no longer in the chat.
    bot.Host().CallNative(bot.Script(), "icqsendmessage", {"second line"});
    EXPECT_TRUE(ann.NoMessageFor(3000, "second line"));
}
