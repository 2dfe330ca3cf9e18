// Timer5 is both the keep-alive's wait (armed by Timer4's ping) and the reconnect after a lost
// connection (armed once Timer4 is stopped). Traffic from the server ends the wait; it must
// never cancel the reconnect, since frames read before a loss are still handled after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oscar/DGManager.h"
#include "runtime/Sinhro.h"
#include "shell/Interface.h"
#include "shell/Stages.h"
#include "support/TempDir.h"

TEST(Watchdog, TrafficEndsTheKeepAlivesWaitButNeverTheReconnect) {
    TempDir dir(true);
    StderrCapture capture;
    InitSinhro();
    lpdgManager = new DGManager();
    Form1 = new TForm1();
    // The timers run for the test's checks only, never to their tick.
    Form1->Timer4.Interval = 600000;
    Form1->Timer5.Interval = 600000;

    struct Case {
        const char* szName;
        bool fKeepAlive;  // Timer4 running: Timer5 is the keep-alive's wait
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
        Timer4Enabled(c.fKeepAlive);
        Timer5Enabled(true);
        // The SNAC header alone: the timer is dealt with before the body is read.
        std::vector<unsigned char> vSnac = {0x00, c.bFamily, 0x00, c.bSubtype, 0, 0, 0, 0, 0, 0};
        lpdgManager->HandleSNAC(vSnac.data(), static_cast<unsigned short>(vSnac.size()), nullptr);
        EXPECT_EQ(IsTimer5Enabled(), c.fArmedAfter);
    }
    Timer4Enabled(false);
    Timer5Enabled(false);
    EXPECT_TRUE(WaitLibraryThreadsEnded(10000));
    capture.Stop();
    delete Form1;
    Form1 = nullptr;
    delete lpdgManager;
    lpdgManager = nullptr;
}
