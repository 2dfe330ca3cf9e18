// The thread waits on its own condition variable between jobs. Its state is shared with the
// owner, so that a thread left to finish a job after Stop never reads freed memory.
#include "runtime/ReusableThread.h"

#include <pthread.h>

#include <condition_variable>

#include "runtime/Barrier.h"
#include "runtime/ThreadStart.h"

struct ReusableThread::State {
    std::mutex mtx;  // guards everything below
    std::condition_variable cv;
    std::function<void()> fnJob;
    bool fHasJob = false;  // handed over, not begun
    bool fBusy = false;    // a job handed over or running
    bool fStop = false;
    pthread_t hThread{};
};

namespace {

void* RunnerBody(void* lpArg) {
    auto* lpHeld = static_cast<std::shared_ptr<ReusableThread::State>*>(lpArg);
    std::shared_ptr<ReusableThread::State> lpState = std::move(*lpHeld);
    delete lpHeld;
    std::unique_lock<std::mutex> lock(lpState->mtx);
    for (;;) {
        lpState->cv.wait(lock, [&] { return lpState->fHasJob || lpState->fStop; });
        if (lpState->fHasJob) {
            std::function<void()> fnJob = std::move(lpState->fnJob);
            lpState->fnJob = nullptr;
            lpState->fHasJob = false;
            lock.unlock();
            // A job's exception costs that job: the thread stays for the next one.
            RunGuarded("thread", [&] { fnJob(); });
            fnJob = nullptr;
            lock.lock();
            // A job handed over meanwhile (RunNext) is the next one.
            lpState->fBusy = lpState->fHasJob;
        }
        if (lpState->fStop) break;
    }
    return nullptr;
}

}  // namespace

ReusableThread::~ReusableThread() { Stop(); }

bool ReusableThread::Run(std::function<void()> fnJob) { return Hand(std::move(fnJob), false); }

bool ReusableThread::RunNext(std::function<void()> fnJob) { return Hand(std::move(fnJob), true); }

bool ReusableThread::Hand(std::function<void()> fnJob, bool fAfterBusy) {
    std::lock_guard<std::mutex> own(mtxOwner);
    if (!lpState) {
        auto lpNew = std::make_shared<State>();
        auto* lpArg = new std::shared_ptr<State>(lpNew);
        if (!StartLibraryThread({kUsualThreadReport, ThreadJoin::kJoinable}, RunnerBody, lpArg,
                                &lpNew->hThread)) {
            delete lpArg;
            return false;
        }
        lpState = std::move(lpNew);
    }
    {
        std::lock_guard<std::mutex> lock(lpState->mtx);
        if (lpState->fHasJob || (lpState->fBusy && !fAfterBusy)) return false;
        lpState->fnJob = std::move(fnJob);
        lpState->fHasJob = true;
        lpState->fBusy = true;
    }
    lpState->cv.notify_one();
    return true;
}

void ReusableThread::Stop() {
    std::shared_ptr<State> lpOld;
    {
        std::lock_guard<std::mutex> own(mtxOwner);
        lpOld = std::move(lpState);
    }
    if (!lpOld) return;
    bool fJoin;
    {
        std::lock_guard<std::mutex> lock(lpOld->mtx);
        lpOld->fStop = true;
        fJoin = !lpOld->fBusy;
    }
    lpOld->cv.notify_all();
    // A busy thread ends after its job; the runtime joins it (JoinLibraryThreads).
    if (fJoin)
        pthread_join(lpOld->hThread, nullptr);
    else
        AdoptLibraryThread(lpOld->hThread);
}

bool ReusableThread::HasThread() {
    std::lock_guard<std::mutex> own(mtxOwner);
    return lpState != nullptr;
}
