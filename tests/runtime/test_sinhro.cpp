// Threads, named locks and the counting semaphore.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/MyWinFuncs.h"
#include "runtime/Sinhro.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A small latch the tests wait on with a generous time-out.
struct Latch {
    std::mutex mtx;
    std::condition_variable cv;
    // Keeps the event, so a Wait that starts after Set returns at once instead of missing the
    // notification.
    bool fSet = false;
    void Set() {
        std::lock_guard<std::mutex> lk(mtx);
        fSet = true;
        // Notified with the mutex still held: a waiter cannot return, and so cannot destroy a
        // latch on its stack, while cv is in use here.
        cv.notify_all();
    }
    // Gives false only when nMs runs out with fSet still false; the predicate also absorbs
    // spurious wake-ups.
    bool Wait(int nMs = 10000) {
        std::unique_lock<std::mutex> lk(mtx);
        return cv.wait_for(lk, std::chrono::milliseconds(nMs), [this] { return fSet; });
    }
};

struct LockHandOver {
    NamedLock* lpLock;
    Latch latchDone;
};

// Releases before setting the latch, so the test sees a free lock as soon as its Wait returns.
void* ReleaseOnOtherThread(void* lpArg) {
    auto* lpHandOver = static_cast<LockHandOver*>(lpArg);
    ReleaseSemaphore(*lpHandOver->lpLock, 1, nullptr);
    lpHandOver->latchDone.Set();
    return nullptr;
}

struct Sleeper {
    StopSignal ssStop;
    Latch latchStarted;
    Latch latchEnded;
};

// A thread that only sleeps, as a timer thread does between ticks.
void* SleepUntilStopped(void* lpArg) {
    auto* lpSleeper = static_cast<Sleeper*>(lpArg);
    lpSleeper->latchStarted.Set();
    // SleepFor gives true when the full time passed and false once a stop is requested, so only
    // Request ends this loop.
    while (lpSleeper->ssStop.SleepFor(60000)) {
    }
    lpSleeper->latchEnded.Set();
    return nullptr;
}

}  // namespace

// The waiter leaves its thread still holding the lock, and the test thread releases it: a lock
// belongs to no particular thread.
TEST(NamedLocks, WaitBlocksUntilAnotherThreadReleases) {
    NamedLock lock;
    ASSERT_EQ(WaitForSingleObject(lock, 0), 0);
    std::atomic<bool> fTaken{false};
    std::thread waiter([&] {
        EXPECT_EQ(WaitForSingleObject(lock, 1), 0);  // the time-out is not used
        fTaken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 50 ms is far beyond the 1 ms passed by the waiter; a wait that honoured it would have ended
    // by now.
    EXPECT_FALSE(fTaken.load());
    ReleaseSemaphore(lock, 1, nullptr);
    waiter.join();
    EXPECT_TRUE(fTaken.load());
    EXPECT_TRUE(lock.IsTaken());
    ReleaseSemaphore(lock, 1, nullptr);
    EXPECT_FALSE(lock.IsTaken());
}

TEST(NamedLocks, TakenOnOneThreadReleasedOnAnother) {
    NamedLock lock;
    WaitForSingleObject(lock, INFINITE);
    LockHandOver handOver{&lock, {}};
    pthread_t hThread = CreateThread(nullptr, 0, ReleaseOnOtherThread, &handOver, 0, nullptr);
    EXPECT_NE(hThread, pthread_t{});
    ASSERT_TRUE(handOver.latchDone.Wait());
    EXPECT_FALSE(lock.IsTaken());
    // The lock is not recursive: the first TryTake takes it, the second fails even on the same
    // thread. It stays taken for the block below.
    EXPECT_TRUE(lock.TryTake());
    EXPECT_FALSE(lock.TryTake());
    {
        // Held by the test itself: a guard on another thread waits for it.
        std::atomic<bool> fInside{false};
        std::thread other([&] {
            NamedLockGuard guard(lock);
            fInside = true;
        });
        // May run before or after the other thread reaches its guard; either way the guard gets
        // the lock and frees it when the lambda ends.
        ReleaseSemaphore(lock, 1, nullptr);
        other.join();
        EXPECT_TRUE(fInside.load());
    }
    EXPECT_FALSE(lock.IsTaken());
}

TEST(NamedLocks, InitAndDoneLeaveTheLocksFree) {
    // These locks are globals. Two are taken before InitSinhro and a third before DoneSinhro, so
    // each call has something to free.
    WaitForSingleObject(hSemThreadGet, 0);
    WaitForSingleObject(hSemIniFile, 0);
    InitSinhro();
    EXPECT_FALSE(hSemThreadGet.IsTaken());
    EXPECT_FALSE(hSemIniFile.IsTaken());
    WaitForSingleObject(hSemThreadSend, 0);
    DoneSinhro();
    EXPECT_FALSE(hSemThreadSend.IsTaken());
}

TEST(CountingSemaphore, WaitWithNoCountFailsAfterAPause) {
    int hSem = CreateSemaphore("test-counting", 1, 1, nullptr);
    ASSERT_GE(hSem, 0);
    EXPECT_TRUE(IsSemaphoreHandle(hSem));
    EXPECT_EQ(WaitForSingleObject(hSem, 0), 0);
    EXPECT_EQ(GetSemaphoreValue(hSem), 0);
    auto tpStart = Clock::now();
    // The count is 0 and so is the time-out, yet the failure comes only after a pause of at least
    // 190 ms. A failed wait leaves the count at 0.
    EXPECT_EQ(WaitForSingleObject(hSem, 0), WAIT_FAILED);
    auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tpStart).count();
    EXPECT_GE(nMs, 190);
    EXPECT_EQ(GetSemaphoreValue(hSem), 0);
    EXPECT_TRUE(ReleaseSemaphore(hSem, 1, nullptr));
    EXPECT_EQ(GetSemaphoreValue(hSem), 1);
    // A second creation under the same name is the same semaphore, reset.
    WaitForSingleObject(hSem, 0);
    // The wait above brought the count to 0; creating again gives the same handle and sets the
    // count back to the initial 1.
    EXPECT_EQ(CreateSemaphore("test-counting", 1, 1, nullptr), hSem);
    EXPECT_EQ(GetSemaphoreValue(hSem), 1);
    EXPECT_NE(CreateSemaphore("test-other", 0, 1, nullptr), hSem);
}

TEST(CountingSemaphore, PrivateToTheProcessAndNeverAFileDescriptor) {
    TempDir dir;
    std::string strKeyFile = dir.File("sempackq.sem");
    int hSem = CreateSemaphore(strKeyFile.c_str(), 1, 1, nullptr);
    // Nothing on disk or in the kernel: no key file, and closing it closes no descriptor.
    EXPECT_FALSE(dir.Exists("sempackq.sem"));
    // An open descriptor that CloseHandle must leave alone; F_GETFD gives -1 if it has been
    // closed.
    int fdProbe = dup(STDERR_FILENO);
    ASSERT_GE(fdProbe, 0);
    EXPECT_TRUE(CloseHandle(hSem));
    EXPECT_NE(fcntl(fdProbe, F_GETFD), -1);
    close(fdProbe);
    EXPECT_FALSE(IsSemaphoreHandle(STDERR_FILENO));
    // CloseHandle does not end the semaphore: the initial count of 1 is still there to take.
    EXPECT_EQ(WaitForSingleObject(hSem, 0), 0);  // still usable
    ReleaseSemaphore(hSem, 1, nullptr);
}

TEST(Threads, StoppingASleepingThreadEndsItAndLeavesSigtermAlone) {
    struct sigaction saBefore;
    // With a null new action sigaction only reads the current one, so the test itself changes
    // nothing.
    sigaction(SIGTERM, nullptr, &saBefore);
    Sleeper sleeper;
    pthread_t hThread{};
    CreateThread(nullptr, 0, SleepUntilStopped, &sleeper, 0, &hThread);
    ASSERT_TRUE(sleeper.latchStarted.Wait());
    auto tpStop = Clock::now();
    sleeper.ssStop.Request();
    EXPECT_TRUE(sleeper.latchEnded.Wait());
    // The thread sleeps in 60 s stretches, so ending within 30 s means that the request cut a
    // sleep short.
    EXPECT_LT(Clock::now() - tpStop, std::chrono::seconds(30));  // long before its sleep ends
    struct sigaction saAfter;
    sigaction(SIGTERM, nullptr, &saAfter);
    EXPECT_EQ(saAfter.sa_handler, saBefore.sa_handler);
    EXPECT_EQ(saAfter.sa_flags, saBefore.sa_flags);
}

TEST(Threads, StopSignalWakesDescriptorWaitsUntilReset) {
    StopSignal ssStop;
    ASSERT_GE(ssStop.WakeFd(), 0);
    pollfd pfd{ssStop.WakeFd(), POLLIN, 0};
    // A poll with time-out 0 only looks: 0 means the wake descriptor is not readable, 1 that a
    // stop is pending.
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    EXPECT_TRUE(ssStop.SleepFor(1));
    std::thread stopper([&] { ssStop.Request(); });
    EXPECT_EQ(poll(&pfd, 1, 30000), 1);
    stopper.join();
    EXPECT_TRUE(ssStop.IsRequested());
    EXPECT_FALSE(ssStop.SleepFor(60000));
    ssStop.Request();  // a second request changes nothing
    // One Reset must undo both requests; a leftover from the second would make the last poll give
    // 1.
    ssStop.Reset();
    EXPECT_FALSE(ssStop.IsRequested());
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
}
