// Losing and regaining the session end to end: a refused login port, a session the server
// drops, a server that goes silent, the same UIN signing on elsewhere, and many reconnects
// in a row without anything piling up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/test_session_harness.h"

using session::BotConfig;
using session::BotUnderTest;
using vorbel::test::LocalServer;

namespace {

constexpr int kLoginTimeoutMs = 15000;
const char* const kUnavailable = "Connection is unavailable. Check your internet connection.";
const char* const kDisconnecting = "Disconnecting...";
const char* const kReconnecting = "Reconnection on-time (no ping)";

// A started LocalServer that knows the bot's account. A constructor can't use ASSERT_TRUE, which
// returns from the function it stands in, so a failed start is recorded and the test carries on.
struct Server {
    LocalServer server;
    Server() {
        server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
        EXPECT_TRUE(server.Start());
    }
    // The count is cumulative: the first sign-on makes it 1, so waiting for 2 means waiting for
    // the first return after a loss.
    uint64_t Logins() { return server.GetCounters(session::kBotUin).logins; }
    // At least nCount rather than exactly nCount, so a further login between two looks at the
    // counter can't turn a success into a timeout.
    bool WaitLogins(uint64_t nCount, int nTimeoutMs) {
        return server.WaitUntil([&] { return Logins() >= nCount; }, nTimeoutMs);
    }
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts occurrences that don't overlap: "aaaa" holds "aa" twice. strPart must not be empty,
// because the search moves on by its length and would otherwise find the same place for ever.
std::size_t CountIn(const std::string& strText, const std::string& strPart) {
    std::size_t nCount = 0;
    for (std::size_t nAt = strText.find(strPart); nAt != std::string::npos;
         nAt = strText.find(strPart, nAt + strPart.size()))
        ++nCount;
    return nCount;
}

}  // namespace

TEST(SessionReconnect, ARefusedLoginPortIsTriedAgainAfterTheReconnectTime) {
    Server s;
    BotConfig config;
    config.strLoginHost = "127.0.0.1:" + std::to_string(session::ClosedPort());
    config.nTimeReconnect = 2;
    BotUnderTest bot(config, s.server);
    // Measured from before the start, which comes before the first (immediate) refusal: a late
    // wake-up of this test can only lengthen what it sees, never shorten it.
    auto beforeFirstAttempt = std::chrono::steady_clock::now();
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole(kDisconnecting, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole(kReconnecting, 6000)) << bot.Console();
    // The reconnect time is 2 s; the bound of 1.5 s leaves room for timer granularity and still
    // fails if the second attempt follows the first without a pause.
    EXPECT_GT(SecondsSince(beforeFirstAttempt), 1.5);
    ASSERT_TRUE(bot.WaitConsole(kDisconnecting, 6000, 2)) << bot.Console();
    // One failure line for each attempt, read from the console's order (a third attempt may
    // already have begun by the time this test looks).
    const std::string strConsole = bot.Console();
    // The wait above has seen two kDisconnecting lines, so both searches succeed; the + 1 steps
    // off the first match. With U, D and R for the unavailable, disconnecting and reconnecting
    // lines, a console of U D R U D gives one U before R and two before the second D.
    std::size_t nSecondEnd = strConsole.find(kDisconnecting, strConsole.find(kDisconnecting) + 1);
    EXPECT_EQ(CountIn(strConsole.substr(0, strConsole.find(kReconnecting)), kUnavailable), 1u)
        << strConsole;
    EXPECT_EQ(CountIn(strConsole.substr(0, nSecondEnd), kUnavailable), 2u) << strConsole;
}

TEST(SessionReconnect, ARefusedLoginPortWithoutReconnectStaysStopped) {
    Server s;
    BotConfig config;
    config.strLoginHost = "127.0.0.1:" + std::to_string(session::ClosedPort());
    config.vFlags = {{"fReconnect", false}};
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(bot.WaitConsole(kDisconnecting, kLoginTimeoutMs)) << bot.Console();
    // Something that must not happen can't be waited for, so the test lets time pass and then
    // checks that there was still one failure and no reconnect line.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(bot.CountConsole(kUnavailable), 1u);
    EXPECT_EQ(bot.CountConsole(kReconnecting), 0u);
}

TEST(SessionReconnect, ADroppedSessionIsNoticedAtOnceAndRestored) {
    Server s;
    BotConfig config;
    config.nTimeReconnect = 2;
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(s.server.WaitOnline(session::kBotUin, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000));

    // Taken before the drop, so that a delay in this thread can only lengthen the measured times.
    // That keeps the lower bound on the reconnect pause below from failing by chance.
    auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.server.DropSession(session::kBotUin));
    // Noticed by the end of the stream, not by the keep-alive (600 s away).
    ASSERT_TRUE(bot.WaitConsole(kUnavailable, 3000)) << bot.Console();
    EXPECT_LT(SecondsSince(dropped), 3.0);
    ASSERT_TRUE(bot.WaitConsole(kReconnecting, 6000)) << bot.Console();
    EXPECT_GT(SecondsSince(dropped), 1.5);
    ASSERT_TRUE(s.WaitLogins(2, kLoginTimeoutMs)) << bot.Console();
    // The captured console keeps the first session's lines, so the second welcome has to be asked
    // for by count; without the 2 the old line would satisfy the wait at once.
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000, 2)) << bot.Console();
    EXPECT_TRUE(s.server.WaitOnline(session::kBotUin, 5000));
    // Still one failure line after the return: the drop itself caused it, and the new login went
    // through without a failed attempt.
    EXPECT_EQ(bot.CountConsole(kUnavailable), 1u);
}

TEST(SessionReconnect, ASilentServerIsLeftAfterTheKeepAliveWait) {
    Server s;
    BotConfig config;
    // Short keep-alive times, so that the watchdog acts within the 8 s this test allows for it.
    config.nTimeSndPing = 2;
    config.nTimeWaitPing = 1;
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(s.server.WaitOnline(session::kBotUin, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000));

    s.server.SetSilent(true, session::kBotUin);
    ASSERT_TRUE(bot.WaitConsole(kReconnecting, 8000)) << bot.Console();
    // The watchdog announces itself first and then stops the connection.
    EXPECT_TRUE(bot.WaitConsole("Client is disconnected.", 5000)) << bot.Console();
    // Lifted only after the reconnect line has appeared. Earlier, the old session could recover
    // and the watchdog would have no reason to act; later, the new login would get no answers.
    s.server.SetSilent(false, session::kBotUin);
    ASSERT_TRUE(s.WaitLogins(2, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000, 2)) << bot.Console();
}

TEST(SessionReconnect, SigningOnElsewhereStopsAndArmsTheWatchdog) {
    Server s;
    BotUnderTest bot(BotConfig{}, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(s.server.WaitOnline(session::kBotUin, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000));

    ASSERT_TRUE(s.server.SignOff(session::kBotUin, 1));
    ASSERT_TRUE(bot.WaitConsole("This UIN is using by another client now.", 5000)) << bot.Console();
    // A plain count is enough here, with no wait of its own: the test expects this line to be on
    // the console already when the line about the other client appears.
    EXPECT_EQ(bot.CountConsole("Server has disconnected."), 1u);
    EXPECT_TRUE(bot.WaitConsole("Client is disconnected.", 5000)) << bot.Console();
    // The stop is deliberate: no socket error follows it.
    EXPECT_EQ(bot.CountConsole(kUnavailable), 0u);
    // The watchdog brings the bot back.
    ASSERT_TRUE(bot.WaitConsole(kReconnecting, 5000)) << bot.Console();
    ASSERT_TRUE(s.WaitLogins(2, kLoginTimeoutMs)) << bot.Console();
}

TEST(SessionReconnect, SigningOnElsewhereWithoutReconnectStaysStopped) {
    Server s;
    BotConfig config;
    config.vFlags = {{"fReconnect", false}};
    BotUnderTest bot(config, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(s.server.WaitOnline(session::kBotUin, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(s.server.SignOff(session::kBotUin, 1));
    ASSERT_TRUE(bot.WaitConsole("This UIN is using by another client now.", 5000)) << bot.Console();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(bot.CountConsole(kReconnecting), 0u);
    // The counter still holds the first login alone, so the server confirms what the console
    // shows: no return was made, not even one without a console line.
    EXPECT_EQ(s.Logins(), 1u);
}

// Every login takes a few seconds (the socket hands out one frame per read event, at most
// every 750 ms), so the suite runs 5 cycles; VORBEL_SESSION_CYCLES=50 runs the full 50.
TEST(SessionReconnect, ManyReconnectsLeaveNoThreadOrDescriptorBehind) {
    const char* szCycles = std::getenv("VORBEL_SESSION_CYCLES");
    // An unset variable, text that is no number, zero and negative values all fall back to 5.
    const uint64_t nCycles = szCycles != nullptr && std::atoi(szCycles) > 0 ? std::atoi(szCycles)
                                                                            : 5;
    Server s;
    BotUnderTest bot(BotConfig{}, s.server);
    ASSERT_TRUE(bot.Start()) << bot.Error();
    ASSERT_TRUE(s.server.WaitOnline(session::kBotUin, kLoginTimeoutMs)) << bot.Console();
    ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000));
    // The baseline is taken with the first session fully up, so the threads and descriptors a
    // working session keeps are part of it and only growth over the cycles shows.
    int nThreads = session::QuietThreadCount();
    int nDescriptors = session::QuietDescriptorCount();

    // Starts at 2 because the first login has already happened, which makes nCycle the total of
    // logins and of welcome lines expected after that drop. With 5 cycles it runs from 2 to 6:
    // five drops, six logins.
    for (uint64_t nCycle = 2; nCycle <= nCycles + 1; ++nCycle) {
        ASSERT_TRUE(s.server.DropSession(session::kBotUin)) << "cycle " << nCycle;
        ASSERT_TRUE(s.WaitLogins(nCycle, kLoginTimeoutMs)) << "cycle " << nCycle << bot.Console();
        ASSERT_TRUE(bot.WaitConsole("Welcome!!!", 5000, nCycle)) << "cycle " << nCycle;
    }
    // Not more than before, rather than equal: something that was still running at the baseline
    // may have ended since, and that is no leak.
    EXPECT_LE(session::QuietThreadCount(), nThreads);
    EXPECT_LE(session::QuietDescriptorCount(), nDescriptors);
}

// The connection's phase as the console shows it, one "Phase: " line per change: the order
// of a login, and of each way back after the session is gone.
namespace {

// Collects what follows each mark up to the end of its line, in console order: "Phase: login" and
// "Phase: idle" on two lines give {"login", "idle"}. Repeats are kept, so a phase shown twice
// makes the comparison fail.
std::vector<std::string> PhasesShown(const std::string& strConsole) {
    const std::string strMark = "Phase: ";
    std::vector<std::string> vPhases;
    std::size_t nAt = 0;
    while ((nAt = strConsole.find(strMark, nAt)) != std::string::npos) {
        nAt += strMark.size();
        // If the last line has no line end yet, nEnd is npos; the length is then larger than what
        // is left, and substr cuts it to the end of the text.
        std::size_t nEnd = strConsole.find_first_of("\r\n", nAt);
        vPhases.push_back(strConsole.substr(nAt, nEnd - nAt));
    }
    return vPhases;
}

}  // namespace

TEST(SessionPhase, ALoginAndEachWayBackGoThroughThePhasesInOrder) {
    enum class Loss { kNone, kDropped, kSilent };
    struct Case {
        const char* szName;
        Loss loss;
        std::vector<std::string> vPhases;
    };
    const std::vector<std::string> vLogin = {"login", "redirect", "set-up", "working"};
    // The phases of a session that is lost and regained: a whole login, what lies between, and a
    // whole login again. Then({"idle"}) gives 4 + 1 + 4 = 9 entries.
    auto Then = [&](std::vector<std::string> vBetween) {
        std::vector<std::string> v = vLogin;
        v.insert(v.end(), vBetween.begin(), vBetween.end());
        v.insert(v.end(), vLogin.begin(), vLogin.end());
        return v;
    };
    const Case aCases[] = {
        {"a login", Loss::kNone, vLogin},
        {"a dropped session: idle until the reconnect", Loss::kDropped, Then({"idle"})},
        {"a silent server: the watchdog stops the connection", Loss::kSilent,
         Then({"stopping", "idle"})},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        Server s;
        BotConfig config;
        config.nTimeReconnect = 2;
        // Only the silent case needs the watchdog soon. The other rows keep the default
        // keep-alive, so that it adds no phases of its own.
        if (c.loss == Loss::kSilent) {
            config.nTimeSndPing = 2;
            config.nTimeWaitPing = 1;
        }
        BotUnderTest bot(config, s.server);
        ASSERT_TRUE(bot.Start()) << bot.Error();
        ASSERT_TRUE(bot.WaitConsole("Phase: working", kLoginTimeoutMs)) << bot.Console();
        switch (c.loss) {
        case Loss::kNone: break;
        case Loss::kDropped: ASSERT_TRUE(s.server.DropSession(session::kBotUin)); break;
        case Loss::kSilent:
            s.server.SetSilent(true, session::kBotUin);
            // The silence has to last until the watchdog has announced itself; if it ended sooner,
            // the session might simply go on and the expected "stopping" would not come.
            ASSERT_TRUE(bot.WaitConsole(kReconnecting, 8000)) << bot.Console();
            s.server.SetSilent(false, session::kBotUin);
            break;
        }
        if (c.loss != Loss::kNone) {
            ASSERT_TRUE(bot.WaitConsole("Phase: working", kLoginTimeoutMs, 2)) << bot.Console();
        }
        // "working" is the last phase of each row and has been waited for, so the list is complete
        // when it is read. Comparing all of it also catches a phase that is extra, missing or out
        // of order.
        EXPECT_EQ(PhasesShown(bot.Console()), c.vPhases) << bot.Console();
    }
}
