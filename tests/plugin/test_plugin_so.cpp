// The built vorbel.so loaded by the host stand-in exactly as the game server loads it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/HostStandIn.h"
#include "support/LoopbackPeer.h"
#include "support/TempDir.h"

using vorbel::test::CountOf;
using vorbel::test::WaitFor;

namespace {

const std::string kDashes(37, '-');


}  // namespace

TEST(PluginLibrary, LoadsWithItsBannerAndRegistersTheNatives) {
    HostStandIn host;
    ASSERT_TRUE(host.LoadPlugin()) << host.Error();
    EXPECT_EQ(host.Supports(), 0x30200u);
    EXPECT_EQ(host.LogTexts(),
              (std::vector<std::string>{kDashes, "  vorbel plugin v1.0 by Orlin loaded", kDashes}));
    for (const LogLine& line : host.Log()) {
        EXPECT_EQ(line.strFormat, "%s");
    }

    AMX* a = host.AddScript("A", true);
    AMX* b = host.AddScript("B", false);
    for (AMX* amx : {a, b}) {
        EXPECT_EQ(host.LastRegisterCount(amx), -1);
        EXPECT_EQ(host.RegisteredNatives(amx),
                  (std::vector<std::string>{"icqconnect", "icqdisconnect", "icqsendmessage",
                                            "icqsendtoname", "icqsendonuin", "icqmembercount", "icqgetmember"}));
    }
    // Harmless before any icqconnect.
    EXPECT_EQ(host.CallNative(a, "icqdisconnect"), 1);
    EXPECT_EQ(host.RemoveScript(b), 0);
    host.Tick(5);
    EXPECT_TRUE(host.Received().empty());

    host.ClearRecords();
    host.Unload();
    EXPECT_EQ(host.LogTexts(), (std::vector<std::string>{"  vorbel v1.0 by Orlin plugin unloaded"}));
}

TEST(PluginLibrary, IcqconnectStartsTheWorkerAndLeavesSigtermToTheHost) {
    TempDir dir(true);
    struct sigaction saBefore;
    sigaction(SIGTERM, nullptr, &saBefore);

    StderrCapture capture;
    HostStandIn host;
    ASSERT_TRUE(host.LoadPlugin()) << host.Error();
    AMX* a = host.AddScript("A", true);
    EXPECT_EQ(host.CallNative(a, "icqconnect"), 1);
    // The worker starts up and the connect timer tries the (unconfigured) account.
    EXPECT_TRUE(WaitFor([&] { return capture.Text().find("Chat starting...") != std::string::npos; },
                        10000))
        << capture.Text();
    EXPECT_TRUE(WaitFor([&] { return capture.Text().find("Input UIN and PASSWORD.") != std::string::npos; },
                        10000))
        << capture.Text();
    // The worker's SIGPIPE handler: a write to a closed pipe fails in its caller.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    close(fds[1]);
    EXPECT_TRUE(WaitFor([&] { return capture.Text().find("icq_plug: no_pipe, using closed socket") != std::string::npos; },
                        10000));

    // One client per process (per loaded library): a second icqconnect is refused and says so.
    EXPECT_EQ(host.CallNative(a, "icqdisconnect"), 1);
    EXPECT_EQ(host.CallNative(a, "icqconnect"), 1);
    EXPECT_TRUE(WaitFor([&] { return capture.Text().find("already runs") != std::string::npos; }, 10000));
    EXPECT_EQ(host.CallNative(a, "icqsendmessage", {"%s%n hello"}), 1);
    EXPECT_EQ(host.CallNative(a, "icqsendonuin", {"12345", "hi"}), 1);
    host.Tick(3);
    host.Unload();
    capture.Stop();

    struct sigaction saAfter;
    sigaction(SIGTERM, nullptr, &saAfter);
    EXPECT_EQ(saAfter.sa_handler, saBefore.sa_handler);
    EXPECT_EQ(saAfter.sa_flags, saBefore.sa_flags);
    EXPECT_TRUE(dir.Exists("ChatHist.txt"));
    EXPECT_EQ(dir.Mode("ChatHist.txt"), 0600);
}

TEST(PluginLibrary, APrivateCopyHasItsOwnClient) {
    TempDir dir(true);
    StderrCapture capture;
    for (int i = 0; i < 2; ++i) {
        HostStandIn host;
        ASSERT_TRUE(host.LoadPluginCopy()) << host.Error();
        AMX* a = host.AddScript("A", true);
        host.CallNative(a, "icqconnect");
        EXPECT_TRUE(WaitFor([&] { return CountOf(capture.Text(), "Chat starting...") == static_cast<size_t>(i) + 1; }, 10000));
        host.Unload();
    }
    std::string strErr = capture.Stop();
    EXPECT_EQ(strErr.find("already runs"), std::string::npos) << strErr;
    EXPECT_EQ(CountOf(strErr, "Chat starting..."), 2u) << strErr;
}
