// How every thread of the library starts, in one place: its stack size, whether it is
// joined, and what a failed start does. The new thread has SIGPIPE blocked in its own signal
// mask, so a write to a peer that has gone is an error code in that thread and never a
// signal to the host (whose disposition the library never touches); its body runs behind
// the exception barrier (an exception ends the thread as if it had been stopped), and what
// it left on its stack is wiped when it ends.
#pragma once

#include <pthread.h>

#include <cstddef>

// The stack of every library thread but the bot worker's.
constexpr std::size_t kThreadStackSize = 0x36000;
// The bot worker's stack: the interpreter and the client's start-up run on it.
constexpr std::size_t kWorkerStackSize = 0x100000;

enum class ThreadJoin {
    kDetached,  // ends by itself; nobody waits for it
    kJoinable,  // its owner joins it when it stops it
};

enum class ThreadRetry {
    // One attempt: for callers that must not wait (the host's main thread, a tick that has
    // a fallback). A failure is reported, the 1st, 11th, 21st... of the process.
    kOnce,
    // Tried again every 500 ms until it starts; the 1st, 11th, 21st... failure of this call
    // is reported.
    kUntilStarted,
};

struct ThreadStartOptions {
    const char* szWhat;  // named in the report of a failed start
    ThreadJoin join = ThreadJoin::kDetached;
    ThreadRetry retry = ThreadRetry::kOnce;
    std::size_t nStackSize = kThreadStackSize;
};

// Starts lpStart(lpArgument) as a library thread. True when it runs (its id in *lpThread
// when given); with kUntilStarted always true.
bool StartLibraryThread(const ThreadStartOptions& options, void* (*lpStart)(void*),
                        void* lpArgument, pthread_t* lpThread = nullptr);
