// The protocol engine (one instance, lpdgManager): the packet builder through which every
// outgoing packet is assembled, the outgoing queue with its model of the server's rate
// classes, and the state of login, service, incoming messages and the server-side list.
// Each section below names the file that implements it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "oscar/Flap.h"
#include "runtime/Secret.h"
#include "settings/Settings.h"

class ByteReader;

class TCustomWinSocket;

// The send batch: up to the batch limit of frames written with one socket call.
constexpr unsigned kBatchBufferSize = 65536;
// Screen names of queued chat messages: one length byte and at most this many characters.
constexpr unsigned kMaxScreenName = 15;
// Frame offset of the recipient's length byte in an ICBM send (FLAP 6 + SNAC 10 + cookie 8 +
// channel 2).
constexpr unsigned kIcbmRecipientOffset = 26;
// Messages that may wait in the outgoing queue; beyond it the oldest is dropped and the
// console says so. The session's own packets wait ahead of them, unbounded (they are few).
constexpr unsigned kOutQueueLimit = 2048;
// Most recent chat messages remembered for the off-line detection.
constexpr unsigned kOfflineListMax = 31;
// Pace intervals of the send timer, in milliseconds: normal, slow, slower, slowest.
constexpr int kPaceNormal = 0;
constexpr int kPaceSlow = 1;
constexpr int kPaceSlower = 2;
constexpr int kPaceSlowest = 3;
constexpr int kPaceCount = 4;

// One queued packet, or the send batch being assembled.
struct Datagram {
    unsigned short wLength = 0;          // bytes of the frame(s), FLAP headers included
    bool fChatMessage = false;           // a relayed chat line, dropped if its recipient left
    bool fMessage = false;               // a message (ICBM send), not the session's own traffic
    std::string strText;                 // chat messages: the plain text, for joining
    unsigned char bRecipientLength = 0;  // the screen name at frame offset 26
    char szRecipient[kMaxScreenName + 1] = {};
    std::vector<unsigned char> vBytes;  // the frame(s); a batch reserves kBatchBufferSize
    void* lpSocket = nullptr;           // the connection the packet goes to
    unsigned int dwRecipientUIN = 0;    // chat messages: the recipient as a number
    unsigned int dwMessageId = 0;       // chat messages: the SNAC request id

    // The login request carries the roasted password: the bytes are wiped when they go.
    Datagram() = default;
    Datagram(const Datagram&) = default;
    Datagram(Datagram&&) = default;
    Datagram& operator=(const Datagram&) = default;
    Datagram& operator=(Datagram&&) = default;
    ~Datagram() {
        WipeMemory(vBytes.data(), vBytes.size());  // a batch's reserve beyond it was never written
        WipeMemory(&strText[0], strText.capacity());
    }
};

// One rate class of the server, as the engine models it.
struct PacketLimits {
    unsigned short wClassId = 0;
    unsigned int dwWindowSize = 0;
    unsigned int dwClearLevel = 0;
    unsigned int dwAlertLevel = 0;
    unsigned int dwLimitLevel = 0;
    unsigned int dwDisconnectLevel = 0;
    unsigned int dwCurrentLevel = 0;  // the engine's estimate of the server's level
    unsigned int dwMaxLevel = 0;
    unsigned int dwServerLastTime = 0;  // as received
    unsigned int dwTmpLevel = 0;        // projected level while a batch is assembled
    unsigned int dwLastTime = 0;        // engine time of the last update of the level
    unsigned int dwTmpLastTime = 0;     // engine time of the projected level
    unsigned char bState = 0;           // as received, not interpreted
    // The level by the server's own formula (elapsed time counted once), kept beside the
    // estimate, which may be generous: whatever the estimate says, nothing is sent that takes
    // this level to the alert level, below which the server warns, then drops, then signs off.
    unsigned int dwExactLevel = 0;
    unsigned int dwExactLastTime = 0;
    unsigned int dwExactTmpLevel = 0;  // its projection while a batch is assembled
    unsigned int dwExactTmpLastTime = 0;
};

// The rate map: (family, subtype) to rate class; newest entries first.
struct RateEntry {
    unsigned short wSubtype;
    unsigned short wClassId;
};
struct RateBond {
    unsigned short wFamily;
    std::deque<RateEntry> dqEntries;
};

// (recipient, message id) of a chat message sent, for the off-line detection.
struct DetectOffline {
    unsigned int dwUIN;
    unsigned int dwMessageId;
};

// A copy of a queued packet, for inspection (tests, diagnostics).
struct QueuedPacket {
    std::vector<unsigned char> vBytes;
    void* lpSocket;
    bool fChatMessage;
    unsigned int dwRecipientUIN;
    unsigned int dwMessageId;
    std::string strText;
};

class DGManager {
public:
    DGManager();
    ~DGManager();
    DGManager(const DGManager&) = delete;
    DGManager& operator=(const DGManager&) = delete;

    // ---- Packet builder (oscar/DGManager.cpp) ----------------------------------------
    // CreatePacket takes hSemCreatePack until SendPacket (or a join) gives it back. An
    // append that would not fit the build buffer spoils the packet: one console line, and
    // SendPacket then discards it instead of queueing it.
    bool CreatePacket(unsigned char bChannel);
    void AddSNAC(unsigned short wFamily, unsigned short wSubtype, unsigned int dwRequestId);
    void AddBYTE(unsigned char bValue);
    void AddWORD(unsigned short wValue);
    void AddDWORD(unsigned int dwValue);
    void AddSTR(unsigned short wLength, const void* lpBytes);
    void AddTLVBYTE(unsigned short wType, unsigned char bValue);
    void AddTLVWORD(unsigned short wType, unsigned short wValue);
    void AddTLVDWORD(unsigned short wType, unsigned int dwValue);
    void AddTLVSTR(unsigned short wType, unsigned short wLength, const void* lpBytes);
    void SendPacket(void* lpSocket, bool fFlag);
    // The chat-message form for relayed chat lines: queued as a chat-message datagram that
    // keeps the recipient, the message number and the text for joining.
    void SendPacket(void* lpSocket, bool fFlag, char* szUIN, unsigned int dwMesId, char* szText);
    void SendPacket(void* lpSocket, bool fFlag, const char* szUIN, unsigned int dwMesId,
                    const char* lpText, std::size_t nTextLength);
    // Whether a packet is under construction, its frame so far, and whether it was spoilt.
    bool IsPacketOpen() const { return lpBuild != nullptr; }
    const unsigned char* PacketBytes() const { return lpBuild.get(); }
    unsigned short PacketLength() const;
    bool IsPacketSpoilt() const { return fBuildSpoilt; }
    // Frees the packet under construction and releases the builder without queueing it.
    void DiscardPacket();

    // Stamped on every frame sent; never reset on reconnection.
    std::atomic<unsigned short> wFlapSequence;

    // ---- Outgoing queue, rate model, speed regime (oscar/OutQueue.cpp) ---------------
    // The queue holds two lines: the session's own packets (keep-alives, replies, set-up and
    // list packets), which always leave first, and the messages, at most kOutQueueLimit of
    // them. The one sender takes packets from its front into a batch (CreateDatagram, then
    // ComplectDatagram: "complete" it) as far as the rate model allows, and writes the batch
    // with one socket call (SendDatagrams).

    // Queues one frame (its length read from its FLAP header) for lpSocket. The long form is a
    // message with its recipient, message id and text kept beside the bytes: a relayed chat
    // line (fChatMessage), which later lines for the same recipient join, and is dropped if
    // the recipient leaves the chat before it goes; any message, which a lost session hands
    // back (EmptyQueue).
    void AddPacket(void* lpSocket, const unsigned char* lpFrame, bool fChatMessage);
    void AddPacket(void* lpSocket, const unsigned char* lpFrame, bool fChatMessage,
                   const char* szUIN, unsigned int dwMesId, const char* lpText,
                   std::size_t nTextLength);
    // Drops the packet that would leave next; false when nothing waits.
    bool DeletePacket();
    // Empties the whole queue at a new connection or a stop: the messages in it go to
    // the KeepUnsent hook for the next session (those that carry their text), the rest is
    // dropped, and the exact rate levels are
    // forgotten (the next session's rate reply brings them). Formerly ClearStack.
    void EmptyQueue();
    // Drops the batch being built or written by a sender that was given up, giving its
    // sequence numbers back; its packets are not sent. Nothing when no batch is there or its
    // sender still holds it. Formerly ClearSndMessages.
    void AbandonBatch();
    // One sender's run: up to wMaxBatches batches; the number written. A second sender
    // meanwhile returns at once (0), as does one facing a connection known to be lost.
    unsigned short SendDatagrams(unsigned short wMaxBatches);
    // Starts the batch with the packet at the front (dropping chat lines whose recipient left)
    // if its rate class allows a packet now; false when nothing may go.
    bool CreateDatagram();
    // Fills the batch up to wBatchLimit frames for the same connection, each as far as its
    // rate class allows; stops at the first that may not go.
    void ComplectDatagram();
    // After a batch is written: each of its frames lowers its class's level once.
    void CalcNewLevel();
    // How many packets of the class could go now before the level reaches the threshold of
    // wLevelType (0: none; only 0 against more matters); moves the projected level on.
    unsigned short CheckRateLevel(unsigned short wClassId);

    // A rate class as the server describes it (a new class, or a notice for a known one).
    void SetLimitLevels(unsigned short wClassId, unsigned int dwWindow, unsigned int dwClear,
                        unsigned int dwAlert, unsigned int dwLimit, unsigned int dwDisconnect,
                        unsigned int dwCurrent, unsigned int dwMax, unsigned int dwLastTime,
                        unsigned char bState);
    bool GetLimitLevels(unsigned short wClassId, unsigned int* lpWindow, unsigned int* lpClear,
                        unsigned int* lpAlert, unsigned int* lpLimit, unsigned int* lpDisconnect,
                        unsigned int* lpCurrent, unsigned int* lpMax, unsigned int* lpLastTime,
                        unsigned char* lpState);
    // One field of a class: the modelled level and its time, and their projection while a
    // batch is built ("Tmp"). Unknown classes read 0 and ignore writes.
    void SetRateLevel(unsigned short wClassId, unsigned int dwLevel);
    unsigned int GetRateLevel(unsigned short wClassId);
    void SetLastTime(unsigned short wClassId, unsigned int dwTime);
    unsigned int GetLastTime(unsigned short wClassId);
    void SetTmpLevel(unsigned short wClassId, unsigned int dwLevel);
    unsigned int GetTmpLevel(unsigned short wClassId);
    void SetTmpLastTime(unsigned short wClassId, unsigned int dwTime);
    unsigned int GetTmpLastTime(unsigned short wClassId);

    // The rate map: which class a (family, subtype) belongs to (0: none known).
    void AddRateClass(unsigned short wFamily, unsigned short wSubtype, unsigned short wClassId);
    unsigned short GetRateClass(unsigned short wFamily, unsigned short wSubtype);
    std::size_t RateMapEntries();   // (family, subtype) pairs known (tests, diagnostics)
    unsigned short GetRateClass();  // of the first queued packet
    // The classes of the frames in the batch, one entry a frame, for CalcNewLevel.
    void AddCls(unsigned short wClassId);
    void ClearClsList();
    // The threshold the sender keeps each class's level above (the speed flags choose it).
    void SetLevelType(RateLevelType wType);
    RateLevelType GetLevelType() const { return wLevelType; }

    // The recipients of the last kOfflineListMax chat messages, by message id: a server's
    // error for one tells which member it cannot reach.
    void AddIDForUIN(unsigned int dwUIN, unsigned int dwMesId);
    unsigned int GetUINByID(unsigned int dwMesId);

    std::size_t QueueLength();
    std::vector<QueuedPacket> SnapshotQueue();
    // The messages waiting (with their texts), oldest first; the queue is left empty.
    std::vector<QueuedPacket> TakeQueuedMessages();
    // Messages dropped because the queue was full (since creation).
    unsigned long DroppedMessages();
    unsigned short FramesInBatch() const { return wFramesInBatch; }

    // Pacing, written by the speed regime and by the server's rate notices; read by the
    // sender thread and the session layer.
    std::atomic<unsigned short> wBatchLimit;
    std::atomic<unsigned short> wPace[kPaceCount];

    // ---- Sending messages (oscar/SendMessage.cpp) -------------------------------------
    bool AddMessageToPacket(void* lpSocket, bool fJoin, char* szUIN, unsigned int dwMesNum,
                            char* szText);
    bool AddMessageToPacket(void* lpSocket, bool fJoin, const char* szUIN, unsigned int dwMesNum,
                            const char* lpText, std::size_t nTextLength);

    // ---- Login and session setup (oscar/Login.cpp) -------------------------------------
    // Handles one received frame by its channel; false when the queue gave none (the packet
    // thread calls it until then). The untyped form forwards.
    bool HandlePackets(FlapQueue* lpQueue, TCustomWinSocket* lpSocket);
    bool HandlePackets(FlapQueue* lpQueue, void* lpSocket);
    // The TLV walk over a login reply or a server sign-off; false when the reply was
    // rejected or carried an error. lpHead is not used (callers pass null).
    bool HandleTLV(const unsigned char* lpData, unsigned short wLength, SnacHead* lpHead,
                   TCustomWinSocket* lpSocket);
    // Family 0x0017 of the MD5 login: the key reply, the login reply (the same TLVs as the
    // roasted login's channel-4 reply) and the login service's error SNAC.
    void HandleLoginSNAC(unsigned short wSubtype, ByteReader& body, TCustomWinSocket* lpSocket);
    // Password roasting: lpOut[i] = szPassword[i] XOR the login service's table[i mod 16].
    static void CalcPass(unsigned char* lpOut, const char* szPassword, unsigned short wLength);
    // The account for the next connection (each cut to 31 characters); the session layer writes them
    // before every connection.
    void SetLoginFields(const char* szUIN, const char* szPassword);
    // Copies of the login state, for the session layer and tests.
    std::string LoginUIN();
    std::string BOSAddress();
    std::string BOSPort();

    static constexpr std::size_t kLoginFieldSize = 32;
    static constexpr std::size_t kCookieSize = 256;
    static constexpr std::size_t kBOSAddressSize = 48;
    static constexpr std::size_t kBOSPortSize = 10;

    // ---- Service, presence and error SNACs (oscar/Service.cpp) ------------------------
    // The dispatcher of every received SNAC (lpSnac: header included); false only for a SNAC
    // shorter than its header. Families 1 to 3 here, 4 and 0x13 in their own files.
    bool HandleSNAC(unsigned char* lpSnac, unsigned short wLength, TCustomWinSocket* lpSocket);
    // The console text of a SNAC error code (nothing for 0 and codes above 0x18).
    void GlobalError(unsigned short wCode);

    // ---- Incoming messages (oscar/Incoming.cpp) ---------------------------------------
    // Copies the first wLength bytes of the zero-terminated lpSource into lpTarget with the
    // smileys normalised; lpTarget holds 2 * wLength bytes (at least 1). True if anything
    // was replaced.
    bool Fcktl(unsigned char* lpSource, unsigned char* lpTarget, unsigned short wLength);
    // Per-message state, for the one SNAC the packet thread handles: the sender (at most 15
    // characters) and whether the message carries the bot-mark cookie.
    char szCurrentSender[16] = {};
    bool fOwnMarked = false;

    // ---- Server-side list (oscar/Ssi.cpp) ---------------------------------------------

private:
    // Login state (oscar/Login.cpp): written by the session layer before a connection and by the
    // login reply, read by the packet thread; guarded by mtxLogin.
    std::mutex mtxLogin;
    char szLoginUIN[kLoginFieldSize] = {};
    SecretText szLoginPassword;  // at most kLoginFieldSize - 1 bytes; left out of a core
    unsigned char abCookie[kCookieSize] = {};
    unsigned short wCookieLength = 0;
    char szBOSAddress[kBOSAddressSize] = {};
    char szBOSPort[kBOSPortSize] = {};
    void SendLoginRequest(TCustomWinSocket* lpSocket);
    void SendCookieSignOn(TCustomWinSocket* lpSocket);
    // The MD5 login: the key request, then the hashed login once the key came.
    void SendMd5KeyRequest(TCustomWinSocket* lpSocket);
    void SendMd5Login(const unsigned char* lpKey, unsigned short wKeyLength,
                      TCustomWinSocket* lpSocket);
    void AddClientInformation();

    // Builder state: guarded by hSemCreatePack, held from CreatePacket to SendPacket.
    std::unique_ptr<unsigned char[]> lpBuild;
    bool fBuildSpoilt = false;
    bool Room(std::size_t nBytes);
    void PutBytes(const void* lpBytes, std::size_t nBytes);
    void ReleaseBuilder();

    // The engine's locks in the system's lock order: docs/architecture.md. Only mtxBatch
    // is held while a batch is written, and a second sender does not wait for it.
    // Queue state: guarded by mtxQueue.
    std::mutex mtxQueue;
    std::deque<Datagram> dqPriority;  // the session's own packets, sent first
    std::deque<Datagram> dqQueue;     // messages
    unsigned long nOutDropped = 0;
    // The batch and its class list belong to the one sender thread, under mtxBatch.
    std::mutex mtxBatch;
    std::unique_ptr<Datagram> lpBatch;
    unsigned short wFramesInBatch = 0;
    std::vector<unsigned short> vBatchClasses;
    // The waiting chat line a new line for a recipient is joined into is the last queued one
    // with a text: umJoinable keeps its serial per recipient, so a send finds it at once
    // however long the queue. Serials count every datagram ever queued; the front one's is
    // qwFrontSerial. Guarded by mtxQueue, like the queue, and changed only with it.
    std::unordered_map<unsigned int, unsigned long long> umJoinable;
    unsigned long long qwFrontSerial = 0;
    // Called with mtxQueue held.
    // Returns the number of messages dropped so far when this push dropped one, else 0.
    unsigned long PushQueued(Datagram&& dgPacket);
    bool QueuedEmpty() const;
    Datagram& QueuedFront();  // the next to send: the first own packet, else the first message
    void PopQueuedFront();
    void PopMessageFront();
    void ClearQueued();
    Datagram* FindJoinable(unsigned int dwRecipientUIN);
    void DropLeftChatMessages();
    unsigned short ClassOf(const Datagram& dgPacket);
    void StampSequence(Datagram& dgPacket);
    void TakeFirstIntoBatch(unsigned short wClassId);

    // Rate model: guarded by mtxLimits.
    std::mutex mtxLimits;
    std::deque<PacketLimits> dqLimits;
    std::deque<RateBond> dqRateMap;
    std::atomic<RateLevelType> wLevelType;
    PacketLimits* FindLimits(unsigned short wClassId);  // called with mtxLimits held
    unsigned short CheckRateLevelLocked(unsigned short wClassId);

    // Off-line detection: guarded by mtxOffline.
    std::mutex mtxOffline;
    std::deque<DetectOffline> dqOffline;
};

extern DGManager* lpdgManager;

// Connection state shared by the engine and the session layer. fWellCome is set from the TCP
// connect until the first server-side list of the connection: no message is sent meanwhile.
extern std::atomic<bool> fWellCome;

// What the engine needs from the layers above it (the connection, the timers, the roster,
// ...) it asks through oscar/EngineHooks.h.
