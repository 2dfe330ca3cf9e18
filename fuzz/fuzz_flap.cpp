// The frame reader on an arbitrary byte stream: a loopback peer sends the bytes and closes,
// ReadOneFrame takes frames off the connection until it ends, and every queued frame goes
// through the engine's frame handling (channels 1, 2 and 4) with the populated world.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzWorld.h"
#include "oscar/DGManager.h"
#include "oscar/Flap.h"
#include "runtime/ClientSocket.h"
#include "session/Interface.h"

namespace {

// The stream ends with the peer's close, so the reader never waits; a frame whose body the
// stream cuts off would cost the reader's half-second poll per input, so such a tail is left
// out (the reader's own tests cover it).
constexpr int kMaxFrames = 4096;

int nListen = -1;
uint16_t wPort = 0;
TClientSocket* lpConnection = nullptr;
FlapQueue* lpQueue = nullptr;

void SetUpPeer() {
    if (nListen >= 0) {
        return;
    }
    nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(sa);
    if (nListen < 0 || bind(nListen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(nListen, 4) != 0 ||
        getsockname(nListen, reinterpret_cast<sockaddr*>(&sa), &nLen) != 0) {
        std::perror("fuzz_flap: listener");
        std::abort();
    }
    wPort = ntohs(sa.sin_port);
    lpConnection = new TClientSocket;
    lpConnection->Address = "127.0.0.1";
    lpConnection->Port = wPort;
    lpQueue = new FlapQueue;
}

// The bytes up to the end of the last frame whose body is whole (a cut-off header stays in).
size_t WholeFrames(const uint8_t* lpData, size_t nSize) {
    size_t nAt = 0;
    while (nSize - nAt >= kFlapHeaderSize) {
        if (lpData[nAt] != kFlapStart) {
            return nSize;  // the reader stops at a bad marker and reads the rest away
        }
        size_t nLength = static_cast<size_t>(lpData[nAt + 4]) << 8 | lpData[nAt + 5];
        if (nSize - nAt - kFlapHeaderSize < nLength) {
            return nAt;
        }
        nAt += kFlapHeaderSize + nLength;
    }
    return nSize;
}

void HandleQueued(TCustomWinSocket* lpSocket) {
    while (const FlapQueue::Node* lpNode = lpQueue->GetFirst()) {
        if (lpNode->fpPack.bChannel != kFlapChannelSignOff) {
            lpdgManager->HandlePackets(lpQueue, lpSocket);
            continue;
        }
        // The sign-off's handling without the pause that waits for the server's close.
        FlapPack fpPack;
        if (!lpQueue->Get(&fpPack)) {
            break;
        }
        lpdgManager->HandleTLV(fpPack.lpData, fpPack.DataLength(), nullptr, lpSocket);
        delete[] fpPack.lpData;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize) {
    fuzz::SetUpWorld(true);
    SetUpPeer();
    if (nSize < 1 || nSize > 0x8000) {
        return 0;
    }
    // The first byte: on the login connection or on the session connection (the set-up phase),
    // in the set-up state or the working state. The rest is the stream.
    EnterPhase((lpData[0] & 1) != 0 ? ConnectionPhase::kSetup : ConnectionPhase::kLogin);
    fWellCome = (lpData[0] & 2) != 0;
    const uint8_t* lpStream = lpData + 1;
    size_t nStream = WholeFrames(lpStream, nSize - 1);

    lpConnection->Active = true;
    int nPeer = accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (nPeer < 0) {
        std::perror("fuzz_flap: accept");
        std::abort();
    }
    for (size_t nSent = 0; nSent < nStream;) {
        ssize_t n = send(nPeer, lpStream + nSent, nStream - nSent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        nSent += static_cast<size_t>(n);
    }
    shutdown(nPeer, SHUT_WR);

    for (int i = 0; i < kMaxFrames; ++i) {
        if (ReadOneFrame(lpConnection->Socket, lpQueue) != kReadFrameQueued) {
            break;
        }
        HandleQueued(lpConnection->Socket);
    }
    HandleQueued(lpConnection->Socket);
    lpConnection->Active = false;
    close(nPeer);
    EnterPhase(ConnectionPhase::kIdle);
    fuzz::ResetWorld();
    return 0;
}
