// The timer thread sleeps on a condition variable, so disabling wakes it at once and waits
// for it to end: a disabled timer leaves no thread behind, and a destroyed timer's storage
// is never read again. Each timer keeps one tick thread that stays and waits for its next
// tick; only a tick that comes while the previous handler still runs gets a detached thread
// of its own, so handlers overlap as before while a steady timer starts no thread at all.
#include "runtime/Timer.h"

#include "runtime/ReusableThread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/Barrier.h"
#include "runtime/LogSink.h"
#include "runtime/Sinhro.h"
#include "runtime/ThreadStart.h"

struct TimerLoop {
    TTimer* lpTimer;
    TNotifyEvent pfnHandler;
    int nFirstInterval;  // read when enabled: the first period begins there
    std::mutex mtx;
    std::condition_variable cv;
    bool fStop = false;
    pthread_t hThread{};
    ReusableThread tickThread;  // the ticks' thread that stays
};

namespace {

struct TickBlock {
    TNotifyEvent pfnHandler;
};

// Every tick's handler is called here, on whichever thread carries the tick, behind the
// barrier: a handler's exception costs that one tick and never the thread that runs it.
void RunTick(TNotifyEvent pfnHandler) {
    if (pfnHandler == nullptr) {
        ReportLine("error: GoSomeEvent = NULL!!!!!!!!!!!!!!!!!!!\n");
        return;
    }
    RunGuarded("timer", [&] { pfnHandler(nullptr); });
}

void* GoSomeTimerFunc(void* lpArg) {
    TickBlock* lpBlock = static_cast<TickBlock*>(lpArg);
    TNotifyEvent pfnHandler = lpBlock->pfnHandler;
    delete lpBlock;
    RunTick(pfnHandler);
    return nullptr;
}

void StartTick(TNotifyEvent pfnHandler) {
    TickBlock* lpBlock = new TickBlock{pfnHandler};
    if (!StartLibraryThread({kTickThreadReport}, GoSomeTimerFunc, lpBlock)) delete lpBlock;
}

void* TimerFunc(void* lpArg) {
    std::shared_ptr<TimerLoop> lpLoop(*static_cast<std::shared_ptr<TimerLoop>*>(lpArg));
    delete static_cast<std::shared_ptr<TimerLoop>*>(lpArg);
    std::unique_lock<std::mutex> lock(lpLoop->mtx);
    for (bool fFirst = true;; fFirst = false) {
        int nInterval = fFirst ? lpLoop->nFirstInterval : lpLoop->lpTimer->Interval.load();
        if (nInterval < 0) nInterval = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(nInterval);
        if (lpLoop->cv.wait_until(lock, until, [&] { return lpLoop->fStop; })) break;
        if (nInterval == 0) {
            if (lpLoop->cv.wait_for(lock, std::chrono::seconds(1), [&] { return lpLoop->fStop; }))
                break;
            continue;
        }
        lock.unlock();
        TNotifyEvent pfnHandler = lpLoop->pfnHandler;
        if (!lpLoop->tickThread.Run([pfnHandler] { RunTick(pfnHandler); })) StartTick(pfnHandler);
        lock.lock();
        if (lpLoop->fStop) break;
    }
    return nullptr;
}

}  // namespace

bool ClassTimerEnabled::operator=(bool fValue) {
    std::lock_guard<std::mutex> guard(mtxThread);
    if (!fValue) {
        fState = false;
        Stop();
        return false;
    }
    if (fState.load()) return true;
    fState = true;

    TNotifyEvent pfnHandler = lpTimer->OnTimer;
    if (pfnHandler == nullptr) {
        ReportLine("error in timer operator=(): GoSomeEvent = NULL\n");
        return true;
    }
    auto lpLoop = std::make_shared<TimerLoop>();
    lpLoop->lpTimer = lpTimer;
    lpLoop->pfnHandler = pfnHandler;
    lpLoop->nFirstInterval = lpTimer->Interval.load();

    auto* lpArg = new std::shared_ptr<TimerLoop>(lpLoop);
    StartLibraryThread({kTimerThreadReport, ThreadJoin::kJoinable, ThreadRetry::kUntilStarted},
                       TimerFunc, lpArg, &lpLoop->hThread);
    lpRunning = lpLoop;
    return true;
}

void ClassTimerEnabled::Stop() {
    std::shared_ptr<TimerLoop> lpOld = std::move(lpRunning);
    if (!lpOld) return;
    {
        std::lock_guard<std::mutex> guard(lpOld->mtx);
        lpOld->fStop = true;
    }
    lpOld->cv.notify_all();
    // Handlers run on tick threads, never on the timer thread, so this cannot be a self-join.
    int nError = pthread_join(lpOld->hThread, nullptr);
    if (nError != 0) {
        errno = nError;
        ReportErrno("pthread_join error ");
    }
    // No tick is handed over any more: the tick thread ends (after a handler under way, which
    // may be the one disabling its own timer).
    lpOld->tickThread.Stop();
}

bool ClassTimerEnabled::HasThread() {
    std::lock_guard<std::mutex> guard(mtxThread);
    return lpRunning != nullptr;
}

TTimer::TTimer() : Enabled(this) {}

TTimer::~TTimer() { Enabled = false; }
