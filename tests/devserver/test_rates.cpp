// Rate classes: the OSCAR level formula, the state changes of one class, and profiles.
#include <gtest/gtest.h>

#include "tools/devserver/RateLimits.h"

using namespace devserver;

namespace {

TEST(DevserverRates, LevelFormula) {
    struct Row {
        uint32_t level, window;
        uint64_t elapsed;
        uint32_t max, expected;
    } rows[] = {
        {6000, 80, 0, 6000, 5925},    // 6000 * 79 / 80
        {5925, 80, 0, 6000, 5850},    // truncated: 5850.9
        {3000, 80, 100, 6000, 2963},  // (3000*79 + 100) / 80 = 2963.75
        {5000, 20, 20000, 6000, 5750}, {5000, 20, 100000, 6000, 6000},  // capped at max
        {100, 1, 7, 6000, 7},           // window 1: the elapsed time itself
        {4000, 20, ~0ull, 6000, 6000},  // no overflow with absurd elapsed times
    };
    for (const Row& r : rows)
        EXPECT_EQ(NextLevel(r.level, r.window, r.elapsed, r.max), r.expected)
            << r.level << " " << r.window << " " << r.elapsed;
}

TEST(DevserverRates, WarningLimitClearAndDisconnect) {
    RateClass c;
    c.id = 1;
    c.window = 2;  // every SNAC without a pause halves the level
    c.clear = 700;
    c.alert = 600;
    c.limit = 400;
    c.disconnect = 100;
    c.max = 1000;
    struct Step {
        uint64_t at;
        RateEvent event;
        uint32_t level;
    };
    const Step limitedRun[] = {
        {0, RateEvent::kWarning, 500},     // below alert
        {0, RateEvent::kLimited, 250},     // below limit: dropped
        {0, RateEvent::kDropped, 125},     // still limited
        {1000, RateEvent::kDropped, 562},  // above limit but not above clear: still limited
        {2000, RateEvent::kCleared, 781},  // above clear
        {2000, RateEvent::kLimited, 390},  // straight below limit again
        {2000, RateEvent::kDropped, 195},  // dropped SNACs still lower the level
        {2000, RateEvent::kDisconnect, 97},
    };
    RateState st;
    st.Reset(c, 0);
    for (const Step& s : limitedRun) {
        EXPECT_EQ(st.OnSnac(c, s.at), s.event) << "at " << s.at << " level " << st.level;
        EXPECT_EQ(st.level, s.level);
    }

    // A warning that the level recovers from without reaching the limit is cleared too.
    RateState w;
    w.Reset(c, 0);
    EXPECT_EQ(w.OnSnac(c, 0), RateEvent::kWarning);
    EXPECT_EQ(w.OnSnac(c, 2000), RateEvent::kCleared);  // capped at max 1000
    EXPECT_EQ(w.level, 1000u);
    EXPECT_EQ(w.OnSnac(c, 2000), RateEvent::kWarning);
}

TEST(DevserverRates, Profiles) {
    RateProfile d = RateProfile::Default();
    EXPECT_EQ(d.ClassOf(0x0004, 0x0006), 3);
    EXPECT_EQ(d.ClassOf(0x0002, 0x0002), 1);
    EXPECT_EQ(d.ClassOf(0x7777, 0x0001), 0);
    const RateClass* c3 = d.Find(3);
    ASSERT_NE(c3, nullptr);
    EXPECT_EQ(c3->window, 20u);
    EXPECT_EQ(c3->max, 6000u);
    RateProfile n = RateProfile::WithoutClass3();
    EXPECT_EQ(n.Find(3), nullptr);
    EXPECT_EQ(n.ClassOf(0x0004, 0x0006), 1);

    RateProfile p;
    std::string error;
    ASSERT_TRUE(RateProfile::Parse(
        "# test\nclass 7 10 900 800 600 400 1000\nmember 7 4/6 0x13/0x8\n", p, error))
        << error;
    EXPECT_EQ(p.ClassOf(4, 6), 7);
    EXPECT_EQ(p.ClassOf(0x13, 8), 7);
    const char* bad[] = {"",
                         "class 1 10 9\n",
                         "member 2 4/6\n",
                         "class 1 10 1 1 1 1 1\nmember 1 4-6\n",
                         "class 0 10 1 1 1 1 1\n",
                         "speed 1\n"};
    for (const char* text : bad) EXPECT_FALSE(RateProfile::Parse(text, p, error)) << text;
}

}  // namespace
