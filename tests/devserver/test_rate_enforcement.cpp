// Rate enforcement as a flooding client meets it: with the server's rate clock standing
// still, the warning, the first dropped SNAC and the sign-off come exactly at the SNACs
// the OSCAR formula predicts, and the counters say so.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "devserver/Eventually.h"
#include "support/LocalServer.h"
#include "support/ScriptedUser.h"

using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

namespace {

constexpr int kWait = 5000;
constexpr uint64_t kRest = 100000000;  // long enough to refill any class to its max

struct Levels {
    uint32_t window, clear, alert, limit, disconnect, max;
};

// The formula written out on its own: level = min(max, (level * (W - 1) + elapsed) / W).
uint64_t Next(uint64_t level, const Levels& c, uint64_t elapsed) {
    uint64_t v = (level * (c.window - 1) + elapsed) / c.window;
    return v > c.max ? c.max : v;
}

struct Prediction {
    int warnAt = 0, limitAt = 0, disconnectAt = 0;  // 1-based SNAC numbers
    uint64_t warnLevel = 0;
};

Prediction Predict(const Levels& c) {
    Prediction p;
    uint64_t level = c.max;
    for (int i = 1; !p.disconnectAt; ++i) {
        level = Next(level, c, i == 1 ? kRest : 0);
        if (!p.warnAt && level < c.alert) {
            p.warnAt = i;
            p.warnLevel = level;
        }
        if (!p.limitAt && level < c.limit) p.limitAt = i;
        if (level < c.disconnect) p.disconnectAt = i;
    }
    return p;
}

// The clock stands still, so the sign-on itself would already flood a small window:
// enforcement starts after the users are on-line (their levels are still at max).
LocalServer::Options FrozenClock(const Levels& c) {
    LocalServer::Options o;
    o.manualClock = true;
    o.rateEnforcement = false;
    o.profile = LocalServer::SingleClassProfile(c.window, c.clear, c.alert, c.limit, c.disconnect,
                                                c.max);
    return o;
}

class DevserverRateFlood : public ::testing::TestWithParam<Levels> {};

TEST_P(DevserverRateFlood, WarningDropsAndSignOffWhereTheFormulaSays) {
    const Levels c = GetParam();
    LocalServer server(FrozenClock(c));
    server.AddAccount("100002", "annpass", "Ann");
    server.AddAccount("100003", "bobpass", "Bob");
    ASSERT_TRUE(server.Start());
    ScriptedUser ann("100002", "annpass"), bob("100003", "bobpass");
    ASSERT_TRUE(ann.Login(server));
    ASSERT_TRUE(bob.Login(server));
    server.SetRateEnforcement(true);
    server.AdvanceClock(kRest);

    Prediction p = Predict(c);
    ASSERT_LT(p.warnAt, p.limitAt);
    std::vector<uint32_t> ids;
    for (int i = 1; i <= p.disconnectAt; ++i) ids.push_back(ann.SendText("100003", "flood"));

    auto warning = ann.WaitRateNotice(0x0002, kWait);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->classId, 1);
    EXPECT_EQ(warning->level, p.warnLevel);
    EXPECT_TRUE(ann.WaitRateNotice(0x0003, kWait));
    auto firstDrop = ann.WaitError(ids[p.limitAt - 1], kWait);
    ASSERT_TRUE(firstDrop);
    EXPECT_EQ(firstDrop->code, 0x0002);
    EXPECT_FALSE(ann.WaitError(ids[p.limitAt - 2], 0));
    auto signOff = ann.WaitSignOff(kWait);
    ASSERT_TRUE(signOff);
    EXPECT_EQ(*signOff, 2);

    auto counters = server.GetCounters("100002");
    EXPECT_EQ(counters.rateWarnings, 1u);
    EXPECT_EQ(counters.rateDrops, uint64_t(p.disconnectAt - p.limitAt));
    EXPECT_EQ(counters.rateDisconnects, 1u);
    EXPECT_EQ(server.GetCounters("100003").messagesDelivered, uint64_t(p.limitAt - 1));
    EXPECT_TRUE(server.WaitOffline("100002", kWait));
}

INSTANTIATE_TEST_SUITE_P(SmallWindows, DevserverRateFlood,
                         ::testing::Values(Levels{4, 95, 80, 50, 30, 100},
                                           Levels{10, 900, 800, 600, 400, 1000},
                                           Levels{20, 5100, 5000, 4000, 3000, 6000},
                                           Levels{80, 2500, 2000, 1500, 800, 6000}));

TEST(DevserverRates, LimitedClassClearsAfterAPause) {
    LocalServer server(FrozenClock(Levels{4, 95, 80, 50, 10, 100}));
    server.AddAccount("100002", "annpass", "Ann");
    ASSERT_TRUE(server.Start());
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    server.SetRateEnforcement(true);
    server.AdvanceClock(kRest);
    // 100 -> 75 (warning) -> 56 -> 42 (limited): the third SNAC after the first is dropped.
    for (int i = 0; i < 4; ++i) ann.SendKeepAlive();
    ASSERT_TRUE(ann.WaitRateNotice(0x0003, kWait));
    ASSERT_TRUE(
        server.WaitUntil([&] { return server.GetCounters("100002").rateDrops == 1; }, kWait));
    server.AdvanceClock(kRest);
    ann.SendKeepAlive();
    auto clear = ann.WaitRateNotice(0x0004, kWait);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->level, 100u);
    EXPECT_TRUE(ann.Connected());
}

TEST(DevserverRates, ProfileWithoutClass3AndNoticesOnDemand) {
    LocalServer::Options o;
    o.profile = vorbel::test::RateProfile::WithoutClass3();
    LocalServer server(o);
    server.AddAccount("100002", "annpass", "Ann");
    ASSERT_TRUE(server.Start());
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    EXPECT_FALSE(server.SendRateNotice("100002", 2, 3));  // no class 3 in this profile
    const uint16_t codes[] = {1, 2, 3, 4, 8};
    for (uint16_t code : codes) {
        ASSERT_TRUE(server.SendRateNotice("100002", code, 1, 1234));
        auto n = ann.WaitRateNotice(code, kWait);
        ASSERT_TRUE(n) << code;
        EXPECT_EQ(n->classId, 1);
        EXPECT_EQ(n->level, 1234u);
    }
    ASSERT_TRUE(server.SendServerPause("100002"));
    EXPECT_TRUE(Eventually(
        [&] {
            for (auto& s : ann.SnacsReceived())
                if (s.first == 1 && s.second == 0x000B) return true;
            return false;
        },
        kWait));
}

}  // namespace
