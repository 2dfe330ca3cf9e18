// The stage threads of the traffic pipeline and what guards them: one lock per stage taken on
// the triggering thread and given back by the stage thread; ticks never wait for a busy stage
// but count it, and give a stage thread up after its stall limit. The current connection's
// epoch tells a lost session from a deliberate close.
#include "session/Stages.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "oscar/DGManager.h"
#include "oscar/Flap.h"
#include "oscar/Phase.h"
#include "runtime/ClientSocket.h"
#include "runtime/ReusableThread.h"
#include "runtime/Sinhro.h"
#include "runtime/String.h"
#include "session/Interface.h"
#include "session/SetupDeadline.h"
#include "settings/Console.h"
#include "settings/Settings.h"

std::atomic<bool> fShuttingDown{false};

namespace {

// ---- Counting the library's threads --------------------------------------------------------
std::mutex mtxThreads;
std::condition_variable cvThreads;
int nThreads = 0;  // guarded by mtxThreads
thread_local int nCountedHere = 0;
// A tick thread may just have been started when its timer stopped: the count must stay at
// zero this long before the library counts as idle.
constexpr auto kSettleTime = std::chrono::milliseconds(200);

// ---- Pauses --------------------------------------------------------------------------------
std::mutex mtxPause;
std::condition_variable cvPause;

// ---- The current connection ----------------------------------------------------------------
// Guarded by mtxConnection.
std::mutex mtxConnection;
unsigned nEpoch = 1;
bool fLive = false;     // the epoch's connection is up
bool fSession = false;  // it is the BOS connection (not the login server)
unsigned nFrames = 0;   // frames read on it
// The end of the stream of this epoch waits for the packet thread: the frames read before it
// (a sign-off among them) are handled first. 0 when none waits.
unsigned nPendingLoss = 0;
// The login server closes its connection after the greeting and its reply: an earlier close
// means the login never got an answer.
constexpr unsigned kLoginFrames = 2;

void NotifyPauses() {
    std::lock_guard<std::mutex> guard(mtxPause);
    cvPause.notify_all();
}

// The lost connection of that epoch: no more read events for it, and the error handler's path.
void ConnectionLost(unsigned nLostEpoch) {
    {
        std::lock_guard<std::mutex> guard(mtxConnection);
        if (nLostEpoch != nEpoch || !fLive) return;
        fLive = false;
        ++nEpoch;
        if (Form1 != nullptr) Form1->ClientSocket1.fEventsEnabled = false;
    }
    NotifyPauses();
    if (fWatchErrors && !fShuttingDown && Form1 != nullptr)
        ProgramUI.MainForm.MainSocketError(Form1->Connection());
}

struct LossArgs {
    unsigned nEpoch;
};

void* ThreadConnectionLost(void* lpArgs) {
    LibraryThread counted;
    LossArgs* lpLoss = static_cast<LossArgs*>(lpArgs);
    unsigned nLostEpoch = lpLoss->nEpoch;
    delete lpLoss;
    ConnectionLost(nLostEpoch);
    return nullptr;
}

// ---- Stages --------------------------------------------------------------------------------
// One stage: its lock, the generation of the thread that owns the lock now, the ticks that
// found it busy, and how many of its threads are alive.
struct Stage {
    Stage(const char* szLine, NamedLock& lockStage) : szGiveUpLine(szLine), lock(lockStage) {}
    const char* szGiveUpLine;
    NamedLock& lock;
    std::mutex mtx;  // guards the fields below and the hand-over of the lock
    unsigned nGeneration = 0;
    unsigned nBusyTicks = 0;
    unsigned nLimit = 1;
    int nAlive = 0;
    // Carries the stage's passes one after another; a pass that finds it still busy (a thread
    // given up) gets a thread of its own.
    ReusableThread thread;
    // A wake came while a pass held the lock: the pass wakes the stage again as it ends, so
    // that what came during its run does not wait for the next tick.
    bool fWakeMissed = false;
};

Stage stPackets{"Packet handling has not ended in 15 s; a new packet thread takes over",
                hSemThreadGet};
Stage stSend{"Sending has not ended in 5 s; the batch is dropped and a new sender takes over",
             hSemThreadSend};

struct StageArgs {
    unsigned nGeneration;
    bool fRecover;
    TCustomWinSocket* lpSocket;
    bool fWoken = false;  // started between ticks, not by its timer
    // No earlier pass is alive: one that still holds the stage's thread has ended its pass
    // and only returns, so this pass may wait for it there.
    bool fStageIdle = false;
};

// Takes the stage's lock when it is free (called with stage.mtx held).
bool TakeFreeStage(Stage& stage, StageArgs& args) {
    if (!stage.lock.TryTake()) return false;
    stage.nBusyTicks = 0;
    args.nGeneration = stage.nGeneration;
    args.fRecover = false;
    args.fStageIdle = stage.nAlive == 0;
    ++stage.nAlive;
    return true;
}

// On a tick: takes the free stage (a normal start) or, once the limit of busy ticks is
// reached, hands the lock to a new thread (a recovery). False when nothing is to start.
bool BeginStage(Stage& stage, StageArgs& args) {
    bool fGiveUp = false;
    {
        std::lock_guard<std::mutex> guard(stage.mtx);
        if (TakeFreeStage(stage, args)) return true;
        if (++stage.nBusyTicks < stage.nLimit) return false;
        stage.nBusyTicks = 0;
        // A thread that took over is stuck as well: one more would only pile up.
        if (stage.nAlive > 1) return false;
        ++stage.nGeneration;
        args.nGeneration = stage.nGeneration;
        args.fRecover = true;
        ++stage.nAlive;
        fGiveUp = true;
    }
    if (fGiveUp) OutToConsole(stage.szGiveUpLine, fSysHist);
    return true;
}

// Between ticks: takes the stage only when it is free. A wake never counts as a busy tick and
// never gives a thread up (the stall limits stay the ticks' own); one that finds a pass under
// way is left to that pass, which wakes the stage again as it ends.
bool WakeStage(Stage& stage, StageArgs& args) {
    std::lock_guard<std::mutex> guard(stage.mtx);
    if (TakeFreeStage(stage, args)) return true;
    stage.fWakeMissed = true;
    return false;
}

// The thread of that generation ends: it gives the lock back unless it was given up. True
// when a wake came during its pass (the caller wakes the stage again).
bool EndStage(Stage& stage, unsigned nGeneration) {
    std::lock_guard<std::mutex> guard(stage.mtx);
    --stage.nAlive;
    if (nGeneration != stage.nGeneration) return false;
    stage.lock.Give();
    bool fMissed = stage.fWakeMissed;
    stage.fWakeMissed = false;
    return fMissed;
}

bool IsCurrent(Stage& stage, unsigned nGeneration) {
    std::lock_guard<std::mutex> guard(stage.mtx);
    return nGeneration == stage.nGeneration;
}

void SetLimit(Stage& stage, unsigned nStallMs, int nInterval) {
    unsigned nLimit = nInterval > 0 ? nStallMs / static_cast<unsigned>(nInterval) : 1;
    std::lock_guard<std::mutex> guard(stage.mtx);
    stage.nLimit = nLimit > 0 ? nLimit : 1;
    stage.nBusyTicks = 0;
}

unsigned GetLimit(Stage& stage) {
    std::lock_guard<std::mutex> guard(stage.mtx);
    return stage.nLimit;
}

struct ReaderArgs {
    TCustomWinSocket* lpSocket;
    unsigned nEpoch;
};

ReusableThread thReader;

// A stage's pass on its thread that stays. When that thread is still returning from the pass
// before (fAfterEnded: that pass has ended), the new one runs right after it there; a thread
// of its own only when a pass still runs on it, i.e. after a tick gave a stuck pass up (a
// pass woken during another is run again by that one, see ThreadPackets).
void StartStage(ReusableThread& thread, LPTHREAD_START_ROUTINE lpBody, void* lpArgs,
                bool fAfterEnded) {
    auto fnPass = [lpBody, lpArgs] { lpBody(lpArgs); };
    if (thread.Run(fnPass) || (fAfterEnded && thread.RunNext(fnPass))) return;
    CreateThread(nullptr, 0, lpBody, lpArgs, 0, nullptr);
}

void StartStage(ReusableThread& thread, LPTHREAD_START_ROUTINE lpBody, StageArgs* lpArgs) {
    StartStage(thread, lpBody, lpArgs, lpArgs->fStageIdle);
}

// ---- Sending now ---------------------------------------------------------------------------
// A line of a quiet chat leaves as soon as the rate model lets it, not at the next send tick.
// The sender counts as quiet when its last tick left the outgoing queue empty and no woken
// batch has left since: so a burst (a script's lines, a busy chat) still waits for the ticks
// and is joined as before, and a queue that the rate model holds back is left to them.
// Guarded by stSend.mtx.
bool fSenderQuiet = true;
// In the regime without the server's rate classes the send timer's interval is the only
// pace: a woken batch keeps at least that far behind the batch before it.
std::chrono::steady_clock::time_point tpLastBatch;

bool MaySendNow() {
    std::lock_guard<std::mutex> guard(stSend.mtx);
    if (!fSenderQuiet) return false;
    if (!fExtrim) return true;
    return std::chrono::steady_clock::now() - tpLastBatch >=
           std::chrono::milliseconds(TimerInterval(SessionTimer::kSend));
}

// What the sender's pass did: a tick's pass decides whether the sender is quiet now.
void SenderPassDone(bool fTick, unsigned short wBatches, bool fQueueEmpty) {
    std::lock_guard<std::mutex> guard(stSend.mtx);
    if (wBatches > 0) tpLastBatch = std::chrono::steady_clock::now();
    if (fTick)
        fSenderQuiet = fQueueEmpty;
    else if (wBatches > 0)
        fSenderQuiet = false;
}

// The working session only: connecting and setting up keep the ticks' pace.
bool MayWake(bool fTimerOn) {
    return !fShuttingDown && IsWorkingPhase(CurrentPhase()) && fTimerOn && lpdgManager != nullptr &&
           Form1 != nullptr;
}

// A wake takes the free stage for a pass (args for it); false when there is nothing to wake
// or a pass is under way (that pass runs again as it ends).
bool RetakePacketStage(StageArgs& args) {
    if (!MayWake(IsTimerOn(SessionTimer::kPacket))) return false;
    args = StageArgs{0, false, Form1->Connection(), true};
    return WakeStage(stPackets, args);
}

bool RetakeSender(StageArgs& args) {
    if (!MayWake(IsTimerOn(SessionTimer::kSend)) || lpdgManager->QueueLength() == 0 ||
        !MaySendNow())
        return false;
    args = StageArgs{0, false, nullptr, true};
    return WakeStage(stSend, args);
}

}  // namespace

// ---- Stage threads ---------------------------------------------------------------------------

void ClientSocket1Read(void* lpSender, TCustomWinSocket* lpSocket) {
    LibraryThread counted;
    ProgramUI.MainForm.MainSocketRead(lpSocket);
}

void TMainForm::MainSocketRead(TCustomWinSocket* lpSocket) {
    if (fShuttingDown) return;
    WaitForSingleObject(hSemThreadHandler, INFINITE);
    // The earlier reader may have found the end of the stream meanwhile.
    if (fShuttingDown || Form1 == nullptr || !Form1->ClientSocket1.fEventsEnabled) {
        ReleaseSemaphore(hSemThreadHandler, 1, nullptr);
        return;
    }
    // The reader before gave the lock back after its read: it only returns.
    StartStage(thReader, ThreadReadStage, new ReaderArgs{lpSocket, CurrentEpoch()}, true);
}

void* ThreadReadStage(void* lpArgs) {
    LibraryThread counted;
    ReaderArgs* lpReader = static_cast<ReaderArgs*>(lpArgs);
    TCustomWinSocket* lpSocket = lpReader->lpSocket;
    unsigned nReadEpoch = lpReader->nEpoch;
    delete lpReader;
    unsigned nRead = 0;
    int nResult = ReadHeldFrames(lpSocket, fqFQ, &nRead);
    // The lock goes back before the loss is handled: that deactivates the socket, which
    // waits for the event thread, which may be waiting for this lock.
    ReleaseSemaphore(hSemThreadHandler, 1, nullptr);
    FramesReadOn(nReadEpoch, nRead);
    if (nResult != kReadFrameQueued)
        StreamEndedOn(nReadEpoch);
    else if (nRead > 0)
        WakePacketStage();
    return nullptr;
}

void TimerEvent(void* lpArgument) {
    LibraryThread counted;
    if (Form1 != nullptr) ProgramUI.MainForm.Timer1Event(Form1->Connection());
}

void TMainForm::Timer1Event(TCustomWinSocket* lpSocket) {
    if (fShuttingDown || !IsTimerOn(SessionTimer::kPacket)) return;
    // Checked here, not on the packet thread: that thread may be the one that waits.
    CheckSetupDeadline();
    StageArgs args{0, false, lpSocket};
    if (!BeginStage(stPackets, args)) return;
    StartStage(stPackets.thread, ThreadPackets, new StageArgs(args));
}

void* ThreadPackets(void* lpArgs) {
    LibraryThread counted;
    StageArgs* lpStage = static_cast<StageArgs*>(lpArgs);
    StageArgs args = *lpStage;
    delete lpStage;
    // A wake that came during a pass runs the next pass here: the stage's own thread is the
    // one busy with it, so waking the stage from here would start a thread for each pass.
    do {
        // A thread that was given up stops after the frame it is handling.
        while (!fShuttingDown && lpdgManager != nullptr && IsCurrent(stPackets, args.nGeneration) &&
               lpdgManager->HandlePackets(fqFQ, args.lpSocket)) {
        }
        if (!fShuttingDown && IsCurrent(stPackets, args.nGeneration)) HandlePendingLoss();
        bool fWakeAgain = EndStage(stPackets, args.nGeneration);
        // What the frames queued (the relayed lines, the replies) may leave now.
        WakeSender();
        if (!fWakeAgain) break;
    } while (RetakePacketStage(args));
    return nullptr;
}

void WakePacketStage() {
    StageArgs args{};
    if (!RetakePacketStage(args)) return;
    StartStage(stPackets.thread, ThreadPackets, new StageArgs(args));
}

void WakeSender() {
    StageArgs args{};
    if (!RetakeSender(args)) return;
    StartStage(stSend.thread, ThreadSendData, new StageArgs(args));
}

void Timer2Timer(void* lpArgument) {
    LibraryThread counted;
    if (fShuttingDown || !IsTimerOn(SessionTimer::kSend)) return;
    ProgramUI.MainForm.Timer2Event();
}

void TMainForm::Timer2Event() {
    StageArgs args{0, false, nullptr};
    if (!BeginStage(stSend, args)) return;
    StartStage(stSend.thread, ThreadSendData, new StageArgs(args));
}

void* ThreadSendData(void* lpArgs) {
    LibraryThread counted;
    StageArgs* lpStage = static_cast<StageArgs*>(lpArgs);
    StageArgs args = *lpStage;
    delete lpStage;
    // As for the packet stage: a wake during the batch sends the next one on this thread.
    do {
        if (lpdgManager != nullptr && !fShuttingDown) {
            if (args.fRecover) lpdgManager->AbandonBatch();
            unsigned short wBatches = lpdgManager->SendDatagrams(1);
            SenderPassDone(!args.fWoken, wBatches, lpdgManager->QueueLength() == 0);
        }
    } while (EndStage(stSend, args.nGeneration) && RetakeSender(args));
    return nullptr;
}

void StopStageThreads() {
    thReader.Stop();
    stPackets.thread.Stop();
    stSend.thread.Stop();
}

// ---- Stall limits ----------------------------------------------------------------------------

void ResetStallLimits() {
    SetLimit(stPackets, kPacketStallMs, TimerInterval(SessionTimer::kPacket));
    SetLimit(stSend, kSendStallMs, TimerInterval(SessionTimer::kSend));
}

unsigned PacketStallLimit() { return GetLimit(stPackets); }
unsigned SendStallLimit() { return GetLimit(stSend); }

// ---- The current connection ------------------------------------------------------------------

void ConnectionOpened(bool fIsSession) {
    {
        std::lock_guard<std::mutex> guard(mtxConnection);
        ++nEpoch;
        fLive = true;
        fSession = fIsSession;
        nFrames = 0;
        // A reader of the previous connection may have switched the events off just now.
        if (Form1 != nullptr) Form1->ClientSocket1.fEventsEnabled = true;
    }
    {
        // A new connection starts with an empty outgoing queue.
        std::lock_guard<std::mutex> guard(stSend.mtx);
        fSenderQuiet = true;
    }
    NotifyPauses();
}

void ConnectionClosed() {
    {
        std::lock_guard<std::mutex> guard(mtxConnection);
        if (!fLive) return;
        fLive = false;
        ++nEpoch;
    }
    NotifyPauses();
}

unsigned CurrentEpoch() {
    std::lock_guard<std::mutex> guard(mtxConnection);
    return nEpoch;
}

void FramesReadOn(unsigned nReadEpoch, unsigned nCount) {
    std::lock_guard<std::mutex> guard(mtxConnection);
    if (nReadEpoch == nEpoch) nFrames += nCount;
}

bool IsConnectionLive() {
    std::lock_guard<std::mutex> guard(mtxConnection);
    return fLive;
}

void StreamEndedOn(unsigned nReadEpoch) {
    bool fLoss;
    {
        std::lock_guard<std::mutex> guard(mtxConnection);
        if (nReadEpoch != nEpoch || !fLive) return;
        fLoss = fSession || nFrames < kLoginFrames;
        if (!fLoss) {
            // The login server is done with this connection; the redirect follows.
            fLive = false;
            ++nEpoch;
            if (Form1 != nullptr) Form1->ClientSocket1.fEventsEnabled = false;
        }
    }
    if (!fLoss) {
        NotifyPauses();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mtxConnection);
        if (Form1 != nullptr) Form1->ClientSocket1.fEventsEnabled = false;
        if (IsTimerOn(SessionTimer::kPacket) && !fShuttingDown) {
            nPendingLoss = nReadEpoch;
            return;
        }
    }
    ConnectionLost(nReadEpoch);
}

void HandlePendingLoss() {
    unsigned nLostEpoch;
    {
        std::lock_guard<std::mutex> guard(mtxConnection);
        nLostEpoch = nPendingLoss;
        nPendingLoss = 0;
    }
    if (nLostEpoch != 0) ConnectionLost(nLostEpoch);
}

void ConnectionSendFailed(void* lpSocket) {
    if (fShuttingDown) return;
    unsigned nFailedEpoch;
    {
        std::lock_guard<std::mutex> guard(mtxConnection);
        if (!fLive || !fSession) return;
        nFailedEpoch = nEpoch;
    }
    // The sender may hold its own locks: the loss is handled on a thread of its own.
    CreateThread(nullptr, 0, ThreadConnectionLost, new LossArgs{nFailedEpoch}, 0, nullptr);
}

// ---- Stopping --------------------------------------------------------------------------------

bool PauseUnlessStopped(unsigned nMilliseconds, unsigned nWatchedEpoch) {
    std::unique_lock<std::mutex> lock(mtxPause);
    auto fnStop = [&] {
        return fShuttingDown.load() || (nWatchedEpoch != 0 && CurrentEpoch() != nWatchedEpoch);
    };
    return !cvPause.wait_for(lock, std::chrono::milliseconds(nMilliseconds), fnStop);
}

void WakePauses() { NotifyPauses(); }

LibraryThread::LibraryThread() {
    std::lock_guard<std::mutex> guard(mtxThreads);
    ++nThreads;
    ++nCountedHere;
}

LibraryThread::~LibraryThread() {
    // Notified under the lock: once the waiter sees the count, this thread no longer touches
    // the condition variable, which goes with the library.
    std::lock_guard<std::mutex> guard(mtxThreads);
    --nThreads;
    --nCountedHere;
    cvThreads.notify_all();
}

int RunningLibraryThreads() {
    std::lock_guard<std::mutex> guard(mtxThreads);
    return nThreads;
}

bool WaitLibraryThreadsEnded(unsigned nWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
    std::unique_lock<std::mutex> lock(mtxThreads);
    // The calling thread's own count (OnExit on a counted thread) does not keep it waiting.
    const int nOwn = nCountedHere;
    for (;;) {
        if (!cvThreads.wait_until(lock, deadline, [&] { return nThreads <= nOwn; })) return false;
        // Quiet for the settling time: no tick thread was on its way in.
        if (!cvThreads.wait_for(lock, kSettleTime, [&] { return nThreads > nOwn; })) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}
