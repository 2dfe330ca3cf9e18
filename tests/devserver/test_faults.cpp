// Every fault on demand, seen from a client: dropped and signed-off sessions, silence,
// refused connections, delayed and split frames, a bad start marker, a truncated SNAC,
// random bytes; and the control commands that switch them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "devserver/Eventually.h"
#include "support/LocalServer.h"
#include "support/LoopbackPeer.h"
#include "support/ScriptedUser.h"

using vorbel::test::ConnectLoopback;
using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;
using vorbel::test::Service;
using Clock = std::chrono::steady_clock;

namespace {

// Switches on one server fault at a time and checks what a logged-in client, a new login or a bare
// socket sees of it, in many cases switching the fault off again to show that service returns. The
// fixture tests start with Ann signed on and bring Bob in where a fresh session is needed; the
// stage tests at the end build their own server. This limit bounds events that must happen, so it
// costs time only on failure, while events that must not happen get short limits of their own.
constexpr int kWait = 5000;

// Bytes of one recv within the time-out (-1: nothing came).
ssize_t RecvOnce(int fd, char* buf, size_t n, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    // A time-out and a poll error both give -1. A result of 0 comes from recv and means that the
    // peer closed the connection.
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    return recv(fd, buf, n, 0);
}

// Both accounts exist before the server starts, but only Ann signs on, so a test can use Bob to
// try a login under a fault. A failed ASSERT in SetUp keeps the test body from running.
class DevserverFaults : public ::testing::Test {
protected:
    void SetUp() override {
        server.AddAccount("100002", "annpass", "Ann");
        server.AddAccount("100003", "bobpass", "Bob");
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(ann.Login(server));
    }
    bool KeepAliveAnsweredWithin(int ms) {
        // The count is taken before sending; read afterwards, it could already include the answer
        // and the wait would never see it grow.
        uint32_t before = ann.KeepAliveAnswers();
        ann.SendKeepAlive();
        return Eventually([&] { return ann.KeepAliveAnswers() > before; }, ms);
    }
    // Declared before ann, so it is destroyed after her and outlives her connection.
    LocalServer server;
    ScriptedUser ann{"100002", "annpass"};
};

TEST_F(DevserverFaults, DropClosesWithoutAWord) {
    ASSERT_TRUE(server.DropSession("100002"));
    auto end = ann.WaitSignOff(kWait);
    ASSERT_TRUE(end);
    // An empty result would mean that the session did not end in time; -1 means that it ended
    // without a sign-off code.
    EXPECT_EQ(*end, -1);
    EXPECT_FALSE(server.DropSession("100002"));
    EXPECT_TRUE(server.WaitOffline("100002", kWait));
}

TEST_F(DevserverFaults, SignOffCarriesTheCode) {
    ASSERT_TRUE(server.SignOff("100002", 1));
    auto code = ann.WaitSignOff(kWait);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_TRUE(ann.WaitClosed(kWait));
}

TEST_F(DevserverFaults, SilenceReadsButNeverAnswers) {
    server.SetSilent(true, "100002");
    EXPECT_FALSE(KeepAliveAnsweredWithin(300));
    // Silence must not look like a drop: the connection stays open and only the answers are
    // missing.
    EXPECT_TRUE(ann.Connected());
    server.SetSilent(false, "100002");
    EXPECT_TRUE(KeepAliveAnsweredWithin(kWait));

    server.SetSilent(true);  // every connection: a new one gets no greeting
    ScriptedUser bob("100003", "bobpass");
    EXPECT_FALSE(bob.Login(server, 300));
    // The connection itself is accepted, so the login runs out of time instead of reporting
    // kNoConnection.
    EXPECT_EQ(bob.LastLoginStatus(), ScriptedUser::LoginStatus::kTimeout);
    server.SetSilent(false);
    EXPECT_TRUE(bob.Login(server));
}

TEST_F(DevserverFaults, RefusedConnectionsAndBack) {
    ASSERT_TRUE(server.SetRefuse(true, Service::kLogin));
    EXPECT_EQ(ConnectLoopback(server.LoginPort()), -1);
    ScriptedUser bob("100003", "bobpass");
    EXPECT_FALSE(bob.Login(server, 2000));
    EXPECT_EQ(bob.LastLoginStatus(), ScriptedUser::LoginStatus::kNoConnection);
    EXPECT_TRUE(ann.Connected());  // existing sessions live on
    ASSERT_TRUE(server.SetRefuse(false, Service::kLogin));
    EXPECT_TRUE(bob.Login(server));

    ASSERT_TRUE(server.SetRefuse(true, Service::kBos));
    EXPECT_FALSE(bob.Login(server, 2000));  // login works, the redirect target refuses
    EXPECT_EQ(bob.LastLoginStatus(), ScriptedUser::LoginStatus::kNoConnection);
    ASSERT_TRUE(server.SetRefuse(false, Service::kBos));
}

TEST_F(DevserverFaults, DelayHoldsEveryFrame) {
    server.SetDelay(300);
    // Started before the keep-alive is sent, so the measured time covers the whole round trip.
    // Only the lower bound is checked, since a slow machine may add to it.
    auto start = Clock::now();
    ASSERT_TRUE(KeepAliveAnsweredWithin(kWait));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    server.SetDelay(0);
    ScriptedUser bob("100003", "bobpass");
    ASSERT_TRUE(bob.Login(server));
    ann.SendText("100003", "after the delay");
    EXPECT_TRUE(bob.WaitMessage("after the delay", kWait));
}

TEST_F(DevserverFaults, SplitFramesArriveInPiecesAndStillWork) {
    server.SetSplit(1, 20);
    int fd = ConnectLoopback(server.LoginPort());
    ASSERT_GE(fd, 0);
    char buf[64];
    EXPECT_EQ(RecvOnce(fd, buf, sizeof buf, kWait), 1);  // one byte of the 10-byte greeting
    auto start = Clock::now();
    size_t total = 1;
    // One recv may return several pieces at once, so bytes are added up instead of counting reads.
    while (total < 10) {
        ssize_t n = RecvOnce(fd, buf, sizeof buf, kWait);
        ASSERT_GT(n, 0);
        total += static_cast<size_t>(n);
    }
    // Ten one-byte pieces have nine pauses between them. The clock starts after the first byte was
    // read, when part of the first pause may be over, so only 8 * 20 = 160 ms are demanded.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(8 * 20));  // 9 pauses follow
    close(fd);

    server.SetSplit(3, 1);
    ScriptedUser bob("100003", "bobpass");
    ASSERT_TRUE(bob.Login(server));
    ann.SendText("100003", "in pieces");
    EXPECT_TRUE(bob.WaitMessage("in pieces", kWait));
}

TEST_F(DevserverFaults, BrokenFramesOnDemand) {
    // Seven bytes are less than the ten-byte SNAC header, so the client counts a short SNAC
    // instead of recording a family and subtype.
    ASSERT_TRUE(server.SendTruncatedSnac("100002", 7));
    EXPECT_TRUE(Eventually([&] { return ann.ShortSnacs() == 1; }, kWait));
    // Thirty bytes leave 20 after the header: enough to be recorded as 4/7, but no message may
    // come out of it, as the count below checks.
    ASSERT_TRUE(server.SendTruncatedSnac("100002", 30));  // a header and a cut message
    EXPECT_TRUE(Eventually(
        [&] {
            for (auto& s : ann.SnacsReceived())
                if (s.first == 4 && s.second == 7) return true;
            return false;
        },
        kWait));
    EXPECT_EQ(ann.MessageCount(), 0u);
    EXPECT_TRUE(KeepAliveAnsweredWithin(kWait));  // the stream is still in step

    ASSERT_TRUE(server.SendBadMarker("100002"));
    EXPECT_TRUE(Eventually([&] { return ann.BadFrames() == 1; }, kWait));

    // Ann's stream has just met a bad marker, so the garbage goes to a new session whose count of
    // bad frames starts at 0.
    ScriptedUser bob("100003", "bobpass");
    ASSERT_TRUE(bob.Login(server));
    ASSERT_TRUE(server.SendGarbage("100003", 100));
    EXPECT_TRUE(Eventually([&] { return bob.BadFrames() == 1; }, kWait));
    EXPECT_FALSE(server.SendGarbage("999999", 10));
}

TEST_F(DevserverFaults, ControlCommands) {
    struct Row {
        const char* line;
        const char* reply;  // the reply starts with this
    } rows[] = {
        {"delay 0", "ok"},
        {"delay x", "usage: delay"},
        {"split 0", "ok"},
        {"silent maybe", "usage: silent"},
        {"refuse on bos", "ok"},
        {"refuse off bos", "ok"},
        {"drop 999999", "error: 999999 has no session"},
        {"login-error 0x0018 100003", "ok"},
        {"login-error off", "ok"},
        {"rate 100002 2 3", "ok"},
        {"rate 100002 2 99", "error:"},
        {"sysmsg 100003 100002 0x0C", "ok"},
        {"profile no-class3", "ok"},
        {"profile /nonexistent/file", "error:"},
        {"counters 100002", "100002: logins 1"},
        {"add 100009 pw Новый", "ok"},
        {"frobnicate", "unknown command frobnicate"},
        {"", ""},
    };
    // The rows share one server and run in order, so settings such as the refusal are undone by
    // the row after them. The single login counted for 100002 is the one made in SetUp, and the
    // account added here is looked up after the loop.
    for (const Row& r : rows) {
        std::string reply = server.Control(r.line);
        // With start position 0, rfind can match only at the front of the reply, which makes this
        // a prefix test.
        EXPECT_EQ(reply.rfind(r.reply, 0), 0u) << r.line << " -> " << reply;
    }
    EXPECT_NE(server.Control("help").find("badstart UIN"), std::string::npos);
    EXPECT_NE(server.Control("accounts").find("100009 Новый"), std::string::npos);
    EXPECT_TRUE(ann.WaitMessage("", kWait, "100003"));  // the 0x0C system message
}

}  // namespace

namespace {

// A stage fault applies to the next connections that reach its stage, then the service is
// itself again: a user's login through a faulty stage fails, the next one succeeds.
TEST(DevserverStageFaults, EachStageFaultSpoilsOneSetUpAndTheNextOneWorks) {
    struct Row {
        const char* szCommand;
        ScriptedUser::LoginStatus failure;
    };
    // The status tells the failures apart: a reply without its cookie is a protocol error, one cut
    // in half ends as no connection, and a silent stage runs into the time-out.
    const Row kRows[] = {
        {"stage login-reply no-cookie", ScriptedUser::LoginStatus::kProtocol},
        {"stage login-reply cut-half", ScriptedUser::LoginStatus::kNoConnection},
        {"stage login-greeting silent", ScriptedUser::LoginStatus::kTimeout},
        {"stage families silent", ScriptedUser::LoginStatus::kTimeout},
    };
    LocalServer server;
    server.AddAccount("100002", "annpass", "Ann");
    ASSERT_TRUE(server.Start());
    // All rows use the same server, so the spoilt login has to use the fault up; otherwise the
    // next login would fail as well.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szCommand);
        ASSERT_EQ(server.Control(row.szCommand), "ok");
        ScriptedUser spoilt{"100002", "annpass"};
        EXPECT_FALSE(spoilt.Login(server, 1500));
        EXPECT_EQ(spoilt.LastLoginStatus(), row.failure);
        spoilt.Disconnect();
        ScriptedUser next{"100002", "annpass"};
        EXPECT_TRUE(next.Login(server));
    }
}

TEST(DevserverStageFaults, TheControlCommandChecksStageAndMisbehaviour) {
    struct Row {
        const char* szLine;
        bool fOk;
    };
    // clang-format off
    const Row kRows[] = {
        {"stage login-reply empty", true},  {"stage list hold 3", true},
        {"stage rates off", true},          {"stage bos-greeting trickle", true},
        {"stage list no-cookie", false},    // a malformed reply is a login reply's only
        {"stage nowhere silent", false},    {"stage list silent 0", false},
        {"stage list", false},              {"unlimited 100002 on", true},
        {"unlimited x on", false},
    };
    // clang-format on
    LocalServer server;
    // No account is added and nobody logs in: the commands are judged by their reply alone, and
    // "unlimited 100002 on" is accepted although this test never adds that UIN.
    ASSERT_TRUE(server.Start());
    for (const Row& row : kRows)
        EXPECT_EQ(server.Control(row.szLine) == "ok", row.fOk) << row.szLine;
}

}  // namespace
