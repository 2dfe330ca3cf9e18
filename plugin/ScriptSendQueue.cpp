#include "plugin/ScriptSendQueue.h"

#include <chrono>

#include "runtime/Barrier.h"
#include "runtime/ThreadStart.h"
#include "runtime/TickLayout.h"

namespace {

// For a short while after its last send the thread looks for new ones now and then instead
// of sleeping until woken: the sends a script makes in a row (one callback's, or a few
// frames') then cost no wake-up (a system call, and on a virtual machine often an exit to
// the hypervisor) inside the native. After that it sleeps until the next send wakes it, so a
// quiet bot, or one whose scripts send now and then, wakes no more often than it sends.
constexpr auto kLookAgain = std::chrono::milliseconds(20);
constexpr auto kLookWhileBusy = std::chrono::milliseconds(200);

// Allots a string's buffer and writes it, so that its pages are there before a send fills it.
void Presize(std::string& str, std::size_t nBytes) {
    str.assign(nBytes, '\0');
    str.clear();
}

void CopyWithNul(const std::string& str, char* lpBuffer) {
    str.copy(lpBuffer, str.size());
    lpBuffer[str.size()] = '\0';
}

// The counters wrap (after 2^32 sends on a 32-bit machine); a power of two of slots keeps
// counter modulo capacity the same slot across the wrap.
std::size_t PowerOfTwoAtLeast(std::size_t n) {
    std::size_t nPower = 1;
    while (nPower < n) nPower *= 2;
    return n == 0 ? 0 : nPower;
}

}  // namespace

ScriptSendQueue::ScriptSendQueue(std::size_t nSlots, Deliver lpDeliverFn)
    : nCapacity(PowerOfTwoAtLeast(nSlots)), lpDeliver(lpDeliverFn) {}

ScriptSendQueue::~ScriptSendQueue() { Stop(); }

void ScriptSendQueue::Prepare() {
    std::lock_guard<std::mutex> lock(mtxThread);
    PrepareLocked();
}

void ScriptSendQueue::PrepareLocked() {
    if (!vSlots.empty()) return;
    vSlots.resize(nCapacity);  // every slot written (zeroed), its pages there
    lpSlots = vSlots.data();
}

ScriptSendQueue::Result ScriptSendQueue::Queue(ScriptSendKind kind, const std::string& strTarget,
                                               const std::string& strText) {
    struct Texts {
        const std::string& strTarget;
        const std::string& strText;
    } texts{strTarget, strText};
    return Queue(
        kind,
        [](ScriptSendSlot& slot, void* lpContext) {
            const Texts& given = *static_cast<const Texts*>(lpContext);
            CopyWithNul(given.strTarget, slot.TargetBuffer(given.strTarget.size() + 1));
            CopyWithNul(given.strText, slot.TextBuffer(given.strText.size() + 1));
        },
        &texts);
}

VORBEL_TICK_CODE ScriptSendQueue::Result ScriptSendQueue::Queue(ScriptSendKind kind, Fill lpFill,
                                                                void* lpContext) {
    if (!fThread.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mtxThread);
        PrepareLocked();
        if (!fThread.load() && !Start()) {
            DeliverHere(kind, lpFill, lpContext);
            return Result::kDeliveredHere;
        }
    }
    std::size_t nSlot = nPublished.load(std::memory_order_relaxed);
    if (nSlot - nTakenSeen == nCapacity) {
        nTakenSeen = nTaken.load(std::memory_order_acquire);
        if (nSlot - nTakenSeen == nCapacity) {
            nDrops.fetch_add(1);
            return Result::kDropped;
        }
    }
    ScriptSendSlot& slot = lpSlots[nSlot % nCapacity];
    slot.kind = kind;
    slot.Empty();
    lpFill(slot, lpContext);
    // Published before fThread and fSleeping are read again: Stop says the thread has ended
    // before it looks at the ring, and the thread says it sleeps before its last look; in both
    // pairs one side sees the other.
    nPublished.store(nSlot + 1, std::memory_order_seq_cst);
    if (!fThread.load(std::memory_order_seq_cst)) {
        StartAfterStop();  // a Stop on another thread ended it after its last look
    } else if (fSleeping.load(std::memory_order_seq_cst)) {
        // Between its last look and its wait the thread holds mtxSleep: once this side has had
        // it, the thread waits, and the notification (made without the lock, so that the woken
        // thread does not block on it at once) reaches it.
        { std::lock_guard<std::mutex> sleeping(mtxSleep); }
        cvWork.notify_one();
    }
    return Result::kQueued;
}

// No thread could be started: what is still in the ring, then this send, carried out on the
// caller's thread, as they would have been before. With mtxThread held.
void ScriptSendQueue::DeliverHere(ScriptSendKind kind, Fill lpFill, void* lpContext) {
    DrainLocked();
    ScriptSendSlot slot;
    slot.kind = kind;
    lpFill(slot, lpContext);
    ScriptSend send;
    send.kind = kind;
    send.strTarget.assign(slot.Target());
    send.strText.assign(slot.Text());
    CarryOut(send, false);
}

// Carries out what is in the ring on the caller's thread. With mtxThread held and no thread
// running: while no thread runs, the ring is taken from only under mtxThread, so no thread
// starts meanwhile and no two callers take from it at once.
void ScriptSendQueue::DrainLocked() {
    ScriptSend send;
    while (Take(send)) CarryOut(send, false);
}

// One send, through lpDeliver; an exception in it is one console line and ends neither the
// queue's thread nor the sends after it.
void ScriptSendQueue::CarryOut(ScriptSend& send, bool fQueueThread) {
    RunGuarded("the scripts' sends", [&] { lpDeliver(send, fQueueThread); });
    fDelivering.store(false);
}

// A send published just as a Stop on another thread ended the thread after its last look
// would wait for the next send: one attempt to start the thread for it, and failing that it is
// carried out here.
void ScriptSendQueue::StartAfterStop() {
    std::lock_guard<std::mutex> lock(mtxThread);
    if (!fThread.load() && nPublished.load() != nTaken.load() && !Start()) DrainLocked();
}

void ScriptSendQueue::Stop() {
    std::lock_guard<std::mutex> stopping(mtxStop);
    pthread_t hOld;
    {
        std::lock_guard<std::mutex> lock(mtxThread);
        if (!fThread.load()) {
            DrainLocked();  // what a start that failed left in the ring
            return;
        }
        hOld = hThread;
    }
    {
        std::lock_guard<std::mutex> sleeping(mtxSleep);
        fStop.store(true);
        cvWork.notify_all();
    }
    pthread_join(hOld, nullptr);
    std::lock_guard<std::mutex> lock(mtxThread);
    fThread.store(false);
    fStop.store(false);
    // A send that another thread queued after the thread's last look gets the thread again (one
    // attempt; failing that, it is carried out here).
    if (nPublished.load() != nTaken.load() && !Start()) DrainLocked();
}

std::size_t ScriptSendQueue::Pending() const {
    // The thread marks a send as being carried out before it counts it as taken.
    std::size_t nTakenNow = nTaken.load();
    bool fBusy = fDelivering.load();
    return nPublished.load() - nTakenNow + (fBusy ? 1 : 0);
}

// With mtxThread held; one attempt (the host's main thread never waits for a retry).
bool ScriptSendQueue::Start() {
    bool fStarted = StartLibraryThread({kUsualThreadReport, ThreadJoin::kJoinable}, Body, this,
                                       &hThread);
    fThread.store(fStarted);
    return fStarted;
}

// Takes the oldest send not yet taken into send (marked as being carried out); false when
// there is none. The consumer's side: the queue's thread, or the caller while none runs.
bool ScriptSendQueue::Take(ScriptSend& send) {
    std::size_t nSlot = nTaken.load(std::memory_order_relaxed);
    if (nPublished.load(std::memory_order_acquire) == nSlot) return false;
    fDelivering.store(true);
    const ScriptSendSlot& slot = lpSlots[nSlot % nCapacity];
    send.kind = slot.kind;
    send.strTarget.assign(slot.Target());
    send.strText.assign(slot.Text());
    nTaken.store(nSlot + 1, std::memory_order_release);
    return true;
}

void* ScriptSendQueue::Body(void* lpArg) {
    static_cast<ScriptSendQueue*>(lpArg)->Loop();
    return nullptr;
}

void ScriptSendQueue::Loop() {
    // This send's buffers stay: a steady stream of sends allocates nothing.
    ScriptSend send;
    Presize(send.strTarget, kScriptSendTargetBytes);
    Presize(send.strText, kScriptSendTextBytes);
    auto tpLastSend = std::chrono::steady_clock::now() - kLookWhileBusy;
    for (;;) {
        if (!Take(send)) {
            std::size_t nSlot = nTaken.load(std::memory_order_relaxed);
            if (fStop.load()) break;  // stopped, and everything queued before is carried out
            std::unique_lock<std::mutex> lock(mtxSleep);
            if (std::chrono::steady_clock::now() - tpLastSend < kLookWhileBusy) {
                cvWork.wait_for(lock, kLookAgain, [&] { return fStop.load(); });
                continue;
            }
            fSleeping.store(true, std::memory_order_seq_cst);
            cvWork.wait(lock, [&] {
                return nPublished.load(std::memory_order_seq_cst) != nSlot || fStop.load();
            });
            fSleeping.store(false);
            continue;
        }
        tpLastSend = std::chrono::steady_clock::now();
        CarryOut(send, true);
    }
}
