// The hand-off of chat lines, joins and leaves from the client's threads to the scripts:
// writers append under one lock into a bounded first-in first-out queue; the host's main
// thread takes everything pending on its tick and calls the scripts without holding the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

// Sizes of one pending message's buffers (text 2047 and name 63 characters at most).
constexpr std::size_t kICQMessageSize = 2048;
constexpr std::size_t kICQFromSize = 64;
constexpr std::size_t kICQUINSize = 16;
// Messages held at most; when full the oldest is dropped (and the console says so).
constexpr std::size_t kHandOffCapacity = 256;

// What a pending entry tells the scripts; each kind has its own public.
enum ICQEventKind : int {
    kEventMessage = 0,  // OnICQMessage(name[], text[])
    kEventJoin = 1,     // OnICQJoin(name[], uin[])
    kEventLeave = 2,    // OnICQLeave(name[], uin[], reason)
};

struct ICQMessage {
    char szICQFrom[kICQFromSize];
    char szICQMessage[kICQMessageSize];
    char szICQUIN[kICQUINSize];  // joins and leaves
    int nKind;
    int nReason;  // leaves: a LeaveReason (bot/Contacts.h)
};

class HandOffQueue {
public:
    explicit HandOffQueue(std::size_t nCapacity);
    HandOffQueue(const HandOffQueue&) = delete;
    HandOffQueue& operator=(const HandOffQueue&) = delete;

    // Copies the name and the text in (cut to 63 and 2047 bytes). False when the queue was
    // full and its oldest message was dropped to make room.
    bool Post(const char* szFrom, const char* szText);
    // The same for a join or a leave of the chat (the UIN cut to 15 bytes).
    bool PostEvent(int nKind, const char* szFrom, const char* szUIN, int nReason);
    // Moves every pending message, oldest first, into vOut (replacing its contents) and
    // clears their slots. A queue with nothing pending costs one flag test.
    void TakeAll(std::vector<ICQMessage>& vOut);
    // Drops everything pending.
    void Clear();
    // With fValue, every post is dropped at once: a bot without a host (`vorbel console`)
    // has nobody who takes them, and a full queue would report a drop on every line.
    void SetDiscard(bool fValue) { fDiscard.store(fValue, std::memory_order_relaxed); }
    bool HasPending() const { return fMessage.load(std::memory_order_acquire); }
    std::size_t Pending();

private:
    bool PostEntry(const ICQMessage& entry);

    // Guards vSlots, nFirst and nCount. fMessage mirrors nCount != 0 for the tick's cheap test;
    // it has a cache line to itself, written only when a message comes or goes, so that the
    // tick's load never waits for a line that another thread's lock or data keeps moving.
    std::mutex mtxSlots;
    std::vector<ICQMessage> vSlots;
    std::size_t nFirst = 0;
    std::size_t nCount = 0;
    std::atomic<bool> fDiscard{false};
    alignas(64) std::atomic<bool> fMessage{false};
};

// The process's hand-off queue.
extern HandOffQueue hoICQMessages;

// For the writers (incoming ICQ messages, chat text typed on the console): hands the
// sender's roster name and the text to the scripts, delivered on the host's next tick. The
// chat's joins and leaves recorded before it go first.
void PostICQMessage(const char* szFrom, const char* szText);
