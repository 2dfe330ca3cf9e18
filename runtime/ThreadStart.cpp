#include "runtime/ThreadStart.h"

#include <signal.h>

#include <cerrno>
#include <new>

#include "runtime/Barrier.h"
#include "runtime/Secret.h"

namespace {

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

}  // namespace

int CreateLibraryThread(pthread_t* lpThread, const pthread_attr_t* lpAttr,
                        void* (*lpStart)(void*), void* lpArgument) {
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
