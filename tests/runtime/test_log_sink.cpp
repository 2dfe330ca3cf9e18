// Console writes on a standard error whose reader is gone: the write fails, the process goes
// on, and a SIGPIPE that was pending before the write is still there after it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/LogSink.h"
#include "support/TempDir.h"

namespace {

// Standard error a pipe with no reader, SIGPIPE at its default, one line written; the exit
// code says what was left pending (0: nothing, 1: the SIGPIPE raised beforehand).
void WriteOnABrokenPipe(bool fPendingBefore) {
    signal(SIGPIPE, SIG_DFL);
    int fds[2];
    if (pipe(fds) != 0) _exit(10);
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    sigset_t sPipe;
    sigemptyset(&sPipe);
    sigaddset(&sPipe, SIGPIPE);
    if (fPendingBefore) {
        pthread_sigmask(SIG_BLOCK, &sPipe, nullptr);
        raise(SIGPIPE);
    }
    const char* const szLine = "a line nobody reads\n";
    WriteToStandardError(szLine, std::strlen(szLine));
    RuntimeLogLine("another one", false);
    errno = ENOENT;
    ReportErrno("CreateFile, open ");
    ReportLine("%s\n", "a formatted one");
    sigset_t sPending;
    sigemptyset(&sPending);
    sigpending(&sPending);
    _exit(sigismember(&sPending, SIGPIPE) == 1 ? 1 : 0);
}

}  // namespace

TEST(LogSink, AWriteToABrokenStandardErrorEndsNoProcessAndLeavesOthersSignalsPending) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(WriteOnABrokenPipe(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(WriteOnABrokenPipe(true), ::testing::ExitedWithCode(1), "");
}

// The lines read as perror and fprintf wrote them before (tests and operators match them).
TEST(LogSink, ReportedLinesReadAsPerrorAndPrintfWroteThem) {
    StderrCapture capture;
    errno = ENOENT;
    ReportErrno("MyWinFuncs: (Host) hp = NULL ");
    errno = EBADF;
    ReportErrno("");
    ReportLine("set thread attributes: %s\n", "x");
    ReportLine("%s", std::string(3000, 'y').c_str());  // cut, never past the buffer
    std::string strText = capture.Stop();
    EXPECT_EQ(strText.substr(0, 102), "MyWinFuncs: (Host) hp = NULL : No such file or directory\n"
                                      "Bad file descriptor\nset thread attributes: x\n");
    EXPECT_EQ(strText.size(), 102u + 1023u);
}
