// A throw injected into each of the host's ways into the built vorbel.so (the exports, the
// natives, the client's thread bodies and timer callbacks): the host gets one console line
// and the neutral result, and goes on calling the plugin. (ProcessTick throws only while it
// delivers a line: tests/e2e/test_tick_barrier.cpp.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/LoopbackPeer.h"
#include "support/TempDir.h"
#include "tools/host/HostStandIn.h"

using vorbel::test::CountOf;
using vorbel::test::WaitFor;

namespace {

// The test hook's variable, read by each copy of the library when it is loaded.
class ThrowAt {
public:
    explicit ThrowAt(const char* szEntry) { setenv("VORBEL_TEST_THROW_AT", szEntry, 1); }
    ~ThrowAt() { unsetenv("VORBEL_TEST_THROW_AT"); }
};

struct EntryCase {
    const char* szEntry;
    // Calls the entry through the host and checks the neutral result.
    std::function<void(HostStandIn&, AMX*)> fnCall;
    bool fLoads = true;  // false for Load itself
};

void Connect(HostStandIn& host, AMX* amx) { EXPECT_EQ(host.CallNative(amx, "icqconnect"), 1); }

}  // namespace

TEST(EntryBarrier, AThrowAtEachEntryIsOneLineAndANeutralResult) {
    const EntryCase aCases[] = {
        {"Load", nullptr, false},
        {"Supports", [](HostStandIn& host, AMX*) { EXPECT_EQ(host.Supports(), 0u); }},
        {"AmxLoad",
         [](HostStandIn& host, AMX*) {
             AMX* amx = host.AddScript("B", true);
             EXPECT_EQ(host.AmxLoadResult(amx), 0);
             EXPECT_TRUE(host.RegisteredNatives(amx).empty());
         }},
        {"AmxUnload", [](HostStandIn& host, AMX* amx) { EXPECT_EQ(host.RemoveScript(amx), 0); }},
        {"enter", [](HostStandIn& host, AMX*) { EXPECT_EQ(host.Entry().enter(), 0); }},
        {"Unload", [](HostStandIn& host, AMX*) { host.Unload(); }},
        {"icqconnect",
         [](HostStandIn& host, AMX* amx) { EXPECT_EQ(host.CallNative(amx, "icqconnect"), 0); }},
        {"icqdisconnect",
         [](HostStandIn& host, AMX* amx) { EXPECT_EQ(host.CallNative(amx, "icqdisconnect"), 0); }},
        {"icqsendmessage",
         [](HostStandIn& host, AMX* amx) {
             EXPECT_EQ(host.CallNative(amx, "icqsendmessage", {"hi"}), 0);
         }},
        {"icqsendtoname",
         [](HostStandIn& host, AMX* amx) {
             EXPECT_EQ(host.CallNative(amx, "icqsendtoname", {"a", "hi"}), 0);
         }},
        {"icqsendonuin",
         [](HostStandIn& host, AMX* amx) {
             EXPECT_EQ(host.CallNative(amx, "icqsendonuin", {"1", "hi"}), 0);
         }},
        {"icqmembercount",
         [](HostStandIn& host, AMX* amx) { EXPECT_EQ(host.CallNative(amx, "icqmembercount"), 0); }},
        {"icqgetmember",
         [](HostStandIn& host, AMX* amx) {
             EXPECT_EQ(host.CallNativeRaw(amx, "icqgetmember", {0}), 0);
         }},
        // The worker's thread body throws at its start: it ends as if stopped.
        {"thread", Connect},
        // The connect timer's first tick throws (and every later one).
        {"timer", Connect},
    };
    for (const EntryCase& c : aCases) {
        SCOPED_TRACE(c.szEntry);
        TempDir dir(true);
        StderrCapture capture;
        const std::string strLine = std::string("icq_plug: ") + c.szEntry +
                                    ": exception stopped: injected at " + c.szEntry + "\n";
        {
            ThrowAt inject(c.szEntry);
            HostStandIn host;
            bool fLoaded = host.LoadPluginCopy();
            EXPECT_EQ(fLoaded, c.fLoads) << host.Error();
            if (fLoaded) {
                AMX* amx = host.AddScript("A", true);
                c.fnCall(host, amx);
                EXPECT_TRUE(WaitFor(
                    [&] { return capture.Text().find(strLine) != std::string::npos; }, 10000))
                    << capture.Text();
                // The host goes on: the next tick and Unload return.
                host.Tick(2);
                if (std::string(c.szEntry) != "Unload") host.Unload();
            }
        }
        std::string strErr = capture.Stop();
        EXPECT_NE(strErr.find(strLine), std::string::npos) << strErr;
        // Only the entry that was told to throw did.
        EXPECT_EQ(CountOf(strErr, "exception stopped"), CountOf(strErr, strLine)) << strErr;
    }
}
