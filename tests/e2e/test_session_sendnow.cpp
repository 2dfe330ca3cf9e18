// Sending now, in process (the core library linked in, its own objects): with the packet and
// send timers a minute apart, what reaches the wire or the engine before the next tick could
// have run was woken by the thread that gave the stage its work. A line of a quiet session
// leaves at once; a burst and a queue held back by the rate model wait for the ticks, as
// before; nothing is woken before the session is set up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "oscar/EngineHooks.h"
#include "oscar/Flap.h"
#include "oscar/Phase.h"
#include "runtime/Sinhro.h"
#include "runtime/ThreadStart.h"
#include "session/Interface.h"
#include "session/Stages.h"
#include "support/TempDir.h"
#include "tests/oscar/EngineFixture.h"

using vorbel::test::Connection;
using vorbel::test::EngineTest;

namespace {

constexpr unsigned short kMsgClass = 3;
// No tick comes while a test runs.
constexpr unsigned short kTickAMinuteAway = 60000;

class SendNow : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        InitSinhro();
        fqFQ = new FlapQueue();
        Form1 = new TForm1();
        SetTimerInterval(SessionTimer::kPacket, kTickAMinuteAway);
        SetTimerInterval(SessionTimer::kSend, kTickAMinuteAway);
        SwitchTimer(SessionTimer::kPacket, true);
        SwitchTimer(SessionTimer::kSend, true);
    }
    void TearDown() override {
        EnterPhase(ConnectionPhase::kIdle);
        SwitchTimer(SessionTimer::kPacket, false);
        SwitchTimer(SessionTimer::kSend, false);
        ConnectionClosed();
        EXPECT_TRUE(WaitLibraryThreadsEnded(10000));
        delete Form1;
        Form1 = nullptr;
        delete fqFQ;
        fqFQ = nullptr;
        EngineTest::TearDown();
    }
    // A server sign-off frame (channel 4, TLV 0x0009 = wCode) in the received queue.
    static void QueueSignOff(unsigned char bCode) {
        const unsigned char abData[] = {0x00, 0x09, 0x00, 0x02, 0x00, bCode};
        FlapPack fpPack{};
        fpPack.bStart = kFlapStart;
        fpPack.bChannel = kFlapChannelSignOff;
        fpPack.wLength = SwapWORD(static_cast<unsigned short>(sizeof(abData)));
        fpPack.lpData = new unsigned char[sizeof(abData)];
        std::copy(abData, abData + sizeof(abData), fpPack.lpData);
        ASSERT_TRUE(fqFQ->Add(fpPack));
    }
    // A message send (family 4, subtype 6) for the connection.
    void QueueMessage(Connection& connection) { QueueSnac(connection.Socket(), 4, 6); }
};

TEST_F(SendNow, AQuietSessionsLineLeavesAtOnceABurstOrAHeldQueueWaitsForTheTick) {
    struct Row {
        const char* szName;
        bool fWorking;          // the session is set up
        bool fRateHolds;        // the message class's level is at the threshold
        bool fAfterWokenBatch;  // a line already left between ticks
        bool fSentNow;
    };
    const Row aRows[] = {
        {"a quiet session's line leaves at once", true, false, false, true},
        {"the next line before a tick waits for it (and joins there)", true, false, true, false},
        {"a line the rate model holds back waits", true, true, false, false},
        {"while connecting and setting up the ticks keep the pace", false, false, false, false},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.szName);
        delete lpdgManager;
        lpdgManager = new DGManager;
        Connection connection;
        ASSERT_TRUE(connection.Accepted());
        ConnectionOpened(true);
        EnterPhase(row.fWorking ? ConnectionPhase::kWorking : ConnectionPhase::kSetup);
        // Window 80, clear 3000, alert 2000, current 3000: 2962 next, not above clear + 50.
        if (row.fRateHolds) {
            lpdgManager->SetLimitLevels(kMsgClass, 80, 3000, 2000, 1500, 1000, 3000, 6000, 0, 0);
            lpdgManager->AddRateClass(4, 6, kMsgClass);
        }
        if (row.fAfterWokenBatch) {
            QueueMessage(connection);
            WakeSender();
            ASSERT_EQ(connection.ReadFrames(1, 10000).size(), 1u);
        }
        QueueMessage(connection);
        WakeSender();
        if (row.fSentNow) {
            EXPECT_EQ(connection.ReadFrames(1, 10000).size(), 1u);
            ASSERT_TRUE(WaitLibraryThreadsEnded(10000));
        } else {
            // Once the library's threads have ended, a wrongly woken sender has had its batch.
            ASSERT_TRUE(WaitLibraryThreadsEnded(10000));
            EXPECT_EQ(lpdgManager->QueueLength(), 1u);
            EXPECT_TRUE(connection.Quiet());
        }
        lpdgManager->EmptyQueue();
        ConnectionClosed();
    }
}

TEST_F(SendNow, FramesTheReaderQueuedAreHandledAtOnce) {
    StderrCapture capture;
    EnterPhase(ConnectionPhase::kWorking);
    // A server sign-off (channel 4, TLV 0x0009 = 2): one console line when it is handled.
    static const unsigned char abData[] = {0x00, 0x09, 0x00, 0x02, 0x00, 0x02};
    FlapPack fpPack{};
    fpPack.bStart = kFlapStart;
    fpPack.bChannel = kFlapChannelSignOff;
    fpPack.wLength = SwapWORD(static_cast<unsigned short>(sizeof(abData)));
    fpPack.lpData = new unsigned char[sizeof(abData)];
    std::copy(abData, abData + sizeof(abData), fpPack.lpData);
    ASSERT_TRUE(fqFQ->Add(fpPack));
    WakePacketStage();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture.Text().find("Server has disconnected.") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(capture.Stop().find("Server has disconnected."), std::string::npos);
}

// A sign-off "from elsewhere" stops the wanted connection through the hooks: here that
// wakes the packet stage from inside its own pass, as the reader does in a busy chat.
std::atomic<unsigned> nWokenFromPass{0};
void WakeFromInsidePass() {
    WakePacketStage();
    ++nWokenFromPass;
}

TEST_F(SendNow, AWakeDuringAPassRunsTheNextPassOnTheSameThread) {
    fReconnect = false;
    EnterPhase(ConnectionPhase::kWorking);
    EngineHooks hooks = CurrentEngineHooks();
    hooks.StopWantedConnection = WakeFromInsidePass;
    // The pause after a sign-off is not what is looked at here.
    hooks.PauseUnlessStopped = [](unsigned, unsigned) { return true; };
    SetEngineHooks(hooks);
    constexpr unsigned kPasses = 5;
    unsigned nStartedBefore = 0;
    for (unsigned nPass = 1; nPass <= kPasses; ++nPass) {
        SCOPED_TRACE(nPass);
        // The first pass starts the stage's thread that stays.
        if (nPass == 2) nStartedBefore = LibraryThreadsStarted();
        QueueSignOff(1);
        WakePacketStage();
        ASSERT_TRUE(WaitLibraryThreadsEnded(10000));
        ASSERT_EQ(nWokenFromPass.load(), nPass);
    }
    EXPECT_EQ(LibraryThreadsStarted(), nStartedBefore);
}

}  // namespace
