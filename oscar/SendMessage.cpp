// SendMessageICQ builds the ICBM send (0x0004/0x0006, channel 1) and queues it; relayed
// chat lines for a member who still has a line waiting are joined into that packet. Locks
// in the order of docs/architecture.md.
#include "oscar/SendMessage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "oscar/DGManager.h"
#include "oscar/EngineHooks.h"
#include "oscar/HtmlPeers.h"
#include "oscar/HtmlText.h"
#include "runtime/ByteReader.h"
#include "runtime/ClientSocket.h"
#include "runtime/Codepage.h"
#include "runtime/Sinhro.h"
#include "settings/Console.h"
#include "settings/Settings.h"

// Takes a text for one recipient and turns it into queued ICBM frames. SendMessageICQ checks its
// arguments under hSemSndMessage; outside a session the text waits in the outage queue, otherwise
// QueueText cuts it into parts, and QueueOneMessage builds each in the DGManager's builder and
// queues it or joins it to a packet still waiting. KeepUnsentMessages turns a lost session's
// frames back into waiting messages, and SendOutageQueue sends those by the same path. The
// semaphore covers the builder and this message counter; mtxOutage covers the outage queue and its
// drop count.
unsigned int dwMesNum = 0;

namespace {

constexpr unsigned short kFamilyIcbm = 0x0004;
constexpr unsigned short kSubtypeIcbmSend = 0x0006;
constexpr unsigned short kIcbmChannel = 0x0001;
constexpr unsigned short kTlvMessageBlock = 0x0002;
constexpr unsigned char kFragmentCapabilities = 0x05;
constexpr unsigned char kFragmentText = 0x01;
constexpr unsigned char kFragmentVersion = 0x01;
constexpr unsigned char kCapabilityText = 0x01;
// The fragments' bytes counted in the message block's TLV length besides the text.
constexpr unsigned short kBlockOverhead = 13;
// The charset word and the zero word that stand between the fragment's length and the text.
constexpr unsigned short kTextFragmentOverhead = 4;

const char* const kRecipientTooLong =
    "Message not sent: the recipient's screen name is longer than 15 characters";

bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    return true;
}

// Pure ASCII stays at one byte a character whatever the setting, so a frame holds twice as much of
// it.
bool SendsAsUcs2(std::string_view text) {
    return ocOutCharset.load() == OutCharset::kUcs2 && !IsAscii(text);
}

// The message SNAC's fields after the SNAC header, in wire order; lpText is CP1251.
void AddIcbmFields(DGManager& dgm, bool fBotMark, const char* szTo, std::size_t nTo,
                   const char* lpCp1251, std::size_t nCp1251) {
    // Converted first, because both length fields below count wire bytes, not CP1251 characters.
    WireText wire = ToWireText(std::string_view(lpCp1251, nCp1251), std::string_view(szTo, nTo));
    const char* lpText = wire.strBytes.data();
    std::size_t nText = wire.strBytes.size();
    dgm.AddDWORD(fBotMark ? kBotCookieHigh : kPlainCookieHigh);
    dgm.AddDWORD(fBotMark ? kBotCookieLow : kPlainCookieLow);
    dgm.AddWORD(kIcbmChannel);
    dgm.AddBYTE(static_cast<unsigned char>(nTo));
    dgm.AddSTR(static_cast<unsigned short>(nTo), szTo);
    dgm.AddWORD(kTlvMessageBlock);
    // Counts everything from the next byte to the end of the text: a 5-byte text gives 18 here and
    // 9 in the inner length.
    dgm.AddWORD(static_cast<unsigned short>(nText + kBlockOverhead));
    dgm.AddBYTE(kFragmentCapabilities);
    dgm.AddBYTE(kFragmentVersion);
    dgm.AddWORD(1);
    dgm.AddBYTE(kCapabilityText);
    dgm.AddBYTE(kFragmentText);
    dgm.AddBYTE(kFragmentVersion);
    dgm.AddWORD(static_cast<unsigned short>(nText + kTextFragmentOverhead));
    dgm.AddWORD(wire.wCharset);
    dgm.AddWORD(0);
    dgm.AddSTR(static_cast<unsigned short>(nText), lpText);
}

// Holds hSemSndMessage for the whole of one send, on every path.
class SendGuard {
public:
    // A semaphore has no owning thread: a second guard in the same thread waits for another count,
    // so functions called under a guard must not take one.
    SendGuard() { WaitForSingleObject(hSemSndMessage, INFINITE); }
    ~SendGuard() { ReleaseSemaphore(hSemSndMessage, 1, nullptr); }
    // A copy would release the semaphore a second time.
    SendGuard(const SendGuard&) = delete;
    SendGuard& operator=(const SendGuard&) = delete;
};

// One message of at most MaxMessageText bytes; false when no packet could be started.
bool QueueOneMessage(DGManager& dgm, const char* szTo, std::size_t nTo, const char* lpText,
                     std::size_t nText, void* lpSocket, bool fDirect, bool fBotMark) {
    if (!dgm.CreatePacket(kFlapChannelSnac)) return false;
    dgm.AddSNAC(kFamilyIcbm, kSubtypeIcbmSend, dwMesNum);
    AddIcbmFields(dgm, fBotMark, szTo, nTo, lpText, nText);
    // A spoilt frame is dropped without using up a number, yet the result is true, so QueueText
    // goes on with the next part.
    if (dgm.IsPacketSpoilt()) {
        dgm.DiscardPacket();
        return true;
    }
    if (fDirect) {
        dgm.SendPacket(lpSocket, false, szTo, dwMesNum, lpText, nText);
        ++dwMesNum;
    } else if (!dgm.AddMessageToPacket(lpSocket, true, szTo, dwMesNum, lpText, nText)) {
        // A joined line leaves under the waiting packet's number, so only a message queued as its
        // own packet advances the counter.
        ++dwMesNum;
    }
    return true;
}

// ---- The outage queue ------------------------------------------------------------------

struct WaitingMessage {
    std::string strTo;
    std::string strText;
    // False for a relayed chat line, which may be joined to a waiting packet; true always makes a
    // packet of its own.
    bool fDirect = false;
    // Selects the cookie the frame is built with; HasBotMark reads it back from a returned frame.
    bool fBotMark = false;

    // A reply may carry a password (a role password being set): wiped when it goes.
    WaitingMessage() = default;
    WaitingMessage(std::string strToIn, std::string strTextIn, bool fDirectIn, bool fBotMarkIn)
        : strTo(std::move(strToIn)),
          strText(std::move(strTextIn)),
          fDirect(fDirectIn),
          fBotMark(fBotMarkIn) {}
    WaitingMessage(WaitingMessage&&) = default;
    WaitingMessage& operator=(WaitingMessage&& other) {
        // Wiped before the assignment, which may free or replace the old buffer and leave its text
        // in memory.
        WipeMemory(&strText[0], strText.capacity());
        strTo = std::move(other.strTo);
        strText = std::move(other.strText);
        fDirect = other.fDirect;
        fBotMark = other.fBotMark;
        return *this;
    }
    // Covers the capacity, not just the length, since a moved-from or shortened string can still
    // hold old characters past its end.
    ~WaitingMessage() { WipeMemory(&strText[0], strText.capacity()); }
};

// Guarded by mtxOutage (taken after hSemSndMessage, never with the engine's locks).
std::mutex mtxOutage;
// Oldest first: new messages join at the back, a lost session's at the front, and both sending and
// dropping take from the front.
std::deque<WaitingMessage> dqOutage;
unsigned long nOutageDropped = 0;
constexpr unsigned long kOutageReportEvery = 1000;

// Called for every kOutageReportEvery-th drop (KeepWaiting picks it).
void ReportOutageDrop(unsigned long nDropped) {
    String strLine;
    strLine.sprintf("Not in session: more than %u messages wait, the oldest is dropped "
                    "(%lu so far)",
                    static_cast<unsigned>(kOutageLimit), nDropped);
    OutToConsole(strLine, fSysHist);
}

// Appends (or, for a lost session's messages, which are older, puts in front in order).
void KeepWaiting(std::vector<WaitingMessage>&& vMessages, bool fFront) {
    // Set under the lock but reported after it, so the console is not called with mtxOutage held.
    unsigned long nReport = 0;
    {
        std::lock_guard<std::mutex> guard(mtxOutage);
        if (fFront)
            dqOutage.insert(dqOutage.begin(), std::make_move_iterator(vMessages.begin()),
                            std::make_move_iterator(vMessages.end()));
        else
            for (WaitingMessage& message : vMessages) dqOutage.push_back(std::move(message));
        // Drops from the front whichever end was added to: three messages restored in front of a
        // full queue are themselves the three dropped.
        while (dqOutage.size() > kOutageLimit) {
            dqOutage.pop_front();
            ++nOutageDropped;
            // Picks the 1st, 1001st, 2001st drop and so on, which keeps a long outage from
            // flooding the console.
            if (nOutageDropped % kOutageReportEvery == 1) nReport = nOutageDropped;
        }
    }
    if (nReport != 0) ReportOutageDrop(nReport);
}

bool InSession() {
    if (fWellCome) return false;
    auto pfnInSession = CurrentEngineHooks().InSession;
    // With no hook installed the answer is yes, and messages are queued at once.
    return pfnInSession == nullptr || pfnInSession();
}

// The ICBM send's cookie: its low half tells the bot mark from the plain cookie.
bool HasBotMark(const std::vector<unsigned char>& vFrame) {
    constexpr std::size_t kCookieLowOffset = kFlapHeaderSize + kSnacHeaderSize + 4;
    ByteReader reader(vFrame.data(), vFrame.size());
    unsigned int dwLow;
    // A frame too short to hold the cookie counts as marked.
    if (!reader.Skip(kCookieLowOffset) || !reader.ReadDWORD(&dwLow)) return true;
    return dwLow == kBotCookieLow;
}

// The recipient's screen name of a queued ICBM send.
std::string RecipientOf(const std::vector<unsigned char>& vFrame) {
    ByteReader reader(vFrame.data(), vFrame.size());
    unsigned char bLength;
    const unsigned char* lpName;
    // A missing or overlong name yields an empty string, which KeepUnsentMessages takes as a
    // reason to skip the frame.
    if (!reader.Skip(kIcbmRecipientOffset) || !reader.ReadBYTE(&bLength) ||
        bLength > kMaxScreenName || !reader.ReadBytes(bLength, &lpName))
        return std::string();
    return std::string(reinterpret_cast<const char*>(lpName), bLength);
}

// Queues one message of a text; hSemSndMessage held. A text longer than one frame holds
// leaves as several messages, in order; a UCS-2 text takes two wire bytes for each of its
// characters.
void QueueText(DGManager& dgm, const char* szTo, std::size_t nTo, const char* lpText,
               std::size_t nText, void* lpSocket, bool fDirect, bool fBotMark) {
    std::size_t nMax = MaxMessageText(nTo);
    // With nMax at 1000, a UCS-2 text is cut at 500 characters.
    std::size_t nChunk = SendsAsUcs2(std::string_view(lpText, nText)) ? nMax / 2 : nMax;
    std::size_t nOffset = 0;
    // The test comes last so that an empty text still leaves as one message.
    do {
        std::size_t nPart = nText - nOffset < nChunk ? nText - nOffset : nChunk;
        // HTML escapes take up to six bytes a character (twelve as UCS-2): the part shrinks
        // until its wire form fits.
        for (std::size_t nWire;
             nPart > 1 && (nWire = WireTextLength(std::string_view(lpText + nOffset, nPart),
                                                  std::string_view(szTo, nTo))) > nMax;)
            nPart -= std::max<std::size_t>(1, (nWire - nMax) / 12);
        // Shrinking example: with nMax 1000, a part of 1000 characters whose wire form is 2200
        // bytes loses 1200 / 12 = 100 characters and is measured again at 900. It stops at one
        // character, so the offset still advances. When no packet can be started, the rest of the
        // text is given up.
        if (!QueueOneMessage(dgm, szTo, nTo, lpText + nOffset, nPart, lpSocket, fDirect, fBotMark))
            return;
        nOffset += nPart;
    } while (nOffset < nText);
}

}  // namespace

// Wraps for HTML recipients before choosing the charset, because the choice must be made on the
// text that really leaves. An empty recipient skips the wrapping.
WireText ToWireText(std::string_view text, std::string_view recipient) {
    // Declared outside the branch because text points into it until the conversion below is done.
    std::string strHtml;
    if (!recipient.empty() && IsHtmlRecipient(recipient)) {
        strHtml = WrapHtml(text);
        text = strHtml;
    }
    WireText wire;
    if (SendsAsUcs2(text)) {
        wire.wCharset = kCharsetUcs2;
        wire.strBytes = Cp1251ToUcs2BE(text);
    } else {
        wire.strBytes.assign(text.data(), text.size());
    }
    return wire;
}

// Must agree with ToWireText, since splitting and joining rely on it. For plain recipients it
// computes the size without converting: ten characters with a Cyrillic one among them give 20
// bytes under UCS-2.
std::size_t WireTextLength(std::string_view text, std::string_view recipient) {
    if (!recipient.empty() && IsHtmlRecipient(recipient))
        return ToWireText(text, recipient).strBytes.size();
    return SendsAsUcs2(text) ? 2 * text.size() : text.size();
}

void KeepUnsentMessages(std::vector<QueuedPacket>&& vMessages) {
    std::vector<WaitingMessage> vWaiting;
    for (QueuedPacket& packet : vMessages) {
        // The recipient comes from the frame, but the text from strText: the frame holds the wire
        // form, which would otherwise be wrapped or converted twice.
        std::string strTo = RecipientOf(packet.vBytes);
        if (!strTo.empty())
            vWaiting.push_back(WaitingMessage(strTo, packet.strText, !packet.fChatMessage,
                                              HasBotMark(packet.vBytes)));
        // The waiting message has its own copy by now; skipped frames are wiped as well.
        WipeMemory(packet.vBytes.data(), packet.vBytes.size());
        WipeMemory(&packet.strText[0], packet.strText.capacity());
    }
    if (!vWaiting.empty()) KeepWaiting(std::move(vWaiting), true);
}

void SendOutageQueue() {
    for (;;) {
        // Taken anew for each message, so other senders can get in between, and the manager and
        // the session are checked again every time.
        SendGuard guard;
        DGManager* lpManager = lpdgManager;
        if (lpManager == nullptr || !InSession()) return;
        WaitingMessage message;
        {
            std::lock_guard<std::mutex> lock(mtxOutage);
            if (dqOutage.empty()) return;
            message = std::move(dqOutage.front());
            // Removed before sending, so mtxOutage is free again when QueueText reaches the
            // engine's locks.
            dqOutage.pop_front();
        }
        void* lpSocket = CallHook<&EngineHooks::MainConnection>();
        QueueText(*lpManager, message.strTo.c_str(), message.strTo.size(), message.strText.data(),
                  message.strText.size(), lpSocket, message.fDirect, message.fBotMark);
    }
}

std::size_t OutageQueueLength() {
    std::lock_guard<std::mutex> guard(mtxOutage);
    return dqOutage.size();
}

unsigned long OutageDropped() {
    std::lock_guard<std::mutex> guard(mtxOutage);
    return nOutageDropped;
}

// Each element's destructor wipes its text. The drop count is kept, and a message SendOutageQueue
// has already taken out still goes its way.
void ClearOutageQueue() {
    std::lock_guard<std::mutex> guard(mtxOutage);
    dqOutage.clear();
}

// A longer name leaves less room for text: nine characters cost nine bytes. The subtraction is
// unsigned, so the name's length has to be checked beforehand.
std::size_t MaxMessageText(std::size_t nRecipientLength) {
    return kBuildBufferSize - kIcbmOverhead - nRecipientLength;
}

// Returns silently without a manager, a recipient or, for a relayed line, a known sender; only an
// overlong recipient is reported. The sender is used for that check alone and does not enter the
// frame.
void SendMessageICQ(char* szFrom, char* szTo, String strText, TCustomWinSocket* lpSocket,
                    bool fDirect, bool fBotMark) {
    SendGuard guard;
    DGManager* lpManager = lpdgManager;
    if (lpManager == nullptr) return;
    if (lpSocket == nullptr) lpSocket = CallHook<&EngineHooks::MainConnection>();
    if (szTo == nullptr || szTo[0] == '\0') return;
    std::size_t nTo = strlen(szTo);
    if (nTo > kMaxScreenName) {
        OutToConsole(kRecipientTooLong, fSysHist);
        return;
    }
    if (!fDirect) {
        if (szFrom == nullptr || szFrom[0] == '\0') return;
        if (CallHook<&EngineHooks::ContactName>(szFrom).IsEmpty()) return;
    }
    const char* lpText = strText.c_str();
    std::size_t nText = strText.Length();
    // Asked under the guard, after the checks, so only acceptable messages wait. The socket is not
    // stored: SendOutageQueue asks for the main connection when it sends.
    if (!InSession()) {
        std::vector<WaitingMessage> vOne;
        vOne.push_back(
            WaitingMessage(std::string(szTo, nTo), std::string(lpText, nText), fDirect, fBotMark));
        KeepWaiting(std::move(vOne), false);
        return;
    }
    // A text longer than one frame holds leaves as several messages, in order.
    QueueText(*lpManager, szTo, nTo, lpText, nText, lpSocket, fDirect, fBotMark);
}

void SendMessageICQ(char* szFrom, char* szTo, String strText, void* lpSocket, bool fDirect,
                    bool fBotMark) {
    // The cast selects the overload above; passing the void pointer on would call this one again.
    SendMessageICQ(szFrom, szTo, strText, static_cast<TCustomWinSocket*>(lpSocket), fDirect,
                   fBotMark);
}

void SendMessageICQ(char* szFrom, char* szTo, char* szText, void* lpSocket, bool fDirect,
                    bool fBotMark) {
    SendMessageICQ(szFrom, szTo, String(szText), static_cast<TCustomWinSocket*>(lpSocket), fDirect,
                   fBotMark);
}

void SendToName(char* szName, char* szText) {
    if (szName == nullptr) return;
    String strUIN = CallHook<&EngineHooks::ContactUIN>(szName);
    if (strUIN.IsEmpty()) return;
    // A copy, because the recipient parameter is a pointer to writable characters.
    std::string strTo(strUIN.c_str());
    // The empty sender is accepted because a direct message skips the sender check.
    char szEmpty[] = "";
    SendMessageICQ(szEmpty, &strTo[0], String(szText), static_cast<TCustomWinSocket*>(nullptr),
                   true, false);
}

void SendOnUIN(char* szUIN, char* szText) { SendOnUIN(szUIN, String(szText)); }

void SendOnUIN(char* szUIN, String strText) {
    char szEmpty[] = "";
    SendMessageICQ(szEmpty, szUIN, strText, static_cast<TCustomWinSocket*>(nullptr), true, false);
}

bool DGManager::AddMessageToPacket(void* lpSocket, bool fJoin, char* szUIN, unsigned int dwNumber,
                                   char* szText) {
    // The const casts select the overload below instead of this one; a null text counts as empty.
    return AddMessageToPacket(lpSocket, fJoin, static_cast<const char*>(szUIN), dwNumber,
                              static_cast<const char*>(szText),
                              szText != nullptr ? strlen(szText) : 0);
}

// Returns true when the line was merged into a waiting packet and false when it went to SendPacket
// as its own, which tells QueueOneMessage whether the number was used.
bool DGManager::AddMessageToPacket(void* lpSocket, bool fJoin, const char* szUIN,
                                   unsigned int dwNumber, const char* lpText,
                                   std::size_t nTextLength) {
    if (fJoin && szUIN != nullptr) {
        unsigned int dwUIN = static_cast<unsigned int>(strtoul(szUIN, nullptr, 10));
        // Held from the search to the end of the rewrite, and released before the SendPacket call
        // below.
        std::lock_guard<std::mutex> guard(mtxQueue);
        Datagram* lpWaiting = FindJoinable(dwUIN);
        std::string strJoined;
        if (lpWaiting != nullptr) {
            strJoined = lpWaiting->strText + "\r\n";
            strJoined.append(lpText, nTextLength);
        }
        // The joined text is measured as a whole, since one non-ASCII line can turn all of it into
        // UCS-2: 10 ASCII characters, the line break and 10 Cyrillic ones make 22 characters, 44
        // bytes.
        if (lpWaiting != nullptr &&
            WireTextLength(strJoined,
                           std::string_view(lpWaiting->szRecipient, lpWaiting->bRecipientLength)) <=
                kJoinLimit) {
            // Rebuild the waiting frame in the builder, which this caller holds; the sender
            // cannot take the datagram meanwhile (queue lock).
            lpBuild.reset(new unsigned char[kBuildBufferSize]());
            // The fresh buffer has replaced the frame QueueOneMessage built for the new line
            // alone, so the FLAP start is written again by hand.
            lpBuild[0] = kFlapStart;
            lpBuild[1] = kFlapChannelSnac;
            fBuildSpoilt = false;
            // The waiting packet keeps its own message number.
            AddSNAC(kFamilyIcbm, kSubtypeIcbmSend, lpWaiting->dwMessageId);
            AddIcbmFields(*this, true, lpWaiting->szRecipient, lpWaiting->bRecipientLength,
                          strJoined.data(), strJoined.size());
            unsigned short wLength = PacketLength();
            // Bytes, length and text change together: after a loss KeepUnsentMessages takes the
            // recipient from the bytes and the text from strText.
            lpWaiting->vBytes.assign(lpBuild.get(), lpBuild.get() + wLength);
            lpWaiting->wLength = wLength;
            lpWaiting->strText = std::move(strJoined);
            // This path does not reach SendPacket, so the builder is given back here.
            ReleaseBuilder();
            return true;
        }
    }
    // Nothing to join, or the result would exceed kJoinLimit: the frame the caller built is still
    // in the builder and is sent as it stands.
    SendPacket(lpSocket, true, szUIN, dwNumber, lpText, nTextLength);
    return false;
}
