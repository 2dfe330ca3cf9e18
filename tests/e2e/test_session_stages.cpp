// The packet stage's stall limit, in process (the core library linked into the test, its
// own objects): a packet thread that stays busy past 15 s of ticks is given up, a fresh one
// takes over the frames still queued, and the console says so.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "oscar/DGManager.h"
#include "oscar/Flap.h"
#include "runtime/Sinhro.h"
#include "session/Interface.h"
#include "session/Stages.h"
#include "support/EngineHooksForTests.h"
#include "support/LoopbackPeer.h"
#include "support/TempDir.h"

namespace {

using vorbel::test::CountOf;

// A channel-4 frame holding only TLV 0x0009 = 2: one console line, then the packet thread
// pauses 5 s.
void QueueSignOff(unsigned short wSequence) {
    static const unsigned char abData[] = {0x00, 0x09, 0x00, 0x02, 0x00, 0x02};
    FlapPack fpPack;
    fpPack.bStart = kFlapStart;
    fpPack.bChannel = kFlapChannelSignOff;
    fpPack.wSequence = SwapWORD(wSequence);
    fpPack.wLength = SwapWORD(static_cast<unsigned short>(sizeof(abData)));
    fpPack.lpData = new unsigned char[sizeof(abData)];
    std::copy(abData, abData + sizeof(abData), fpPack.lpData);
    ASSERT_TRUE(fqFQ->Add(fpPack));
}

bool WaitCount(const StderrCapture& capture, const std::string& strWhat, std::size_t nCount,
               int nTimeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (CountOf(capture.Text(), strWhat) < nCount) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

TEST(SessionStages, AStalledPacketThreadIsGivenUpAndTheQueueStillDrains) {
    TempDir dir(true);
    StderrCapture capture;
    InitSinhro();
    fqFQ = new FlapQueue();
    lpdgManager = new DGManager();
    Form1 = new TForm1();
    vorbel::test::InstallEngineHooksForTests();
    ResetStallLimits();
    EXPECT_EQ(PacketStallLimit(), 15000u / kPacketTimerInterval);
    EXPECT_EQ(SendStallLimit(), 5000u / kSendTimerInterval);

    for (unsigned short i = 0; i < 4; ++i) QueueSignOff(i);
    auto started = std::chrono::steady_clock::now();
    SwitchTimer(SessionTimer::kPacket, true);
    const std::string strGiveUp = "Packet handling has not ended in 15 s";
    ASSERT_TRUE(WaitCount(capture, strGiveUp, 1, 25000)) << capture.Text();
    double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GT(dSeconds, 14.0);
    // The first thread handled three frames in its 15 s; the fresh one takes the fourth.
    EXPECT_TRUE(WaitCount(capture, "Server has disconnected.", 4, 10000)) << capture.Text();
    SwitchTimer(SessionTimer::kPacket, false);
    EXPECT_TRUE(WaitLibraryThreadsEnded(10000));
    std::string strConsole = capture.Stop();
    EXPECT_EQ(CountOf(strConsole, strGiveUp), 1u);
    EXPECT_EQ(CountOf(strConsole, "Server has disconnected."), 4u);

    delete Form1;
    Form1 = nullptr;
    delete lpdgManager;
    lpdgManager = nullptr;
    delete fqFQ;
    fqFQ = nullptr;
}
