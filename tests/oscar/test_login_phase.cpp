// Which frames count as the login server's: only those handled in the login phase. At a loss
// the phase goes idle while frames of the lost session may still wait in the received queue;
// none of them may be read as a login reply (a "Got URL" line, a redirect, a login request).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "oscar/Flap.h"
#include "oscar/Phase.h"
#include "tests/oscar/EngineFixture.h"

using vorbel::test::EngineTest;
using vorbel::test::SetEngineHook;

namespace {

// The hooks are plain functions without a context argument, so what they see is counted at
// namespace scope. The test sets the two counts it compares back to zero for each row.
std::atomic<int> nConnects{0};
std::atomic<int> nStagesBegun{0};
std::atomic<int> nStagesFailed{0};

void CountConnect(const char*, const char*, const char*) { ++nConnects; }
void CountStage(SetupStage) { ++nStagesBegun; }
void CountFailure(const char*) { ++nStagesFailed; }
// Answers at once, so code that pauses through this hook costs the test no waiting time.
bool NoPause(unsigned, unsigned) { return true; }

std::vector<unsigned char> Tlv(unsigned short wType, const std::string& strValue) {
    std::vector<unsigned char> v;
    for (unsigned nWord : {static_cast<unsigned>(wType), static_cast<unsigned>(strValue.size())}) {
        v.push_back(static_cast<unsigned char>(nWord >> 8));
        v.push_back(static_cast<unsigned char>(nWord));
    }
    for (char c : strValue) v.push_back(static_cast<unsigned char>(c));
    return v;
}

// The length is stored in network byte order, as in a frame read off the wire. The payload comes
// from new[] and is not released here, because the queued frame still points to it. The function
// returns void because ASSERT_TRUE needs that.
void QueueFrame(FlapQueue& queue, unsigned char bChannel, const std::vector<unsigned char>& vData) {
    FlapPack fpPack{};
    fpPack.bStart = kFlapStart;
    fpPack.bChannel = bChannel;
    fpPack.wLength = SwapWORD(static_cast<unsigned short>(vData.size()));
    fpPack.lpData = new unsigned char[vData.size()];
    std::copy(vData.begin(), vData.end(), fpPack.lpData);
    ASSERT_TRUE(queue.Add(fpPack));
}

class LoginPhase : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        SetEngineHook<&EngineHooks::Connect>(CountConnect);
        SetEngineHook<&EngineHooks::BeginSetupStage>(CountStage);
        SetEngineHook<&EngineHooks::SetupStageFailed>(CountFailure);
        SetEngineHook<&EngineHooks::PauseUnlessStopped>(NoPause);
    }
};

// The same URL and redirect bytes appear in a kLogin row and in a kIdle row, so only the phase can
// explain a different outcome.
TEST_F(LoginPhase, OnlyFramesHandledWhileLoggingInAreLoginReplies) {
    std::vector<unsigned char> vUrl = Tlv(0x0004, "http://x");
    std::vector<unsigned char> vRedirect = Tlv(0x0005, "127.0.0.1:5190");
    std::vector<unsigned char> vCookie = Tlv(0x0006, "cookie");
    // Address and cookie travel in one frame, the 0x0006 TLV directly behind the 0x0005 one.
    for (unsigned char b : vCookie) vRedirect.push_back(b);
    const std::vector<unsigned char> vGreeting{0x00, 0x00, 0x00, 0x01};
    struct Row {
        const char* szName;
        ConnectionPhase phase;
        unsigned char bChannel;
        // A reference to one of the vectors above, which must outlive the table.
        const std::vector<unsigned char>& vData;
        bool fUrlShown;
        int nConnects;
        int nStagesBegun;
    };
    const Row aRows[] = {
        {"the login server's error URL", ConnectionPhase::kLogin, kFlapChannelSignOff, vUrl, true,
         0, 0},
        {"the login server's redirect", ConnectionPhase::kLogin, kFlapChannelSignOff, vRedirect,
         false, 1, 1},
        {"a lost session's sign-off is no login reply", ConnectionPhase::kIdle, kFlapChannelSignOff,
         vUrl, false, 0, 0},
        {"a lost session's frame with an address redirects nowhere", ConnectionPhase::kIdle,
         kFlapChannelSignOff, vRedirect, false, 0, 0},
        {"a lost session's greeting asks for no login", ConnectionPhase::kIdle, kFlapChannelSignOn,
         vGreeting, false, 0, 0},
        {"nor while stopping", ConnectionPhase::kStopping, kFlapChannelSignOn, vGreeting, false, 0,
         0},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.szName);
        nConnects = 0;
        nStagesBegun = 0;
        // The phase that counts is the one in force while the frame is handled, so it is entered
        // before HandlePackets runs.
        EnterPhase(row.phase);
        FlapQueue queue;
        QueueFrame(queue, row.bChannel, row.vData);
        StderrCapture capture;
        // An ignored frame still makes HandlePackets return true, so the rows differ only in their
        // side effects.
        EXPECT_TRUE(lpdgManager->HandlePackets(&queue, static_cast<TCustomWinSocket*>(nullptr)));
        EXPECT_EQ(capture.Stop().find("Got URL: http://x") != std::string::npos, row.fUrlShown);
        EXPECT_EQ(nConnects.load(), row.nConnects);
        EXPECT_EQ(nStagesBegun.load(), row.nStagesBegun);
        // Each row, and the tear-down after the last one, starts from the idle phase.
        EnterPhase(ConnectionPhase::kIdle);
    }
}

}  // namespace
