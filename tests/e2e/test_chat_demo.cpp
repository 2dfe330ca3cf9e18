// The README's main command: scripts/demo.sh shows the scripted exchange through the bot and
// ends cleanly on "/exit" typed at its console. The install and build steps are skipped by
// pointing it at the built vorbel program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

class DemoRun {
public:
    DemoRun() {
        int aIn[2], aOut[2];
        if (pipe(aIn) != 0 || pipe(aOut) != 0) return;
        nPid = fork();
        if (nPid == 0) {
            setpgid(0, 0);  // the script and all it starts, to be ended together if need be
            dup2(aIn[0], 0);
            dup2(aOut[1], 1);
            dup2(aOut[1], 2);
            close(aIn[1]);
            close(aOut[0]);
            setenv("VORBEL_BIN", VORBEL_TOOL_PATH, 1);
            std::string strScript = std::string(VORBEL_SOURCE_DIR) + "/scripts/demo.sh";
            execl("/bin/bash", "bash", strScript.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(aIn[0]);
        close(aOut[1]);
        fdIn = aIn[1];
        fdOut = aOut[0];
    }
    ~DemoRun() {
        if (fdIn >= 0) close(fdIn);
        if (nPid > 0 && !fExited) {
            kill(-nPid, SIGKILL);
            waitpid(nPid, nullptr, 0);
        }
        if (fdOut >= 0) close(fdOut);
    }

    bool Started() const { return nPid > 0; }

    // Reads the output until it holds the text nCount times; false on time-out or end.
    bool WaitFor(const std::string& strText, int nTimeoutMs, std::size_t nCount = 1) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (Count(strText) < nCount) {
            if (!ReadSome(end)) return false;
        }
        return true;
    }

    std::size_t Count(const std::string& strText) const {
        std::size_t nFound = 0;
        for (std::size_t nAt = strOutput.find(strText); nAt != std::string::npos;
             nAt = strOutput.find(strText, nAt + strText.size()))
            ++nFound;
        return nFound;
    }

    void Type(const std::string& strLine) {
        std::string strBytes = strLine + "\n";
        ssize_t n = write(fdIn, strBytes.data(), strBytes.size());
        (void)n;
    }

    // Waits for the script to end, reading the rest of its output; -1 on time-out.
    int Wait(int nTimeoutMs) {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (ReadSome(end)) {
        }
        for (;;) {
            int nStatus = 0;
            if (waitpid(nPid, &nStatus, WNOHANG) == nPid) {
                fExited = true;
                return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
            }
            if (Clock::now() >= end) return -1;
            usleep(20000);
        }
    }

    const std::string& Output() const { return strOutput; }

private:
    bool ReadSome(Clock::time_point end) {
        int nLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p = {fdOut, POLLIN, 0};
        if (nLeft <= 0 || poll(&p, 1, nLeft) != 1) return false;
        char buf[4096];
        ssize_t n = read(fdOut, buf, sizeof buf);
        if (n <= 0) return false;
        strOutput.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t nPid = -1;
    int fdIn = -1;
    int fdOut = -1;
    bool fExited = false;
    std::string strOutput;
};

TEST(Demo, ShowsTheScriptedExchangeAndEndsOnExit) {
    DemoRun demo;
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(demo.WaitFor("The chat works", 60000)) << demo.Output();
    EXPECT_NE(demo.Output().find("Bob: Hello, everybody!"), std::string::npos);
    EXPECT_NE(demo.Output().find("Ann received: "), std::string::npos);

    // The console is the newcomer's: a typed line is shown and reaches both demo users.
    demo.Type("hello from the console");
    EXPECT_TRUE(demo.WaitFor("Bot: hello from the console", 20000, 3)) << demo.Output();

    demo.Type("/exit");
    EXPECT_EQ(demo.Wait(30000), 0) << demo.Output();
    EXPECT_NE(demo.Output().find("bot stopped (status 0)"), std::string::npos) << demo.Output();
}

}  // namespace
