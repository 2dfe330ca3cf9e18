#include "plugin/ScriptSendQueue.h"

#include <chrono>

#include "runtime/ThreadStart.h"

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

void Presize(ScriptSend& send) {
    Presize(send.strTarget, kScriptSendTargetBytes);
    Presize(send.strText, kScriptSendTextBytes);
}

}  // namespace

ScriptSendQueue::ScriptSendQueue(std::size_t nSlots, Deliver lpDeliverFn)
    : lpDeliver(lpDeliverFn), nCapacity(nSlots) {}

ScriptSendQueue::~ScriptSendQueue() { Stop(); }

void ScriptSendQueue::Prepare() {
    std::lock_guard<std::mutex> lock(mtxThread);
    PrepareLocked();
}

void ScriptSendQueue::PrepareLocked() {
    if (!vSlots.empty()) return;
    vSlots.resize(nCapacity);
    for (ScriptSend& slot : vSlots) Presize(slot);
}

ScriptSendQueue::Result ScriptSendQueue::Queue(ScriptSendKind kind, const std::string& strTarget,
                                               const std::string& strText) {
    struct Texts {
        const std::string& strTarget;
        const std::string& strText;
    } texts{strTarget, strText};
    return Queue(
        kind,
        [](ScriptSend& send, void* lpContext) {
            const Texts& given = *static_cast<const Texts*>(lpContext);
            send.strTarget.assign(given.strTarget);
            send.strText.assign(given.strText);
        },
        &texts);
}

ScriptSendQueue::Result ScriptSendQueue::Queue(ScriptSendKind kind, Fill lpFill, void* lpContext) {
    {
        std::lock_guard<std::mutex> lock(mtxThread);
        PrepareLocked();
        if (fThread || Start()) {
            std::size_t nSlot = nPublished.load(std::memory_order_relaxed);
            if (nSlot - nTakenSeen == vSlots.size()) {
                nTakenSeen = nTaken.load(std::memory_order_acquire);
                if (nSlot - nTakenSeen == vSlots.size()) {
                    nDrops.fetch_add(1);
                    return Result::kDropped;
                }
            }
            ScriptSend& slot = vSlots[nSlot % vSlots.size()];
            slot.kind = kind;
            slot.strTarget.clear();
            slot.strText.clear();
            lpFill(slot, lpContext);
            // Published before fSleeping is read, as the thread says it sleeps before it
            // looks at the ring once more: one of the two sees the other.
            nPublished.store(nSlot + 1, std::memory_order_seq_cst);
            if (fSleeping.load(std::memory_order_seq_cst)) {
                // Between its last look and its wait the thread holds mtxSleep: once this side
                // has had it, the thread waits, and the notification (made without the lock, so
                // that the woken thread does not block on it at once) reaches it.
                { std::lock_guard<std::mutex> sleeping(mtxSleep); }
                cvWork.notify_one();
            }
            return Result::kQueued;
        }
    }
    // No thread could be started: this send runs here, as it would have before.
    ScriptSend send;
    send.kind = kind;
    lpFill(send, lpContext);
    lpDeliver(send, false);
    return Result::kDeliveredHere;
}

void ScriptSendQueue::Stop() {
    std::lock_guard<std::mutex> stopping(mtxStop);
    pthread_t hOld;
    {
        std::lock_guard<std::mutex> lock(mtxThread);
        if (!fThread) return;
        hOld = hThread;
    }
    {
        std::lock_guard<std::mutex> sleeping(mtxSleep);
        fStop.store(true);
        cvWork.notify_all();
    }
    pthread_join(hOld, nullptr);
    std::lock_guard<std::mutex> lock(mtxThread);
    fThread = false;
    fStop.store(false);
    // A send that another thread queued after the thread's last look would wait for the next
    // send otherwise (one attempt; failing that, the next send starts it).
    if (nPublished.load() != nTaken.load()) Start();
}

std::size_t ScriptSendQueue::Pending() const {
    // The thread marks a send as being carried out before it counts it as taken.
    std::size_t nTakenNow = nTaken.load();
    bool fBusy = fDelivering.load();
    return nPublished.load() - nTakenNow + (fBusy ? 1 : 0);
}

// With mtxThread held; one attempt (the host's main thread never waits for a retry).
bool ScriptSendQueue::Start() {
    fThread = StartLibraryThread({kUsualThreadReport, ThreadJoin::kJoinable}, Body, this, &hThread);
    return fThread;
}

void* ScriptSendQueue::Body(void* lpArg) {
    static_cast<ScriptSendQueue*>(lpArg)->Loop();
    return nullptr;
}

void ScriptSendQueue::Loop() {
    // The slots' buffers and this one go round: a steady stream of sends allocates nothing.
    ScriptSend send;
    Presize(send);
    auto tpLastSend = std::chrono::steady_clock::now() - kLookWhileBusy;
    for (;;) {
        std::size_t nSlot = nTaken.load(std::memory_order_relaxed);
        if (nPublished.load(std::memory_order_acquire) == nSlot) {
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
        fDelivering.store(true);
        ScriptSend& slot = vSlots[nSlot % vSlots.size()];
        send.kind = slot.kind;
        send.strTarget.swap(slot.strTarget);
        send.strText.swap(slot.strText);
        nTaken.store(nSlot + 1, std::memory_order_release);
        tpLastSend = std::chrono::steady_clock::now();
        lpDeliver(send, true);
        fDelivering.store(false);
    }
}
