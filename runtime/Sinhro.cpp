// Threads and locks on POSIX threads. Named locks are binary semaphores built on a mutex and
// a condition variable; counting semaphores live in a table private to this process, so no
// other process can share or reset them and nothing is left in the kernel afterwards.
#include "runtime/Sinhro.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/LogSink.h"
#include "runtime/ThreadStart.h"

NamedLock hSemIniFile;
NamedLock hSemCreatePack;
NamedLock hSemSndMessage;
NamedLock hSemThreadHandler;
NamedLock hSemThreadGet;
NamedLock hSemThreadSend;

namespace {

constexpr long kEmptyWaitMs = 200;
// Ids of counting semaphores start here; descriptors never get this high.
constexpr int kSemaphoreIdBase = 0x40000000;

void SleepMs(long nMs) {
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns,
    // and 200 ms becomes 0 s and 200000000 ns.
    timespec ts{nMs / 1000, (nMs % 1000) * 1000000L};
    // nanosleep writes the time still left back into ts, so a sleep cut short by a signal goes on
    // with the remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

struct CountingSemaphore {
    std::string strName;
    long nValue;
};

// Guards vSemaphores and every value in it.
std::mutex mtxSemaphores;
// An id is kSemaphoreIdBase plus an index into this vector, so removing or reordering entries
// would make ids already handed out name another semaphore.
std::vector<CountingSemaphore> vSemaphores;

}  // namespace

void NamedLock::Take() {
    std::unique_lock<std::mutex> lk(mtxState);
    // The condition is checked again after each wake-up: the wake may be spurious, or a TryTake
    // may have got in between Give and this thread.
    cvFree.wait(lk, [this] { return !fTaken; });
    fTaken = true;
}

// Giving a lock that is already free leaves it free; releases do not add up as they would in a
// counting semaphore.
void NamedLock::Give() {
    {
        std::lock_guard<std::mutex> lk(mtxState);
        fTaken = false;
    }
    // One waiter is enough, since only one can take the lock.
    cvFree.notify_one();
}

bool NamedLock::TryTake() {
    std::lock_guard<std::mutex> lk(mtxState);
    if (fTaken) {
        return false;
    }
    fTaken = true;
    return true;
}

bool NamedLock::IsTaken() {
    std::lock_guard<std::mutex> lk(mtxState);
    return fTaken;
}

void NamedLock::Reset() { Give(); }

pthread_t CreateThread(void* lpThreadAttributes, size_t dwStackSize,
                       LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter,
                       unsigned dwCreationFlags, pthread_t* lpThreadId) {
    pthread_t hThread{};
    // The thread is detached, so the returned id must not be joined.
    StartLibraryThread({kUsualThreadReport, ThreadJoin::kDetached, ThreadRetry::kUntilStarted},
                       lpStartAddress, lpParameter, &hThread);
    if (lpThreadId) {
        *lpThreadId = hThread;
    }
    return hThread;
}

void ExitThread(unsigned dwExitCode) { pthread_exit(nullptr); }

StopSignal::StopSignal() {
    // O_NONBLOCK lets Reset read until the pipe is empty without hanging there; O_CLOEXEC keeps
    // both ends out of programs the host executes.
    if (pipe2(fdWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ReportErrno("Sinhro: StopSignal, pipe ");
        // With -1 in both ends the pipe steps are skipped, while SleepFor still works through
        // cvStop.
        fdWake[0] = fdWake[1] = -1;
    }
}

StopSignal::~StopSignal() {
    for (int fd : fdWake) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void StopSignal::Request() {
    {
        std::lock_guard<std::mutex> lk(mtxStop);
        // Only the first request writes a byte, so repeated ones cannot fill the pipe. Byte and
        // flag change under one lock, so Reset cannot run between them.
        if (!fRequested && fdWake[1] >= 0) {
            char ch = 1;
            ssize_t nIgnored = write(fdWake[1], &ch, 1);
            (void)nIgnored;
        }
        fRequested = true;
    }
    cvStop.notify_all();
}

void StopSignal::Reset() {
    std::lock_guard<std::mutex> lk(mtxStop);
    fRequested = false;
    char ch;
    // Once the pipe is empty, read returns -1 instead of blocking, which ends the loop.
    while (fdWake[0] >= 0 && read(fdWake[0], &ch, 1) > 0) {
    }
}

bool StopSignal::IsRequested() {
    std::lock_guard<std::mutex> lk(mtxStop);
    return fRequested;
}

bool StopSignal::SleepFor(unsigned nMilliseconds) {
    std::unique_lock<std::mutex> lk(mtxStop);
    // wait_for returns the condition's final value, hence the negation; a stop requested
    // beforehand returns false at once.
    return !cvStop.wait_for(lk, std::chrono::milliseconds(nMilliseconds),
                            [this] { return fRequested; });
}

void InitSinhro() {
    hSemIniFile.Reset();
    hSemSndMessage.Reset();
    hSemThreadHandler.Reset();
    hSemThreadGet.Reset();
    hSemThreadSend.Reset();
}

void DoneSinhro() {
    CloseHandle(hSemIniFile);
    CloseHandle(hSemSndMessage);
    CloseHandle(hSemThreadHandler);
    CloseHandle(hSemThreadGet);
    CloseHandle(hSemThreadSend);
}

int WaitForSingleObject(NamedLock& hLock, unsigned dwMilliseconds) {
    hLock.Take();
    return 0;
}

bool ReleaseSemaphore(NamedLock& hLock, long lReleaseCount, long* lpPreviousCount) {
    hLock.Give();
    return true;
}

bool CloseHandle(NamedLock& hLock) {
    hLock.Reset();
    return true;
}

int CreateSemaphore(const char* lpName, long lInitialCount, long lMaximumCount,
                    void* lpAttributes) {
    std::string strName = lpName ? lpName : "";
    std::lock_guard<std::mutex> lk(mtxSemaphores);
    for (size_t i = 0; i < vSemaphores.size(); ++i) {
        if (vSemaphores[i].strName == strName) {
            vSemaphores[i].nValue = lInitialCount;
            return kSemaphoreIdBase + static_cast<int>(i);
        }
    }
    vSemaphores.push_back(CountingSemaphore{strName, lInitialCount});
    // The first semaphore gets 0x40000000, the second 0x40000001.
    return kSemaphoreIdBase + static_cast<int>(vSemaphores.size() - 1);
}

namespace {

// The entry of an id; null for an unknown one. Called under mtxSemaphores.
CountingSemaphore* FindSemaphore(int hSemaphore) {
    if (hSemaphore < kSemaphoreIdBase) {
        return nullptr;
    }
    size_t nIndex = static_cast<size_t>(hSemaphore - kSemaphoreIdBase);
    return nIndex < vSemaphores.size() ? &vSemaphores[nIndex] : nullptr;
}

}  // namespace

bool IsSemaphoreHandle(int hHandle) {
    std::lock_guard<std::mutex> lk(mtxSemaphores);
    return FindSemaphore(hHandle) != nullptr;
}

int WaitForSingleObject(int hSemaphore, unsigned dwMilliseconds) {
    {
        std::lock_guard<std::mutex> lk(mtxSemaphores);
        if (CountingSemaphore* lpSem = FindSemaphore(hSemaphore)) {
            if (lpSem->nValue >= 1) {
                --lpSem->nValue;
                return 0;
            }
        } else {
            ReportLine("Sinhro: WaitForSingleObjectThread, GETVAL sem: no such semaphore\n");
        }
    }
    // The sleep is outside the lock, so other threads can release meanwhile; such a release is
    // seen only by the next call.
    SleepMs(kEmptyWaitMs);
    return WAIT_FAILED;
}

bool ReleaseSemaphore(int hSemaphore, long lReleaseCount, long* lpPreviousCount) {
    std::lock_guard<std::mutex> lk(mtxSemaphores);
    CountingSemaphore* lpSem = FindSemaphore(hSemaphore);
    if (!lpSem) {
        ReportLine("Sinhro: ReleaseSemaphore, semop: no such semaphore\n");
        return false;
    }
    ++lpSem->nValue;
    return true;
}

int GetSemaphoreValue(int hSemaphore) {
    std::lock_guard<std::mutex> lk(mtxSemaphores);
    CountingSemaphore* lpSem = FindSemaphore(hSemaphore);
    // 0 means a known semaphore without a count.
    return lpSem ? static_cast<int>(lpSem->nValue) : -1;
}
