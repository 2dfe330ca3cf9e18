// TTimer: tick rate, interval changes from the next period, interval 0, double enabling,
// slow handlers, and the timer thread gone once the timer is disabled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/Timer.h"
#include "support/LoopbackPeer.h"

using Clock = std::chrono::steady_clock;
using vorbel::test::WaitFor;

namespace {

// Handlers are plain function pointers; each test resets what they record.
std::atomic<int> nTicks{0};
std::atomic<int> nRunning{0};
std::mutex mtxTimes;
// Never destroyed: a detached tick may still record while the program exits.
std::vector<Clock::time_point>& vTickTimes = *new std::vector<Clock::time_point>;

void CountTick(void*) {
    ++nTicks;
    std::lock_guard<std::mutex> guard(mtxTimes);
    vTickTimes.push_back(Clock::now());
}

void SlowTick(void*) {
    ++nRunning;
    ++nTicks;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    --nRunning;
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        nTicks = 0;
        nRunning = 0;
        std::lock_guard<std::mutex> guard(mtxTimes);
        vTickTimes.clear();
    }
    void TearDown() override {
        timer.Enabled = false;
        // Let ticks under way finish before the next test counts.
        WaitFor([] { return nRunning == 0; });
    }
    int TicksDuring(int nMilliseconds) {
        int nBefore = nTicks;
        std::this_thread::sleep_for(std::chrono::milliseconds(nMilliseconds));
        return nTicks - nBefore;
    }
    TTimer timer;
};

// Rates are measured over 1.5 s; the bounds leave room for a loaded machine.
TEST_F(TimerTest, TicksAtItsIntervalAndStopsWhenDisabled) {
    timer.Interval = 200;
    timer.OnTimer = CountTick;
    EXPECT_TRUE(timer.Enabled = true);
    int nRate = TicksDuring(1500);
    EXPECT_GE(nRate, 4);
    EXPECT_LE(nRate, 9);
    EXPECT_FALSE(timer.Enabled = false);
    EXPECT_TRUE(timer.Enabled == false);
    EXPECT_LE(TicksDuring(600), 1);
}

TEST_F(TimerTest, EnablingTwiceDoesNotDoubleTheRate) {
    timer.Interval = 200;
    timer.OnTimer = CountTick;
    timer.Enabled = true;
    EXPECT_TRUE(timer.Enabled = true);
    timer.Enabled = true;
    int nRate = TicksDuring(1500);
    EXPECT_GE(nRate, 4);
    EXPECT_LE(nRate, 9);  // two timer threads would give about 15
}

TEST_F(TimerTest, ANewIntervalTakesEffectFromTheNextPeriod) {
    timer.Interval = 1000;
    timer.OnTimer = CountTick;
    Clock::time_point tStart = Clock::now();
    timer.Enabled = true;
    timer.Interval = 200;
    ASSERT_TRUE(WaitFor([] { return nTicks >= 4; }, 5000));
    std::lock_guard<std::mutex> guard(mtxTimes);
    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // The period already begun keeps its length; the following ones are short.
    EXPECT_GE(ms(vTickTimes[0] - tStart), 900);
    EXPECT_LT(ms(vTickTimes[3] - vTickTimes[0]), 1500);  // not 3 x 1000
}

TEST_F(TimerTest, IntervalZeroNeverTicks) {
    timer.Interval = 0;
    timer.OnTimer = CountTick;
    timer.Enabled = true;
    EXPECT_EQ(TicksDuring(1500), 0);
}

TEST_F(TimerTest, SlowHandlersDoNotSlowTheTicks) {
    timer.Interval = 100;
    timer.OnTimer = SlowTick;
    timer.Enabled = true;
    int nRate = TicksDuring(1500);
    EXPECT_GE(nRate, 7);     // handlers that held the ticks back would allow one or two
    EXPECT_GT(nRunning, 3);  // several handlers overlap
}

TEST_F(TimerTest, ADisabledTimerLeavesNoThread) {
    int nThreads = vorbel::test::ThreadCount();
    timer.Interval = 50;
    timer.OnTimer = CountTick;
    timer.Enabled = true;
    ASSERT_TRUE(WaitFor([] { return nTicks >= 2; }));
    EXPECT_TRUE(timer.Enabled.HasThread());
    timer.Enabled = false;
    EXPECT_FALSE(timer.Enabled.HasThread());
    EXPECT_TRUE(WaitFor([&] { return vorbel::test::ThreadCount() <= nThreads; }));
}

TEST_F(TimerTest, ATimerWithoutHandlerStartsNoThread) {
    timer.Interval = 50;
    EXPECT_TRUE(timer.Enabled = true);
    EXPECT_TRUE(timer.Enabled == true);
    EXPECT_FALSE(timer.Enabled.HasThread());
}

TEST(TimerLifetime, DestroyingARunningTimerStopsIt) {
    nTicks = 0;
    {
        TTimer timer;
        timer.Interval = 20;
        timer.OnTimer = CountTick;
        timer.Enabled = true;
        ASSERT_TRUE(WaitFor([] { return nTicks >= 2; }));
    }
    int nAfter = nTicks;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(nTicks - nAfter, 1);
}

}  // namespace
