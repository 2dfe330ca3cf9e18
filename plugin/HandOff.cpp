// The bounded FIFO between the packet/worker threads and the host's main thread. Every
// message reaches the scripts in arrival order; only an overflow drops, oldest first.
#include "plugin/HandOff.h"

#include <cstdio>
#include <cstring>

#include "bot/BotHooks.h"
#include "plugin/ChatView.h"
#include "runtime/TickLayout.h"
#include "settings/Console.h"

// Beside ProcessTick's code in vorbel.so: the tick reads its flag after every sleep of the host.
VORBEL_TICK_DATA HandOffQueue hoICQMessages(kHandOffCapacity);

namespace {

// Zero-fills the whole buffer, then copies at most nSize - 1 bytes, so the text always ends in a
// zero: a 70-byte name in the 64-byte field keeps 63. A null source leaves an empty text. nSize
// must be at least 1.
void CopyCut(char* szDest, std::size_t nSize, const char* szSource) {
    std::memset(szDest, 0, nSize);
    if (szSource) {
        std::strncpy(szDest, szSource, nSize - 1);
    }
}

}  // namespace

// A capacity of 0 becomes 1, since the ring's index arithmetic divides by the slot count.
HandOffQueue::HandOffQueue(std::size_t nCapacity) : vSlots(nCapacity ? nCapacity : 1) {
    std::memset(vSlots.data(), 0, vSlots.size() * sizeof(ICQMessage));
}

bool HandOffQueue::Post(const char* szFrom, const char* szText) {
    ICQMessage entry{};
    entry.nKind = kEventMessage;
    CopyCut(entry.szICQFrom, kICQFromSize, szFrom);
    CopyCut(entry.szICQMessage, kICQMessageSize, szText);
    return PostEntry(entry);
}

// The message text stays empty; the reason is read on delivery only for leaves.
bool HandOffQueue::PostEvent(int nKind, const char* szFrom, const char* szUIN, int nReason) {
    ICQMessage entry{};
    entry.nKind = nKind;
    entry.nReason = nReason;
    CopyCut(entry.szICQFrom, kICQFromSize, szFrom);
    CopyCut(entry.szICQUIN, kICQUINSize, szUIN);
    return PostEntry(entry);
}

bool HandOffQueue::PostEntry(const ICQMessage& entry) {
    if (fDiscard.load(std::memory_order_relaxed)) {
        return true;
    }
    bool fDropped = false;
    char szDroppedFrom[kICQFromSize] = {};
    {
        std::lock_guard<std::mutex> lk(mtxSlots);
        // With 256 slots full and nFirst at 255, the drop moves nFirst to 0 and nCount to 255, so
        // the new entry lands in slot 255, the one just freed.
        if (nCount == vSlots.size()) {
            ICQMessage& oldest = vSlots[nFirst];
            std::memcpy(szDroppedFrom, oldest.szICQFrom, kICQFromSize);
            std::memset(&oldest, 0, sizeof oldest);
            nFirst = (nFirst + 1) % vSlots.size();
            --nCount;
            fDropped = true;
        }
        vSlots[(nFirst + nCount) % vSlots.size()] = entry;
        ++nCount;
        fMessage.store(true, std::memory_order_release);
    }
    // Reported after the lock is released, so console output holds up neither other writers nor
    // the tick.
    if (fDropped) {
        char szLine[160];
        std::snprintf(szLine, sizeof szLine,
                      "icq_plug: scripts are behind, the oldest message (from %s) was dropped",
                      szDroppedFrom);
        OutToConsole(szLine, false);
    }
    return !fDropped;
}

void HandOffQueue::TakeAll(std::vector<ICQMessage>& vOut) {
    vOut.clear();
    // Tested without the lock: a message posted just after this waits for the next call.
    if (!HasPending()) {
        return;
    }
    std::lock_guard<std::mutex> lk(mtxSlots);
    for (std::size_t i = 0; i < nCount; ++i) {
        ICQMessage& slot = vSlots[(nFirst + i) % vSlots.size()];
        // Allocates under the lock unless the caller has reserved room, as DeliverPending does.
        vOut.push_back(slot);
        std::memset(&slot, 0, sizeof slot);
    }
    nFirst = 0;
    nCount = 0;
    // Cleared while still locked; after unlocking, this could erase the flag of a newly posted
    // message and leave it waiting until another post.
    fMessage.store(false, std::memory_order_release);
}

// PluginAmxLoad calls this, so entries pending when a script loads reach no script.
void HandOffQueue::Clear() {
    std::lock_guard<std::mutex> lk(mtxSlots);
    for (std::size_t i = 0; i < nCount; ++i) {
        std::memset(&vSlots[(nFirst + i) % vSlots.size()], 0, sizeof(ICQMessage));
    }
    nFirst = 0;
    nCount = 0;
    fMessage.store(false, std::memory_order_release);
}

std::size_t HandOffQueue::Pending() {
    std::lock_guard<std::mutex> lk(mtxSlots);
    return nCount;
}

void PostICQMessage(const char* szFrom, const char* szText) {
    FlushChatChanges();
    hoICQMessages.Post(szFrom, szText);
}

namespace {

// The bot's chat lines for the scripts come here (bot/BotHooks.h).
const bool fBotPostsHere = (botHooks.pfnPostLine = PostICQMessage, true);

}  // namespace
