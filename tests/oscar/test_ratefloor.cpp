// The sender against the server's own level: whatever the engine's estimate of the message
// class says (the generous start-up estimate counts time four times over, and only the
// server's warning ends it, which may wait behind many incoming frames), no packet takes the
// server's level to its alert level. The server's level here is the local server's formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "settings/Settings.h"
#include "tests/oscar/EngineFixture.h"
#include "tools/devserver/RateLimits.h"

using vorbel::test::AdvanceSeconds;
using vorbel::test::Connection;
using vorbel::test::EngineTest;
using vorbel::test::FakeNow;

namespace {

// The message class of the local server's default profile.
constexpr unsigned int kWindow = 20, kClear = 5100, kAlert = 5000, kLimit = 4000,
                       kDisconnect = 3000, kMax = 6000;

class RateFloorTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        lpConnection.reset(new Connection);
        ASSERT_TRUE(lpConnection->Accepted());
        FreshModel();
    }
    // The model as a new session's rate reply leaves it.
    void FreshModel() {
        delete lpdgManager;
        lpdgManager = new DGManager;
        SetClass(kMax);
        lpdgManager->AddRateClass(4, 6, 3);
        lpdgManager->SetLevelType(kLevelMidSpeed);  // fMidSpeed: clear + 50
    }
    void TearDown() override {
        lpConnection.reset();
        fNightFormula = false;
        EngineTest::TearDown();
    }
    void SetClass(unsigned int dwCurrent) {
        lpdgManager->SetLimitLevels(3, kWindow, kClear, kAlert, kLimit, kDisconnect, dwCurrent,
                                    kMax, 0, 0);
    }
    // Runs the sender once a second for nSeconds with the queue never empty; the server's
    // level follows each arrival. Returns the packets sent; *lpLowest the server's lowest level.
    int Flood(int nSeconds, uint32_t* lpLowest) {
        uint32_t dwServer = *lpLowest;
        unsigned int dwLast = FakeNow();
        int nSent = 0;
        for (int s = 0; s < nSeconds; ++s) {
            while (lpdgManager->QueueLength() < 8) QueueSnac(lpConnection->Socket(), 4, 6);
            AdvanceSeconds(1);
            std::size_t nBefore = lpdgManager->QueueLength();
            lpdgManager->SendDatagrams(1);
            std::size_t nLeft = nBefore - lpdgManager->QueueLength();
            EXPECT_EQ(lpConnection->ReadFrames(nLeft).size(), nLeft);
            for (std::size_t i = 0; i < nLeft; ++i) {
                dwServer = devserver::NextLevel(dwServer, kWindow, FakeNow() - dwLast, kMax);
                dwLast = FakeNow();
                *lpLowest = std::min(*lpLowest, dwServer);
            }
            nSent += static_cast<int>(nLeft);
        }
        return nSent;
    }
    std::unique_ptr<Connection> lpConnection;
};

TEST_F(RateFloorTest, NoEstimateTakesTheServersLevelToItsAlertLevel) {
    for (bool fNight : {true, false}) {
        SCOPED_TRACE(fNight ? "generous estimate, never corrected" : "plain estimate");
        FreshModel();
        fNightFormula = fNight;
        uint32_t dwLowest = kMax;
        int nSent = Flood(300, &dwLowest);
        EXPECT_GT(dwLowest, kAlert);
        // Still at the allowance: after the burst, one packet per 1000/(alert + 50) s with the
        // generous estimate, per 1000/(clear + 50) s without.
        double dAllowance = 300.0 * 1000.0 / ((fNight ? kAlert : kClear) + 50);
        EXPECT_GE(nSent, static_cast<int>(0.9 * dAllowance));
    }
}

TEST_F(RateFloorTest, ANewSessionTakesItsLevelsFromTheRateReplyAgain) {
    fNightFormula = true;
    uint32_t dwLowest = kMax;
    Flood(60, &dwLowest);
    // A notice that waited behind other frames, with a higher level than the sends since
    // leave, does not raise the level the sender keeps to.
    SetClass(kMax);
    std::size_t nWaiting = lpdgManager->QueueLength();
    lpdgManager->SendDatagrams(1);
    EXPECT_EQ(lpdgManager->QueueLength(), nWaiting);
    // A new session: the queue cleared, then the login's rate reply at the max level.
    lpdgManager->EmptyQueue();
    SetClass(kMax);
    QueueSnac(lpConnection->Socket(), 4, 6);
    lpdgManager->SendDatagrams(1);
    EXPECT_EQ(lpdgManager->QueueLength(), 0u);
    EXPECT_EQ(lpConnection->ReadFrames(1).size(), 1u);
}

}  // namespace
