// `vorbel devserver` as a program: its --help documents what an operator needs, and a
// run on free ports serves a scripted user, answers control commands on standard input
// and prints the counters when told to quit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/ScriptedUser.h"

using vorbel::test::ScriptedUser;

namespace {

// Runs the built tool as a separate process and checks it through its output, exit code and ports.
// The help and bad-argument tests read one finished run through popen, while Program keeps a child
// alive with a pipe in each direction. The session test must first wait for the ready line,
// because the ports are chosen at start and are known only from there; then it alternates commands
// with waits for their replies, and ends with quit and the exit code.
constexpr int kWait = 10000;

std::string RunHelp() {
    std::string out;
    FILE* p = popen(VORBEL_TOOL_PATH " devserver --help", "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output was read to its end first, so the child cannot block on a full pipe. A status of
    // 0 means a normal exit with code 0.
    EXPECT_EQ(pclose(p), 0);
    return out;
}

TEST(DevserverProgram, HelpDocumentsAccountsPortsProfileStateAndControl) {
    std::string help = RunHelp();
    const char* topics[] = {
        "--accounts FILE",  "UIN password nick",   "--login-port",        "--bos-port",
        "--profile",        "no-class3",           "--state FILE",        "control commands",
        "drop UIN",         "silent on|off",       "refuse on|off",       "delay MS",
        "split BYTES",      "badstart UIN",        "truncate UIN",        "garbage UIN",
        "login-error CODE", "rate UIN CODE CLASS", "sysmsg FROM TO TYPE", "counters"};
    for (const char* t : topics) EXPECT_NE(help.find(t), std::string::npos) << t;
}

// The program with pipes on its standard input and output.
class Program {
public:
    explicit Program(const std::string& accountsFile) {
        int in[2], out[2];
        // On this early return pid_ and both descriptors stay -1, so the destructor has nothing to
        // close or kill.
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep the parent's ends: holding the write end of its own input,
            // it would never see end of file there.
            close(in[1]);
            close(out[0]);
            // Port 0 lets the system pick free ports, so parallel runs do not collide.
            execl(VORBEL_TOOL_PATH, VORBEL_TOOL_PATH, "devserver", "--accounts",
                  accountsFile.c_str(), "--login-port", "0", "--bos-port", "0",
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process.
            _exit(127);
        }
        close(in[0]);
        // While the parent held this write end, reading the child's output would not reach end of
        // file after the child exits.
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Program() {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        // Once Wait has reaped the child, its pid may belong to another process and must not be
        // signalled.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void Say(const std::string& line) {
        std::string l = line + "\n";
        ssize_t ignored = write(toChild_, l.data(), l.size());
        (void)ignored;
    }
    // Reads output until it holds the text (or the time-out / end of output).
    bool ReadUntil(const std::string& text, int timeoutMs) {
        // Searches everything received so far, so text cut between two reads is found, and text
        // that came earlier succeeds without reading. The time-out applies to each poll and starts
        // again with every chunk.
        while (output_.find(text) == std::string::npos) {
            struct pollfd p = {fromChild_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1) return false;
            char buf[1024];
            ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n <= 0) return false;
            output_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Returns the exit code, -1 if the child did not exit normally, or -2 if it is still running
    // after the time-out. WNOHANG keeps each check from blocking.
    int Wait(int timeoutMs) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -2;
    }
    const std::string& Output() const { return output_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    bool reaped_ = false;
    std::string output_;
};

TEST(DevserverProgram, ServesAScriptedUserAndQuitsOnCommand) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/vorbel-devserver-prog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string accounts = std::string(dir) + "/accounts.txt";
    FILE* f = fopen(accounts.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The last nick is written as the CP1251 bytes C0 ED FF; the accounts command below must print
    // it as UTF-8, D0 90 D0 BD D1 8F.
    fputs("# demo accounts\n100001 botpass Bot\n100002 annpass \xC0\xED\xFF\n", f);
    fclose(f);

    Program prog(accounts);
    // Waits for a whole line, since sscanf on a partial one could read a port number with digits
    // missing.
    ASSERT_TRUE(prog.ReadUntil("\n", kWait)) << prog.Output();
    unsigned loginPort = 0, bosPort = 0;
    ASSERT_EQ(std::sscanf(prog.Output().c_str(), "ready login 127.0.0.1:%u bos 127.0.0.1:%u",
                          &loginPort, &bosPort),
              2)
        << prog.Output();

    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login("127.0.0.1", static_cast<uint16_t>(loginPort)));
    prog.Say("accounts");
    EXPECT_TRUE(prog.ReadUntil("100002 \xD0\x90\xD0\xBD\xD1\x8F", kWait)) << prog.Output();
    prog.Say("counters 100002");
    EXPECT_TRUE(prog.ReadUntil("100002: logins 1", kWait)) << prog.Output();
    prog.Say("kick 100002 1");
    auto code = ann.WaitSignOff(kWait);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    prog.Say("quit");
    EXPECT_TRUE(prog.ReadUntil("counters:", kWait)) << prog.Output();
    EXPECT_EQ(prog.Wait(kWait), 0);
    std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

TEST(DevserverProgram, BadArgumentsAreRefusedWithAMessage) {
    const char* cases[] = {" devserver --accounts /nonexistent/accounts",
                           " devserver --login-port 70000", " devserver --profile nosuch",
                           " devserver --frobnicate"};
    for (const char* c : cases) {
        // popen captures standard output only, so the error text is redirected into it; the empty
        // input keeps a program that did start from waiting for commands.
        std::string cmd = std::string(VORBEL_TOOL_PATH) + c + " 2>&1 </dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512] = {0};
        size_t n = fread(buf, 1, sizeof buf - 1, p);
        int status = pclose(p);
        EXPECT_EQ(WEXITSTATUS(status), 2) << c;
        EXPECT_NE(std::string(buf, n).find("vorbel devserver: "), std::string::npos) << c;
    }
}

}  // namespace
