// Delivery of chat lines to scripts and the natives, on the bridge's own code driven through
// the host stand-in's script model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "plugin/HandOff.h"
#include "plugin/IcqPlug.h"
#include "plugin/Worker.h"
#include "support/TempDir.h"
#include "tools/host/HostStandIn.h"

namespace {

// The table holds the plugin's real functions, so loading, script registration and ticks in these
// tests run the bridge's own code.
PluginEntryPoints BridgeEntryPoints() {
    PluginEntryPoints entry;
    entry.Supports = PluginSupports;
    entry.Load = PluginLoad;
    entry.Unload = PluginUnload;
    entry.AmxLoad = PluginAmxLoad;
    entry.AmxUnload = PluginAmxUnload;
    entry.ProcessTick = PluginProcessTick;
    return entry;
}

// The host is new for each test, but hoICQMessages is a global that outlives it. It is therefore
// emptied on both sides of a test, or a line left by one would be delivered in the next.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        hoICQMessages.Clear();
        ASSERT_TRUE(host.UseEntryPoints(BridgeEntryPoints()));
        // This comes after the entry points are installed, so that anything recorded while loading
        // does not count in tests that expect an exact number of log lines.
        host.ClearRecords();
    }
    void TearDown() override { hoICQMessages.Clear(); }

    HostStandIn host;
};

}  // namespace

TEST_F(Bridge, MessageReachesScriptsInLoadOrderSkippingThoseWithoutThePublic) {
    AMX* a = host.AddScript("A", true);
    // Placed between A and B, this script shows that a missing public skips one script and does
    // not end the delivery loop.
    AMX* none = host.AddScript("none", false);
    AMX* b = host.AddScript("B", true);
    cell nHeapA = host.HeapTop(a);
    cell nHeapB = host.HeapTop(b);

    // Posting just queues the line; scripts and log see it at the next tick, on the thread that
    // calls Tick.
    PostICQMessage("Bob", "hi");
    host.Tick();

    std::vector<ReceivedMessage> vExpected = {{"A", "Bob", "hi"}, {"B", "Bob", "hi"}};
    EXPECT_EQ(host.Received(), vExpected);
    // The log gets one line per message, not one per script, although two scripts received it.
    ASSERT_EQ(host.Log().size(), 1u);
    EXPECT_EQ(host.Log()[0].strFormat, "%s");
    EXPECT_EQ(host.Log()[0].strText, "Bob hi");
    EXPECT_EQ(host.HeapTop(a), nHeapA);  // both pushed strings released
    EXPECT_EQ(host.HeapTop(b), nHeapB);
    EXPECT_FALSE(hoICQMessages.HasPending());
    (void)none;

    // Further ticks without a new post must stay silent, which proves the message left the queue
    // when it was delivered.
    host.ClearRecords();
    host.Tick(3);
    EXPECT_TRUE(host.Log().empty());
    EXPECT_TRUE(host.Calls().empty());
}

TEST_F(Bridge, EveryMessageBetweenTwoTicksIsDeliveredInOrder) {
    host.AddScript("A", true);
    PostICQMessage("Bob", "first");
    PostICQMessage("Eve", "second");
    PostICQMessage("Bob", "third");
    host.Tick();
    std::vector<ReceivedMessage> vExpected = {
        {"A", "Bob", "first"}, {"A", "Eve", "second"}, {"A", "Bob", "third"}};
    EXPECT_EQ(host.Received(), vExpected);
    EXPECT_EQ(host.LogTexts(), (std::vector<std::string>{"Bob first", "Eve second", "Bob third"}));
}

TEST_F(Bridge, TextsAreLoggedLiterallyThroughAFixedFormat) {
    // Used as a format, these would make printf-style code read arguments that do not exist, and
    // %n would even write through one. The sender's name is "%s" as well, so both parts of the
    // line are covered.
    const char* const kTexts[] = {"%s%s%s%n", "100% sure %d", "%n%n%n%n", "%"};
    for (const char* szText : kTexts) {
        PostICQMessage("%s", szText);
    }
    host.Tick();
    std::vector<LogLine> vLog = host.Log();
    ASSERT_EQ(vLog.size(), 4u);
    for (size_t i = 0; i < vLog.size(); ++i) {
        EXPECT_EQ(vLog[i].strFormat, "%s");
        EXPECT_EQ(vLog[i].strText, std::string("%s ") + kTexts[i]);
    }
}

// Three limits apply: 63 characters of name, 2047 of text and 1023 for the log line. The logged
// line thus holds 63 + 1 + 959 characters, while a script still receives all 2047 of the text.
TEST_F(Bridge, NoScriptsStillLogsAndLongTextsAreCut) {
    std::string strName(100, 'n');
    std::string strText(3000, 't');
    PostICQMessage(strName.c_str(), strText.c_str());
    host.Tick();
    ASSERT_EQ(host.Log().size(), 1u);
    EXPECT_EQ(host.Log()[0].strText,
              (std::string(63, 'n') + " " + std::string(2047, 't')).substr(0, 1023));

    host.ClearRecords();
    host.AddScript("A", true);
    PostICQMessage(strName.c_str(), strText.c_str());
    host.Tick();
    ASSERT_EQ(host.Received().size(), 1u);
    EXPECT_EQ(host.Received()[0].strName, std::string(63, 'n'));
    EXPECT_EQ(host.Received()[0].strText, std::string(2047, 't'));
}

// Loading B empties the queue, so even A, loaded before the post, never sees "lost". "kept" then
// arrives twice, once for each script.
TEST_F(Bridge, AmxLoadDropsWhatIsPending) {
    host.AddScript("A", true);
    PostICQMessage("Bob", "lost");
    host.AddScript("B", true);
    host.Tick();
    EXPECT_TRUE(host.Received().empty());
    EXPECT_TRUE(host.Log().empty());
    PostICQMessage("Bob", "kept");
    host.Tick();
    EXPECT_EQ(host.Received().size(), 2u);
}

TEST_F(Bridge, ScriptsRunWithoutTheQueueLockHeld) {
    AMX* a = host.AddScript("A", true);
    bool fPostedDuringDelivery = false;
    // The check for "one" keeps the handler from posting again when "two" is delivered to it.
    host.AddPublic(a, "OnICQMessage", [&](const std::vector<std::string>& vArgs) {
        if (vArgs.size() == 2 && vArgs[1] == "one") {
            // The packet thread writing while a script runs must not wait for the script.
            auto fut = std::async(std::launch::async, [] { PostICQMessage("Eve", "two"); });
            // The wait has a limit so that a blocked post is noticed as a failure. The future's
            // destructor also waits for the task, so "two" is queued before the script returns.
            fPostedDuringDelivery = fut.wait_for(std::chrono::seconds(10)) ==
                                    std::future_status::ready;
        }
    });
    PostICQMessage("Bob", "one");
    host.Tick();
    EXPECT_TRUE(fPostedDuringDelivery);
    host.Tick();
    std::vector<ReceivedMessage> vExpected = {{"A", "Bob", "one"}, {"A", "Eve", "two"}};
    EXPECT_EQ(host.Received(), vExpected);
}

// Unloading reports 0 for the stranger just as for A, and neither removal may disturb B, which
// still gets its message.
TEST_F(Bridge, AmxUnloadForgetsTheScriptAndIgnoresUnknownOnes) {
    AMX* a = host.AddScript("A", true);
    AMX* b = host.AddScript("B", true);
    AMX* stranger = host.AddScript("stranger", true, false);
    EXPECT_EQ(host.RemoveScript(stranger), 0);
    EXPECT_EQ(host.RemoveScript(a), 0);
    PostICQMessage("Bob", "hi");
    host.Tick();
    std::vector<ReceivedMessage> vExpected = {{"B", "Bob", "hi"}};
    EXPECT_EQ(host.Received(), vExpected);
    (void)b;
}

TEST_F(Bridge, NativesAreRegisteredAndSafeWithoutAClient) {
    TempDir dir(true);  // the console lines below create ChatHist.txt where they run
    EXPECT_EQ(host.Supports(), 0x30200u);
    AMX* a = host.AddScript("A", false);
    EXPECT_EQ(host.AmxLoadResult(a), AMX_ERR_NONE);
    // With a count of -1, amx_Register reads the table up to its null entry, so the native table
    // must keep that closing entry.
    EXPECT_EQ(host.LastRegisterCount(a), -1);
    EXPECT_EQ(
        host.RegisteredNatives(a),
        (std::vector<std::string>{"icqconnect", "icqdisconnect", "icqsendmessage", "icqsendtoname",
                                  "icqsendonuin", "icqmembercount", "icqgetmember"}));
    cell nHeap = host.HeapTop(a);
    StderrCapture capture;
    struct Row {
        const char* szNative;
        std::vector<std::string> vArgs;
    };
    // clang-format off
    const Row kRows[] = {
        {"icqdisconnect", {}},
        {"icqsendmessage", {""}},
        {"icqsendmessage", {"hello"}},
        {"icqsendtoname", {"Bob", "hi"}},
        {"icqsendonuin", {"12345", ""}},
    };
    // clang-format on
    for (const Row& row : kRows) {
        // The natives return 1 here, so the return value alone does not show that the name was
        // found; this flag does.
        bool fFound = false;
        EXPECT_EQ(host.CallNative(a, row.szNative, row.vArgs, &fFound), 1) << row.szNative;
        EXPECT_TRUE(fFound) << row.szNative;
    }
    // Fewer arguments than the native reads: nothing is read past the argument cells.
    EXPECT_EQ(host.CallNativeRaw(a, "icqsendtoname", {0}), 1);
    // The first cell holds the size of the arguments in bytes. Here 4 announces one cell, though
    // the native takes two strings, so it must check this size before it reads the second.
    EXPECT_EQ(host.CallNativeRaw(a, "icqsendonuin", {4, 0}), 1);
    std::string strErr = capture.Stop();
    if (!IsClientStarted()) {  // another test of this process may have started the client
        EXPECT_NE(strErr.find("icqsendmessage, the client is not running"), std::string::npos)
            << strErr;
    }
    EXPECT_EQ(host.HeapTop(a), nHeap);
}

TEST_F(Bridge, WritersOnSeveralThreadsLoseNothingWhileTheHostTicks) {
    host.AddScript("A", true);
    constexpr int kWriters = 4;
    constexpr int kEach = 50;  // all of them fit in the queue even without a tick
    std::vector<std::thread> vWriters;
    for (int w = 0; w < kWriters; ++w) {
        vWriters.emplace_back([w] {
            for (int i = 0; i < kEach; ++i) {
                PostICQMessage(("w" + std::to_string(w)).c_str(), std::to_string(i).c_str());
            }
        });
    }
    // EXPECT instead of ASSERT matters: after a timeout the test must still reach the joins,
    // because destroying a joinable std::thread ends the process.
    EXPECT_TRUE(host.TickUntil([&] { return host.Received().size() == kWriters * kEach; }, 30000));
    for (std::thread& th : vWriters) {
        th.join();
    }
    // One more tick after the joins brings out any surplus delivery, which the counts below would
    // then reveal.
    host.Tick();
    // Threads may interleave freely, but each writer's own numbers must arrive in sequence.
    // vNext[w] is the number due next from writer w: after "0" and "1" from w2, vNext[2] is 2.
    std::vector<int> vNext(kWriters, 0);
    for (const ReceivedMessage& msg : host.Received()) {
        // The writer is read from a single digit, "w2" giving 2, so kWriters must not exceed ten.
        int w = msg.strName[1] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters) << msg.strName;
        EXPECT_EQ(msg.strText, std::to_string(vNext[w])) << msg.strName;
        ++vNext[w];
    }
    // The sequence check cannot notice messages missing at a writer's end; the final count of 50
    // each does.
    EXPECT_EQ(vNext, std::vector<int>(kWriters, kEach));
}

TEST(HandOffQueue, FullQueueDropsTheOldestAndSaysSo) {
    TempDir dir(true);  // the console line below creates ChatHist.txt where it runs
    HandOffQueue queue(3);
    StderrCapture capture;
    for (int i = 1; i <= 5; ++i) {
        std::string strText = "m" + std::to_string(i);
        // False means that something was dropped, not that the post was refused: m4 pushes out m1
        // and m5 pushes out m2, yet both are stored, leaving m3, m4 and m5.
        EXPECT_EQ(queue.Post("Bob", strText.c_str()), i <= 3) << i;
    }
    std::string strErr = capture.Stop();
    EXPECT_NE(strErr.find("oldest message (from Bob) was dropped"), std::string::npos) << strErr;
    std::vector<ICQMessage> vTaken;
    queue.TakeAll(vTaken);
    ASSERT_EQ(vTaken.size(), 3u);
    EXPECT_STREQ(vTaken[0].szICQMessage, "m3");
    EXPECT_STREQ(vTaken[2].szICQMessage, "m5");
    EXPECT_FALSE(queue.HasPending());
    // Taking from an empty queue must also clear the three old entries from the vector, since
    // callers reuse it.
    queue.TakeAll(vTaken);
    EXPECT_TRUE(vTaken.empty());

    // Wrap-around keeps the order.
    queue.Post("a", "x1");
    queue.Post("a", "x2");
    queue.TakeAll(vTaken);
    queue.Post("a", "x3");
    queue.Post("a", "x4");
    queue.Post("a", "x5");
    queue.TakeAll(vTaken);
    ASSERT_EQ(vTaken.size(), 3u);
    EXPECT_STREQ(vTaken[0].szICQMessage, "x3");
    EXPECT_STREQ(vTaken[2].szICQMessage, "x5");
}

// Each taken entry equals, over its whole buffers, one written fresh from the same post; the
// rounds reuse the queue's slots and the taken entries with longer, shorter and other kinds of
// entries before them, so an old chat line left anywhere in a buffer shows.
TEST(HandOffQueue, TakenEntriesAreWholeAndKeepNothingOfEarlierOnes) {
    struct PostCase {
        int nKind;
        std::string strFrom, strText, strUIN;
        int nReason;
    };
    auto Fresh = [](const PostCase& post) {
        ICQMessage entry{};
        entry.nKind = post.nKind;
        entry.nReason = post.nReason;
        // strncpy pads the rest of the buffer with zeros, and the size less one leaves the last
        // byte as the zero set by the initialiser. Cut and short texts thus both have one exact
        // expected image.
        std::strncpy(entry.szICQFrom, post.strFrom.c_str(), kICQFromSize - 1);
        std::strncpy(entry.szICQMessage, post.strText.c_str(), kICQMessageSize - 1);
        std::strncpy(entry.szICQUIN, post.strUIN.c_str(), kICQUINSize - 1);
        return entry;
    };
    const std::string strFull(kICQMessageSize - 1, 'a');
    const std::string strBeyond(3000, 'b');
    const std::string strLongName(100, 'n');
    // The order of rounds matters. "hi" follows a text that filled its buffer, and F follows Cy's
    // event with a long number and reason 2, so F must come back with an empty number and reason
    // 0.
    const std::vector<std::vector<PostCase>> vRounds = {
        {{kEventMessage, strLongName, strFull, "", 0}, {kEventMessage, "Bob", strBeyond, "", 0}},
        {{kEventMessage, "Al", "hi", "", 0}, {kEventMessage, "", "", "", 0}},
        {{kEventLeave, "Cy", "", "123456789012345678", 2},
         {kEventJoin, "Di", "", "4711", 0},
         {kEventMessage, "Ed", "x", "", 0}},
        {{kEventMessage, "F", "short", "", 0}, {kEventMessage, "G", "y", "", 0}},
        {{kEventMessage, "H", std::string(kICQMessageSize - 2, 'c'), "", 0}},
        {{kEventMessage, "I", "z", "", 0}},
    };
    // No round posts more than three entries, so nothing is dropped and entry i always belongs to
    // post i.
    HandOffQueue queue(3);
    std::vector<ICQMessage> vTaken;
    for (std::size_t r = 0; r < vRounds.size(); ++r) {
        for (const PostCase& post : vRounds[r]) {
            if (post.nKind == kEventMessage)
                queue.Post(post.strFrom.c_str(), post.strText.c_str());
            else
                queue.PostEvent(post.nKind, post.strFrom.c_str(), post.strUIN.c_str(),
                                post.nReason);
        }
        queue.TakeAll(vTaken);
        ASSERT_EQ(vTaken.size(), vRounds[r].size()) << "round " << r;
        for (std::size_t i = 0; i < vTaken.size(); ++i) {
            ICQMessage expected = Fresh(vRounds[r][i]);
            // A string comparison would stop at the first zero and miss old characters behind it;
            // memcmp sees them.
            EXPECT_EQ(std::memcmp(&vTaken[i], &expected, sizeof expected), 0)
                << "round " << r << ", entry " << i << ": " << vTaken[i].szICQFrom;
        }
    }
}
