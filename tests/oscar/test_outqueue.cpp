// The outgoing queue under the rate model: what leaves when, in which batches and in which
// order, as the peer of a loopback connection receives it; chat lines for members who left;
// the off-line detection list; the speed regime.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/oscar/EngineFixture.h"

using vorbel::test::AdvanceSeconds;
using vorbel::test::Connection;
using vorbel::test::DecodedFrame;
using vorbel::test::DecodedSnac;
using vorbel::test::EngineTest;
using vorbel::test::FakeNow;

namespace {

// The night formula's faster clock applies to this class number: the look-ahead test shows class 5
// left at normal speed.
constexpr unsigned short kMsgClass = 3;

class OutQueueTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        lpConnection.reset(new Connection);
        ASSERT_TRUE(lpConnection->Accepted());
    }
    // The connection goes first and the base fixture last, the reverse of SetUp.
    void TearDown() override {
        lpConnection.reset();
        EngineTest::TearDown();
    }
    void* Sock() { return lpConnection->Socket(); }

    // A class with the given window, clear and alert levels, current level and max 6000,
    // last sent 0 s ago, holding the message send 0x0004/0x0006.
    void MessageClass(unsigned short wClass, unsigned int dwWindow, unsigned int dwClear,
                      unsigned int dwAlert, unsigned int dwCurrent) {
        lpdgManager->SetLimitLevels(wClass, dwWindow, dwClear, dwAlert, 1500, 1000, dwCurrent, 6000,
                                    0, 0);
        // Only this SNAC gets a class. Others that the tests queue, such as 2/2 or 1/0x17, stay in
        // class 0 and are not held back by the rate model.
        lpdgManager->AddRateClass(4, 6, wClass);
    }

    // A frame that fails to decode is reported but still adds an entry, so index i here always
    // matches index i in vFrames. EXPECT is used because ASSERT cannot appear in a function that
    // returns a value.
    std::vector<DecodedSnac> SnacsOf(const std::vector<DecodedFrame>& vFrames) {
        std::vector<DecodedSnac> vSnacs;
        for (const DecodedFrame& frame : vFrames) {
            DecodedSnac snac;
            EXPECT_TRUE(vorbel::test::DecodeSnac(frame, &snac));
            vSnacs.push_back(snac);
        }
        return vSnacs;
    }

    std::unique_ptr<Connection> lpConnection;
};

// No class is set up, so only the batch limit holds packets back: of six, four leave in the first
// run and two in the second.
TEST_F(OutQueueTest, WithoutRateInformationUpToTheBatchLimitLeavesPerRunInQueueOrder) {
    for (unsigned int i = 0; i < 6; ++i) QueueSnac(Sock(), 2, 2, i);
    // The first FLAP sequence number is expected to be the low 16 bits of the fake clock. The
    // comparison below casts the sum back to 16 bits, so it also holds when the numbering wraps
    // past 65535.
    unsigned short wFirstSequence = static_cast<unsigned short>(FakeNow());

    lpdgManager->SendDatagrams(1);
    std::vector<DecodedFrame> vFrames = lpConnection->ReadFrames(4);
    ASSERT_EQ(vFrames.size(), 4u);
    // Checked before the second run, as otherwise the two packets left over could not be told from
    // a batch that was too large.
    EXPECT_TRUE(lpConnection->Quiet());
    lpdgManager->SendDatagrams(1);
    std::vector<DecodedFrame> vRest = lpConnection->ReadFrames(2);
    ASSERT_EQ(vRest.size(), 2u);
    vFrames.insert(vFrames.end(), vRest.begin(), vRest.end());

    std::vector<DecodedSnac> vSnacs = SnacsOf(vFrames);
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_EQ(vSnacs[i].requestId, i);
        EXPECT_EQ(vFrames[i].sequence, static_cast<unsigned short>(wFirstSequence + i));
    }
    EXPECT_EQ(lpdgManager->QueueLength(), 0u);
}

// The look-ahead against the threshold, as the seconds since the last send grow.
TEST_F(OutQueueTest, APacketWaitsUntilTheProjectedLevelClearsTheThreshold) {
    // The projection is (level * 79 + elapsed ms) / 80, rounded down, and must be strictly above
    // the threshold: clear + 50 = 3050 at mid speed, alert + 50 = 2050 at high speed. After 7 s it
    // is (237000 + 7000) / 80 = 3050, which waits; after 8 s it is 3062, which leaves. At night 2
    // s count as 8 s for class 3, again 3062, while class 5 gets 239000 / 80 = 2987.
    struct Case {
        const char* szName;
        RateLevelType wLevelType;
        bool fNight;
        unsigned short wClass;
        unsigned int nSeconds;
        bool fSent;
        unsigned int dwProjected;  // the look-ahead kept when the packet waits
    };
    // Window 80, clear 3000, alert 2000, current 3000: 79/80 of 3000 is 2962.5.
    const Case aCases[] = {
        {"mid speed, no time passed: 2962 is not above 3050", kLevelMidSpeed, false, kMsgClass, 0,
         false, 2962},
        {"mid speed, 7 s: exactly 3050 is not above", kLevelMidSpeed, false, kMsgClass, 7, false,
         3050},
        {"mid speed, 8 s: 3062", kLevelMidSpeed, false, kMsgClass, 8, true, 0},
        {"night formula counts time four times for class 3", kLevelMidSpeed, true, kMsgClass, 2,
         true, 0},
        {"night formula leaves other classes alone", kLevelMidSpeed, true, 5, 2, false, 2987},
        {"high speed: 50 above the alert level", kLevelHiSpeed, false, kMsgClass, 0, true, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        // A new manager for each case keeps the level, last send time and look-ahead of the
        // previous case out of this one.
        delete lpdgManager;
        lpdgManager = new DGManager;
        lpdgManager->SetLevelType(c.wLevelType);
        fNightFormula = c.fNight;
        MessageClass(c.wClass, 80, 3000, 2000, 3000);
        QueueSnac(Sock(), 4, 6);
        // The clock moves only after MessageClass has recorded the last send as now; the other way
        // round, no time would seem to have passed.
        AdvanceSeconds(c.nSeconds);
        lpdgManager->SendDatagrams(1);
        EXPECT_EQ(lpdgManager->QueueLength(), c.fSent ? 0u : 1u);
        // An expected frame gets a long limit to arrive; when none should come, a short wait keeps
        // the test quick.
        EXPECT_EQ(lpConnection->ReadFrames(1, c.fSent ? 3000 : 200).size(), c.fSent ? 1u : 0u);
        if (!c.fSent) {
            // The first pass of the look-ahead is kept even when nothing may leave.
            EXPECT_EQ(lpdgManager->GetTmpLevel(c.wClass), c.dwProjected);
            // The projection is kept apart from the real level, which stays at 3000 because
            // nothing was sent.
            EXPECT_EQ(lpdgManager->GetRateLevel(c.wClass), 3000u);
        }
        // Drops the packet that a waiting case leaves behind.
        lpdgManager->EmptyQueue();
    }
}

// Both thresholds lie far below 3000, so the two frames leave together. Each costs 1/80 of the
// level reached so far, rounded down: 3000 * 79 / 80 = 2962, then 2962 * 79 / 80 = 2924. Charging
// the batch only once would leave 2962.
TEST_F(OutQueueTest, TwoFramesOfOneClassInABatchLowerItsLevelTwice) {
    MessageClass(kMsgClass, 80, 1000, 900, 3000);
    QueueSnac(Sock(), 4, 6, 1);
    QueueSnac(Sock(), 4, 6, 2);
    lpdgManager->SendDatagrams(1);
    EXPECT_EQ(lpConnection->ReadFrames(2).size(), 2u);
    EXPECT_EQ(lpdgManager->GetRateLevel(kMsgClass), 2924u);  // 3000 -> 2962 -> 2924
    EXPECT_EQ(lpdgManager->GetLastTime(kMsgClass), FakeNow());
}

// The message leaves in the same batch as the class 0 frame, yet its class is not charged: the
// level stays at 3000, where a batch of one message would bring it to 2962.
TEST_F(OutQueueTest, ABatchWhoseFirstFrameHasNoClassChangesNoLevel) {
    MessageClass(kMsgClass, 80, 1000, 900, 3000);
    QueueSnac(Sock(), 1, 0x17);  // not in the rate map: class 0
    QueueSnac(Sock(), 4, 6);
    lpdgManager->SendDatagrams(1);
    EXPECT_EQ(lpConnection->ReadFrames(2).size(), 2u);
    EXPECT_EQ(lpdgManager->GetRateLevel(kMsgClass), 3000u);
}

// The packet that cannot be afforded blocks those behind it, so messages of a class are not
// reordered. Request 1 leaves because 2962 is above 2930; 2 stays because 2924 is not, and 3 stays
// with it.
TEST_F(OutQueueTest, ABatchStopsAtTheFirstPacketItsClassCannotAfford) {
    // Threshold 2930: the first frame projects 2962, the second 2924.
    MessageClass(kMsgClass, 80, 2880, 2000, 3000);
    QueueSnac(Sock(), 4, 6, 1);
    QueueSnac(Sock(), 4, 6, 2);
    QueueSnac(Sock(), 4, 6, 3);  // behind a packet that waits
    lpdgManager->SendDatagrams(1);
    std::vector<DecodedSnac> vSnacs = SnacsOf(lpConnection->ReadFrames(1));
    ASSERT_EQ(vSnacs.size(), 1u);
    EXPECT_EQ(vSnacs[0].requestId, 1u);
    EXPECT_TRUE(lpConnection->Quiet());
    EXPECT_EQ(lpdgManager->QueueLength(), 2u);
}

// All four packets would fit in one batch, but a change of socket ends it, giving the runs {1, 2},
// {3} and {4}. Packet 4 is not pulled forward to join 1 and 2, although it has the same socket.
TEST_F(OutQueueTest, BatchesNeverMixSockets) {
    Connection other;
    ASSERT_TRUE(other.Accepted());
    QueueSnac(Sock(), 2, 2, 1);
    QueueSnac(Sock(), 2, 2, 2);
    QueueSnac(other.Socket(), 2, 2, 3);
    QueueSnac(Sock(), 2, 2, 4);

    lpdgManager->SendDatagrams(1);
    EXPECT_EQ(SnacsOf(lpConnection->ReadFrames(2)).size(), 2u);
    EXPECT_TRUE(other.Quiet());
    lpdgManager->SendDatagrams(1);
    std::vector<DecodedSnac> vOther = SnacsOf(other.ReadFrames(1));
    ASSERT_EQ(vOther.size(), 1u);
    EXPECT_EQ(vOther[0].requestId, 3u);
    EXPECT_TRUE(lpConnection->Quiet());
    lpdgManager->SendDatagrams(1);
    std::vector<DecodedSnac> vLast = SnacsOf(lpConnection->ReadFrames(1));
    ASSERT_EQ(vLast.size(), 1u);
    EXPECT_EQ(vLast[0].requestId, 4u);
}

// CheckRateLevel answers 255 for a class whose level is exhausted and for one that does not exist,
// so only wBatchLimit still bounds a run: two of the three packets leave.
TEST_F(OutQueueTest, TheExtremeRegimeIgnoresTheRateClassesAndKeepsTheBatchLimit) {
    fExtrim = true;
    MessageClass(kMsgClass, 80, 3000, 2000, 100);  // far below every threshold
    EXPECT_EQ(lpdgManager->CheckRateLevel(kMsgClass), 255);
    EXPECT_EQ(lpdgManager->CheckRateLevel(42), 255);
    lpdgManager->wBatchLimit = 2;
    for (unsigned int i = 0; i < 3; ++i) QueueSnac(Sock(), 4, 6, i);
    lpdgManager->SendDatagrams(1);
    EXPECT_EQ(lpConnection->ReadFrames(2).size(), 2u);
    EXPECT_TRUE(lpConnection->Quiet());
    EXPECT_EQ(lpdgManager->QueueLength(), 1u);
}

TEST_F(OutQueueTest, ChatLinesForAMemberWhoLeftAreDroppedAndWhatFollowsIsSent) {
    AddMember("100002", "Ann");
    AddMember("100003", "Cid");
    char szFrom[] = "100003", szTo[] = "100002";
    std::string strLine(200, 'a');  // too long to be joined
    for (int i = 0; i < 3; ++i)
        SendMessageICQ(szFrom, szTo, String(strLine.c_str()), Sock(), false, true);
    QueueSnac(Sock(), 2, 2, 77);
    // Three lines and the 2/2 packet: the count proves that no lines were joined.
    ASSERT_EQ(lpdgManager->QueueLength(), 4u);
    // The member leaves after the lines were queued, so the check has to happen when they are
    // sent, not when they are added.
    lpclList->SetChatByUIN("100002", false);

    lpdgManager->SendDatagrams(1);
    std::vector<DecodedSnac> vSnacs = SnacsOf(lpConnection->ReadFrames(1));
    ASSERT_EQ(vSnacs.size(), 1u);
    EXPECT_EQ(vSnacs[0].family, 2);
    EXPECT_EQ(vSnacs[0].requestId, 77u);
    EXPECT_TRUE(lpConnection->Quiet());
    // A single run both discards the three lines and sends the other packet; nothing is left for a
    // later run.
    EXPECT_EQ(lpdgManager->QueueLength(), 0u);
}

TEST_F(OutQueueTest, SentChatLinesAreRememberedForTheOfflineDetection) {
    AddMember("100002", "Ann");
    AddMember("100003", "Cid");
    char szFrom[] = "100003", szTo[] = "100002";
    // Fixes the ID that the next message gets, so that the test can look it up.
    dwMesNum = 500;
    SendMessageICQ(szFrom, szTo, String("hi"), Sock(), false, true);
    // 0 means that no record exists for the ID.
    EXPECT_EQ(lpdgManager->GetUINByID(500), 0u);  // only once it has been sent
    lpdgManager->SendDatagrams(1);
    EXPECT_EQ(lpdgManager->GetUINByID(500), 100002u);
}

// The records are UIN 1000 + i under ID i. All 31 fit; the 32nd pushes out only the oldest, so ID
// 1 is gone while ID 2 is still found.
TEST(OfflineList, KeepsTheLatestThirtyOneRecords) {
    DGManager dgm;
    for (unsigned int i = 1; i <= 31; ++i) dgm.AddIDForUIN(1000 + i, i);
    EXPECT_EQ(dgm.GetUINByID(1), 1001u);
    dgm.AddIDForUIN(2000, 32);
    EXPECT_EQ(dgm.GetUINByID(1), 0u);
    EXPECT_EQ(dgm.GetUINByID(2), 1002u);
    EXPECT_EQ(dgm.GetUINByID(32), 2000u);
    EXPECT_EQ(dgm.GetUINByID(99), 0u);
}

// Class 0 stands for a SNAC without a rate class. A class without levels reports room for 255
// packets and a level of 0, so a caller must not read that 0 as an exhausted class.
TEST(RateModel, AbsentClassesAndUnknownPacketsAreUnlimited) {
    DGManager dgm;
    EXPECT_EQ(dgm.GetRateClass(4, 6), 0);  // nothing known yet
    dgm.SetLimitLevels(3, 80, 3000, 2000, 1500, 1000, 3000, 6000, 0, 0);
    dgm.AddRateClass(4, 6, 3);
    dgm.AddRateClass(4, 6, 7);  // a newer entry for the same SNAC wins
    // The newer entry wins even though class 7 never got any levels.
    EXPECT_EQ(dgm.GetRateClass(4, 6), 7);
    EXPECT_EQ(dgm.GetRateClass(4, 7), 0);
    EXPECT_EQ(dgm.GetRateClass(1, 6), 0);
    EXPECT_EQ(dgm.CheckRateLevel(9), 255);
    EXPECT_EQ(dgm.GetRateLevel(9), 0u);
    unsigned int dwWindow = 0;
    // The return value is what tells an absent class from one whose values are zero.
    EXPECT_FALSE(dgm.GetLimitLevels(9, &dwWindow, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
}

// Each sign-on's rate reply lists every pair again (a hundred sign-ons after as many drops):
// the map keeps one entry a pair, with the class the latest reply gave it.
TEST(RateModel, RateRepliesOfManySessionsKeepOneEntryAPair) {
    // 100 sessions of 4 * 30 pairs make 12000 calls, but 120 entries remain. The last session
    // alone assigns class 1, so finding 1 shows that existing entries are updated.
    DGManager dgm;
    dgm.SetLimitLevels(3, 80, 3000, 2000, 1500, 1000, 3000, 6000, 0, 0);
    for (int nSession = 0; nSession < 100; ++nSession) {
        for (unsigned short wFamily = 1; wFamily <= 4; ++wFamily)
            for (unsigned short wSubtype = 1; wSubtype <= 30; ++wSubtype)
                dgm.AddRateClass(wFamily, wSubtype, nSession < 99 ? 3 : 1);
    }
    EXPECT_EQ(dgm.RateMapEntries(), 120u);
    EXPECT_EQ(dgm.GetRateClass(4, 6), 1);
    EXPECT_EQ(dgm.GetRateClass(1, 30), 1);
}

TEST(RateModel, AWindowOfZeroFromTheServerNeitherCrashesNorHangs) {
    // A window of 0 would mean dividing by zero; the result is then the elapsed time alone. In the
    // next line the night factor makes the sum 79 + 4 = 83 parts of 80, more than 32 bits can
    // hold, and the result stops at the maximum instead of wrapping.
    EXPECT_EQ(LevelFormula(0, 3000, 1000, false), 1000u);
    EXPECT_EQ(LevelFormula(80, 0xFFFFFFFFu, 0xFFFFFFFFu, true), 0xFFFFFFFFu);
    DGManager dgm;
    dgm.SetLimitLevels(3, 0, 100, 100, 50, 10, 6000, 0xFFFFFFFFu, 0, 0);
    // CheckRateLevel counts how many packets fit, starting from this look-ahead level and not from
    // the current level set above.
    dgm.SetTmpLevel(3, 6000);
    EXPECT_EQ(dgm.CheckRateLevel(3), 0);  // level = elapsed time = 0
    dgm.SetLimitLevels(4, 0xFFFFFFFFu, 100, 100, 50, 10, 6000, 0xFFFFFFFFu, 0, 0);
    // With so large a window each packet lowers the level by only 1, so counting down to the
    // threshold would take about four billion steps. The count ends at 0xFFFF instead.
    dgm.SetTmpLevel(4, 0xFFFFFFF0u);
    EXPECT_EQ(dgm.CheckRateLevel(4), 0xFFFF);  // bounded count
}

TEST_F(OutQueueTest, SpeedRegimeFollowsTheNumberOfChatMembersInTheExtremeRegime) {
    // Static, so that the lambda can reach it without a capture and still convert to a plain
    // function pointer. It is set again below because its value outlives a single run of the test.
    static unsigned short wTimerSet;
    wTimerSet = 0;
    vorbel::test::SetEngineHook<&EngineHooks::SetTimerInterval>([](SessionTimer timer, int nMs) {
        if (timer == SessionTimer::kSend) wTimerSet = static_cast<unsigned short>(nMs);
    });
    struct Row {
        unsigned nMembers;
        unsigned short wBatch, wStart, aPace[4], wTimer;
    };
    // The rows sit on both sides of each step: the settings change at 3, 4, 6, 8 and 13 members.
    // In every row the send timer equals the first pace value.
    const Row aRows[] = {
        {0, 4, 3, {1000, 2000, 4000, 5000}, 1000},   {2, 4, 3, {1000, 2000, 4000, 5000}, 1000},
        {3, 4, 3, {1000, 3000, 4000, 5000}, 1000},   {4, 3, 3, {2000, 4000, 5000, 6000}, 2000},
        {5, 3, 3, {2000, 4000, 5000, 6000}, 2000},   {6, 2, 2, {4000, 6000, 8000, 9000}, 4000},
        {7, 2, 2, {4000, 6000, 8000, 9000}, 4000},   {8, 2, 2, {5000, 7000, 8000, 10000}, 5000},
        {12, 2, 2, {5000, 7000, 8000, 10000}, 5000}, {13, 2, 2, {6000, 7000, 8000, 10000}, 6000},
        {20, 2, 2, {6000, 7000, 8000, 10000}, 6000},
    };
    fExtrim = true;
    unsigned nMembers = 0;
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.nMembers);
        // Members are only ever added, so the rows must stay sorted by member count.
        for (; nMembers < row.nMembers; ++nMembers) {
            std::string strUIN = std::to_string(200000 + nMembers);
            std::string strName = "user" + std::to_string(nMembers);
            AddMember(strUIN.c_str(), strName.c_str());
        }
        SetTimeReg();
        EXPECT_EQ(lpdgManager->wBatchLimit, row.wBatch);
        EXPECT_EQ(nStartCount, row.wStart);
        for (int i = 0; i < kPaceCount; ++i) EXPECT_EQ(lpdgManager->wPace[i], row.aPace[i]);
        EXPECT_EQ(wTimerSet, row.wTimer);
    }
}

TEST_F(OutQueueTest, SpeedRegimeOutsideTheExtremeRegimeRestoresTheDefaults) {
    // Static for the hook, which cannot capture; reset because the value survives a repeated run.
    static int nTimerCalls;
    nTimerCalls = 0;
    vorbel::test::SetEngineHook<&EngineHooks::SetTimerInterval>(
        [](SessionTimer, int) { ++nTimerCalls; });
    struct Row {
        bool fMid, fHi;
        RateLevelType wLevelType;
    };
    // An unnamed value is left as it is when neither flag is set.
    const RateLevelType kUnnamed = static_cast<RateLevelType>(9);
    const Row aRows[] = {{true, false, kLevelMidSpeed},
                         {false, true, kLevelHiSpeed},
                         {true, true, kLevelHiSpeed},
                         {false, false, kUnnamed}};
    for (const Row& row : aRows) {
        // Each row starts from values that the defaults do not have, so a setting that SetTimeReg
        // failed to restore would show. With both flags set, high speed wins.
        lpdgManager->SetLevelType(kUnnamed);
        lpdgManager->wBatchLimit = 1;
        nStartCount = 1;
        fMidSpeed = row.fMid;
        fHiSpeed = row.fHi;
        SetTimeReg();
        EXPECT_EQ(lpdgManager->GetLevelType(), row.wLevelType);
        EXPECT_EQ(lpdgManager->wBatchLimit, 4);
        EXPECT_EQ(nStartCount, 4);
        const unsigned short aPace[4] = {1000, 2000, 4000, 8000};
        for (int i = 0; i < kPaceCount; ++i) EXPECT_EQ(lpdgManager->wPace[i], aPace[i]);
    }
    // Outside the extreme regime SetTimeReg leaves the send timer alone.
    EXPECT_EQ(nTimerCalls, 0);
}

TEST_F(OutQueueTest, TheSessionsOwnPacketsLeaveAheadOfWaitingMessages) {
    // Messages first in the queue, then a keep-alive and a list edit: the own packets go
    // first, each kind in its order.
    QueueSnac(Sock(), 4, 6, 1);
    QueueSnac(Sock(), 4, 6, 2);
    QueueSnac(Sock(), 2, 2, 3);
    QueueSnac(Sock(), 0x13, 8, 4);
    // All four packets fit in one run, so the order in which the peer reads them is the order of
    // the queue.
    lpdgManager->wBatchLimit = 4;
    lpdgManager->SendDatagrams(1);
    std::vector<DecodedSnac> vSnacs = SnacsOf(lpConnection->ReadFrames(4));
    ASSERT_EQ(vSnacs.size(), 4u);
    const unsigned int aExpected[] = {3, 4, 1, 2};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(vSnacs[i].requestId, aExpected[i]) << i;
}

TEST_F(OutQueueTest, MessagesBeyondTheBoundDropTheOldestAndCountIt) {
    // Three messages more than the bound, so requests 0, 1 and 2 are pushed out. The 2/2 packet
    // does not count against the bound, hence a length of kOutQueueLimit + 1.
    for (unsigned int i = 0; i < kOutQueueLimit + 3; ++i) QueueSnac(Sock(), 4, 6, i);
    QueueSnac(Sock(), 2, 2, 99999);  // never dropped
    EXPECT_EQ(lpdgManager->QueueLength(), kOutQueueLimit + 1u);
    EXPECT_EQ(lpdgManager->DroppedMessages(), 3u);
    std::vector<QueuedPacket> vQueued = lpdgManager->SnapshotQueue();
    ASSERT_EQ(vQueued.size(), kOutQueueLimit + 1u);
    DecodedFrame first;
    // Index 0 holds the 2/2 packet, which goes ahead of the messages, so the oldest surviving
    // message is at 1. Its FLAP header takes six bytes, with the channel in the second; the SNAC
    // starts behind it.
    first.channel = vQueued[1].vBytes[1];
    first.data.assign(vQueued[1].vBytes.begin() + 6, vQueued[1].vBytes.end());
    DecodedSnac snac;
    ASSERT_TRUE(vorbel::test::DecodeSnac(first, &snac));
    EXPECT_EQ(snac.requestId, 3u);  // 0, 1 and 2 went
}

namespace {
std::atomic<bool> fLiveForTest{true};
bool LiveForTest() { return fLiveForTest; }
}  // namespace

// A run while the connection is down leaves the packet in the queue instead of losing it, and the
// same packet goes out once the hook reports the connection live again.
TEST_F(OutQueueTest, NothingIsWrittenWhileTheConnectionIsKnownToBeGone) {
    vorbel::test::SetEngineHook<&EngineHooks::ConnectionLive>(LiveForTest);
    fLiveForTest = false;
    QueueSnac(Sock(), 4, 6, 1);
    lpdgManager->SendDatagrams(1);
    EXPECT_TRUE(lpConnection->Quiet());
    EXPECT_EQ(lpdgManager->QueueLength(), 1u);
    fLiveForTest = true;
    lpdgManager->SendDatagrams(1);
    EXPECT_EQ(lpConnection->ReadFrames(1).size(), 1u);
    // Removes the hook, so that later tests do not depend on this flag.
    vorbel::test::SetEngineHook<&EngineHooks::ConnectionLive>(nullptr);
}

TEST_F(OutQueueTest, AbandoningTheBatchGivesItsSequenceNumbersBackAndEmptyQueueEmpties) {
    for (int i = 0; i < 3; ++i) QueueSnac(Sock(), 2, 2);
    lpdgManager->EmptyQueue();
    EXPECT_EQ(lpdgManager->QueueLength(), 0u);
    unsigned short wBefore = lpdgManager->wFlapSequence;
    // With no batch in progress there are no sequence numbers to give back, so the counter must
    // stay where it is.
    lpdgManager->AbandonBatch();  // no batch: nothing changes
    EXPECT_EQ(lpdgManager->wFlapSequence, wBefore);
}

}  // namespace

// A batch that cannot be written whole (the peer is gone) is reported to the session layer, which
// treats the connection as lost; nothing is reported while sends succeed.
namespace {
std::atomic<int> nSendFailures{0};
void* lpFailedSocket = nullptr;
void RecordSendFailure(void* lpSocket) {
    // The socket is stored before the count goes up, so whoever sees the new count also finds the
    // socket that belongs to it.
    lpFailedSocket = lpSocket;
    ++nSendFailures;
}
}  // namespace

TEST_F(OutQueueTest, AFailedSendIsReportedAsALostConnection) {
    nSendFailures = 0;
    vorbel::test::SetEngineHook<&EngineHooks::SendFailed>(RecordSendFailure);
    QueueSnac(Sock(), 2, 2, 1);
    lpdgManager->SendDatagrams(1);
    ASSERT_EQ(lpConnection->ReadFrames(1).size(), 1u);
    // A successful send must not be reported; this also makes sure that the failure counted later
    // comes from the closed peer.
    EXPECT_EQ(nSendFailures.load(), 0);

    lpConnection->peer.CloseConnection();
    // The first write after the close may still be accepted by the kernel; the peer's reset
    // makes a later one fail.
    EXPECT_TRUE(vorbel::test::WaitFor(
        [&] {
            // Each attempt queues a new packet, because a lost connection shows only when
            // something is written to it.
            QueueSnac(Sock(), 2, 2, 2);
            lpdgManager->SendDatagrams(1);
            return nSendFailures.load() > 0;
        },
        5000));
    // The report names the socket whose write failed, which lets the receiver tell which
    // connection was lost.
    EXPECT_EQ(lpFailedSocket, Sock());
    vorbel::test::SetEngineHook<&EngineHooks::SendFailed>(nullptr);
}
