// The worker's start-up with the plugin's switches (connect at start, no console, keep
// alive), on the worker's own code in this process: the own account's password and rights,
// nothing read from standard input, and the connect timer reaching the login server.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bot/BotLock.h"
#include "bot/Contacts.h"
#include "plugin/ClientHooks.h"
#include "plugin/Worker.h"
#include "session/Interface.h"
#include "support/LoopbackPeer.h"
#include "support/TempDir.h"

using vorbel::test::CountOf;
using vorbel::test::WaitFor;

namespace {

// Standard input replaced by a pipe holding one line, for the test's lifetime.
class PipedStdin {
public:
    explicit PipedStdin(const std::string& strData) {
        int fds[2];
        if (pipe(fds) == 0) {
            ssize_t nIgnored = write(fds[1], strData.data(), strData.size());
            (void)nIgnored;
            fdSaved = dup(STDIN_FILENO);
            dup2(fds[0], STDIN_FILENO);
            close(fds[0]);
            fdWrite = fds[1];
        }
    }
    ~PipedStdin() {
        if (fdSaved >= 0) {
            dup2(fdSaved, STDIN_FILENO);
            close(fdSaved);
        }
        if (fdWrite >= 0) {
            close(fdWrite);
        }
    }
    // What is still unread.
    std::string Unread() {
        std::string strOut;
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        char szBuf[256];
        while (poll(&pfd, 1, 0) > 0) {
            ssize_t n = read(STDIN_FILENO, szBuf, sizeof szBuf);
            if (n <= 0) break;
            strOut.append(szBuf, static_cast<size_t>(n));
        }
        return strOut;
    }

private:
    int fdSaved = -1;
    int fdWrite = -1;
};

}  // namespace

TEST(WorkerStartUp, OwnAccountGetsItsRightsAndTheConnectTimerReachesTheServer) {
    TempDir dir(true);
    vorbel::test::LoopbackPeer loginServer;
    dir.WriteFile("AccList.ini", "[User]\nUIN=100001\nName=Bot\nPass=secret\nHost=127.0.0.1:" +
                                     std::to_string(loginServer.Port()) +
                                     "\n\n[Accounts]\ncount=1\nUIN0=100001\nName0=Bot\n");
    dir.WriteFile("banfile.txt", "100001 - Bot\n");  // an old save that banned the bot itself
    PipedStdin input("/exit\n");
    StderrCapture capture;

    ASSERT_TRUE(StartWorker());
    ASSERT_TRUE(WaitFor([] { return IsClientBuilt(); }, 10000));
    EXPECT_STREQ(ProgramUI.MasterData.Password.c_str(), "secret");
    {
        BotLockGuard guard(hBotLock);
        ASSERT_NE(lpclList, nullptr);
        EXPECT_TRUE(lpclList->IsAdminByUIN("100001"));
        EXPECT_TRUE(lpclList->IsChatByUIN("100001"));
        EXPECT_FALSE(lpclList->IsBanByUIN("100001"));
    }
    // The connect timer starts the connection on its own (about one period after start-up).
    EXPECT_TRUE(loginServer.Accept(10000)) << capture.Text();
    EXPECT_FALSE(StartWorker());  // one client per process

    ClientOnUnload();
    std::string strErr = capture.Stop();
    EXPECT_EQ(CountOf(strErr, "Chat starting..."), 1u) << strErr;
    EXPECT_EQ(CountOf(strErr, "The ban list names the bot's own UIN: that ban is lifted"), 1u)
        << strErr;
    EXPECT_EQ(input.Unread(), "/exit\n");
    EXPECT_TRUE(WaitFor([] { return !IsWorkerRunning(); }, 10000));
}

// The worker writes its start-up lines to standard error; when that is a pipe whose reader
// is gone and the host keeps SIGPIPE at its default, the worker's write must fail in the
// worker (its threads block SIGPIPE) instead of ending the host, and the host's disposition
// stays its own. It runs in a fresh process (one client per process, and the test above may
// already have started this one's).
// The check's exit code (0: passed).
int StartWorkerOnABrokenStandardError() {
    signal(SIGPIPE, SIG_DFL);
    int fds[2];
    if (pipe(fds) != 0) return 2;
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    if (!StartWorker()) return 3;
    if (!WaitFor([] { return IsClientBuilt(); }, 10000)) return 4;
    struct sigaction saNow;
    sigaction(SIGPIPE, nullptr, &saNow);
    if (saNow.sa_handler != SIG_DFL) return 5;
    return 0;
}

// In the child: its own working directory, removed before it exits.
void RunInItsOwnDirectory() {
    int nCode;
    {
        TempDir dir(true);
        nCode = StartWorkerOnABrokenStandardError();
        ClientOnUnload();
    }
    _exit(nCode);
}

TEST(WorkerStartUp, ABrokenStandardErrorEndsNoHostAndLeavesSigpipeAlone) {
    // Written so that googletest 1.10 (the release build's) takes it too.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(RunInItsOwnDirectory(), ::testing::ExitedWithCode(0), "");
}
