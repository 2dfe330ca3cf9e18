// A thread that stays: it runs the jobs handed to it one at a time and waits for the next in
// between. A steady stream of short jobs (timer ticks, stage passes) then costs no thread
// creation, no fresh stack and no unmapping of an old one, each of which the other threads of
// the process (the host's among them) pay for too: a thread's exit hands its stack back to the
// kernel, which flushes the address translations of every processor running the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

class ReusableThread {
public:
    ReusableThread() = default;
    // Stop(): the host may unmap the library after its objects are gone.
    ~ReusableThread();
    ReusableThread(const ReusableThread&) = delete;
    ReusableThread& operator=(const ReusableThread&) = delete;

    // Hands fnJob to the thread, starting it first when there is none. False when the thread
    // is still busy with a job or could not be started: the job was not taken, and the caller
    // runs it as it did before (a thread of its own), so that no job ever waits for another.
    // Never waits for a job.
    bool Run(std::function<void()> fnJob);
    // As Run, but a busy thread takes the job to run right after the one under way: for a
    // caller that knows that job is about to end (it has given its work back and only
    // returns). One job at most waits: false when one already does, or no thread could be
    // started.
    bool RunNext(std::function<void()> fnJob);
    // Ends the thread. An idle one is woken and joined; a busy one (or one with a job handed
    // over and not begun) finishes that job and then ends without being waited for here,
    // since a job may stop its own runner: the runtime joins it (JoinLibraryThreads, which
    // the library's shut-down waits for). Run starts a new thread afterwards.
    void Stop();
    // Whether a thread is there (for the owner and tests).
    bool HasThread();

    struct State;

private:
    bool Hand(std::function<void()> fnJob, bool fAfterBusy);
    std::mutex mtxOwner;  // guards lpState
    std::shared_ptr<State> lpState;
};
