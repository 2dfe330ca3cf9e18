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

// The entries one take moved out of the queue, oldest first. The storage stays from take to
// take, and every entry is zero beyond its texts: a take copies, and a wipe clears, only as far
// as each text goes, so a short line on the host's thread touches a few cache lines and not
// its 2 KiB buffer, and a reused entry never keeps an old chat line.
class TakenMessages {
public:
    TakenMessages() = default;
    TakenMessages(const TakenMessages&) = delete;
    TakenMessages& operator=(const TakenMessages&) = delete;

    const ICQMessage* begin() const { return vEntries.data(); }
    const ICQMessage* end() const { return vEntries.data() + nCount; }
    std::size_t size() const { return nCount; }
    bool empty() const { return nCount == 0; }
    const ICQMessage& operator[](std::size_t i) const { return vEntries[i]; }
    const ICQMessage& back() const { return vEntries[nCount - 1]; }
    // Room for n entries without allotting on a take.
    void reserve(std::size_t n) { vEntries.reserve(n); }
    // Wipes the entries as far as their texts go and forgets them.
    void clear();

private:
    friend class HandOffQueue;
    // The next entry, all zero.
    ICQMessage& Append();

    std::vector<ICQMessage> vEntries;  // grows only; entries from nCount on are all zero
    std::size_t nCount = 0;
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
    // Moves every pending message, oldest first, into out (replacing its contents) and
    // clears their slots. A queue with nothing pending costs one flag test.
    void TakeAll(TakenMessages& out);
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
