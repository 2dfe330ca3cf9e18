// The bot worker thread: start-up in its fixed order, then the console loop or the
// keep-alive sleep. It is stopped only in those two waits, through its StopSignal, so a stop
// never lands while the worker holds a lock or half-builds an object.
#include "plugin/Worker.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "plugin/ClientHooks.h"
#include "plugin/HandOff.h"
#include "plugin/ScriptSends.h"
#include "runtime/Codepage.h"
#include "runtime/Sinhro.h"
#include "runtime/ThreadStart.h"
#include "runtime/TickLayout.h"
#include "session/Stages.h"
#include "settings/Console.h"

namespace {

// Guards fWorkerRunning. One client per process: fClientStarted is set by the first
// icqconnect and never cleared.
std::mutex mtxWorker;
bool fWorkerRunning = false;
std::atomic<bool> fClientStarted{false};
VORBEL_TICK_FLAGS std::atomic<bool> fClientBuilt{false};
// Ends the worker's waits (a console character, the keep-alive sleep).
StopSignal ssWorker;

// Runs when the worker's thread body ends.
class WorkerEnd {
public:
    WorkerEnd() = default;
    ~WorkerEnd() {
        std::lock_guard<std::mutex> lk(mtxWorker);
        fWorkerRunning = false;
    }
    WorkerEnd(const WorkerEnd&) = delete;
    WorkerEnd& operator=(const WorkerEnd&) = delete;
};

// Waits until fdInput is readable; false when a stop was requested first.
bool WaitReadable(int fdInput) {
    for (;;) {
        pollfd afd[2] = {{fdInput, POLLIN, 0}, {ssWorker.WakeFd(), POLLIN, 0}};
        int nReady = poll(afd, ssWorker.WakeFd() >= 0 ? 2 : 1, -1);
        if (nReady < 0 && errno == EINTR) {
            continue;
        }
        if (ssWorker.IsRequested()) {
            return false;
        }
        return true;
    }
}

}  // namespace

const ConsoleActions kClientConsoleActions = {ExitClient, ArmConnect, ConsoleLineToBot};

namespace {

// The continuation bytes a UTF-8 lead byte announces (0 for ASCII and for bytes that lead
// nothing).
std::size_t Utf8Continuations(unsigned char bLead) {
    return (bLead & 0xE0) == 0xC0 ? 1 : (bLead & 0xF0) == 0xE0 ? 2 : (bLead & 0xF8) == 0xF0 ? 3 : 0;
}

}  // namespace

bool ReadConsoleLine(int fdInput, char (&szLine)[kConsoleLineMax + 1], std::size_t* lpnReplaced) {
    std::memset(szLine, 0, sizeof szLine);
    if (lpnReplaced) {
        *lpnReplaced = 0;
    }
    // The operator types UTF-8; a line holds kConsoleLineMax characters, not bytes.
    std::string strTyped;
    std::size_t nChars = 0;
    std::size_t nPending = 0;
    bool fAny = false;
    bool fLine = true;
    while (!(nChars == kConsoleLineMax && nPending == 0)) {
        if (!WaitReadable(fdInput)) {
            return false;
        }
        char ch = 0;
        ssize_t nRead = read(fdInput, &ch, 1);
        if (nRead < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (nRead <= 0) {
            fLine = fAny;
            break;
        }
        fAny = true;
        if (ch == '\n') {
            break;
        }
        strTyped += ch;
        unsigned char bByte = static_cast<unsigned char>(ch);
        if ((bByte & 0xC0) == 0x80 && nPending > 0) {
            --nPending;
        } else {
            ++nChars;
            nPending = Utf8Continuations(bByte);
        }
    }
    std::string strLine = Utf8ToCp1251(strTyped, lpnReplaced);
    std::memcpy(szLine, strLine.data(), std::min(strLine.size(), kConsoleLineMax));
    return fLine;
}

bool RunConsoleLoop(int fdInput, const ConsoleActions& actions) {
    char szLine[kConsoleLineMax + 1];
    std::size_t nReplaced = 0;
    while (ReadConsoleLine(fdInput, szLine, &nReplaced)) {
        if (nReplaced > 0) {
            String strNote;
            strNote.sprintf("icq_plug: %u typed character%s without a CP1251 form became \"%c\"",
                            static_cast<unsigned>(nReplaced), nReplaced == 1 ? "" : "s",
                            kCp1251Unknown);
            OutToConsole(strNote, false);
        }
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
    hoICQMessages.Clear();
    // The console runs the bot without a host: no tick ever takes what scripts would get.
    hoICQMessages.SetDiscard(fConsole);
    ShowStarting();
    BuildClient();
    SetUpOwnAccount();
    // In this process's own pages before the first send (and not in a host that never connects).
    PrepareScriptSends();
    fClientBuilt = true;
    if (fConnectAtStart) {
        ArmConnect();
    }
    bool fExited = false;
    if (fConsole) {
        fExited = RunConsoleLoop(STDIN_FILENO, kClientConsoleActions);
        if (!fExited && fKeepAlive && !ssWorker.IsRequested()) {
            OutToConsole("icq_plug: console input ended; the bot keeps running", false);
        }
    }
    // Without a console, or once its input has ended, the worker only stays alive.
    if (!fExited && fKeepAlive) {
        while (ssWorker.SleepFor(kKeepAliveSleepSeconds * 1000)) {
        }
    }
    return 0;
}

void* ThreadICQ(void* lpArgument) {
    // Counted, so that Unload waits until the worker has left the library.
    LibraryThread counted;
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
    ssWorker.Reset();
    // The host's main thread never waits for a retry: one attempt, and a later icqconnect
    // may try again.
    if (!StartLibraryThread(
            {kUsualThreadReport, ThreadJoin::kDetached, ThreadRetry::kOnce, kWorkerStackSize},
            ThreadICQ, nullptr)) {
        fClientStarted = false;
        OutToConsole(
            "icq_plug: icqconnect, the bot worker could not be started; call icqconnect again",
            false);
        return false;
    }
    fWorkerRunning = true;
    return true;
}

void CancelWorker() {
    std::lock_guard<std::mutex> lk(mtxWorker);
    if (!fWorkerRunning) {
        return;
    }
    RequestWorkerStop();
    fWorkerRunning = false;
}

void RequestWorkerStop() { ssWorker.Request(); }

void ResetWorkerStop() { ssWorker.Reset(); }

bool IsWorkerRunning() {
    std::lock_guard<std::mutex> lk(mtxWorker);
    return fWorkerRunning;
}

bool IsClientStarted() { return fClientStarted.load(); }

VORBEL_TICK_CODE bool IsClientBuilt() { return fClientBuilt.load(); }

void MarkClientReleased() { fClientBuilt = false; }

bool WaitClientBuilt(unsigned nWaitMs) {
    // Start-up reads files only, never the network: this wait is short.
    constexpr unsigned kStepMs = 5;
    for (unsigned nWaited = 0; !fClientBuilt.load(); nWaited += kStepMs) {
        if (nWaited >= nWaitMs) return false;
        usleep(kStepMs * 1000);
    }
    return true;
}
