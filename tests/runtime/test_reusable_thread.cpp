// ReusableThread: jobs one after another on the one thread, a busy thread refuses the next
// job (or takes one to run after it when asked), and stopping it (idle, busy, or from its own job) leaves no thread behind.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/ReusableThread.h"
#include "runtime/ThreadStart.h"
#include "support/LoopbackPeer.h"

using vorbel::test::ThreadCount;
using vorbel::test::WaitFor;

namespace {

// Hands a job over as soon as the thread takes it (a job just done leaves the thread busy
// for a moment longer).
bool RunWhenIdle(ReusableThread& thread, std::function<void()> fnJob) {
    return WaitFor([&] { return thread.Run(fnJob); });
}

}  // namespace

TEST(ReusableThread, RunsJobsInTurnOnOneThreadThatStays) {
    int nThreads = ThreadCount();
    ReusableThread thread;
    std::vector<pthread_t> vRanOn(5);
    std::atomic<int> nDone{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(RunWhenIdle(thread, [&, i] {
            vRanOn[static_cast<std::size_t>(i)] = pthread_self();
            ++nDone;
        }));
        ASSERT_TRUE(WaitFor([&] { return nDone == i + 1; }));
    }
    for (pthread_t hRan : vRanOn) EXPECT_TRUE(pthread_equal(hRan, vRanOn[0]));
    EXPECT_FALSE(pthread_equal(vRanOn[0], pthread_self()));
    EXPECT_EQ(ThreadCount(), nThreads + 1);
    thread.Stop();
    EXPECT_FALSE(thread.HasThread());
    EXPECT_EQ(ThreadCount(), nThreads);  // an idle thread is joined
}

TEST(ReusableThread, ABusyThreadRefusesTheNextJobAndStopDoesNotWaitForIt) {
    int nThreads = ThreadCount();
    ReusableThread thread;
    std::atomic<bool> fRelease{false}, fStarted{false}, fSecond{false}, fEnded{false};
    ASSERT_TRUE(thread.Run([&] {
        fStarted = true;
        while (!fRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fEnded = true;
    }));
    ASSERT_TRUE(WaitFor([&] { return fStarted.load(); }));
    EXPECT_FALSE(thread.Run([&] { fSecond = true; }));
    thread.Stop();  // returns while the job still runs
    EXPECT_FALSE(fEnded);
    fRelease = true;
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= nThreads; }));
    EXPECT_TRUE(fEnded);
    EXPECT_FALSE(fSecond);
}

TEST(ReusableThread, ABusyThreadTakesOneJobToRunNextOnTheSameThread) {
    ReusableThread thread;
    std::atomic<bool> fRelease{false}, fStarted{false};
    pthread_t hFirst{}, hNext{};
    std::atomic<int> nNext{0};
    ASSERT_TRUE(thread.Run([&] {
        hFirst = pthread_self();
        fStarted = true;
        while (!fRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    ASSERT_TRUE(WaitFor([&] { return fStarted.load(); }));
    EXPECT_TRUE(thread.RunNext([&] {
        hNext = pthread_self();
        ++nNext;
    }));
    EXPECT_FALSE(thread.RunNext([&] { ++nNext; }));  // one waits at most
    EXPECT_FALSE(thread.Run([&] { ++nNext; }));
    fRelease = true;
    ASSERT_TRUE(WaitFor([&] { return nNext == 1; }));
    EXPECT_TRUE(pthread_equal(hFirst, hNext));
    EXPECT_TRUE(RunWhenIdle(thread, [&] { ++nNext; }));
    EXPECT_TRUE(WaitFor([&] { return nNext == 2; }));
}

TEST(ReusableThread, AJobMayStopItsOwnThreadAndRunStartsANewOne) {
    int nThreads = ThreadCount();
    ReusableThread thread;
    std::atomic<int> nRuns{0};
    ASSERT_TRUE(thread.Run([&] {
        thread.Stop();
        ++nRuns;
    }));
    ASSERT_TRUE(WaitFor([&] { return nRuns == 1 && ThreadCount() <= nThreads; }));
    EXPECT_FALSE(thread.HasThread());
    ASSERT_TRUE(thread.Run([&] { ++nRuns; }));
    EXPECT_TRUE(WaitFor([&] { return nRuns == 2; }));
    thread.Stop();
    EXPECT_EQ(ThreadCount(), nThreads);
}

// The shut-down's last wait: a thread stopped while busy (its own job stopping it, or its
// owner) still runs the library's code after its job's last visible step; once
// JoinLibraryThreads returns true, every such thread has left it.
TEST(ReusableThread, AThreadStoppedWhileBusyIsJoinedBeforeTheLibraryMayGo) {
    struct Case {
        const char* szName;
        bool fStopsItself;
    };
    const Case kCases[] = {{"stopped by its owner", false}, {"stopped by its own job", true}};
    for (const Case& test : kCases) {
        SCOPED_TRACE(test.szName);
        ReusableThread thread;
        std::atomic<bool> fRelease{false}, fStarted{false}, fLeft{false};
        ASSERT_TRUE(thread.Run([&] {
            if (test.fStopsItself) thread.Stop();
            fStarted = true;
            while (!fRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Still on the way out when the owner may think it done.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            fLeft = true;
        }));
        ASSERT_TRUE(WaitFor([&] { return fStarted.load(); }));
        if (!test.fStopsItself) thread.Stop();
        fRelease = true;
        ASSERT_TRUE(JoinLibraryThreads(30000));
        EXPECT_TRUE(fLeft);
    }
}
