// vorbel console [--no-connect] [DIR]: the bot as a standalone console program, the same
// worker as the plugin's with the console switch on. "/exit" saves and tears down; SIGINT
// and SIGTERM type "/exit" for the operator; the end of standard input only stops reading.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "plugin/Worker.h"

namespace {

constexpr char kUsage[] =
    "usage: vorbel console [--no-connect] [DIR]\n"
    "  Runs the bot in DIR (default: the current directory) and reads operator lines from\n"
    "  standard input. \"/exit\" (or SIGINT, SIGTERM) saves the options and ends the bot;\n"
    "  \"/enter\" starts the connection. --no-connect waits for \"/enter\" instead of\n"
    "  connecting at start.\n";
constexpr char kExitLine[] = "/exit\n";

// The worker reads its console from a pipe that this program feeds from the real standard
// input, so that a signal can hand it the exit line like the operator would: "/exit" then
// runs on the worker itself, between two lines, never beside a command.
struct ConsolePipe {
    int fdRead = -1;
    int fdWrite = -1;
    int fdInput = -1;        // the real standard input
    std::mutex mtxWrite;     // whole lines only: a forwarded line never mixes with the exit line
    bool fExitSent = false;  // guarded by mtxWrite
};

ConsolePipe cpConsole;

bool WriteAll(int fd, const char* lpBytes, std::size_t nBytes) {
    while (nBytes > 0) {
        ssize_t nWritten = write(fd, lpBytes, nBytes);
        if (nWritten < 0 && errno == EINTR) continue;
        if (nWritten <= 0) return false;
        lpBytes += nWritten;
        nBytes -= static_cast<std::size_t>(nWritten);
    }
    return true;
}

// Forwards whole lines; false once the exit line has gone (the worker reads no further).
bool ForwardLines(const std::string& strLines) {
    std::lock_guard<std::mutex> lock(cpConsole.mtxWrite);
    if (cpConsole.fExitSent) return false;
    std::size_t nStart = 0;
    while (nStart < strLines.size()) {
        std::size_t nEnd = strLines.find('\n', nStart) + 1;
        if (!WriteAll(cpConsole.fdWrite, strLines.data() + nStart, nEnd - nStart)) return false;
        if (strLines.compare(nStart, nEnd - nStart, kExitLine) == 0) {
            cpConsole.fExitSent = true;
            return false;
        }
        nStart = nEnd;
    }
    return true;
}

// Copies the operator's lines into the pipe. At the end of the input it stops; the pipe
// stays open, so the worker waits for a line (without spinning) and the bot keeps running.
void* Feeder(void*) {
    std::string strPending;
    char abBuffer[4096];
    while (true) {
        ssize_t nRead = read(cpConsole.fdInput, abBuffer, sizeof abBuffer);
        if (nRead < 0 && errno == EINTR) continue;
        if (nRead <= 0) break;
        strPending.append(abBuffer, static_cast<std::size_t>(nRead));
        std::size_t nEnd = strPending.rfind('\n');
        if (nEnd == std::string::npos) continue;
        if (!ForwardLines(strPending.substr(0, nEnd + 1))) return nullptr;
        strPending.erase(0, nEnd + 1);
    }
    // A last line without a line end still counts as a line.
    if (!strPending.empty() && !ForwardLines(strPending + "\n")) return nullptr;
    std::fputs("vorbel console: standard input ended; the bot keeps running "
               "(SIGINT or SIGTERM saves and stops it)\n",
               stderr);
    return nullptr;
}

// Waits for SIGINT or SIGTERM (blocked in every thread) and types the exit line.
void* SignalWaiter(void* lpArgument) {
    const sigset_t* lpStop = static_cast<const sigset_t*>(lpArgument);
    while (true) {
        int nSignal = 0;
        if (sigwait(lpStop, &nSignal) != 0) continue;
        std::lock_guard<std::mutex> lock(cpConsole.mtxWrite);
        if (cpConsole.fExitSent) continue;
        std::fprintf(stderr, "vorbel console: %s, saving and stopping\n",
                     nSignal == SIGINT ? "interrupted" : "terminated");
        cpConsole.fExitSent = WriteAll(cpConsole.fdWrite, kExitLine, sizeof kExitLine - 1);
    }
    return nullptr;
}

bool StartThread(void* (*lpBody)(void*), void* lpArgument) {
    pthread_t hThread;
    if (pthread_create(&hThread, nullptr, lpBody, lpArgument) != 0) return false;
    pthread_detach(hThread);
    return true;
}

}  // namespace

int ConsoleCmd(int argc, char** argv) {
    bool fConnectAtStart = true;
    const char* szDir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--no-connect") == 0) {
            fConnectAtStart = false;
        } else if (!szDir && argv[i][0] != '-') {
            szDir = argv[i];
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (szDir && chdir(szDir) != 0) {
        std::fprintf(stderr, "vorbel console: cannot use %s: %s\n", szDir, std::strerror(errno));
        return 1;
    }

    // Blocked before any thread exists, so every thread inherits the mask and only the
    // waiter takes these signals.
    static sigset_t sigStop;
    sigemptyset(&sigStop);
    sigaddset(&sigStop, SIGINT);
    sigaddset(&sigStop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigStop, nullptr);

    int afdPipe[2];
    cpConsole.fdInput = dup(STDIN_FILENO);
    if (cpConsole.fdInput < 0 || pipe(afdPipe) != 0 || dup2(afdPipe[0], STDIN_FILENO) < 0) {
        std::fprintf(stderr, "vorbel console: cannot set up the console: %s\n",
                     std::strerror(errno));
        return 1;
    }
    close(afdPipe[0]);
    cpConsole.fdRead = STDIN_FILENO;
    cpConsole.fdWrite = afdPipe[1];

    if (!StartThread(SignalWaiter, &sigStop))
        std::fputs("vorbel console: signals will not save the options\n", stderr);
    if (!StartThread(Feeder, nullptr)) {
        std::fputs("vorbel console: cannot read standard input\n", stderr);
        return 1;
    }

    // The worker's body on this thread; it returns after "/exit" has saved and torn down.
    enter(fConnectAtStart, true, true);
    // End without running static destructors under the helper threads, which may still
    // wait for input or a signal.
    std::fflush(nullptr);
    _exit(0);
}
