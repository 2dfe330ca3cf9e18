// Byte order, SNAC headers, the received-frame queue and the reader of one FLAP frame.
#include "oscar/Flap.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "runtime/ClientSocket.h"
#include "runtime/LogSink.h"
#include "runtime/Secret.h"
#include "runtime/Sinhro.h"
#include "settings/Console.h"
#include "settings/Settings.h"

// Takes FLAP frames off the connection and keeps them in a linked list until they are handled.
// ReadOneFrame assembles a header and body and passes the body's ownership to FlapQueue::Add. Get
// later hands out a copy and wipes the queue's own. The list keeps control frames as an unbroken
// run at the front, with lpLastControl marking its end and chat traffic behind it. Add, Get and
// DeletePacket change the list only while they hold the queue's semaphore. The swap functions and
// GetSnacHead turn wire numbers into host order.
FlapQueue* fqFQ = nullptr;

namespace {

// One wait on the queue's semaphore. Get gives up after it, while Add and DeletePacket start
// another.
constexpr int kQueueWaitMs = 5000;
// A full queue reports its first drop and every this many after it.
constexpr unsigned long kDropReportEvery = 1000;
// The frames that control the session (IsControlFrame).
constexpr unsigned short kControlFamilyService = 0x0001;
constexpr unsigned short kControlFamilyLocation = 0x0002;
constexpr unsigned short kControlFamilyList = 0x0013;
constexpr unsigned short kControlSubtypeError = 0x0001;
constexpr unsigned short kControlListReply = 0x0006;
constexpr unsigned short kControlListAck = 0x000E;
constexpr long kBodyPollMs = 500;

// Splits the time for nanosleep: 1500 ms becomes 1 s and 500000000 ns. A signal can end the pause
// early and the rest is not made up, so callers must check their condition again.
void PauseMs(long nMilliseconds) {
    struct timespec ts = {nMilliseconds / 1000, (nMilliseconds % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// A frame's body may carry a password (a /login line, a role password being set): it is
// wiped before it is freed.
void FreeBody(const FlapPack& fpPack) {
    // The length comes from the frame's own header, so wLength must still hold its wire value
    // here.
    WipeMemory(fpPack.lpData, fpPack.DataLength());
    delete[] fpPack.lpData;
}

}  // namespace

void SwapWORD(unsigned short* lpValue) { *lpValue = SwapWORD(*lpValue); }

// The operands are widened to int, so the cast has to cut the excess: 0x1234 gives 0x12 |
// 0x123400, and the cast leaves 0x3412.
unsigned short SwapWORD(unsigned short wValue) {
    return static_cast<unsigned short>((wValue >> 8) | (wValue << 8));
}

void SwapDWORD(unsigned int* lpValue) { *lpValue = SwapDWORD(*lpValue); }

unsigned int SwapDWORD(unsigned int dwValue) {
    return (dwValue >> 24) | ((dwValue >> 8) & 0x0000FF00u) | ((dwValue << 8) & 0x00FF0000u) |
           (dwValue << 24);
}

// Builds each number byte by byte, so neither the alignment of lpSnac nor the host's byte order
// matters: bytes 00 13 00 06 give family 0x0013 and subtype 0x0006. On false, lpHead is left as it
// was.
bool GetSnacHead(const unsigned char* lpSnac, std::size_t nLength, SnacHead* lpHead) {
    if (lpSnac == nullptr || lpHead == nullptr || nLength < kSnacHeaderSize) return false;
    lpHead->wFamily = static_cast<unsigned short>((lpSnac[0] << 8) | lpSnac[1]);
    lpHead->wSubtype = static_cast<unsigned short>((lpSnac[2] << 8) | lpSnac[3]);
    lpHead->wFlags = static_cast<unsigned short>((lpSnac[4] << 8) | lpSnac[5]);
    lpHead->dwRequestId = (static_cast<unsigned int>(lpSnac[6]) << 24) |
                          (static_cast<unsigned int>(lpSnac[7]) << 16) |
                          (static_cast<unsigned int>(lpSnac[8]) << 8) | lpSnac[9];
    return true;
}

FlapQueue::FlapQueue() {
    hSemaphore = CreateSemaphore(kFrameQueueSemName, kFrameQueueSemInitial, kFrameQueueSemMaximum,
                                 nullptr);
}

// Takes no semaphore, so no other thread may still use the queue. Frames still waiting are wiped
// and freed with it.
FlapQueue::~FlapQueue() {
    while (lpFirst != nullptr) {
        Node* lpNext = lpFirst->lpNext;
        FreeBody(lpFirst->fpPack);
        delete lpFirst;
        lpFirst = lpNext;
    }
}

bool IsControlFrame(unsigned char bChannel, const unsigned char* lpData, unsigned short wLength) {
    if (bChannel != kFlapChannelSnac) return true;
    SnacHead head;
    // A channel 2 frame too short for a SNAC header counts as chat traffic.
    if (!GetSnacHead(lpData, wLength, &head)) return false;
    if (head.wFamily == kControlFamilyService || head.wFamily == kControlFamilyLocation)
        return true;
    if (head.wSubtype == kControlSubtypeError) return true;
    return head.wFamily == kControlFamilyList &&
           (head.wSubtype == kControlListReply || head.wSubtype == kControlListAck);
}

// Needs the semaphore held, and lpBefore must be the node directly before lpNode, or null for the
// first. It neither frees the node nor adjusts nTraffic; both stay with the caller.
void FlapQueue::Unlink(Node* lpNode, Node* lpBefore) {
    if (lpBefore == nullptr)
        lpFirst = lpNode->lpNext;
    else
        lpBefore->lpNext = lpNode->lpNext;
    if (lpLast == lpNode) lpLast = lpBefore;
    // Control frames stand together at the front, so the node before the last one is a control
    // frame too, or null when none is left.
    if (lpLastControl == lpNode) lpLastControl = lpBefore;
}

bool FlapQueue::Add(FlapPack fpPack) {
    // A frame already read off the connection has nowhere else to go: wait for the queue.
    while (WaitForSingleObject(hSemaphore, kQueueWaitMs) != 0) {
    }
    bool fControl = IsControlFrame(fpPack.bChannel, fpPack.lpData, fpPack.DataLength());
    Node* lpNode = new Node{fpPack, nullptr};
    bool fReport = false;
    unsigned long nReported = 0;
    if (fControl) {
        // Points at the link to be changed, which spares a separate case for an empty run. With C1
        // C2 T1 waiting, a new C3 goes into C2's link and gives C1 C2 C3 T1; with only T1 waiting,
        // it goes into lpFirst.
        Node** lppAfter = lpLastControl != nullptr ? &lpLastControl->lpNext : &lpFirst;
        lpNode->lpNext = *lppAfter;
        *lppAfter = lpNode;
        lpLastControl = lpNode;
        if (lpNode->lpNext == nullptr) lpLast = lpNode;
    } else {
        if (nTraffic >= kFrameQueueLimit) {
            // The oldest chat traffic goes: it is the first frame after the control frames.
            Node* lpBefore = lpLastControl;
            Node* lpOldest = lpBefore != nullptr ? lpBefore->lpNext : lpFirst;
            if (lpOldest != nullptr) {
                Unlink(lpOldest, lpBefore);
                FreeBody(lpOldest->fpPack);
                delete lpOldest;
                --nTraffic;
                // Tested before the increment, so drops 1, 1001, 2001 and so on are reported.
                fReport = nDropped % kDropReportEvery == 0;
                nReported = ++nDropped;
            }
        }
        if (lpLast != nullptr)
            lpLast->lpNext = lpNode;
        else
            lpFirst = lpNode;
        lpLast = lpNode;
        ++nTraffic;
    }
    ReleaseSemaphore(hSemaphore, 1, nullptr);
    // Printed after the release, from values taken under the semaphore, so console output does not
    // hold up the queue.
    if (fReport) {
        String strLine;
        strLine.sprintf("Received frames: more than %u wait, the oldest is dropped (%lu so far)",
                        kFrameQueueLimit, nReported);
        OutToConsole(strLine, fSysHist);
    }
    return true;
}

bool FlapQueue::Get(FlapPack* lpOut) {
    if (lpOut == nullptr) return false;
    if (WaitForSingleObject(hSemaphore, kQueueWaitMs) != 0) return false;
    Node* lpNode = lpFirst;
    if (lpNode == nullptr) {
        ReleaseSemaphore(hSemaphore, 1, nullptr);
        return false;
    }
    // Must be read before Unlink, which clears lpLastControl when the last control frame leaves.
    // While any control frame waits, the first node is one, and nTraffic does not count it.
    bool fControl = lpLastControl != nullptr;
    *lpOut = lpNode->fpPack;
    unsigned short wLength = lpNode->fpPack.DataLength();
    // A frame without data still gets an array of length zero, so the caller can use delete[] in
    // every case.
    lpOut->lpData = new unsigned char[wLength];
    if (wLength > 0) memcpy(lpOut->lpData, lpNode->fpPack.lpData, wLength);
    Unlink(lpNode, nullptr);
    if (!fControl) --nTraffic;
    FreeBody(lpNode->fpPack);
    delete lpNode;
    ReleaseSemaphore(hSemaphore, 1, nullptr);
    return true;
}

// Discards the first frame without handing it out; an empty queue stays as it is.
void FlapQueue::DeletePacket() {
    while (WaitForSingleObject(hSemaphore, kQueueWaitMs) != 0) {
    }
    Node* lpNode = lpFirst;
    if (lpNode != nullptr) {
        if (lpLastControl == nullptr) --nTraffic;
        Unlink(lpNode, nullptr);
        FreeBody(lpNode->fpPack);
        delete lpNode;
    }
    ReleaseSemaphore(hSemaphore, 1, nullptr);
}

const FlapQueue::Node* FlapQueue::GetFirst() const { return lpFirst; }

int ReadOneFrame(TCustomWinSocket* lpSocket, FlapQueue* lpQueue) {
    FlapPack fpPack;
    memset(&fpPack, 0, sizeof(fpPack));
    // FlapPack is packed, so its first six bytes match the wire header and can be filled directly.
    unsigned char* lpHeader = reinterpret_cast<unsigned char*>(&fpPack);

    int nHave = 0;
    while (nHave < kFlapHeaderSize) {
        // A read may bring only part of the header: after 4 bytes, the next one asks for 2 at
        // offset 4.
        int nRead = SocketRecvBuf(lpSocket, lpHeader + nHave, kFlapHeaderSize - nHave);
        if (nRead < 0) {
            ReportErrno("Interface: ThreadReadSocket, socket error (SocketRecvBuf) ");
            return kReadFrameError;
        }
        // The connection ended, also in the middle of a header: nothing more will come.
        if (nRead == 0) return kReadFrameClosed;
        nHave += nRead;
    }

    unsigned short wLength = fpPack.DataLength();
    if (fpPack.bStart != kFlapStart) {
        OutToConsole("Error: wrong start byte of the package", fSysHist);
        OutToConsole("Package lost is available", fSysHist);
        // One read takes up to kBuildBufferSize bytes off the socket and discards them. The result
        // is the same as for a closed connection.
        std::vector<unsigned char> vScratch(kBuildBufferSize);
        int nRead = SocketRecvBuf(lpSocket, vScratch.data(), static_cast<int>(vScratch.size()));
        if (nRead > 0) WipeMemory(vScratch.data(), static_cast<std::size_t>(nRead));
        return kReadFrameClosed;
    }

    unsigned char* lpData = new unsigned char[wLength];
    int nBody = 0;
    if (wLength > 0) {
        int nRead = SocketRecvBuf(lpSocket, lpData, wLength);
        if (nRead > 0) nBody = nRead;
        // Polls for the rest of the body. If 60 of 100 bytes came first, it pauses and asks for 40
        // at offset 60. A read of zero or less ends the loop with nBody short.
        while (nRead > 0 && nBody < wLength) {
            PauseMs(kBodyPollMs);
            nRead = SocketRecvBuf(lpSocket, lpData + nBody, wLength - nBody);
            if (nRead > 0) nBody += nRead;
        }
    }
    // Without a queue, a whole frame is read and discarded, yet still reported as
    // kReadFrameQueued.
    if (nBody != wLength || lpQueue == nullptr) {
        WipeMemory(lpData, static_cast<std::size_t>(nBody));
        delete[] lpData;
        // A frame cut by the end of the stream (or a read error) is no frame: the connection
        // ended with it.
        return nBody != wLength ? kReadFrameClosed : kReadFrameQueued;
    }
    fpPack.lpData = lpData;
    lpQueue->Add(fpPack);
    return kReadFrameQueued;
}

// The first read may wait for its data; the later ones run only after a peek shows a whole frame.
// Stopping at the peek keeps kReadFrameQueued as the result.
int ReadHeldFrames(TCustomWinSocket* lpSocket, FlapQueue* lpQueue, unsigned* lpFrames) {
    int nResult = ReadOneFrame(lpSocket, lpQueue);
    unsigned nFrames = nResult == kReadFrameQueued ? 1 : 0;
    while (nResult == kReadFrameQueued && nFrames < kFramesPerReadEvent) {
        unsigned char abHeader[kFlapHeaderSize];
        if (SocketPeekBuf(lpSocket, abHeader, kFlapHeaderSize) != kFlapHeaderSize) break;
        // Header and data together: a length field of 20 requires 26 bytes to be available.
        unsigned nFrame = kFlapHeaderSize + DataLengthOf(abHeader);
        // Only a frame that is there whole: the reader never waits for the rest here.
        if (abHeader[0] != kFlapStart || SocketAvailable(lpSocket) < static_cast<int>(nFrame))
            break;
        nResult = ReadOneFrame(lpSocket, lpQueue);
        if (nResult == kReadFrameQueued) ++nFrames;
    }
    if (lpFrames != nullptr) *lpFrames = nFrames;
    return nResult;
}

void* ThreadReadSocket(void* lpArgs) {
    ReadSocketArgs* lpBlock = static_cast<ReadSocketArgs*>(lpArgs);
    TCustomWinSocket* lpSocket = lpBlock != nullptr ? lpBlock->lpSocket : nullptr;
    // The socket pointer has been copied out by now, so the block can go before the read, which
    // may take long.
    delete lpBlock;
    int nCode = ReadOneFrame(lpSocket, fqFQ);
    // Released whatever the result, and only after the read has ended, so a failed read gives the
    // semaphore back too.
    ReleaseSemaphore(hSemThreadHandler, 1, nullptr);
    return reinterpret_cast<void*>(static_cast<long>(nCode));
}
