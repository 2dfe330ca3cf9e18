// vorbel console [--no-connect] [DIR]: the bot as a standalone console program, the same
// worker as the plugin's with the console switch on. "/exit" saves and tears down; SIGINT
// and SIGTERM run that same exit sequence; the end of standard input only stops reading.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plugin/ClientHooks.h"
#include "plugin/Worker.h"

namespace {

constexpr char kUsage[] =
    "usage: vorbel console [--no-connect] [DIR]\n"
    "  Runs the bot in DIR (default: the current directory) and reads operator lines from\n"
    "  standard input. \"/exit\" (or SIGINT, SIGTERM) saves the options and ends the bot;\n"
    "  \"/enter\" starts the connection. --no-connect waits for \"/enter\" instead of\n"
    "  connecting at start.\n";

struct WorkerArgs {
    bool fConnectAtStart;
    std::atomic<bool> fExited{false};  // the worker ran "/exit" itself
};

void* ConsoleWorker(void* lpArgument)
{
    WorkerArgs* lpArgs = static_cast<WorkerArgs*>(lpArgument);
    // Cancellation only inside the worker's own waiting windows (a console character, the
    // keep-alive sleep), never in the middle of a command or of "/exit".
    int nIgnored;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &nIgnored);
    enter(lpArgs->fConnectAtStart, true, true);
    lpArgs->fExited = true;
    return nullptr;
}

struct SignalArgs {
    sigset_t sigStop;
    pthread_t hWorker;
};

// Waits for SIGINT or SIGTERM (blocked in every thread) and stops the worker; the main
// thread then runs the exit sequence.
void* SignalWaiter(void* lpArgument)
{
    SignalArgs* lpArgs = static_cast<SignalArgs*>(lpArgument);
    int nSignal = 0;
    while (sigwait(&lpArgs->sigStop, &nSignal) != 0) {
    }
    std::fprintf(stderr, "vorbel console: %s, saving and stopping\n",
                 nSignal == SIGINT ? "interrupted" : "terminated");
    pthread_cancel(lpArgs->hWorker);
    return nullptr;
}

} // namespace

int ConsoleCmd(int argc, char** argv)
{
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

    // Blocked before any thread exists, so every thread inherits it and only the waiter
    // takes these signals.
    SignalArgs signals;
    sigemptyset(&signals.sigStop);
    sigaddset(&signals.sigStop, SIGINT);
    sigaddset(&signals.sigStop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals.sigStop, nullptr);

    WorkerArgs worker;
    worker.fConnectAtStart = fConnectAtStart;
    if (pthread_create(&signals.hWorker, nullptr, ConsoleWorker, &worker) != 0) {
        std::fputs("vorbel console: cannot start the bot worker\n", stderr);
        return 1;
    }
    pthread_t hWaiter;
    bool fWaiter = pthread_create(&hWaiter, nullptr, SignalWaiter, &signals) == 0;
    if (!fWaiter)
        std::fputs("vorbel console: signals will not save the options\n", stderr);

    pthread_join(signals.hWorker, nullptr);
    if (!worker.fExited)
        ExitClient();
    // The client is torn down; end without running static destructors under the waiter
    // thread, which may still be in sigwait.
    std::fflush(nullptr);
    _exit(0);
}
