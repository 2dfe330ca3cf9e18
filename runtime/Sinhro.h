// Threads and locks with Windows-style names on POSIX threads: detached thread start with
// retry, the six named locks (binary semaphores that one thread takes and any thread may
// release) and the frame queue's counting semaphore, which is private to the process.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "runtime/ThreadStart.h"

typedef void* (*LPTHREAD_START_ROUTINE)(void* lpParameter);

constexpr unsigned INFINITE = 0xFFFFFFFFu;
// Result of a counting-semaphore wait that found no count.
constexpr int WAIT_FAILED = -1;

// A binary semaphore, free or taken. Unlike a mutex it may be released by a thread other
// than the one that took it (the stage threads of the packet pipeline do so).
class NamedLock {
public:
    NamedLock() = default;
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    void Take();
    void Give();
    // Takes the lock only when it is free; true when taken.
    bool TryTake();
    bool IsTaken();
    // Back to free (start-up and shut-down; no thread may be waiting).
    void Reset();

private:
    std::mutex mtxState;
    std::condition_variable cvFree;
    bool fTaken = false;
};

// Holds a named lock for a scope.
class NamedLockGuard {
public:
    explicit NamedLockGuard(NamedLock& lock) : lockHeld(lock) { lockHeld.Take(); }
    ~NamedLockGuard() { lockHeld.Give(); }
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;

private:
    NamedLock& lockHeld;
};

// The named locks. What each guards: hSemIniFile the INI files (AccList.ini) across
// threads; hSemCreatePack the one packet under construction; hSemSndMessage one message
// send at a time; hSemThreadHandler / hSemThreadGet / hSemThreadSend at most one socket
// reader / packet / sender thread.
extern NamedLock hSemIniFile;
extern NamedLock hSemCreatePack;
extern NamedLock hSemSndMessage;
extern NamedLock hSemThreadHandler;
extern NamedLock hSemThreadGet;
extern NamedLock hSemThreadSend;

// Starts a detached thread with a kThreadStackSize stack running lpStartAddress(lpParameter),
// retried until it starts (runtime/ThreadStart.h). The id is written to lpThreadId when
// given and returned. Security attributes, stack size and flags are accepted and not used.
pthread_t CreateThread(void* lpThreadAttributes, size_t dwStackSize,
                       LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter,
                       unsigned dwCreationFlags, pthread_t* lpThreadId);
// Ends the calling thread.
[[noreturn]] void ExitThread(unsigned dwExitCode);

// Stopping one of the system's own threads from outside: the thread waits through its
// StopSignal (a sleep, or a descriptor beside WakeFd()) and ends when a stop is requested.
// No signal and no thread cancellation is involved: the host's SIGTERM stays the host's,
// and a thread never ends while it holds a lock. (Cancellation would also unwind through
// the statically linked C++ runtime, which aborts inside a plugin.)
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Wakes every sleep and every descriptor wait on this signal; stays requested until Reset.
    void Request();
    void Reset();
    bool IsRequested();
    // Sleeps nMilliseconds unless a stop is requested first; false when stopped.
    bool SleepFor(unsigned nMilliseconds);
    // Readable while a stop is requested (for poll beside the descriptor a thread reads).
    int WakeFd() const { return fdWake[0]; }

private:
    std::mutex mtxStop;
    std::condition_variable cvStop;
    bool fRequested = false;
    int fdWake[2] = {-1, -1};
};

// Sets hSemIniFile, hSemSndMessage, hSemThreadHandler, hSemThreadGet and hSemThreadSend free.
void InitSinhro();
// Destroys those five locks at shut-down (they are free again afterwards).
void DoneSinhro();

// Named locks: blocks until the lock is free and takes it; always 0. The time-out is
// accepted and not used.
int WaitForSingleObject(NamedLock& hLock, unsigned dwMilliseconds);
bool ReleaseSemaphore(NamedLock& hLock, long lReleaseCount, long* lpPreviousCount);
bool CloseHandle(NamedLock& hLock);

// Counting semaphores, identified by an id far above any file descriptor, so that the one
// CloseHandle(int) of the runtime can tell the two apart as Windows handles are. lpName names the semaphore inside this
// process only: the same name gives the same semaphore, its value set to lInitialCount at
// every creation. Nothing is shared with other processes and no kernel object outlives
// the process.
int CreateSemaphore(const char* lpName, long lInitialCount, long lMaximumCount, void* lpAttributes);
// With a value of at least 1: decrements it and returns 0. Otherwise sleeps 200 ms and
// returns WAIT_FAILED, leaving the value as it is.
int WaitForSingleObject(int hSemaphore, unsigned dwMilliseconds);
// Increments the value by 1 (count and previous count are not used).
bool ReleaseSemaphore(int hSemaphore, long lReleaseCount, long* lpPreviousCount);
// The current value, -1 for an unknown id (for tests and diagnostics).
int GetSemaphoreValue(int hSemaphore);
bool IsSemaphoreHandle(int hHandle);
// Closes a file descriptor or, for a counting-semaphore id, the semaphore (whose value is
// kept for the next creation under its name). Defined in MyWinFuncs.
bool CloseHandle(int hHandle);

// The frame queue's counting semaphore name and counts.
constexpr const char* kFrameQueueSemName = "/tmp/sempackq.sem";
constexpr long kFrameQueueSemInitial = 1;
constexpr long kFrameQueueSemMaximum = 1;
