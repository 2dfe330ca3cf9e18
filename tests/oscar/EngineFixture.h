// The engine tests' fixture: a fresh DGManager and an empty roster in a temporary working
// directory, a clock the test moves by hand, and loopback connections whose peer reads the
// frames the sender writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bot/Contacts.h"
#include "oscar/DGManager.h"
#include "oscar/OutQueue.h"
#include "oscar/SendMessage.h"
#include "runtime/ClientSocket.h"
#include "settings/Settings.h"
#include "support/EngineHooksForTests.h"
#include "support/LoopbackPeer.h"
#include "support/PacketDecoder.h"
#include "support/TempDir.h"

namespace vorbel {
namespace test {

// The engine's clock while a test runs: whole seconds times 1000, like the real one.
inline unsigned int& FakeNow() {
    static unsigned int dwNow = 0;
    return dwNow;
}
inline unsigned int FakeClock() { return FakeNow(); }
inline void AdvanceSeconds(unsigned int nSeconds) { FakeNow() += nSeconds * 1000u; }

// A client connection to a loopback peer; the peer side reads whole FLAP frames.
class Connection {
public:
    Connection() {
        client.Address = "127.0.0.1";
        client.Port = peer.Port();
        client.Active = true;
        fAccepted = peer.Accept();
    }
    TCustomWinSocket* Socket() { return client.Socket; }
    bool Accepted() const { return fAccepted; }

    // Reads n frames; fewer when they do not come within the time.
    std::vector<DecodedFrame> ReadFrames(size_t n, int nTimeoutMs = 3000) {
        std::vector<DecodedFrame> vFrames;
        for (size_t i = 0; i < n; ++i) {
            std::vector<uint8_t> vHeader, vData;
            if (!peer.Receive(6, &vHeader, nTimeoutMs)) break;
            size_t nLength = static_cast<size_t>(vHeader[4] << 8 | vHeader[5]);
            if (nLength > 0 && !peer.Receive(nLength, &vData, nTimeoutMs)) break;
            vHeader.insert(vHeader.end(), vData.begin(), vData.end());
            DecodedFrame frame;
            if (!DecodeFrame(vHeader, &frame)) break;
            vFrames.push_back(frame);
        }
        return vFrames;
    }
    // True when nothing more arrives within the (short) time.
    bool Quiet(int nTimeoutMs = 300) {
        std::vector<uint8_t> vByte;
        return !peer.Receive(1, &vByte, nTimeoutMs);
    }

    LoopbackPeer peer;
    TClientSocket client;

private:
    bool fAccepted = false;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        lpDir.reset(new TempDir(true));  // console lines may append to ChatHist.txt
        FakeNow() = 1700000000u * 1000u;
        SetEngineClock(FakeClock);
        fExtrim = false;
        fNightFormula = false;
        fMidSpeed = false;
        fHiSpeed = false;
        fSysHist = false;
        fHist = false;
        fWellCome = false;
        dwMesNum = 0;
        ClearOutageQueue();
        vorbel::test::InstallEngineHooksForTests();
        lpclList = new ContactsList(false);
        lpdgManager = new DGManager;
    }
    void TearDown() override {
        delete lpdgManager;
        lpdgManager = nullptr;
        delete lpclList;
        lpclList = nullptr;
        SetEngineClock(nullptr);
        vorbel::test::ClearEngineHooks();
        lpDir.reset();
    }

    void AddMember(const char* szUIN, const char* szName) {
        lpclList->AddContact(szUIN, szName);
        lpclList->SetChatByUIN(szUIN, true);
    }

    // Queues a SNAC packet with no body for the socket.
    void QueueSnac(void* lpSocket, unsigned short wFamily, unsigned short wSubtype,
                   unsigned int dwRequestId = 0) {
        ASSERT_TRUE(lpdgManager->CreatePacket(2));
        lpdgManager->AddSNAC(wFamily, wSubtype, dwRequestId);
        lpdgManager->SendPacket(lpSocket, false);
    }

    std::vector<QueuedPacket> Queue() { return QueuedPackets(*lpdgManager); }

    DecodedIcbm QueuedIcbm(size_t nIndex) {
        DecodedIcbm icbm;
        std::vector<QueuedPacket> vQueue = Queue();
        std::string strError;
        if (nIndex >= vQueue.size())
            ADD_FAILURE() << "queue holds only " << vQueue.size() << " packets";
        else if (!DecodeIcbm(vQueue[nIndex].vBytes, &icbm, &strError))
            ADD_FAILURE() << "packet " << nIndex << ": " << strError;
        return icbm;
    }

    std::unique_ptr<TempDir> lpDir;
};

}  // namespace test
}  // namespace vorbel
