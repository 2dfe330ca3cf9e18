// A ring of slots whose strings keep their buffers: a native assigns into them and the send
// thread swaps them with its own, so that the buffers go round between the two and a steady
// stream of sends allocates nothing. The send thread waits on its condition variable between
// sends (woken by a native only when it sleeps for good), and runs each send counted as a
// thread of the library (Unload waits for it).
#include "plugin/ScriptSends.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "plugin/ClientHooks.h"
#include "plugin/Worker.h"
#include "runtime/Sinhro.h"
#include "runtime/ThreadStart.h"
#include "session/Stages.h"
#include "settings/Console.h"

namespace {

// Drops are reported the first time and then every this many.
constexpr unsigned kReportDropsEvery = 100;
// For a short while after its last send the thread looks for new ones now and then instead
// of sleeping until woken: the sends a script makes in a row (one callback's, or a few
// frames') then cost no wake-up (a system call, and on a virtual machine often an exit to
// the hypervisor) inside the native. After that it sleeps until the next send wakes it, so a
// quiet bot, or one whose scripts send now and then, wakes no more often than it sends.
constexpr auto kLookAgain = std::chrono::milliseconds(20);
constexpr auto kLookWhileBusy = std::chrono::milliseconds(200);

struct Send {
    ScriptSendKind kind = ScriptSendKind::kToAll;
    std::string strFirst;
    std::string strSecond;
};

const char* NativeName(ScriptSendKind kind) {
    static const char* const kNames[] = {"icqsendmessage", "icqsendtoname", "icqsendonuin"};
    return kNames[static_cast<int>(kind)];
}

// The client's send for one queued send.
void Deliver(Send& send) {
    switch (send.kind) {
    case ScriptSendKind::kToAll: ScriptSendToAll(&send.strFirst[0]); break;
    case ScriptSendKind::kToName: ScriptSendToName(&send.strFirst[0], &send.strSecond[0]); break;
    case ScriptSendKind::kOnUIN: ScriptSendOnUIN(&send.strFirst[0], &send.strSecond[0]); break;
    }
}

class SendQueue {
public:
    SendQueue() : vSlots(kScriptSendCapacity) {}
    ~SendQueue() { Stop(); }

    bool Queue(ScriptSendKind kind, const std::string& strFirst, const std::string& strSecond) {
        bool fStarted = false, fFull = false, fReport = false, fWake = false;
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (nCount == vSlots.size()) {
                fFull = true;
                fReport = nDrops++ % kReportDropsEvery == 0;
            } else {
                fStarted = fThread || Start();
                if (fStarted) {
                    Send& slot = vSlots[(nFirst + nCount) % vSlots.size()];
                    slot.kind = kind;
                    slot.strFirst.assign(strFirst);
                    slot.strSecond.assign(strSecond);
                    ++nCount;
                    fWake = fWaiting;
                }
            }
        }
        if (fReport) {
            char szLine[160];
            std::snprintf(szLine, sizeof szLine,
                          "icq_plug: %s, the bot is behind the scripts' sends; text dropped",
                          NativeName(kind));
            OutToConsole(szLine, false);
        }
        if (fFull) return false;
        if (fStarted) {
            // A send thread still at work takes this send without being woken (no system call).
            if (fWake) cvWork.notify_one();
            return true;
        }
        // No send thread could be started: this send runs here, as it would have before.
        Send send{kind, strFirst, strSecond};
        Deliver(send);
        return true;
    }

    void Stop() {
        std::lock_guard<std::mutex> stopping(mtxStop);
        pthread_t hOld;
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (!fThread) return;
            fStop = true;
            hOld = hThread;
        }
        cvWork.notify_all();
        pthread_join(hOld, nullptr);
        std::lock_guard<std::mutex> lock(mtx);
        fThread = false;
        fStop = false;
    }

    std::size_t Pending() {
        std::lock_guard<std::mutex> lock(mtx);
        return nCount + (fSending ? 1 : 0);
    }

private:
    // Called with mtx held; one attempt (the host's main thread never waits for a retry).
    bool Start() {
        fThread = StartLibraryThread({kUsualThreadReport, ThreadJoin::kJoinable}, Body, this,
                                     &hThread);
        return fThread;
    }

    static void* Body(void* lpArg) {
        static_cast<SendQueue*>(lpArg)->Loop();
        return nullptr;
    }

    void Loop() {
        Send send;
        std::unique_lock<std::mutex> lock(mtx);
        auto tpLastSend = std::chrono::steady_clock::now() - kLookWhileBusy;
        for (;;) {
            if (nCount == 0 && !fStop) {
                if (std::chrono::steady_clock::now() - tpLastSend < kLookWhileBusy) {
                    cvWork.wait_for(lock, kLookAgain);
                    continue;
                }
                fWaiting = true;
                cvWork.wait(lock, [&] { return nCount > 0 || fStop; });
                fWaiting = false;
            }
            if (nCount == 0) break;  // stopped, and everything queued before is handed on
            tpLastSend = std::chrono::steady_clock::now();
            Send& slot = vSlots[nFirst];
            send.kind = slot.kind;
            send.strFirst.swap(slot.strFirst);
            send.strSecond.swap(slot.strSecond);
            nFirst = (nFirst + 1) % vSlots.size();
            --nCount;
            fSending = true;
            lock.unlock();
            {
                LibraryThread counted;
                // After Unload has freed the client, a late send has nothing to go through.
                if (IsClientBuilt()) {
                    Deliver(send);
                    // A quiet chat's line leaves now; a burst waits for the send ticks.
                    WakeSender();
                }
            }
            lock.lock();
            fSending = false;
        }
    }

    std::mutex mtxStop;  // one Stop at a time
    std::mutex mtx;      // guards everything below
    std::condition_variable cvWork;
    std::vector<Send> vSlots;
    std::size_t nFirst = 0;
    std::size_t nCount = 0;
    unsigned nDrops = 0;
    bool fSending = false;
    bool fWaiting = false;  // the send thread waits for the condition variable
    bool fThread = false;
    bool fStop = false;
    pthread_t hThread{};
};

SendQueue sqScriptSends;

}  // namespace

bool QueueScriptSend(ScriptSendKind kind, const std::string& strFirst,
                     const std::string& strSecond) {
    return sqScriptSends.Queue(kind, strFirst, strSecond);
}

void StopScriptSends() { sqScriptSends.Stop(); }

std::size_t PendingScriptSends() { return sqScriptSends.Pending(); }
