// One timer is both the keep-alive's reply watchdog (armed by the keep-alive's tick) and the
// reconnect delay after a lost connection (armed once the keep-alive is stopped). Traffic from the server ends the wait; it must
// never cancel the reconnect, since frames read before a loss are still handled after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oscar/DGManager.h"
#include "runtime/Sinhro.h"
#include "session/Interface.h"
#include "session/Stages.h"
#include "support/EngineHooksForTests.h"
#include "support/TempDir.h"

TEST(Watchdog, TrafficEndsTheKeepAlivesWaitButNeverTheReconnect) {
    TempDir dir(true);
    StderrCapture capture;
    InitSinhro();
    lpdgManager = new DGManager();
    Form1 = new TForm1();
    vorbel::test::InstallEngineHooksForTests();
    // The timers run for the test's checks only, never to their tick.
    SetTimerInterval(SessionTimer::kKeepAlive, 600000);
    SetTimerInterval(SessionTimer::kReplyWatchdog, 600000);

    struct Case {
        const char* szName;
        bool fKeepAlive;  // the keep-alive running: the timer is its reply watchdog
        unsigned char bFamily, bSubtype;
        bool fArmedAfter;
    };
    const Case aCases[] = {
        {"an incoming message ends the keep-alive's wait", true, 0x04, 0x07, false},
        {"the keep-alive's answer ends its wait", true, 0x02, 0x03, false},
        {"a message handled after a loss leaves the reconnect armed", false, 0x04, 0x07, true},
        {"a late keep-alive answer leaves the reconnect armed", false, 0x02, 0x03, true},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        SwitchTimer(SessionTimer::kKeepAlive, c.fKeepAlive);
        SwitchTimer(c.fKeepAlive ? SessionTimer::kReplyWatchdog : SessionTimer::kReconnectDelay,
                    true);
        // The SNAC header alone: the timer is dealt with before the body is read.
        std::vector<unsigned char> vSnac = {0x00, c.bFamily, 0x00, c.bSubtype, 0, 0, 0, 0, 0, 0};
        lpdgManager->HandleSNAC(vSnac.data(), static_cast<unsigned short>(vSnac.size()), nullptr);
        EXPECT_EQ(IsTimerOn(SessionTimer::kReplyWatchdog), c.fArmedAfter);
    }
    SwitchTimer(SessionTimer::kKeepAlive, false);
    SwitchTimer(SessionTimer::kReplyWatchdog, false);
    vorbel::test::ClearEngineHooks();
    EXPECT_TRUE(WaitLibraryThreadsEnded(10000));
    capture.Stop();
    delete Form1;
    Form1 = nullptr;
    delete lpdgManager;
    lpdgManager = nullptr;
}
