// The queue between the host's main thread, which makes the scripts' sends, and the thread
// that carries them out. The main thread's side is a few stores into memory that is already
// there: the ring has one producer (the natives, which the host calls on its main thread) and
// one consumer (the queue's own thread), and the slots and their text buffers are allotted and
// touched by Prepare (when the client starts), so that a send neither allocates nor faults a
// page in. The thread is woken by a native only when it sleeps for good (it says so before it
// sleeps, and looks at the ring once more after saying it); that wake-up is the one moment
// the two share a lock, held by the sleeping thread only until its wait has begun.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

enum class ScriptSendKind {
    kToAll,   // icqsendmessage: the text
    kToName,  // icqsendtoname: the contact's name, the text
    kOnUIN,   // icqsendonuin: the UIN, the text
};

struct ScriptSend {
    ScriptSendKind kind = ScriptSendKind::kToAll;
    std::string strTarget;  // the contact's name or UIN; empty for kToAll
    std::string strText;
};

// The target and text sizes a slot holds inside itself (a name or UIN, a chat line, each with
// its terminating NUL); a longer one goes into a string of the slot's own, which grows once and
// keeps its size.
constexpr std::size_t kScriptSendTargetBytes = 32;
constexpr std::size_t kScriptSendTextBytes = 256;

// A send as the ring holds it. A native writes its texts through the buffers, each a C string:
// what is written up to the first NUL.
class alignas(64) ScriptSendSlot {
public:
    // A buffer of nBytes (at least 1), all NUL, for the contact's name or UIN, or for the text,
    // which the writer ends with a NUL: nothing of what the slot held before can show through a
    // writer that writes less. Allocates only when nBytes is beyond what the slot holds and
    // beyond what its own string has held before.
    char* TargetBuffer(std::size_t nBytes) {
        return Buffer(achTarget, sizeof achTarget, strLongTarget, fLongTarget, nBytes);
    }
    char* TextBuffer(std::size_t nBytes) {
        return Buffer(achText, sizeof achText, strLongText, fLongText, nBytes);
    }
    const char* Target() const { return fLongTarget ? strLongTarget.c_str() : achTarget; }
    const char* Text() const { return fLongText ? strLongText.c_str() : achText; }

private:
    friend class ScriptSendQueue;
    static char* Buffer(char* lpInside, std::size_t nInside, std::string& strLong, bool& fLong,
                        std::size_t nBytes) {
        fLong = nBytes > nInside;
        if (!fLong) {
            std::memset(lpInside, 0, nInside);
            return lpInside;
        }
        strLong.assign(nBytes, '\0');
        return &strLong[0];
    }
    // Both texts empty, in the slot itself.
    void Empty() {
        fLongTarget = fLongText = false;
        achTarget[0] = achText[0] = '\0';
    }

    ScriptSendKind kind = ScriptSendKind::kToAll;
    bool fLongTarget = false;
    bool fLongText = false;
    char achTarget[kScriptSendTargetBytes] = {};
    char achText[kScriptSendTextBytes] = {};
    std::string strLongTarget, strLongText;
};

class ScriptSendQueue {
public:
    // Carries out one send on the queue's thread (fQueueThread), or on the caller's when no
    // thread could be started; the texts may be changed in place.
    using Deliver = void (*)(ScriptSend& send, bool fQueueThread);
    // What Queue makes of a send.
    enum class Result { kQueued, kDeliveredHere, kDropped };

    // Room for nCapacity sends (rounded up to a power of two).
    ScriptSendQueue(std::size_t nCapacity, Deliver lpDeliver);
    ~ScriptSendQueue();
    ScriptSendQueue(const ScriptSendQueue&) = delete;
    ScriptSendQueue& operator=(const ScriptSendQueue&) = delete;

    // Allots the ring and writes every slot (once; the first Queue does it when nobody did
    // before).
    void Prepare();
    // Writes a send's target and text into the slot it is handed (both empty): a native reads
    // its arguments straight into the ring.
    using Fill = void (*)(ScriptSendSlot& slot, void* lpContext);
    // From one thread at a time (the host's main thread). kDropped when the ring was full
    // (lpFill then is not called). While the thread runs, a send takes no lock: it writes its
    // slot, publishes it and looks whether the thread sleeps for good.
    Result Queue(ScriptSendKind kind, Fill lpFill, void* lpContext);
    // The same with the texts given.
    Result Queue(ScriptSendKind kind, const std::string& strTarget, const std::string& strText);
    // Carries out everything queued so far, then ends the thread; a later send starts it again.
    // A send queued from another thread while Stop runs, after the thread's last look at the
    // ring, counts as such a later send: Stop starts the thread again for it. Sends a failed
    // thread start left in the ring are carried out on the caller's thread.
    void Stop();
    // Sends not yet carried out (the one being carried out included).
    std::size_t Pending() const;
    // Sends dropped because the ring was full, over the queue's life.
    unsigned Drops() const { return nDrops.load(); }

private:
    static void* Body(void* lpArg);
    void Loop();
    bool Start();
    void PrepareLocked();
    bool Take(ScriptSend& send);
    void DeliverHere(ScriptSendKind kind, Fill lpFill, void* lpContext);
    void DrainLocked();
    void CarryOut(ScriptSend& send, bool fQueueThread);
    void StartAfterStop();

    // Sends published by the producer and taken by the consumer, counted from the start; the
    // ring holds nPublished - nTaken of them. Each written by one side only, on a cache line
    // of its own; the producer reads nTaken again only when its last reading says full.
    // Everything a send reads shares nPublished's line.
    alignas(64) std::atomic<std::size_t> nPublished{0};
    std::size_t nTakenSeen = 0;  // the producer's
    const std::size_t nCapacity;
    ScriptSendSlot* lpSlots = nullptr;  // vSlots' slots, once made
    // Whether the thread runs: written under mtxThread, read by a send without it.
    std::atomic<bool> fThread{false};
    // Set by the consumer before it sleeps for good (and cleared when it wakes): only then
    // does a send wake it.
    std::atomic<bool> fSleeping{false};
    alignas(64) std::atomic<std::size_t> nTaken{0};
    alignas(64) std::atomic<bool> fDelivering{false};
    const Deliver lpDeliver;
    std::vector<ScriptSendSlot> vSlots;  // made by Prepare, under mtxThread
    std::atomic<bool> fStop{false};
    std::mutex mtxSleep;  // the consumer's sleep and its wake-up only
    std::condition_variable cvWork;
    // The thread's start and stop (one Stop at a time). The send thread never takes it, and a
    // send takes it only when the thread does not run, so a native never waits for that thread.
    std::mutex mtxThread;
    std::mutex mtxStop;
    pthread_t hThread{};
    std::atomic<unsigned> nDrops{0};
};
