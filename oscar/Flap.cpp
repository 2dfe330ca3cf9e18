// Byte order, SNAC headers, the received-frame queue and the reader of one FLAP frame.
#include "oscar/Flap.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "runtime/ClientSocket.h"
#include "runtime/Secret.h"
#include "runtime/Sinhro.h"
#include "shell/Console.h"
#include "shell/Settings.h"

FlapQueue* fqFQ = nullptr;

namespace {

constexpr int kQueueWaitMs = 5000;
constexpr long kBodyPollMs = 500;

void PauseMs(long nMilliseconds) {
    struct timespec ts = {nMilliseconds / 1000, (nMilliseconds % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// A frame's body may carry a password (a /login line, a role password being set): it is
// wiped before it is freed.
void FreeBody(const FlapPack& fpPack) {
    WipeMemory(fpPack.lpData, fpPack.DataLength());
    delete[] fpPack.lpData;
}

}  // namespace

void SwapWORD(unsigned short* lpValue) {
    *lpValue = SwapWORD(*lpValue);
}

unsigned short SwapWORD(unsigned short wValue) {
    return static_cast<unsigned short>((wValue >> 8) | (wValue << 8));
}

void SwapDWORD(unsigned int* lpValue) {
    *lpValue = SwapDWORD(*lpValue);
}

unsigned int SwapDWORD(unsigned int dwValue) {
    return (dwValue >> 24) | ((dwValue >> 8) & 0x0000FF00u) | ((dwValue << 8) & 0x00FF0000u) |
           (dwValue << 24);
}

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
    hSemaphore = CreateSemaphore(kFrameQueueSemName, kFrameQueueSemInitial, kFrameQueueSemMaximum, nullptr);
}

FlapQueue::~FlapQueue() {
    while (lpFirst != nullptr) {
        Node* lpNext = lpFirst->lpNext;
        FreeBody(lpFirst->fpPack);
        delete lpFirst;
        lpFirst = lpNext;
    }
}

bool FlapQueue::Add(FlapPack fpPack) {
    // A frame already read off the connection has nowhere else to go: wait for the queue.
    while (WaitForSingleObject(hSemaphore, kQueueWaitMs) != 0) {
    }
    Node* lpNode = new Node{fpPack, nullptr};
    Node** lppTail = &lpFirst;
    while (*lppTail != nullptr) lppTail = &(*lppTail)->lpNext;
    *lppTail = lpNode;
    ReleaseSemaphore(hSemaphore, 1, nullptr);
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
    *lpOut = lpNode->fpPack;
    unsigned short wLength = lpNode->fpPack.DataLength();
    lpOut->lpData = new unsigned char[wLength];
    if (wLength > 0) memcpy(lpOut->lpData, lpNode->fpPack.lpData, wLength);
    lpFirst = lpNode->lpNext;
    FreeBody(lpNode->fpPack);
    delete lpNode;
    ReleaseSemaphore(hSemaphore, 1, nullptr);
    return true;
}

void FlapQueue::DeletePacket() {
    while (WaitForSingleObject(hSemaphore, kQueueWaitMs) != 0) {
    }
    Node* lpNode = lpFirst;
    if (lpNode != nullptr) {
        lpFirst = lpNode->lpNext;
        FreeBody(lpNode->fpPack);
        delete lpNode;
    }
    ReleaseSemaphore(hSemaphore, 1, nullptr);
}

const FlapQueue::Node* FlapQueue::GetFirst() const {
    return lpFirst;
}

int ReadOneFrame(TCustomWinSocket* lpSocket, FlapQueue* lpQueue) {
    FlapPack fpPack;
    memset(&fpPack, 0, sizeof(fpPack));
    unsigned char* lpHeader = reinterpret_cast<unsigned char*>(&fpPack);

    int nHave = 0;
    while (nHave < kFlapHeaderSize) {
        int nRead = SocketRecvBuf(lpSocket, lpHeader + nHave, kFlapHeaderSize - nHave);
        if (nRead < 0) {
            perror("Interface: ThreadReadSocket, socket error (SocketRecvBuf) ");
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
        while (nRead > 0 && nBody < wLength) {
            PauseMs(kBodyPollMs);
            nRead = SocketRecvBuf(lpSocket, lpData + nBody, wLength - nBody);
            if (nRead > 0) nBody += nRead;
        }
    }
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

void* ThreadReadSocket(void* lpArgs) {
    ReadSocketArgs* lpBlock = static_cast<ReadSocketArgs*>(lpArgs);
    TCustomWinSocket* lpSocket = lpBlock != nullptr ? lpBlock->lpSocket : nullptr;
    delete lpBlock;
    int nCode = ReadOneFrame(lpSocket, fqFQ);
    ReleaseSemaphore(hSemThreadHandler, 1, nullptr);
    return reinterpret_cast<void*>(static_cast<long>(nCode));
}
