// The built vorbel.so loaded by the host stand-in exactly as the game server loads it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackPeer.h"
#include "support/TempDir.h"
#include "tools/host/HostStandIn.h"

using vorbel::test::CountOf;
using vorbel::test::WaitFor;

namespace {

// The banner test expects this rule as the log line both above and below the plugin's name, so its
// length has to match exactly.
const std::string kDashes(37, '-');

// The process's dispositions of SIGPIPE and SIGTERM, as the host set them.
std::vector<std::string> Dispositions() {
    std::vector<std::string> vOut;
    for (int nSignal : {SIGPIPE, SIGTERM}) {
        struct sigaction sa;
        // With a null new action, sigaction only reads the disposition, so taking the snapshot
        // changes nothing.
        sigaction(nSignal, nullptr, &sa);
        std::string strMask;
        // One character for each signal from 1 to 31, so two masks compare as plain text and a
        // mismatch shows which signal differs.
        for (int n = 1; n < 32; ++n) strMask += sigismember(&sa.sa_mask, n) == 1 ? '1' : '0';
        vOut.push_back(std::to_string(reinterpret_cast<uintptr_t>(sa.sa_handler)) + " " +
                       std::to_string(sa.sa_flags) + " " + strMask);
    }
    return vOut;
}

}  // namespace

TEST(PluginLibrary, LoadsWithItsBannerAndRegistersTheNatives) {
    HostStandIn host;
    ASSERT_TRUE(host.LoadPlugin()) << host.Error();
    EXPECT_EQ(host.Supports(), 0x30200u);
    EXPECT_EQ(host.LogTexts(),
              (std::vector<std::string>{kDashes, "  vorbel plugin v1.0 by Orlin loaded", kDashes}));
    // Each text must travel as an argument of a fixed "%s" format, so a percent sign inside it is
    // never read as a conversion.
    for (const LogLine& line : host.Log()) {
        EXPECT_EQ(line.strFormat, "%s");
    }

    AMX* a = host.AddScript("A", true);
    AMX* b = host.AddScript("B", false);
    for (AMX* amx : {a, b}) {
        EXPECT_EQ(host.LastRegisterCount(amx), -1);
        EXPECT_EQ(host.RegisteredNatives(amx),
                  (std::vector<std::string>{"icqconnect", "icqdisconnect", "icqsendmessage",
                                            "icqsendtoname", "icqsendonuin", "icqmembercount",
                                            "icqgetmember"}));
    }
    // Harmless before any icqconnect.
    EXPECT_EQ(host.CallNative(a, "icqdisconnect"), 1);
    EXPECT_EQ(host.RemoveScript(b), 0);
    host.Tick(5);
    EXPECT_TRUE(host.Received().empty());

    // Drops the three banner lines, so that the log compared below holds only what unloading
    // writes.
    host.ClearRecords();
    host.Unload();
    EXPECT_EQ(host.LogTexts(),
              (std::vector<std::string>{"  vorbel v1.0 by Orlin plugin unloaded"}));
}

TEST(PluginLibrary, IcqconnectStartsTheWorkerAndLeavesTheSignalsToTheHost) {
    TempDir dir(true);
    // Taken before the library is loaded, so a change made by loading it would show as well as one
    // made by the worker.
    const std::vector<std::string> vBefore = Dispositions();

    StderrCapture capture;
    HostStandIn host;
    ASSERT_TRUE(host.LoadPlugin()) << host.Error();
    AMX* a = host.AddScript("A", true);
    EXPECT_EQ(host.CallNative(a, "icqconnect"), 1);
    // The worker starts up and the connect timer tries the (unconfigured) account.
    EXPECT_TRUE(WaitFor(
        [&] { return capture.Text().find("Chat starting...") != std::string::npos; }, 10000))
        << capture.Text();
    EXPECT_TRUE(WaitFor(
        [&] { return capture.Text().find("Input UIN and PASSWORD.") != std::string::npos; }, 10000))
        << capture.Text();
    // Compared while the worker is up, and again after the unload, since either step could alter a
    // handler.
    EXPECT_EQ(Dispositions(), vBefore);

    // One client per process (per loaded library): a second icqconnect is refused and says so.
    EXPECT_EQ(host.CallNative(a, "icqdisconnect"), 1);
    // The refused call still returns 1, so the refusal can be seen only in the text on standard
    // error.
    EXPECT_EQ(host.CallNative(a, "icqconnect"), 1);
    EXPECT_TRUE(
        WaitFor([&] { return capture.Text().find("already runs") != std::string::npos; }, 10000));
    // The conversions in this text would be acted on if it were ever used as a format string.
    EXPECT_EQ(host.CallNative(a, "icqsendmessage", {"%s%n hello"}), 1);
    EXPECT_EQ(host.CallNative(a, "icqsendonuin", {"12345", "hi"}), 1);
    host.Tick(3);
    host.Unload();
    capture.Stop();

    EXPECT_EQ(Dispositions(), vBefore);
    EXPECT_TRUE(dir.Exists("ChatHist.txt"));
    EXPECT_EQ(dir.Mode("ChatHist.txt"), 0600);
}

TEST(PluginLibrary, APrivateCopyHasItsOwnClient) {
    TempDir dir(true);
    StderrCapture capture;
    // The host lives for one round only, while the capture spans both.
    for (int i = 0; i < 2; ++i) {
        HostStandIn host;
        ASSERT_TRUE(host.LoadPluginCopy()) << host.Error();
        AMX* a = host.AddScript("A", true);
        host.CallNative(a, "icqconnect");
        // The captured text accumulates, so round 0 waits for one start line and round 1 for two.
        EXPECT_TRUE(WaitFor(
            [&] {
                return CountOf(capture.Text(), "Chat starting...") == static_cast<size_t>(i) + 1;
            },
            10000));
        host.Unload();
    }
    std::string strErr = capture.Stop();
    // The result of icqconnect would not reveal a refusal, so its message is looked for instead.
    EXPECT_EQ(strErr.find("already runs"), std::string::npos) << strErr;
    EXPECT_EQ(CountOf(strErr, "Chat starting..."), 2u) << strErr;
}
