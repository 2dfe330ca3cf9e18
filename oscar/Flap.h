// The OSCAR wire formats as the engine writes and reads them: the FLAP frame, the SNAC header
// and the TLV field, the byte-order functions, the queue of received frames (fqFQ) and the
// reader thread that takes one FLAP frame off the connection and queues it.
#pragma once

#include <cstddef>

class TCustomWinSocket;

// FLAP frame: start marker, channel, sequence (BE), data length (BE), then the data.
constexpr unsigned char kFlapStart = 0x2A;
constexpr unsigned short kFlapHeaderSize = 6;
constexpr unsigned char kFlapChannelSignOn = 1;
constexpr unsigned char kFlapChannelSnac = 2;
constexpr unsigned char kFlapChannelSignOff = 4;
// SNAC header: family, subtype, flags, request id (all BE).
constexpr unsigned short kSnacHeaderSize = 10;
// The one build buffer of the engine and the scratch read after a bad start marker.
constexpr unsigned kBuildBufferSize = 10240;

// Byte order: the host is little-endian, the wire big-endian; every conversion goes
// through these four.
void SwapWORD(unsigned short* lpValue);
unsigned short SwapWORD(unsigned short wValue);
void SwapDWORD(unsigned int* lpValue);
unsigned int SwapDWORD(unsigned int dwValue);

// The data length in a FLAP header (bytes 4 and 5, big-endian), and its writer.
inline unsigned short DataLengthOf(const unsigned char* lpFrame) {
    return static_cast<unsigned short>((lpFrame[4] << 8) | lpFrame[5]);
}
inline void SetDataLength(unsigned char* lpFrame, std::size_t nLength) {
    lpFrame[4] = static_cast<unsigned char>(nLength >> 8);
    lpFrame[5] = static_cast<unsigned char>(nLength);
}

// A parsed SNAC header, numbers in host order.
struct SnacHead {
    unsigned short wFamily = 0;
    unsigned short wSubtype = 0;
    unsigned short wFlags = 0;
    unsigned int dwRequestId = 0;
};

// Reads the 10-byte header at the start of lpSnac; false when fewer than 10 bytes are given.
bool GetSnacHead(const unsigned char* lpSnac, std::size_t nLength, SnacHead* lpHead);

// One received frame: the six header bytes as they came off the wire (sequence and length
// stay big-endian), then the frame's data. Whoever holds a FlapPack owns lpData.
#pragma pack(push, 1)
struct FlapPack {
    unsigned char bStart;
    unsigned char bChannel;
    unsigned short wSequence;  // big-endian
    unsigned short wLength;    // big-endian
    unsigned char* lpData;

    unsigned short DataLength() const { return SwapWORD(wLength); }
};
#pragma pack(pop)

// Received frames: the frames that control the session (every channel but 2; SNACs of
// families 1 and 2, errors of any family, the server-side list and its acknowledgements) come
// out before the chat traffic that waits, each kind first in, first out, so that no backlog
// delays the bot's reaction to its rate, a pause or a sign-off. At most kFrameQueueLimit
// frames of chat traffic wait; beyond that the oldest is dropped and the console says so.
// The list is guarded by the queue's counting semaphore: Add waits for it, Get tries once
// and the packet thread tries again on its next run.
constexpr unsigned kFrameQueueLimit = 4096;
// Whether a frame of that channel and data controls the session.
bool IsControlFrame(unsigned char bChannel, const unsigned char* lpData, unsigned short wLength);

class FlapQueue {
public:
    struct Node {
        FlapPack fpPack;
        Node* lpNext;
    };

    FlapQueue();
    ~FlapQueue();
    FlapQueue(const FlapQueue&) = delete;
    FlapQueue& operator=(const FlapQueue&) = delete;

    // Appends the frame; the queue takes over fpPack.lpData.
    bool Add(FlapPack fpPack);
    // Moves the first frame out: lpOut gets the header and its own copy of the data, which
    // the caller frees with delete[]. False when lpOut is null, the queue is busy or empty.
    bool Get(FlapPack* lpOut);
    void DeletePacket();
    // Read-only look at the first node (null when empty); the caller must not keep it.
    const Node* GetFirst() const;

    // Frames of chat traffic dropped because the queue was full (since creation).
    unsigned long DroppedFrames() const { return nDropped; }

private:
    Node* lpFirst = nullptr;
    Node* lpLastControl = nullptr;  // the last control frame, null when none waits
    Node* lpLast = nullptr;
    unsigned nTraffic = 0;  // frames of chat traffic waiting
    unsigned long nDropped = 0;
    int hSemaphore = -1;
    void Unlink(Node* lpNode, Node* lpBefore);
};

extern FlapQueue* fqFQ;

// The block a starter hands to ThreadReadSocket: the second word is the connection.
struct ReadSocketArgs {
    void* lpReserved;
    TCustomWinSocket* lpSocket;
};

// Results of reading one frame (also the reader thread's exit codes).
constexpr int kReadFrameQueued = 0;  // a complete frame, queued
constexpr int kReadFrameClosed = 1;  // the peer closed the connection (also inside a frame,
                                     // whose part is dropped), or a bad start marker
constexpr int kReadFrameError = 2;   // a read error

// Reads exactly one FLAP frame from the connection into lpQueue. The reader thread's work,
// callable on its own.
int ReadOneFrame(TCustomWinSocket* lpSocket, FlapQueue* lpQueue);
// One read event's work: one frame as ReadOneFrame, then every further frame the socket
// already holds whole, at most kFramesPerReadEvent in all; the result of the last read, and
// in *lpFrames the number of frames queued.
constexpr unsigned kFramesPerReadEvent = 256;
int ReadHeldFrames(TCustomWinSocket* lpSocket, FlapQueue* lpQueue, unsigned* lpFrames);

// Body of the short-lived reader thread: frees its ReadSocketArgs block, reads one frame
// into fqFQ and releases hSemThreadHandler, which its starter took.
void* ThreadReadSocket(void* lpArgs);
