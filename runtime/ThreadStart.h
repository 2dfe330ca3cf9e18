// How every thread of the library starts, in one place: its stack size, whether it is
// joined, and what a failed start does. The new thread has SIGPIPE blocked in its own signal
// mask, so a write to a peer that has gone is an error code in that thread and never a
// signal to the host (whose disposition the library never touches); its body runs behind
// the exception barrier (an exception ends the thread as if it had been stopped), and what
// it left on its stack is wiped when it ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

// The stack of every library thread but the bot worker's.
constexpr std::size_t kThreadStackSize = 0x36000;
// The bot worker's stack: the interpreter and the client's start-up run on it.
constexpr std::size_t kWorkerStackSize = 0x100000;

enum class ThreadJoin {
    // Ends by itself; its owner never waits for it. The runtime joins it: as it goes, and at
    // the latest in JoinLibraryThreads, so that the library is never unmapped under it.
    kDetached,
    kJoinable,  // its owner joins it when it stops it (or hands it over: AdoptLibraryThread)
};

enum class ThreadRetry {
    // One attempt: for callers that must not wait (the host's main thread, a tick that has
    // a fallback).
    kOnce,
    // Tried again every 500 ms until it starts.
    kUntilStarted,
};

// What a failed start writes on stderr: szFailure as perror writes it (": " and the error
// follow), then szRetrying on its own line when the start is tried again. Thread creation
// fails again and again when the process runs out of threads or memory: a retrying start
// reports the 1st, 11th, 21st... failure of that call; a single attempt reports every failure
// unless it counts them in lpFailures together with its kind (the timers' ticks), and then
// the 1st, 11th, 21st... of that count.
struct ThreadStartReport {
    const char* szFailure;
    const char* szRetrying = nullptr;
    std::atomic<unsigned>* lpFailures = nullptr;
};

// The library's own threads (the stage threads, the worker, the scripts' sends, the reusable
// threads), the timers' loops, the socket's event thread and the timers' ticks (a tick that
// gets no thread is lost; their failures are counted over all timers).
extern const ThreadStartReport kUsualThreadReport;
extern const ThreadStartReport kTimerThreadReport;
extern const ThreadStartReport kSocketThreadReport;
extern const ThreadStartReport kTickThreadReport;

struct ThreadStartOptions {
    const ThreadStartReport& report;
    ThreadJoin join = ThreadJoin::kDetached;
    ThreadRetry retry = ThreadRetry::kOnce;
    std::size_t nStackSize = kThreadStackSize;
};

// Starts lpStart(lpArgument) as a library thread. True when it runs (its id in *lpThread
// when given); with kUntilStarted always true.
bool StartLibraryThread(const ThreadStartOptions& options, void* (*lpStart)(void*),
                        void* lpArgument, pthread_t* lpThread = nullptr);

// A test hook: while fnFail is set, every attempt to create a thread asks it first and fails
// as pthread_create does when the process is out of threads (EAGAIN) when it says so.
void SetThreadStartFailure(bool (*fnFail)());

// How many threads StartLibraryThread has started in this process (for tests: a steady
// state starts none).
unsigned LibraryThreadsStarted();

// A joinable thread its owner no longer waits for (it was stopped while busy, or did not end
// within its owner's bound): the runtime joins it as for a kDetached one.
void AdoptLibraryThread(pthread_t hThread);

// Waits, at most nWaitMs, until every kDetached or adopted thread has ended and is joined
// (the calling thread's own excepted): once it returns true, none of them runs the library's
// code any more, so the host may unmap it. False when some still run at the bound.
bool JoinLibraryThreads(unsigned nWaitMs);
