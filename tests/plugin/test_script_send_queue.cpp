// The scripts' send queue: sends are carried out on the queue's own thread in the order they
// were queued, texts whole whatever their size; a full ring drops the newest and says so;
// Stop carries out everything queued and a later send starts the thread again.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/ScriptSendQueue.h"
#include "runtime/ThreadStart.h"
#include "support/LoopbackPeer.h"

using vorbel::test::ThreadCount;
using vorbel::test::WaitFor;

namespace {

struct Carried {
    ScriptSendKind kind;
    std::string strTarget, strText;
    bool operator==(const Carried& o) const {
        return kind == o.kind && strTarget == o.strTarget && strText == o.strText;
    }
};

// What the queue's thread carried out, and a gate that holds it inside a send.
std::mutex mtxCarried;
std::condition_variable cvCarried;
std::vector<Carried> vCarried;
std::vector<pthread_t> vCarriedOn;
bool fGateClosed = false;
int nInside = 0;

void Record(ScriptSend& send, bool /*fQueueThread*/) {
    std::unique_lock<std::mutex> lock(mtxCarried);
    vCarried.push_back({send.kind, send.strTarget, send.strText});
    vCarriedOn.push_back(pthread_self());
    ++nInside;
    cvCarried.notify_all();
    cvCarried.wait(lock, [] { return !fGateClosed; });
    --nInside;
}

class ScriptSendQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(mtxCarried);
        vCarried.clear();
        vCarriedOn.clear();
        fGateClosed = false;
    }
    void SetGate(bool fClosed) {
        std::lock_guard<std::mutex> lock(mtxCarried);
        fGateClosed = fClosed;
        cvCarried.notify_all();
    }
    std::vector<Carried> CarriedSoFar() {
        std::lock_guard<std::mutex> lock(mtxCarried);
        return vCarried;
    }
};

Carried Nth(int i) {
    static const ScriptSendKind kKinds[] = {ScriptSendKind::kToAll, ScriptSendKind::kToName,
                                            ScriptSendKind::kOnUIN};
    ScriptSendKind kind = kKinds[i % 3];
    std::string strTarget = kind == ScriptSendKind::kToAll    ? ""
                            : kind == ScriptSendKind::kToName ? "name" + std::to_string(i)
                                                              : std::to_string(100000 + i);
    return {kind, strTarget, "line " + std::to_string(i)};
}

}  // namespace

TEST_F(ScriptSendQueueTest, CarriesOutEverySendInOrderOnItsOwnThread) {
    // Texts and targets around and far beyond what a slot holds itself (with their NUL), between
    // ordinary ones; the slots go round, so short texts follow long ones in the same slot.
    const std::vector<Carried> vOdd = {
        {ScriptSendKind::kToName, std::string(kScriptSendTargetBytes - 1, 'm'),
         std::string(kScriptSendTextBytes - 1, 'z')},
        {ScriptSendKind::kToAll, "", std::string(kScriptSendTextBytes, 'a')},
        {ScriptSendKind::kOnUIN, std::string(kScriptSendTargetBytes, '7'), "d"},
        {ScriptSendKind::kToName, std::string(kScriptSendTargetBytes + 1, 'n'),
         std::string(kScriptSendTextBytes + 1, 'b')},
        {ScriptSendKind::kOnUIN, "100200", std::string(5000, 'c')},
        {ScriptSendKind::kToAll, "", ""},
        {ScriptSendKind::kToName, "n", std::string(kScriptSendTextBytes - 1, 'y')},
    };
    ScriptSendQueue queue(64, Record);
    std::vector<Carried> vQueued;
    for (int i = 0; i < 3000; ++i) {
        std::size_t nOdd = static_cast<std::size_t>(i % 500);
        Carried send = nOdd < vOdd.size() ? vOdd[nOdd] : Nth(i);
        // A ring of 64 fills while the thread works: wait for room, never drop.
        ASSERT_TRUE(WaitFor([&] { return queue.Pending() < 64; }));
        ASSERT_EQ(queue.Queue(send.kind, send.strTarget, send.strText),
                  ScriptSendQueue::Result::kQueued);
        vQueued.push_back(send);
    }
    queue.Stop();
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_EQ(queue.Drops(), 0u);
    ASSERT_EQ(CarriedSoFar(), vQueued);
    std::lock_guard<std::mutex> lock(mtxCarried);
    for (pthread_t hOn : vCarriedOn) {
        EXPECT_FALSE(pthread_equal(hOn, pthread_self()));
        EXPECT_TRUE(pthread_equal(hOn, vCarriedOn[0]));
    }
}

TEST_F(ScriptSendQueueTest, AFullRingDropsTheNewestAndKeepsTheRest) {
    constexpr int kCapacity = 4;
    ScriptSendQueue queue(kCapacity, Record);
    SetGate(true);
    ASSERT_EQ(queue.Queue(Nth(0).kind, Nth(0).strTarget, Nth(0).strText),
              ScriptSendQueue::Result::kQueued);
    // The thread holds the first send inside the gate: the ring itself is empty again.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mtxCarried);
        return nInside == 1;
    }));
    for (int i = 1; i <= kCapacity; ++i)
        EXPECT_EQ(queue.Queue(Nth(i).kind, Nth(i).strTarget, Nth(i).strText),
                  ScriptSendQueue::Result::kQueued);
    EXPECT_EQ(queue.Pending(), static_cast<std::size_t>(kCapacity + 1));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(queue.Queue(Nth(99).kind, Nth(99).strTarget, Nth(99).strText),
                  ScriptSendQueue::Result::kDropped);
    EXPECT_EQ(queue.Drops(), 2u);
    SetGate(false);
    queue.Stop();
    std::vector<Carried> vExpected;
    for (int i = 0; i <= kCapacity; ++i) vExpected.push_back(Nth(i));
    EXPECT_EQ(CarriedSoFar(), vExpected);
}

TEST_F(ScriptSendQueueTest, StopCarriesOutWhatIsQueuedAndALaterSendStartsItAgain) {
    int nThreadsBefore = ThreadCount();
    {
        ScriptSendQueue queue(16, Record);
        queue.Stop();  // nothing started yet: nothing to stop
        for (int nRound = 0; nRound < 3; ++nRound) {
            SetGate(true);
            for (int i = 0; i < 5; ++i) queue.Queue(Nth(i).kind, Nth(i).strTarget, Nth(i).strText);
            // Stop waits for the held send and the four behind it.
            std::thread release([&] {
                WaitFor([&] {
                    std::lock_guard<std::mutex> lock(mtxCarried);
                    return nInside == 1;
                });
                SetGate(false);
            });
            queue.Stop();
            release.join();
            EXPECT_EQ(queue.Pending(), 0u);
            EXPECT_EQ(CarriedSoFar().size(), static_cast<std::size_t>(5 * (nRound + 1)));
            EXPECT_EQ(ThreadCount(), nThreadsBefore);
        }
        // A send after a while asleep (past the thread's look-again window) still wakes it.
        queue.Queue(Nth(7).kind, Nth(7).strTarget, Nth(7).strText);
        ASSERT_TRUE(WaitFor([&] { return CarriedSoFar().size() == 16u; }));
        usleep(300000);
        queue.Queue(Nth(8).kind, Nth(8).strTarget, Nth(8).strText);
        ASSERT_TRUE(WaitFor([&] { return CarriedSoFar().size() == 17u; }));
        EXPECT_EQ(CarriedSoFar().back(), Nth(8));
    }
    EXPECT_EQ(ThreadCount(), nThreadsBefore);
}

// A native writes its arguments straight into the slot: the fill is handed empty texts whatever
// the slot's buffers held before (longer texts of other kinds), and a send the full ring
// drops is not filled at all.
TEST_F(ScriptSendQueueTest, AFillGetsEmptyTextsAndNoneWhenTheRingIsFull) {
    const std::vector<Carried> vRound = {
        {ScriptSendKind::kToName, std::string(kScriptSendTargetBytes + 8, 'n'),
         std::string(600, 'a')},
        {ScriptSendKind::kToAll, "", "b"},
        {ScriptSendKind::kOnUIN, "1", ""},
        {ScriptSendKind::kToAll, "", std::string(kScriptSendTextBytes + 44, 'c')},
        {ScriptSendKind::kToName, "x", "y"},
    };
    struct Filling {
        const Carried* lpSend;
        int nFills;
    } filling{nullptr, 0};
    // Appends to what the slot holds, as a fill into a slot not emptied would show.
    auto Fill = [](ScriptSendSlot& slot, void* lpContext) {
        Filling& f = *static_cast<Filling*>(lpContext);
        std::string strTarget = slot.Target() + f.lpSend->strTarget;
        std::string strText = slot.Text() + f.lpSend->strText;
        std::strcpy(slot.TargetBuffer(strTarget.size() + 1), strTarget.c_str());
        std::strcpy(slot.TextBuffer(strText.size() + 1), strText.c_str());
        ++f.nFills;
    };
    constexpr std::size_t kCapacity = 2;
    ScriptSendQueue queue(kCapacity, Record);
    std::vector<Carried> vQueued;
    for (int i = 0; i < 40; ++i) {
        const Carried& send = vRound[static_cast<std::size_t>(i) % vRound.size()];
        ASSERT_TRUE(WaitFor([&] { return queue.Pending() < kCapacity; }));
        filling.lpSend = &send;
        ASSERT_EQ(queue.Queue(send.kind, Fill, &filling), ScriptSendQueue::Result::kQueued);
        vQueued.push_back(send);
    }
    queue.Stop();
    EXPECT_EQ(CarriedSoFar(), vQueued);

    SetGate(true);
    for (std::size_t i = 0; i <= kCapacity; ++i) {
        ASSERT_EQ(queue.Queue(Nth(0).kind, Nth(0).strTarget, Nth(0).strText),
                  ScriptSendQueue::Result::kQueued);
        if (i == 0) {
            ASSERT_TRUE(WaitFor([&] {
                std::lock_guard<std::mutex> lock(mtxCarried);
                return nInside == 1;
            }));
        }
    }
    int nFillsBefore = filling.nFills;
    EXPECT_EQ(queue.Queue(vRound[0].kind, Fill, &filling), ScriptSendQueue::Result::kDropped);
    EXPECT_EQ(filling.nFills, nFillsBefore);
    SetGate(false);
    queue.Stop();
}

// A Stop on another thread than the sends' ("/exit" on the worker's console): a send queued
// while it runs, after the thread's last look at the ring, is not left in the ring with no
// thread to carry it out.
TEST_F(ScriptSendQueueTest, ASendQueuedWhileAnotherThreadStopsIsStillCarriedOut) {
    constexpr int kRounds = 3000, kSends = 200;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        ScriptSendQueue queue(1024, Record);
        std::atomic<bool> fThreadUp{false};
        std::thread producer([&] {
            for (int i = 0; i < kSends; ++i) {
                queue.Queue(Nth(i).kind, Nth(i).strTarget, Nth(i).strText);
                fThreadUp = true;
            }
        });
        while (!fThreadUp) std::this_thread::yield();
        queue.Stop();
        producer.join();
        ASSERT_TRUE(WaitFor([&] { return queue.Pending() == 0; })) << "round " << nRound;
    }
    EXPECT_EQ(CarriedSoFar().size(), static_cast<std::size_t>(kRounds * kSends));
}

// When threads cannot be started (the process is out of them) now and then, every send is
// still carried out once and in order: on the queue's thread, on the caller's when no thread
// could start (what is left in the ring first), or by a Stop, which leaves nothing behind.
TEST_F(ScriptSendQueueTest, EverySendIsCarriedOutOnceInOrderWhenThreadStartsFail) {
    static std::atomic<unsigned> nAttempt{0};
    SetThreadStartFailure([] { return nAttempt.fetch_add(1) % 3 == 0; });
    constexpr int kRounds = 300, kSends = 100;
    std::vector<Carried> vQueued;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        ScriptSendQueue queue(8, Record);
        std::atomic<bool> fProducing{true};
        std::thread stopper([&] {
            while (fProducing) queue.Stop();
        });
        for (int i = 0; i < kSends; ++i) {
            Carried send = Nth(nRound * kSends + i);
            ASSERT_TRUE(WaitFor([&] { return queue.Pending() < 8; }));
            ASSERT_NE(queue.Queue(send.kind, send.strTarget, send.strText),
                      ScriptSendQueue::Result::kDropped);
            vQueued.push_back(send);
        }
        fProducing = false;
        stopper.join();
        queue.Stop();
        ASSERT_EQ(queue.Pending(), 0u) << "round " << nRound;
    }
    SetThreadStartFailure(nullptr);
    EXPECT_EQ(CarriedSoFar(), vQueued);
}
