// The exception barrier and the start of the library's threads: what a throw at each kind of
// entry leaves behind (one line, a neutral result, the thread or tick over, the process on),
// and the signal mask every thread of the library starts with.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "runtime/Barrier.h"
#include "runtime/ThreadStart.h"
#include "runtime/Timer.h"
#include "support/LoopbackPeer.h"
#include "support/TempDir.h"

using vorbel::test::CountOf;
using vorbel::test::WaitFor;

namespace {

// Runs fnBody on a thread of the library and waits for it; the thread's result.
void* RunOnLibraryThread(void* (*fnBody)(void*), void* lpArg) {
    pthread_t hThread;
    if (!StartLibraryThread({kUsualThreadReport, ThreadJoin::kJoinable}, fnBody, lpArg, &hThread))
        return nullptr;
    void* lpResult = nullptr;
    pthread_join(hThread, &lpResult);
    return lpResult;
}

std::atomic<int> nBodyRuns{0};
void* kFinished = reinterpret_cast<void*>(1);

template <typename E>
void* ThrowingBody(void*) {
    ++nBodyRuns;
    throw E();
}
void* SystemErrorBody(void*) {
    ++nBodyRuns;
    throw std::system_error(EAGAIN, std::generic_category(), "no thread");
}
void* PlainBody(void*) {
    ++nBodyRuns;
    return kFinished;
}

// A thread's own view: SIGPIPE blocked, and a write to a pipe without a reader an error.
void* SigpipeBody(void* lpArg) {
    sigset_t sMask;
    pthread_sigmask(SIG_BLOCK, nullptr, &sMask);
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    close(fds[0]);
    ssize_t nWritten = write(fds[1], "x", 1);
    int nError = errno;
    close(fds[1]);
    *static_cast<bool*>(lpArg) = sigismember(&sMask, SIGPIPE) == 1 && nWritten == -1 &&
                                 nError == EPIPE;
    return kFinished;
}

std::atomic<int> nTicks{0};
void ThrowingTick(void*) {
    ++nTicks;
    throw std::bad_alloc();
}

}  // namespace

TEST(Barrier, AThrowInAThreadBodyEndsThatThreadWithOneLine) {
    struct Case {
        const char* szName;
        void* (*fnBody)(void*);
        const char* szInjectAt;
        int nRuns;  // how often the body itself ran
        const char* szLine;
    };
    const Case aCases[] = {
        {"bad_alloc", ThrowingBody<std::bad_alloc>, nullptr, 1,
         "icq_plug: thread: exception stopped: std::bad_alloc\n"},
        {"system_error", SystemErrorBody, nullptr, 1,
         "icq_plug: thread: exception stopped: no thread: "},
        {"not a std::exception", ThrowingBody<int>, nullptr, 1,
         "icq_plug: thread: exception stopped: not a standard exception\n"},
        {"injected", PlainBody, "thread", 0,
         "icq_plug: thread: exception stopped: injected at thread\n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        nBodyRuns = 0;
        SetThrowAtEntry(c.szInjectAt);
        StderrCapture capture;
        EXPECT_EQ(RunOnLibraryThread(c.fnBody, nullptr), nullptr);
        SetThrowAtEntry(nullptr);
        std::string strErr = capture.Stop();
        EXPECT_EQ(nBodyRuns.load(), c.nRuns);
        EXPECT_EQ(CountOf(strErr, "icq_plug: thread: exception stopped"), 1u) << strErr;
        EXPECT_NE(strErr.find(c.szLine), std::string::npos) << strErr;
    }
    // Without a throw the body's own result comes back.
    EXPECT_EQ(RunOnLibraryThread(PlainBody, nullptr), kFinished);
}

TEST(Barrier, AThrowingTimerCallbackCostsOnlyItsTick) {
    for (const char* szInjectAt : {static_cast<const char*>(nullptr), "timer"}) {
        SCOPED_TRACE(szInjectAt ? szInjectAt : "thrown by the callback");
        nTicks = 0;
        SetThrowAtEntry(szInjectAt);
        StderrCapture capture;
        {
            TTimer timer;
            timer.Interval = 10;
            timer.OnTimer = szInjectAt ? [](void*) { ++nTicks; } : ThrowingTick;
            timer.Enabled = true;
            // The timer goes on ticking after a throw: its third period comes.
            EXPECT_TRUE(WaitFor(
                [&] { return CountOf(capture.Text(), "icq_plug: timer: exception stopped") >= 3; },
                10000));
            timer.Enabled = false;
        }
        SetThrowAtEntry(nullptr);
        std::string strErr = capture.Stop();
        EXPECT_EQ(CountOf(strErr, "icq_plug: thread:"), 0u) << strErr;
        if (!szInjectAt) {
            EXPECT_GE(nTicks.load(), 3);
        }
    }
}

TEST(Barrier, GuardedCallsGiveTheirResultOrTheNeutralOne) {
    StderrCapture capture;
    EXPECT_EQ(RunGuarded("a native", 7, [] { return 1; }), 1);
    EXPECT_EQ(RunGuarded("a native", 7, []() -> int { throw std::runtime_error("gone"); }), 7);
    std::string strErr = capture.Stop();
    EXPECT_EQ(strErr, "icq_plug: a native: exception stopped: gone\n");
}

TEST(LibraryThreads, StartWithSigpipeBlockedAndLeaveTheCreatorsMaskAlone) {
    // With the host's SIGPIPE at its default, a write to a closed pipe in such a thread is an
    // error there: this process goes on.
    struct sigaction saDefault = {}, saOld = {};
    saDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &saDefault, &saOld);
    sigset_t sBefore, sAfter;
    pthread_sigmask(SIG_BLOCK, nullptr, &sBefore);
    bool fThreadView = false;
    EXPECT_EQ(RunOnLibraryThread(SigpipeBody, &fThreadView), kFinished);
    EXPECT_TRUE(fThreadView);
    pthread_sigmask(SIG_BLOCK, nullptr, &sAfter);
    for (int n = 1; n < 32; ++n) EXPECT_EQ(sigismember(&sBefore, n), sigismember(&sAfter, n)) << n;
    struct sigaction saNow = {};
    sigaction(SIGPIPE, &saOld, &saNow);
    EXPECT_EQ(saNow.sa_handler, SIG_DFL);
}

// A stack no process can map makes every start fail: what each kind of start then reports.
constexpr std::size_t kUnmappableStack = ~std::size_t{0} & ~std::size_t{0xFFFF};

void* NeverRuns(void*) { return nullptr; }

int UnmappableStackError() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kUnmappableStack);
    pthread_t hThread;
    int nError = pthread_create(&hThread, &attr, NeverRuns, nullptr);
    pthread_attr_destroy(&attr);
    if (nError == 0) pthread_join(hThread, nullptr);
    return nError;
}

TEST(LibraryThreads, AFailedStartSaysSoInTheSystemsOwnWordsAsOftenAsItsKindWants) {
    const int nError = UnmappableStackError();
    ASSERT_NE(nError, 0);
    struct Row {
        const char* szName;
        const ThreadStartReport& report;
        unsigned nStarts;
        const char* szLine;
        unsigned nLines;
    };
    const Row aRows[] = {
        {"a single attempt reports every failure", kUsualThreadReport, 11,
         "Can't create thread in CreateThread() ", 11},
        {"starts counted together report the 1st and 11th", kTickThreadReport, 11,
         "Can't create thread for TimerFunc ", 2},
        {"the count goes on across calls: the 21st", kTickThreadReport, 10,
         "Can't create thread for TimerFunc ", 1},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.szName);
        StderrCapture capture;
        for (unsigned n = 0; n < row.nStarts; ++n) {
            EXPECT_FALSE(StartLibraryThread(
                {row.report, ThreadJoin::kJoinable, ThreadRetry::kOnce, kUnmappableStack},
                NeverRuns, nullptr));
        }
        std::string strExpected;
        for (unsigned n = 0; n < row.nLines; ++n)
            strExpected += std::string(row.szLine) + ": " + std::strerror(nError) + "\n";
        EXPECT_EQ(capture.Stop(), strExpected);
    }
}
