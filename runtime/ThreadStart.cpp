#include "runtime/ThreadStart.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/Barrier.h"
#include "runtime/LogSink.h"
#include "runtime/Secret.h"

namespace {

constexpr long kRetryMs = 500;
constexpr unsigned kReportEvery = 10;
// Tick threads that could not be started, over all timers.
std::atomic<unsigned> nTickFailures{0};
std::atomic<unsigned> nStarted{0};

// The threads nobody else joins. A thread that has ended still holds its stack until it is
// joined: the ended ones are joined whenever another thread starts.
std::mutex mtxUnjoined;
std::vector<pthread_t> vUnjoined;

// With mtxUnjoined held.
void JoinEndedLocked() {
    std::size_t nKept = 0;
    for (pthread_t hThread : vUnjoined) {
        if (pthread_tryjoin_np(hThread, nullptr) != 0) vUnjoined[nKept++] = hThread;
    }
    vUnjoined.resize(nKept);
}

// At exit (or when the library is unloaded) the ended ones are joined too, so that no
// thread's stack or record outlives the process's own bookkeeping. Declared after the list
// it walks, so it is destroyed before it.
struct JoinEndedAtExit {
    ~JoinEndedAtExit() {
        std::lock_guard<std::mutex> guard(mtxUnjoined);
        JoinEndedLocked();
    }
} joinEndedAtExit;

struct ThreadStart {
    void* (*lpStart)(void*);
    void* lpArgument;
};

void* GuardedThreadBody(void* lpArg) {
    ThreadStart start = *static_cast<ThreadStart*>(lpArg);
    delete static_cast<ThreadStart*>(lpArg);
    void* lpResult = RunGuarded("thread", static_cast<void*>(nullptr),
                                [&] { return start.lpStart(start.lpArgument); });
    // The C library keeps an ended thread's stack for the next thread: what the body left
    // there (a password a handler copied, a line it parsed) goes with the thread.
    WipeStack();
    return lpResult;
}

void Report(const ThreadStartReport& report, int nError, bool fRetrying) {
    // No allocation: a start fails when the process is short of memory or threads.
    char szLines[512];
    int n = std::snprintf(szLines, sizeof szLines, "%s: %s\n%s%s", report.szFailure,
                          std::strerror(nError),
                          fRetrying && report.szRetrying != nullptr ? report.szRetrying : "",
                          fRetrying && report.szRetrying != nullptr ? "\n" : "");
    if (n > 0) {
        std::size_t nLength = static_cast<std::size_t>(n) < sizeof szLines
                                  ? static_cast<std::size_t>(n)
                                  : sizeof szLines - 1;
        WriteToStandardError(szLines, nLength);
    }
}

void SleepMs(long nMs) {
    timespec ts{nMs / 1000, (nMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::atomic<bool (*)()> fnFailStart{nullptr};

int CreateOnce(const pthread_attr_t* lpAttr, void* (*lpStart)(void*), void* lpArgument,
               pthread_t* lpThread) {
    bool (*fnFail)() = fnFailStart.load(std::memory_order_relaxed);
    if (fnFail != nullptr && fnFail()) return EAGAIN;
    ThreadStart* lpBlock = new (std::nothrow) ThreadStart{lpStart, lpArgument};
    if (lpBlock == nullptr) return EAGAIN;
    // A new thread inherits the creator's mask: blocked only around the creation, so the
    // creating thread (perhaps the host's) keeps its own.
    sigset_t sBlock, sBefore;
    sigemptyset(&sBlock);
    sigaddset(&sBlock, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sBlock, &sBefore);
    int nError = pthread_create(lpThread, lpAttr, GuardedThreadBody, lpBlock);
    pthread_sigmask(SIG_SETMASK, &sBefore, nullptr);
    if (nError != 0) delete lpBlock;
    return nError;
}

}  // namespace

const ThreadStartReport kUsualThreadReport{"Can't create thread in CreateThread() ",
                                           "trying to start usual thread..."};
const ThreadStartReport kTimerThreadReport{"error in creating timer process ",
                                           "trying to start timer..."};
const ThreadStartReport kSocketThreadReport{"Can't create thread for socket select() ",
                                            "trying to start select()..."};

const ThreadStartReport kTickThreadReport{"Can't create thread for TimerFunc ", nullptr,
                                          &nTickFailures};

bool StartLibraryThread(const ThreadStartOptions& options, void* (*lpStart)(void*),
                        void* lpArgument, pthread_t* lpThread) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int nError = pthread_attr_setstacksize(&attr, options.nStackSize);
    if (nError != 0) ReportLine("set thread attributes: %s\n", std::strerror(nError));
    pthread_t hThread{};
    bool fRetry = options.retry == ThreadRetry::kUntilStarted;
    for (unsigned nFailure = 0;; ++nFailure) {
        nError = CreateOnce(&attr, lpStart, lpArgument, &hThread);
        if (nError == 0) break;
        unsigned nCount = fRetry ? nFailure
                          : options.report.lpFailures != nullptr
                              ? options.report.lpFailures->fetch_add(1)
                              : 0;
        if (nCount % kReportEvery == 0) Report(options.report, nError, fRetry);
        if (!fRetry) break;
        SleepMs(kRetryMs);
    }
    pthread_attr_destroy(&attr);
    if (nError == 0) nStarted.fetch_add(1);
    if (nError == 0 && options.join == ThreadJoin::kDetached) AdoptLibraryThread(hThread);
    if (nError == 0 && lpThread) *lpThread = hThread;
    return nError == 0;
}

unsigned LibraryThreadsStarted() { return nStarted.load(); }

void SetThreadStartFailure(bool (*fnFail)()) { fnFailStart.store(fnFail); }

void AdoptLibraryThread(pthread_t hThread) {
    std::lock_guard<std::mutex> guard(mtxUnjoined);
    JoinEndedLocked();
    vUnjoined.push_back(hThread);
}

bool JoinLibraryThreads(unsigned nWaitMs) {
    timespec tsDeadline;
    clock_gettime(CLOCK_REALTIME, &tsDeadline);
    tsDeadline.tv_sec += nWaitMs / 1000;
    tsDeadline.tv_nsec += static_cast<long>(nWaitMs % 1000) * 1000000L;
    if (tsDeadline.tv_nsec >= 1000000000L) {
        tsDeadline.tv_sec += 1;
        tsDeadline.tv_nsec -= 1000000000L;
    }
    // Joined outside the lock, pass after pass: a thread on its way out may still start or
    // adopt another.
    for (;;) {
        std::vector<pthread_t> vWaiting, vLeft;
        {
            std::lock_guard<std::mutex> guard(mtxUnjoined);
            for (pthread_t hThread : vUnjoined) {
                (pthread_equal(hThread, pthread_self()) ? vLeft : vWaiting).push_back(hThread);
            }
            vUnjoined.swap(vLeft);
        }
        if (vWaiting.empty()) return true;
        bool fAll = true;
        vLeft.clear();
        for (pthread_t hThread : vWaiting) {
            if (pthread_timedjoin_np(hThread, nullptr, &tsDeadline) != 0) {
                vLeft.push_back(hThread);
                fAll = false;
            }
        }
        std::lock_guard<std::mutex> guard(mtxUnjoined);
        vUnjoined.insert(vUnjoined.end(), vLeft.begin(), vLeft.end());
        if (!fAll) return false;
    }
}
