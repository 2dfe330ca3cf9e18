// The real-client child: spawned with pipes to its standard input and from its standard
// output; a reader thread collects the report lines.
#include "support/PurpleClient.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

// Runs a client program as a child process and talks to it in lines of text: commands go to its
// standard input, and a reader thread gathers the lines of its standard output. Start must succeed
// first; it spawns the child, starts the thread and waits for "ready". Command and the Wait...
// calls then sleep on a condition variable that the thread signals as lines arrive. The report
// list and the end flag are shared under one mutex, and reports are kept after a match, so a later
// wait can be met by an old line. The destructor ends the child, then the thread.
extern char** environ;

namespace vorbel {
namespace test {

namespace {

constexpr int kReadyTimeoutMs = 30000;
constexpr int kCommandTimeoutMs = 30000;
constexpr int kQuitTimeoutMs = 10000;
constexpr const char kStderrFile[] = "client-stderr.txt";

// Pairs are consumed from left to right, so an escaped backslash followed by n gives a backslash
// and an n, not a line break. A lone backslash at the very end has no partner and is copied as it
// is.
std::string Unescape(const std::string& strText) {
    std::string strOut;
    for (std::size_t k = 0; k < strText.size(); ++k) {
        if (strText[k] == '\\' && k + 1 < strText.size()) {
            char c = strText[++k];
            strOut.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c);
        } else {
            strOut.push_back(strText[k]);
        }
    }
    return strOut;
}

// "im ACCOUNT FROM TEXT"; false for any other line.
bool ParseIm(const std::string& strLine, PurpleClient::Im* lpIm) {
    if (strLine.compare(0, 3, "im ") != 0) return false;
    // The search starts behind "im ". For "im 100 200 hi there" nAccount is 6 and nFrom is 10,
    // giving "100", "200" and "hi there"; the text may hold spaces because only two are looked
    // for.
    std::size_t nAccount = strLine.find(' ', 3);
    if (nAccount == std::string::npos) return false;
    std::size_t nFrom = strLine.find(' ', nAccount + 1);
    lpIm->strAccount = strLine.substr(3, nAccount - 3);
    lpIm->strFrom = strLine.substr(nAccount + 1, nFrom == std::string::npos ? std::string::npos
                                                                            : nFrom - nAccount - 1);
    lpIm->strText = nFrom == std::string::npos ? std::string()
                                               : Unescape(strLine.substr(nFrom + 1));
    return true;
}

}  // namespace

std::string PurpleClient::ProgramPath() { return VORBEL_PURPLE_CLIENT_PATH; }

std::string PurpleClient::PluginDir() { return VORBEL_ICQ_PLUGIN_DIR; }

PurpleClient::PurpleClient(uint16_t loginPort) : wLoginPort(loginPort) {}

PurpleClient::~PurpleClient() {
    if (nPid > 0) {
        if (fdIn >= 0) {
            static const char kQuit[] = "quit\n";
            (void)!write(fdIn, kQuit, sizeof kQuit - 1);
            close(fdIn);
        }
        // fEnded turns true when the child's output reaches its end, so a client that quits by
        // itself is not killed. waitpid must follow in both cases, or the child would stay behind
        // as a zombie.
        if (!WaitFor([&] { return fEnded; }, kQuitTimeoutMs))
            kill(nPid, SIGKILL);  // our own child, by its id
        waitpid(nPid, nullptr, 0);
    }
    // The thread reads from fdOut, so it is joined before the descriptor is closed; otherwise the
    // number could be reused under a running read.
    if (thReader.joinable()) thReader.join();
    if (fdOut >= 0) close(fdOut);
}

bool PurpleClient::Start() {
    if (ProgramPath().empty() || access(ProgramPath().c_str(), X_OK) != 0) {
        strError =
            "the real ICQ client was not built (libpurple-dev missing? run scripts/install-deps.sh)";
        return false;
    }
    if (access((PluginDir() + "/libicq.so").c_str(), R_OK) != 0) {
        strError = "no ICQ protocol plugin in " + PluginDir() + " (run scripts/install-deps.sh)";
        return false;
    }
    int afdIn[2], afdOut[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on
    // descriptors 0 and 1 do not carry the flag and stay open there.
    if (pipe2(afdIn, O_CLOEXEC) != 0 || pipe2(afdOut, O_CLOEXEC) != 0) {
        strError = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, afdIn[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, afdOut[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, home.File(kStderrFile).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // liboscar.so.0, which libicq.so needs, lies beside it.
    std::vector<std::string> vEnv = {"LD_LIBRARY_PATH=" + PluginDir()};
    // An inherited LD_LIBRARY_PATH is left out so that the child's environment holds just the
    // entry made above.
    for (char** lpVar = environ; *lpVar != nullptr; ++lpVar)
        if (std::strncmp(*lpVar, "LD_LIBRARY_PATH=", 16) != 0) vEnv.emplace_back(*lpVar);
    std::vector<char*> vEnvp;
    // These pointers aim into the strings of vEnv, which must not change until posix_spawn has
    // returned. The same holds for vArgs below.
    for (std::string& strVar : vEnv) vEnvp.push_back(&strVar[0]);
    vEnvp.push_back(nullptr);
    std::vector<std::string> vArgs = {ProgramPath(), "--plugins", PluginDir(),
                                      "--home",      home.Path(), "--server",
                                      "127.0.0.1",   "--port",    std::to_string(wLoginPort)};
    std::vector<char*> vArgv;
    for (std::string& strArg : vArgs) vArgv.push_back(&strArg[0]);
    vArgv.push_back(nullptr);
    int nError = posix_spawn(&nPid, vArgv[0], &actions, nullptr, vArgv.data(), vEnvp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept the write end of the output pipe, ReadLoop
    // would never see the end of the stream and the destructor could not join it.
    close(afdIn[0]);
    close(afdOut[1]);
    fdIn = afdIn[1];
    fdOut = afdOut[0];
    if (nError != 0) {
        // posix_spawn returns its error instead of setting errno, and the id is not to be relied
        // on after a failure; -1 makes the destructor skip the quit and the wait.
        nPid = -1;
        strError = std::string("posix_spawn: ") + std::strerror(nError);
        return false;
    }
    thReader = std::thread([this] { ReadLoop(); });
    if (!WaitReport("ready", kReadyTimeoutMs)) {
        strError = "the client did not start:\n" + Transcript();
        return false;
    }
    return true;
}

void PurpleClient::ReadLoop() {
    std::string strBuffer;
    char abChunk[4096];
    for (;;) {
        ssize_t n = read(fdOut, abChunk, sizeof abChunk);
        if (n <= 0) break;
        strBuffer.append(abChunk, static_cast<std::size_t>(n));
        std::size_t nEnd;
        // A read can end in the middle of a line, so the rest stays in strBuffer: "rea" and then
        // "dy\nok x\n" give "ready" and "ok x".
        while ((nEnd = strBuffer.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> guard(mtx);
            vReports.push_back(strBuffer.substr(0, nEnd));
            strBuffer.erase(0, nEnd + 1);
            cvReports.notify_all();
        }
    }
    std::lock_guard<std::mutex> guard(mtx);
    fEnded = true;
    cvReports.notify_all();
}

// pred runs with mtx held and must not lock it again. The result is pred's last value, so a
// condition met just at the time-out still counts.
bool PurpleClient::WaitFor(const std::function<bool()>& pred, int nTimeoutMs) {
    std::unique_lock<std::mutex> lock(mtx);
    return cvReports.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), pred);
}

bool PurpleClient::Command(const std::string& strLine) {
    // The count is taken before the write, so an "ok" of an earlier command is not mistaken for
    // this one and a quick answer is not missed. With 5 reports present, the search starts at
    // index 5.
    std::size_t nBefore;
    {
        std::lock_guard<std::mutex> guard(mtx);
        nBefore = vReports.size();
    }
    std::string strOut = strLine + "\n";
    if (write(fdIn, strOut.data(), strOut.size()) != static_cast<ssize_t>(strOut.size()))
        return false;
    bool fDone = false;
    WaitFor(
        [&] {
            for (std::size_t k = nBefore; k < vReports.size() && !fDone; ++k)
                fDone = vReports[k].compare(0, 3, "ok ") == 0;
            return fDone || fEnded;
        },
        kCommandTimeoutMs);
    return fDone;
}

// All reports since the start are searched, so a line that came before the call satisfies it at
// once.
bool PurpleClient::WaitReport(const std::string& strPrefix, int nTimeoutMs) {
    return WaitFor(
        [&] {
            for (const std::string& strReport : vReports)
                if (strReport.compare(0, strPrefix.size(), strPrefix) == 0) return true;
            return false;
        },
        nTimeoutMs);
}

// match is called with the mutex held, so it must not call Ims or Transcript. On a time-out *lpIm
// is left as it was.
bool PurpleClient::WaitIm(const std::function<bool(const Im&)>& match, int nTimeoutMs, Im* lpIm) {
    return WaitFor(
        [&] {
            Im im;
            for (const std::string& strReport : vReports) {
                if (ParseIm(strReport, &im) && match(im)) {
                    if (lpIm != nullptr) *lpIm = im;
                    return true;
                }
            }
            return false;
        },
        nTimeoutMs);
}

std::vector<PurpleClient::Im> PurpleClient::Ims() const {
    std::lock_guard<std::mutex> guard(mtx);
    std::vector<Im> vIms;
    Im im;
    for (const std::string& strReport : vReports)
        if (ParseIm(strReport, &im)) vIms.push_back(im);
    return vIms;
}

std::string PurpleClient::Transcript() const {
    std::string strText;
    {
        std::lock_guard<std::mutex> guard(mtx);
        for (const std::string& strReport : vReports) strText += strReport + "\n";
    }
    std::string strErr = home.ReadFile(kStderrFile);
    if (!strErr.empty()) strText += "--- client's standard error ---\n" + strErr;
    return strText;
}

}  // namespace test
}  // namespace vorbel
