// `vorbel host`: runs vorbel.so the way a game server does, without one. It loads the plugin
// with the host stand-in, gives it one sample script that defines OnICQMessage, starts the
// bot with icqconnect and runs the server's tick, printing what the plugin logs and what
// the script receives; lines typed on standard input go to the chat with icqsendmessage.
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/Codepage.h"
#include "tools/host/HostStandIn.h"

namespace {

// Loads the plugin into a HostStandIn, adds one script whose publics are lambdas that print their
// arguments, then repeats one pass: read typed lines, send each through a native, tick, print new
// log entries. A signal or the time limit ends the loop, and the script is then removed before the
// plugin is unloaded. Text is converted between the terminal's UTF-8 and the chat's CP1251 on the
// way in and out. Bad arguments return 2, and a failed directory change or plugin load returns 1.
const char kUsage[] =
    "usage: vorbel host [--plugin PATH] [--seconds N] [--no-connect] [--hold] [DIR]\n"
    "\n"
    "Loads vorbel.so as a game server does, in DIR (default: the current directory; it is\n"
    "the bot's working directory), with one sample script that defines OnICQMessage,\n"
    "OnICQJoin and OnICQLeave. Calls icqconnect, then runs the server's tick every 50 ms and\n"
    "prints the plugin's log lines and every call of those publics. A line typed on standard\n"
    "input is sent to the chat with icqsendmessage. Ends on Ctrl-C (SIGINT), SIGTERM or\n"
    "after N seconds, with Unload.\n"
    "\n"
    "  --plugin PATH   the plugin (default: vorbel.so beside this program)\n"
    "  --seconds N     stop after N seconds (default: run until interrupted)\n"
    "  --no-connect    load and register only; do not call icqconnect\n"
    "  --hold          after Unload, stay until standard input is closed (so that the\n"
    "                  unloaded process can be examined)\n";

constexpr int kTickMs = 50;

// Written by the signal handler and read by the loop in HostCmd. The handler does nothing else,
// because little more than setting such a flag is allowed inside a signal handler.
volatile sig_atomic_t fStop = 0;

void OnStopSignal(int) { fStop = 1; }

// Takes the directory from the running executable's own path, so /opt/bin/vorbel gives
// /opt/bin/vorbel.so whatever the current directory is. readlink adds no terminating zero, so the
// string is built from the returned length. If the link cannot be read there is no slash to find,
// and the bare name is returned.
std::string DefaultPluginPath() {
    char szExe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
    std::string strExe = n > 0 ? std::string(szExe, static_cast<size_t>(n)) : std::string();
    size_t nSlash = strExe.rfind('/');
    return nSlash == std::string::npos ? "vorbel.so" : strExe.substr(0, nSlash + 1) + "vorbel.so";
}

// HostCmd calls this while parsing, before it changes directory, so a relative --plugin path keeps
// its meaning. Called in /home/bot, build/vorbel.so becomes /home/bot/build/vorbel.so. An empty
// path, or any path when getcwd fails, comes back unchanged.
std::string AbsolutePath(const std::string& strPath) {
    if (strPath.empty() || strPath[0] == '/') {
        return strPath;
    }
    char szCwd[PATH_MAX] = {};
    return getcwd(szCwd, sizeof szCwd) ? std::string(szCwd) + "/" + strPath : strPath;
}

// Shows the chat's CP1251 text on the terminal.
std::string Shown(const std::string& strText) { return Cp1251ToUtf8(strText.c_str()); }

// Reads what standard input has without blocking; complete lines go to lvLines.
void ReadInput(std::string& strPending, std::vector<std::string>& vLines, bool& fInputOpen) {
    // The zero timeout makes poll return at once, so the server tick is not held up by a quiet
    // terminal. A hang-up also makes poll report the descriptor, and the read then finds the end
    // of input.
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    while (fInputOpen && poll(&pfd, 1, 0) > 0) {
        char szBuf[512];
        ssize_t n = read(STDIN_FILENO, szBuf, sizeof szBuf);
        if (n <= 0) {
            // A closed input stays ready for poll, so the flag must outlive this call to stop
            // later passes from reading it again.
            fInputOpen = false;
            break;
        }
        strPending.append(szBuf, static_cast<size_t>(n));
    }
    // A line counts only once its newline has arrived. From "ab\ncd" this takes "ab" and leaves
    // "cd" in strPending, which the caller keeps for the next call.
    size_t nEnd;
    while ((nEnd = strPending.find('\n')) != std::string::npos) {
        vLines.push_back(strPending.substr(0, nEnd));
        strPending.erase(0, nEnd + 1);
    }
}

}  // namespace

int HostCmd(int argc, char** argv) {
    std::string strPlugin = DefaultPluginPath();
    std::string strDir;
    // Negative means no limit. Zero is a valid limit: the tick loop is then not entered, and the
    // program goes straight on to the unload.
    long nSeconds = -1;
    bool fConnect = true;
    bool fHold = false;
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        if (strArg == "--help" || strArg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (strArg == "--plugin" && i + 1 < argc) {
            strPlugin = AbsolutePath(argv[++i]);
        } else if (strArg == "--seconds" && i + 1 < argc) {
            char* lpEnd = nullptr;
            nSeconds = std::strtol(argv[++i], &lpEnd, 10);
            // strtol stops at the first character it cannot use, so "10s" leaves lpEnd at the "s"
            // and is refused.
            if (!lpEnd || *lpEnd || nSeconds < 0) {
                std::fprintf(stderr, "vorbel host: --seconds needs a whole number, not '%s'\n",
                             argv[i]);
                return 2;
            }
        } else if (strArg == "--no-connect") {
            fConnect = false;
        } else if (strArg == "--hold") {
            fHold = true;
        } else if (!strArg.empty() && strArg[0] != '-' && strDir.empty()) {
            strDir = strArg;
        } else {
            // Also reached by a second directory and by --plugin or --seconds given last without a
            // value.
            std::fprintf(stderr, "vorbel host: unknown argument '%s'\n%s", strArg.c_str(), kUsage);
            return 2;
        }
    }
    if (!strDir.empty() && chdir(strDir.c_str()) != 0) {
        std::fprintf(stderr, "vorbel host: cannot use the directory %s: %s\n", strDir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Installed before the plugin is loaded, so that an early Ctrl-C still leads to the orderly
    // unload at the end. The flags stay zero, without SA_RESTART, so a blocking read returns with
    // EINTR when a signal arrives.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    HostStandIn host;
    std::printf("host: loading %s\n", strPlugin.c_str());
    if (!host.LoadPlugin(strPlugin)) {
        std::fprintf(stderr, "vorbel host: %s\n", host.Error().c_str());
        return 1;
    }
    std::printf("host: Supports() = 0x%X\n", host.Supports());
    // Counts the log entries already printed. With three shown and five in the log, showLog prints
    // entries 3 and 4 and moves the count to five.
    size_t nLogShown = 0;
    auto showLog = [&] {
        std::vector<std::string> vLog = host.LogTexts();
        for (; nLogShown < vLog.size(); ++nLogShown) {
            std::printf("host: log: %s\n", Shown(vLog[nLogShown]).c_str());
        }
        std::fflush(stdout);
    };
    showLog();

    AMX* amx = host.AddScript("sample", true);
    host.AddPublic(amx, "OnICQMessage", [](const std::vector<std::string>& vArgs) {
        // The size check guards the two indexed arguments. The flush matters when stdout is a pipe
        // or file, where lines would otherwise wait in the buffer.
        if (vArgs.size() == 2) {
            std::printf("host: script sample: OnICQMessage(\"%s\", \"%s\")\n",
                        Shown(vArgs[0]).c_str(), Shown(vArgs[1]).c_str());
            std::fflush(stdout);
        }
    });
    // Joins and leaves; the server log line above each names a leave's reason.
    for (const char* szPublic : {"OnICQJoin", "OnICQLeave"}) {
        // The pointer is captured by value because the loop variable is gone when the public is
        // called later; the string literal it points to lives as long as the program.
        host.AddPublic(amx, szPublic, [szPublic](const std::vector<std::string>& vArgs) {
            if (vArgs.size() >= 2) {
                std::printf("host: script sample: %s(\"%s\", \"%s\"%s)\n", szPublic,
                            Shown(vArgs[0]).c_str(), Shown(vArgs[1]).c_str(),
                            vArgs.size() > 2 ? ", reason" : "");
                std::fflush(stdout);
            }
        });
    }
    std::string strNatives;
    for (const std::string& strName : host.RegisteredNatives(amx)) {
        strNatives += " " + strName;
    }
    std::printf("host: script sample loaded; natives registered (count %d):%s\n",
                host.LastRegisterCount(amx), strNatives.c_str());
    if (fConnect) {
        std::printf("host: script sample calls icqconnect() = %d\n",
                    static_cast<int>(host.CallNative(amx, "icqconnect")));
    }
    std::fflush(stdout);

    // The limit starts here, after loading and connecting. A steady clock keeps it right when the
    // system time is changed.
    auto tpEnd = std::chrono::steady_clock::now() +
                 std::chrono::seconds(nSeconds < 0 ? 0 : nSeconds);
    std::string strPending;
    bool fInputOpen = true;
    while (!fStop && (nSeconds < 0 || std::chrono::steady_clock::now() < tpEnd)) {
        std::vector<std::string> vLines;
        ReadInput(strPending, vLines, fInputOpen);
        for (const std::string& strLine : vLines) {
            // Typed in UTF-8; scripts and the chat hold CP1251.
            std::size_t nReplaced = 0;
            std::string strText = Utf8ToCp1251(strLine, &nReplaced);
            if (nReplaced > 0) {
                std::printf("host: %u typed character%s without a CP1251 form became \"%c\"\n",
                            static_cast<unsigned>(nReplaced), nReplaced == 1 ? "" : "s",
                            kCp1251Unknown);
            }
            // Shows the converted text turned back to UTF-8, so any replaced characters appear as
            // they will be sent.
            std::printf("host: script sample calls icqsendmessage(\"%s\")\n",
                        Shown(strText).c_str());
            host.CallNative(amx, "icqsendmessage", {strText});
        }
        host.Tick();
        showLog();
        // The pause comes on top of the work done in the pass, so ticks are normally a little more
        // than 50 ms apart.
        usleep(kTickMs * 1000);
    }
    host.RemoveScript(amx);
    host.Unload();
    // Prints what was logged while the script was removed and the plugin unloaded.
    showLog();
    std::printf("host: plugin unloaded\n");
    std::fflush(stdout);
    if (fHold) {
        char szBuf[512];
        for (;;) {
            // Discards input until it ends. EINTR is retried, so Ctrl-C does not end the hold;
            // another read error does.
            ssize_t n = read(STDIN_FILENO, szBuf, sizeof szBuf);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }
    return 0;
}
