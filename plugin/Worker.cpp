// The bot worker thread: start-up in its fixed order, then the console loop or the
// keep-alive sleep. Cancellation is enabled only while the thread waits (a console character,
// the sleep), so a cancel never lands while the worker holds a lock or half-builds an object.
#include "plugin/Worker.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "plugin/ClientHooks.h"
#include "plugin/HandOff.h"
#include "runtime/Sinhro.h"
#include "shell/Console.h"

namespace {

// Guards hWorker and fWorkerRunning. The worker clears fWorkerRunning under it before it
// ends, so a cancel under the same lock always finds a live thread.
std::mutex mtxWorker;
pthread_t hWorker{};
bool fWorkerRunning = false;
// One client per process: set by the first icqconnect, never cleared.
std::atomic<bool> fClientStarted{false};
std::atomic<bool> fClientBuilt{false};

// Cancellation takes effect only inside these scopes.
class CancelWindow {
public:
    CancelWindow() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &nOld); }
    ~CancelWindow() {
        int nIgnored;
        pthread_setcancelstate(nOld, &nIgnored);
    }
    CancelWindow(const CancelWindow&) = delete;
    CancelWindow& operator=(const CancelWindow&) = delete;

private:
    int nOld = PTHREAD_CANCEL_DISABLE;
};

// Runs when the worker ends, also through a cancellation.
class WorkerEnd {
public:
    WorkerEnd() = default;
    ~WorkerEnd() {
        std::lock_guard<std::mutex> lk(mtxWorker);
        if (fWorkerRunning && pthread_equal(hWorker, pthread_self())) {
            fWorkerRunning = false;
        }
    }
    WorkerEnd(const WorkerEnd&) = delete;
    WorkerEnd& operator=(const WorkerEnd&) = delete;
};

void SleepSeconds(unsigned nSeconds) {
    timespec ts{static_cast<time_t>(nSeconds), 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void InstallNoPipe() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = no_pipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

void ClearHandOff() { hoICQMessages.Clear(); }

}  // namespace

const ConsoleActions kClientConsoleActions = {ExitClient, ArmConnect, ConsoleLineToBot};

void no_pipe(int nSignal) {
    // Only async-signal-safe calls here.
    ssize_t nIgnored = write(STDERR_FILENO, kNoPipeLine, std::strlen(kNoPipeLine));
    (void)nIgnored;
}

bool ReadConsoleLine(int fdInput, char (&szLine)[kConsoleLineMax + 1]) {
    std::memset(szLine, 0, sizeof szLine);
    size_t nStored = 0;
    bool fAny = false;
    while (nStored < kConsoleLineMax) {
        char ch = 0;
        ssize_t nRead;
        {
            CancelWindow window;
            nRead = read(fdInput, &ch, 1);
        }
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead <= 0) {
            return fAny;
        }
        fAny = true;
        if (ch == '\n') {
            return true;
        }
        szLine[nStored++] = ch;
    }
    return true;
}

bool RunConsoleLoop(int fdInput, const ConsoleActions& actions) {
    char szLine[kConsoleLineMax + 1];
    while (ReadConsoleLine(fdInput, szLine)) {
        if (std::strcmp(szLine, kConsoleExit) == 0) {
            actions.OnExit();
            return true;
        }
        if (std::strcmp(szLine, kConsoleEnter) == 0) {
            actions.OnEnter();
        }
        actions.OnLine(szLine);
    }
    return false;
}

int enter(bool fConnectAtStart, bool fConsole, bool fKeepAlive) {
    int nOldState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &nOldState);
    ClearHandOff();
    InstallNoPipe();
    ShowStarting();
    BuildClient();
    SetUpOwnAccount();
    fClientBuilt = true;
    if (fConnectAtStart) {
        ArmConnect();
    }
    bool fExited = false;
    if (fConsole) {
        fExited = RunConsoleLoop(STDIN_FILENO, kClientConsoleActions);
        if (!fExited && fKeepAlive) {
            OutToConsole("icq_plug: console input ended; the bot keeps running", false);
        }
    }
    // Without a console, or once its input has ended, the worker only stays alive.
    if (!fExited && fKeepAlive) {
        for (;;) {
            CancelWindow window;
            SleepSeconds(kKeepAliveSleepSeconds);
        }
    }
    pthread_setcancelstate(nOldState, &nOldState);
    return 0;
}

void* ThreadICQ(void* lpArgument) {
    WorkerEnd end;
    enter(true, false, true);
    return nullptr;
}

bool StartWorker() {
    std::lock_guard<std::mutex> lk(mtxWorker);
    if (fClientStarted.exchange(true)) {
        OutToConsole("icq_plug: icqconnect, the client already runs in this process", false);
        return false;
    }
    fWorkerRunning = true;
    hWorker = CreateThreadWithStack(kWorkerStackSize, ThreadICQ, nullptr);
    return true;
}

void CancelWorker() {
    std::lock_guard<std::mutex> lk(mtxWorker);
    if (!fWorkerRunning) {
        return;
    }
    TerminateThread(hWorker, 0);
    fWorkerRunning = false;
}

bool IsWorkerRunning() {
    std::lock_guard<std::mutex> lk(mtxWorker);
    return fWorkerRunning;
}

bool IsClientBuilt() { return fClientBuilt.load(); }
