// The local server's faults on demand against the whole bot: after each one the bot is back
// in the chat (a member's line reaches another member) within the bound its settings give,
// and after many cycles no thread or descriptor is left over. VORBEL_FAULT_ROUNDS=N runs
// every fault N times (the suite runs each once; the documented long run is 10 rounds, 100
// cycles); VORBEL_FAULT_ONLY=TEXT only the faults whose name contains TEXT; with
// VORBEL_FAULT_PROCESS=1 the same cycles run with the bot in a process of its own, whose
// memory is measured after every round. Then faults of the host: a login host that does not
// resolve, and saves on a disk that cannot take them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bot/Commands.h"
#include "reliability/Bot.h"
#include "support/HeapFigures.h"
#include "support/ScriptedUser.h"

namespace reliability {
namespace {

using vorbel::test::FastMessages;
using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

// A figure of /proc/self/status in kB: VmRSS (resident), RssAnon, RssFile (mapped files).
long StatusKb(const std::string& strField = "VmRSS:") {
    std::ifstream in("/proc/self/status");
    std::string strLine;
    while (std::getline(in, strLine))
        if (strLine.rfind(strField, 0) == 0) return std::atol(strLine.c_str() + strField.size());
    return -1;
}

long ResidentKb() { return StatusKb(); }

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keep-alive every 3 s, given up 2 s later; reconnect 1 s after a loss. A lost session is
// noticed at once (end of stream) or after 5 s (silence); a login takes a few seconds. The
// client takes one frame off the connection per read event (at most every 750 ms), so a
// long burst of extra frames holds the keep-alive's answer past its wait: the bot then
// signs on again, which still has to end with it back in the chat in time.
constexpr int kBackWithinMs = 30000;

// Waits until the condition holds or the time is up (ticking the host when it is this
// process's); the condition's result.
using Waiter = std::function<bool(const std::function<bool()>&, int)>;

Waiter Ticking(Bot& bot) {
    return [&bot](const std::function<bool()>& fnDone, int nTimeoutMs) {
        return bot.Host().TickUntil(fnDone, nTimeoutMs);
    };
}

// For a bot in a process of its own, whose host ticks there.
Waiter Waiting() {
    return [](const std::function<bool()>& fnDone, int nTimeoutMs) {
        return WaitFor(fnDone, nTimeoutMs);
    };
}

// The chat works again: from's lines reach to (lines sent while the bot was away are lost
// with the server's session, so from says one every few seconds until one arrives).
bool BackInChat(LocalServer& server, const Waiter& wait, ScriptedUser& from, ScriptedUser& to,
                const std::string& strTag) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBackWithinMs);
    for (int nTry = 0; std::chrono::steady_clock::now() < end; ++nTry) {
        std::string strLine = strTag + " try " + std::to_string(nTry);
        if (server.IsOnline(kBotUin)) {
            from.SendText(kBotUin, strLine);
            if (wait([&] { return to.WaitMessage(strLine + "$", 20, kBotUin).has_value(); }, 3000))
                return true;
        }
        wait([] { return false; }, 200);
    }
    return false;
}

bool BackInChat(LocalServer& server, Bot& bot, ScriptedUser& from, ScriptedUser& to,
                const std::string& strTag) {
    return BackInChat(server, Ticking(bot), from, to, strTag);
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        config.nTimeSndPing = 3;
        config.nTimeWaitPing = 2;
        bot = std::make_unique<Bot>(config);
        bot->AddAccount(server);
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(bot->Start(server)) << bot->Error();
        for (const char* szUin : {"100002", "100003"})
            server.AddAccount(szUin, std::string("pw") + szUin, szUin);
        ann = std::make_unique<ScriptedUser>("100002", "pw100002");
        bob = std::make_unique<ScriptedUser>("100003", "pw100003");
        ASSERT_TRUE(ann->Login(server));
        ASSERT_TRUE(bob->Login(server));
        ASSERT_TRUE(Say(*ann, "/in Ann", *ann, "entered the chat as: Ann"));
        ASSERT_TRUE(Say(*bob, "/in Bob", *bob, "entered the chat as: Bob"));
    }

    // from sends the text; true when to gets a message from the bot that matches.
    bool Say(ScriptedUser& from, const std::string& strText, ScriptedUser& to,
             const std::string& strPattern, int nTimeoutMs = kWaitMs) {
        from.SendText(kBotUin, strText);
        return bot->Host().TickUntil(
            [&] { return to.WaitMessage(strPattern, 20, kBotUin).has_value(); }, nTimeoutMs);
    }

    bool BackInChat(int nCycle) {
        return reliability::BackInChat(server, *bot, *ann, *bob, "cycle " + std::to_string(nCycle));
    }

    BotConfig config;
    LocalServer server{FastMessages()};
    std::unique_ptr<Bot> bot;
    std::unique_ptr<ScriptedUser> ann, bob;
};

// What a fault works on: the server, the wait on the bot, a member to talk, the cycles'
// random numbers.
struct Scene {
    LocalServer& s;
    const Waiter& wait;
    ScriptedUser& ann;
    std::mt19937& random;
};

struct Fault {
    const char* szName;
    void (*lpApply)(Scene& scene);
    bool fKeepsSession;  // the bot must not sign on again
};

void WaitLost(LocalServer& server, const Waiter& wait) {
    wait([&] { return !server.IsOnline(kBotUin); }, 5000);
}

void WaitLost(LocalServer& server, Bot& bot) { WaitLost(server, Ticking(bot)); }

// clang-format off
const Fault kFaults[] = {
    {"session dropped mid-chat", [](Scene& c) {
         c.ann.SendText(kBotUin, "a line the drop may cut off");
         c.s.DropSession(kBotUin);
     }, false},
    {"silence", [](Scene& c) {
         c.s.SetSilent(true, kBotUin);
         c.wait([&] { return !c.s.IsOnline(kBotUin); }, 10000);
         c.s.SetSilent(false, kBotUin);
     }, false},
    {"refused connections", [](Scene& c) {
         c.s.SetRefuse(true, vorbel::test::Service::kLogin);
         c.s.DropSession(kBotUin);
         c.wait([] { return false; }, 2500);  // a few refused attempts
         c.s.SetRefuse(false, vorbel::test::Service::kLogin);
     }, false},
    {"bad start marker", [](Scene& c) { c.s.SendBadMarker(kBotUin); }, false},
    {"frames split into single bytes", [](Scene& c) {
         c.s.SetSplit(1, 1);
         c.s.DropSession(kBotUin);
         WaitLost(c.s, c.wait);
         c.wait([&] { return c.s.IsOnline(kBotUin); }, kBackWithinMs);
         c.s.SetSplit(0, 0);
     }, false},
    {"truncated SNAC", [](Scene& c) { c.s.SendTruncatedSnac(kBotUin, 7); }, true},
    {"random SNACs", [](Scene& c) {
         for (int i = 0; i < 20; ++i) {
             std::string strBody(c.random() % 200, '\0');
             for (char& ch : strBody) ch = static_cast<char>(c.random());
             uint16_t wFamily = static_cast<uint16_t>(c.random() % 0x18), wSubtype = static_cast<uint16_t>(c.random() % 0x20);
             c.s.SendSnac(kBotUin, wFamily, wSubtype, static_cast<uint32_t>(c.random()), strBody);
         }
         c.s.SendGarbage(kBotUin, 64);  // no start marker: the stream is broken
     }, false},
    {"rate-warning flood", [](Scene& c) {
         for (int i = 0; i < 50; ++i) c.s.SendRateNotice(kBotUin, 2, 3);
         c.s.SendRateNotice(kBotUin, 4, 3);  // clear again
     }, false},
    {"server pause", [](Scene& c) { c.s.SendServerPause(kBotUin); }, true},
    {"signed on elsewhere", [](Scene& c) { c.s.SignOff(kBotUin, 1); }, false},
};
// clang-format on

// What the cycles do with the bot besides the faults.
struct CycleHooks {
    Waiter wait;
    std::function<void()> lpClearRecords;  // the host's log and the script's calls
    std::function<std::string()> lpConsole;
    std::function<void(int nRound)> lpAfterRound;
};

// Every fault of the table VORBEL_FAULT_ROUNDS times (once by default), each followed by the
// bot back in the chat (Ann's line reaches Bob) within the bound.
void RunFaultCycles(LocalServer& server, ScriptedUser& ann, ScriptedUser& bob,
                    const CycleHooks& hooks) {
    const char* szRounds = std::getenv("VORBEL_FAULT_ROUNDS");
    const int nRounds = szRounds != nullptr && std::atoi(szRounds) > 0 ? std::atoi(szRounds) : 1;
    const char* szOnly = std::getenv("VORBEL_FAULT_ONLY");  // a part of one fault's name
    std::mt19937 random(9);
    int nCycle = 0;
    for (int nRound = 0; nRound < nRounds; ++nRound) {
        for (const Fault& fault : kFaults) {
            if (szOnly != nullptr && std::string(fault.szName).find(szOnly) == std::string::npos)
                continue;
            ++nCycle;
            server.ClearReceived();
            hooks.lpClearRecords();
            auto start = std::chrono::steady_clock::now();
            uint64_t nLogins = server.GetCounters(kBotUin).logins;
            Scene scene{server, hooks.wait, ann, random};
            fault.lpApply(scene);
            ASSERT_TRUE(BackInChat(server, hooks.wait, ann, bob, "cycle " + std::to_string(nCycle)))
                << "cycle " << nCycle << ": " << fault.szName << "\n"
                << hooks.lpConsole();
            uint64_t nNewLogins = server.GetCounters(kBotUin).logins - nLogins;
            if (fault.fKeepsSession) {
                EXPECT_EQ(nNewLogins, 0u) << "cycle " << nCycle << ": " << fault.szName;
            }
            std::printf("cycle %d %s: back in the chat after %.1f s, %d new login(s)\n", nCycle,
                        fault.szName, SecondsSince(start), static_cast<int>(nNewLogins));
            if (std::getenv("VORBEL_FAULT_VERBOSE") != nullptr)
                std::printf("%s\n", hooks.lpConsole().c_str());
            std::fflush(stdout);
        }
        hooks.lpAfterRound(nRound + 1);
    }
}

std::string Tail(const std::string& strText, std::size_t nBytes = 3000) {
    return strText.substr(strText.size() > nBytes ? strText.size() - nBytes : 0);
}

TEST_F(Faults, EveryFaultEndsWithTheBotBackInTheChatAndNothingLeftOver) {
    ASSERT_TRUE(BackInChat(0));
    const int nThreads = QuietThreads();
    const int nDescriptors = QuietDescriptors();
    const long nResident = ResidentKb();
    CycleHooks hooks;
    hooks.wait = Ticking(*bot);
    // The server's and the host's records share this process's memory.
    hooks.lpClearRecords = [&] { bot->Host().ClearRecords(); };
    hooks.lpConsole = [&] { return Tail(bot->Console()); };
    hooks.lpAfterRound = [&](int nRound) {
        std::printf("round %d: %d threads (%d), %d descriptors (%d), resident %ld kB (%ld)\n",
                    nRound, QuietThreads(), nThreads, QuietDescriptors(), nDescriptors,
                    ResidentKb(), nResident);
        std::fflush(stdout);
    };
    RunFaultCycles(server, *ann, *bob, hooks);
    if (HasFatalFailure()) return;
    // Reader and timer threads come and go; what stays over many samples is growth.
    int nThreadsNow = 0, nDescriptorsNow = 0;
    EXPECT_TRUE(WaitFor([&] { return (nThreadsNow = QuietThreads()) <= nThreads; }, 10000))
        << nThreadsNow << " threads, " << nThreads << " before the first fault";
    EXPECT_TRUE(
        WaitFor([&] { return (nDescriptorsNow = QuietDescriptors()) <= nDescriptors; }, 10000))
        << nDescriptorsNow << " descriptors, " << nDescriptors << " before the first fault";
    bot->Unload();
}

// The same cycles with the bot in a host process of its own (forked before the server
// starts a thread), so that its figures hold nothing of the server and the scripted users,
// which keep what they receive: the allocator's bytes in use, resident memory, threads and
// descriptors of that process alone, before the first fault and after every round.
// VORBEL_FAULT_PROCESS=1 runs it (a measurement over many rounds; the suite leaves it out).
struct ProcessFigures {
    long nHeapKiB = -1;  // handed out by the allocator, every arena
    long nHeldKiB = -1;  // taken from the system by the allocator
    long nResidentKiB = -1;
    long nAnonKiB = -1;  // of it: anonymous memory (heap, stacks) and mapped files (code)
    long nFileKiB = -1;
    int nThreads = -1;
    int nDescriptors = -1;
};

// The mapping the two processes share. Plain fields are written before the atomic that
// publishes them and read after it.
struct HostShared {
    std::atomic<int> nPort{0};
    std::atomic<int> nState{0};  // host: 0 starting, 1 in the chat, 2 unloaded, -1 failed
    std::atomic<int> nClearRequest{0};
    std::atomic<int> nSampleRequest{0};
    std::atomic<int> nSampleDone{0};
    std::atomic<bool> fStop{false};
    ProcessFigures figures;
    char szConsole[4096] = {};  // the console's end, with every sample
    char szError[1024] = {};
};

ProcessFigures OwnFigures() {
    ProcessFigures f;
    vorbel::test::HeapFigures heap = vorbel::test::ReadHeapFigures();
    f.nHeapKiB = static_cast<long>(heap.nInUse / 1024);
    f.nHeldKiB = static_cast<long>(heap.nHeld / 1024);
    f.nResidentKiB = ResidentKb();
    f.nAnonKiB = StatusKb("RssAnon:");
    f.nFileKiB = StatusKb("RssFile:");
    f.nThreads = QuietThreads();
    f.nDescriptors = QuietDescriptors();
    return f;
}

void CopyOut(char* szTo, std::size_t nSize, const std::string& strFrom) {
    std::snprintf(szTo, nSize, "%s", Tail(strFrom, nSize - 1).c_str());
}

// The host's process: the bot ticked every 5 ms, its records cleared when asked, figures
// taken between ticks when asked; unloaded at the stop.
int RunBotHost(HostShared& sh, const BotConfig& config) {
    for (int i = 0; i < 6000 && sh.nPort.load() == 0; ++i) usleep(10000);
    if (sh.nPort.load() <= 0) {
        CopyOut(sh.szError, sizeof sh.szError, "the local server did not come up");
        sh.nState = -1;
        return 1;
    }
    {
        Bot bot(config);
        if (!bot.StartAt("127.0.0.1:" + std::to_string(sh.nPort.load())) ||
            !bot.WaitConsole("Welcome!!!")) {
            CopyOut(sh.szError, sizeof sh.szError,
                    "the bot did not come on-line: " + bot.Error() + "\n" + bot.Console());
            sh.nState = -1;
            return 1;
        }
        sh.nState = 1;
        int nCleared = 0, nSampled = 0;
        while (!sh.fStop.load()) {
            bot.Host().Tick();
            int nClear = sh.nClearRequest.load();
            if (nClear != nCleared) {
                bot.Host().ClearRecords();
                nCleared = nClear;
            }
            int nSample = sh.nSampleRequest.load();
            if (nSample != nSampled) {
                bot.Host().ClearRecords();
                sh.figures = OwnFigures();
                CopyOut(sh.szConsole, sizeof sh.szConsole, bot.Console());
                nSampled = nSample;
                sh.nSampleDone = nSampled;
            }
            usleep(5000);
        }
        bot.Unload();
        sh.figures = OwnFigures();
        sh.nState = 2;
    }
    std::fflush(nullptr);
    return 0;
}

// The host's process from the test's side: started before anything else, stopped (or
// killed, if it does not end) at the end.
class HostProcess {
public:
    bool Fork(const BotConfig& config) {
        void* lpMap = mmap(nullptr, sizeof(HostShared), PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (lpMap == MAP_FAILED) return false;
        lpShared = new (lpMap) HostShared;
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) _exit(RunBotHost(*lpShared, config));
        return pid > 0;
    }
    ~HostProcess() {
        if (pid > 0) {
            Stop();
            if (!WaitFor([&] { return Ended(); }, 20000)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (lpShared != nullptr) munmap(lpShared, sizeof(HostShared));
    }
    HostProcess() = default;
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    HostShared& Shared() { return *lpShared; }
    bool Ended() {
        if (pid > 0 && waitpid(pid, &nStatus, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
    // The process's figures now (its ticks pause while it counts); false if it does not answer.
    bool Sample(ProcessFigures& figures) {
        int nRequest = lpShared->nSampleRequest.load() + 1;
        lpShared->nSampleRequest = nRequest;
        if (!WaitFor([&] { return lpShared->nSampleDone.load() == nRequest || Ended(); }, 20000) ||
            lpShared->nSampleDone.load() != nRequest)
            return false;
        figures = lpShared->figures;
        return true;
    }
    void Stop() { lpShared->fStop = true; }
    int Status() const { return nStatus; }

private:
    HostShared* lpShared = nullptr;
    pid_t pid = -1;
    int nStatus = 0;
};

TEST(FaultsInAHostProcess, TheBotsOwnProcessAfterEveryRound) {
    if (std::getenv("VORBEL_FAULT_PROCESS") == nullptr)
        GTEST_SKIP() << "VORBEL_FAULT_PROCESS=1 runs it";
    BotConfig config;
    config.nTimeSndPing = 3;
    config.nTimeWaitPing = 2;
    HostProcess host;
    ASSERT_TRUE(host.Fork(config));
    HostShared& sh = host.Shared();
    LocalServer server{FastMessages()};
    server.AddAccount(kBotUin, config.strPassword, "Bot");
    ASSERT_TRUE(server.Start());
    sh.nPort = server.LoginPort();
    ASSERT_TRUE(WaitFor([&] { return sh.nState.load() != 0 || host.Ended(); }, 60000));
    ASSERT_EQ(sh.nState.load(), 1) << sh.szError;
    ASSERT_TRUE(server.WaitOnline(kBotUin, kWaitMs));
    for (const char* szUin : {"100002", "100003"})
        server.AddAccount(szUin, std::string("pw") + szUin, szUin);
    ScriptedUser ann("100002", "pw100002"), bob("100003", "pw100003");
    ASSERT_TRUE(ann.Login(server));
    ASSERT_TRUE(bob.Login(server));
    for (ScriptedUser* lpUser : {&ann, &bob}) {
        std::string strNick = lpUser == &ann ? "Ann" : "Bob";
        lpUser->SendText(kBotUin, "/in " + strNick);
        ASSERT_TRUE(WaitFor([&] {
            return lpUser->WaitMessage("entered the chat as: " + strNick, 20, kBotUin).has_value();
        }));
    }
    const Waiter wait = Waiting();
    ASSERT_TRUE(BackInChat(server, wait, ann, bob, "cycle 0"));
    std::vector<ProcessFigures> vFigures(1);
    ASSERT_TRUE(host.Sample(vFigures[0]));
    CycleHooks hooks;
    hooks.wait = wait;
    hooks.lpClearRecords = [&] { ++sh.nClearRequest; };
    hooks.lpConsole = [&] {
        ProcessFigures ignored;
        return host.Sample(ignored) ? std::string(sh.szConsole)
                                    : std::string("(the host's process does not answer)");
    };
    hooks.lpAfterRound = [&](int nRound) {
        ProcessFigures f;
        if (!host.Sample(f)) return;
        vFigures.push_back(f);
        std::printf(
            "round %d, the bot's process: heap in use %ld kB (held %ld), resident %ld kB (anonymous %ld, files %ld), "
            "%d threads, %d descriptors\n",
            nRound, f.nHeapKiB, f.nHeldKiB, f.nResidentKiB, f.nAnonKiB, f.nFileKiB, f.nThreads,
            f.nDescriptors);
        std::fflush(stdout);
    };
    RunFaultCycles(server, ann, bob, hooks);
    if (::testing::Test::HasFatalFailure()) return;
    // Threads and descriptors back to their count before the first fault.
    ProcessFigures now;
    const ProcessFigures& before = vFigures[0];
    EXPECT_TRUE(WaitFor(
        [&] {
            return host.Sample(now) && now.nThreads <= before.nThreads &&
                   now.nDescriptors <= before.nDescriptors;
        },
        15000))
        << now.nThreads << " threads, " << now.nDescriptors << " descriptors; " << before.nThreads
        << " and " << before.nDescriptors << " before the first fault";
    host.Stop();
    EXPECT_TRUE(WaitFor([&] { return host.Ended(); }, 20000))
        << "the host's process did not end after the unload";
    EXPECT_EQ(sh.nState.load(), 2);
    std::printf(
        "\n| after round | heap in use (kB) | heap held (kB) | resident (kB) | anonymous (kB) | files (kB) | threads | descriptors |\n"
        "|---|---|---|---|---|---|---|---|\n");
    vFigures.push_back(sh.figures);
    for (std::size_t i = 0; i < vFigures.size(); ++i) {
        const ProcessFigures& f = vFigures[i];
        std::string strWhen = i == 0                     ? "before the first fault"
                              : i + 1 == vFigures.size() ? "after the unload"
                                                         : std::to_string(i);
        std::printf("| %s | %ld | %ld | %ld | %ld | %ld | %d | %d |\n", strWhen.c_str(), f.nHeapKiB,
                    f.nHeldKiB, f.nResidentKiB, f.nAnonKiB, f.nFileKiB, f.nThreads, f.nDescriptors);
    }
    // The allocator counts the blocks each thread keeps for reuse (its tcache) as in use: a
    // long-lived thread adds some with every line until its cache is full.
    const char* szTunables = std::getenv("GLIBC_TUNABLES");
    if (szTunables == nullptr ||
        std::string(szTunables).find("tcache_count=0") == std::string::npos)
        std::printf("(heap in use includes the threads' cached free blocks; "
                    "GLIBC_TUNABLES=glibc.malloc.tcache_count=0 leaves them out)\n");
    std::fflush(stdout);
}

TEST(FaultsAtStart, AHostNameThatDoesNotResolveNeverBlocksTheHost) {
    BotConfig config;
    config.strLoginHost = "no-such-host.invalid:5190";
    LocalServer server;
    Bot bot(config);
    bot.AddAccount(server);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(bot.Start(server, false)) << bot.Error();
    // The host's ticks stay short while the name fails to resolve and is tried again.
    double fLongest = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < end) {
        auto start = std::chrono::steady_clock::now();
        bot.Host().Tick();
        fLongest = std::max(fLongest, SecondsSince(start));
        usleep(5000);
    }
    EXPECT_LT(fLongest, 0.1);
    // The failed lookup fails the attempt, and the reconnect tries the name again.
    EXPECT_TRUE(bot.WaitConsole("Disconnecting...", kWaitMs)) << bot.Console();
    EXPECT_TRUE(bot.WaitConsole("(Host) hp = NULL", kWaitMs, 2)) << bot.Console();
    auto unload = std::chrono::steady_clock::now();
    bot.Unload();
    EXPECT_LT(SecondsSince(unload), 10.0);
}

// Names of temporary files (of failed saves) left in the directory, blank-separated.
std::string LeftTemporaries(const TempDir& dir) {
    std::string strLeft;
    if (DIR* lpDir = opendir(dir.Path().c_str())) {
        while (dirent* lpEntry = readdir(lpDir))
            if (std::string(lpEntry->d_name).find(".tmp") != std::string::npos)
                strLeft += lpEntry->d_name + std::string(" ");
        closedir(lpDir);
    }
    return strLeft;
}

// Saves that cannot replace their files (as a read-only or full working directory makes
// them): for root, who may write anywhere, the files are replaced by directories.
TEST(FaultsAtSave, FilesThatCannotBeWrittenLeaveTheOldOnesAndNoTemporaryFile) {
    BotConfig config;
    LocalServer server;
    Bot bot(config);
    bot.AddAccount(server);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(bot.Start(server)) << bot.Error();
    const TempDir& dir = bot.Dir();
    const std::string strOptions = dir.ReadFile("options.dat"),
                      strContacts = dir.ReadFile("AccList.ini");
    bool fRoot = geteuid() == 0;
    if (fRoot) {
        for (const char* szName : {"options.dat", "AccList.ini", "banfile.txt"}) {
            std::rename(dir.File(szName).c_str(), dir.File(std::string(szName) + ".kept").c_str());
            ASSERT_EQ(mkdir(dir.File(szName).c_str(), 0700), 0);
        }
    } else {
        ASSERT_EQ(chmod(dir.Path().c_str(), 0500), 0);
    }
    auto unload = std::chrono::steady_clock::now();
    bot.Unload();
    EXPECT_LT(SecondsSince(unload), 10.0);
    if (!fRoot) chmod(dir.Path().c_str(), 0700);
    EXPECT_EQ(dir.ReadFile(fRoot ? "options.dat.kept" : "options.dat"), strOptions);
    EXPECT_EQ(dir.ReadFile(fRoot ? "AccList.ini.kept" : "AccList.ini"), strContacts);
    EXPECT_EQ(LeftTemporaries(dir), "") << "temporary files left in " << dir.Path();
}

// A full disk, made real: past a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) a write
// stores what still fits and then fails with EFBIG, as a write to a full disk stores what
// fits and fails with ENOSPC. The limit holds for the whole process until it is lifted.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t nBytes) {
        getrlimit(RLIMIT_FSIZE, &rlOld);
        lpOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit rlNew = rlOld;
        rlNew.rlim_cur = nBytes;
        fActive = setrlimit(RLIMIT_FSIZE, &rlNew) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool IsActive() const { return fActive; }
    void Lift() {
        if (!fActive) return;
        setrlimit(RLIMIT_FSIZE, &rlOld);
        std::signal(SIGXFSZ, lpOldHandler);
        fActive = false;
    }

private:
    rlimit rlOld = {};
    void (*lpOldHandler)(int) = SIG_DFL;
    bool fActive = false;
};

// Standard error into a pipe while the limit holds: the console capture is a file, which the
// limit would cut short as well. What came through is passed on to the capture at Stop.
class ConsolePipe {
public:
    ConsolePipe() {
        int afd[2];
        if (pipe(afd) != 0) return;
        fdSaved = dup(STDERR_FILENO);
        dup2(afd[1], STDERR_FILENO);
        close(afd[1]);
        fdRead = afd[0];
        reader = std::thread([this] {
            char abBuffer[4096];
            for (;;) {
                ssize_t nRead = read(fdRead, abBuffer, sizeof abBuffer);
                if (nRead < 0 && errno == EINTR) continue;
                if (nRead <= 0) break;
                std::lock_guard<std::mutex> guard(mtx);
                strText.append(abBuffer, static_cast<std::size_t>(nRead));
            }
        });
    }
    ~ConsolePipe() { Stop(); }
    ConsolePipe(const ConsolePipe&) = delete;
    ConsolePipe& operator=(const ConsolePipe&) = delete;

    std::string Text() {
        std::lock_guard<std::mutex> guard(mtx);
        return strText;
    }
    void Stop() {
        if (fdSaved < 0) return;
        dup2(fdSaved, STDERR_FILENO);  // the pipe's last writer: the reader sees its end
        close(fdSaved);
        fdSaved = -1;
        reader.join();
        close(fdRead);
        ssize_t nIgnored = write(STDERR_FILENO, strText.data(), strText.size());
        (void)nIgnored;
    }

private:
    int fdSaved = -1;
    int fdRead = -1;
    std::thread reader;
    std::mutex mtx;
    std::string strText;
};

// What a save on a full disk works with: the bot, its server, two members in the chat.
struct DiskScene {
    LocalServer& server;
    Bot& bot;
    ScriptedUser& ann;
    ScriptedUser& bob;
    std::vector<std::unique_ptr<ScriptedUser>>& vNewcomers;
};

// A user new to the bot who enters the chat; true when the bot welcomes them.
bool Enters(DiskScene& c, const std::string& strUin, const std::string& strNick) {
    c.server.AddAccount(strUin, "pw" + strUin, strNick);
    c.vNewcomers.push_back(std::make_unique<ScriptedUser>(strUin, "pw" + strUin));
    ScriptedUser& user = *c.vNewcomers.back();
    if (!user.Login(c.server)) return false;
    user.SendText(kBotUin, "/in " + strNick);
    return c.bot.Host().TickUntil(
        [&] {
            return user.WaitMessage("entered the chat as: " + strNick, 20, kBotUin).has_value();
        },
        kWaitMs);
}

// Ann's line reaches Bob.
bool Relayed(DiskScene& c, const std::string& strLine) {
    c.ann.SendText(kBotUin, strLine);
    return c.bot.Host().TickUntil(
        [&] { return c.bob.WaitMessage(strLine + "$", 20, kBotUin).has_value(); }, kWaitMs);
}

std::size_t FileSize(const TempDir& dir, const char* szName) { return dir.ReadFile(szName).size(); }

ino_t Inode(const TempDir& dir, const char* szName) {
    struct stat st;
    return stat(dir.File(szName).c_str(), &st) == 0 ? st.st_ino : 0;
}

// The session is dropped: the bot signs on again (the server's list comes with it) and is
// back in the chat.
bool SignsOnAgain(DiskScene& c, const std::string& strTag) {
    c.server.DropSession(kBotUin);
    WaitLost(c.server, c.bot);
    return BackInChat(c.server, c.bot, c.ann, c.bob, strTag);
}

struct FullDiskSave {
    const char* szName;
    std::vector<const char*> vFiles;  // what the save replaces or appends to: left as it was
    std::vector<const char*> vLines;  // on the console or in the host's log: the save failed
    // A limit that cuts the save's first write short (past its first bytes).
    rlim_t (*lpLimit)(const TempDir& dir);
    // Runs the save; true when the chat went on meanwhile.
    bool (*lpSave)(DiskScene& c);
    // With room on the disk again: the next save of the same kind; true when it stored all
    // that the failed one could not. None after the unload: nothing saves any more.
    bool (*lpSaveAgain)(DiskScene& c, const std::string& strOld);
};

// clang-format off
const FullDiskSave kFullDiskSaves[] = {
    {"the roster's save at /in of a new member", {"AccList.ini"}, {"Can not open contact file"},
     [](const TempDir& dir) { return static_cast<rlim_t>(FileSize(dir, "AccList.ini") / 2); },
     [](DiskScene& c) { return Enters(c, "100004", "Cid") && Relayed(c, "Cid is in"); },
     [](DiskScene& c, const std::string&) {
         if (!Enters(c, "100005", "Dan")) return false;
         // The file now holds the member whose own save failed, too.
         return WaitFor([&] {
             std::string strIni = c.bot.Dir().ReadFile("AccList.ini");
             return strIni.find("=100004") != std::string::npos && strIni.find("\"Cid\"") != std::string::npos &&
                    strIni.find("=100005") != std::string::npos;
         });
     }},
    {"the roster's save of the server's list at sign-on", {"AccList.ini"}, {"Can not open contact file"},
     [](const TempDir& dir) { return static_cast<rlim_t>(FileSize(dir, "AccList.ini") / 2); },
     [](DiskScene& c) { return SignsOnAgain(c, "after a new sign-on"); },
     [](DiskScene& c, const std::string&) {
         ino_t nOld = Inode(c.bot.Dir(), "AccList.ini");
         // The file is replaced (a new inode) by a save that went through.
         return SignsOnAgain(c, "after one more sign-on") &&
                WaitFor([&] { return Inode(c.bot.Dir(), "AccList.ini") != nOld; }) &&
                c.bot.Dir().ReadFile("AccList.ini").find("=100005") != std::string::npos;
     }},
    {"the history's append while chatting", {"ChatHist.txt"}, {"Unable to save the history. The ChatHist.txt file"},
     [](const TempDir& dir) { return static_cast<rlim_t>(FileSize(dir, "ChatHist.txt") + 4); },
     [](DiskScene& c) { return Relayed(c, "a line while the disk is full"); },
     [](DiskScene& c, const std::string& strOld) {
         if (!Relayed(c, "a line with room again")) return false;
         // Appended right after the old end: the line that failed left no piece behind.
         return WaitFor([&] {
             std::string strHist = c.bot.Dir().ReadFile("ChatHist.txt");
             return strHist.compare(0, strOld.size(), strOld) == 0 &&
                    strHist.find("a line with room again\r\n", strOld.size()) != std::string::npos &&
                    strHist.find("disk is full") == std::string::npos;
         });
     }},
    {"the unload's save", {"options.dat", "banfile.txt", "Commands.ini", "AccList.ini"},
     {"Unable to save the options. The options.dat file is unavailable.",
      "Options saving is disable. The options.dat file is unavailable.",
      "Ban list saving is disable.", "options, passwords, bans and commands could not be saved"},
     [](const TempDir&) { return static_cast<rlim_t>(8); },
     [](DiskScene& c) {
         auto unload = std::chrono::steady_clock::now();
         c.bot.Unload();
         return SecondsSince(unload) < 10.0;
     },
     nullptr},
};
// clang-format on

// Each save on the paths a user takes, on a disk that fills up part-way through its writes:
// no crash or hang, the chat goes on, the old file stays byte for byte, no temporary file
// is left, the console says which save failed, and once there is room the next save works.
TEST(FaultsAtSave, AFullDiskFailsEachSaveWholeAndTheNextSaveStoresIt) {
    BotConfig config;
    config.vFlags = {{"fHist", true}};
    LocalServer server{FastMessages()};
    Bot bot(config);
    bot.AddAccount(server);
    // A ban and the command file, so that the unload has every one of its files to replace.
    bot.Dir().WriteFile("banfile.txt", "100009 - Spammer\r\n");
    std::string strCommands;
    for (int nId = 1; nId <= kBuiltInCommandCount; ++nId)
        strCommands += "[" + std::to_string(nId) + "]\n";
    bot.Dir().WriteFile("Commands.ini", strCommands);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(bot.Start(server)) << bot.Error();
    for (const char* szUin : {"100002", "100003"})
        server.AddAccount(szUin, std::string("pw") + szUin, szUin);
    ScriptedUser ann("100002", "pw100002"), bob("100003", "pw100003");
    ASSERT_TRUE(ann.Login(server));
    ASSERT_TRUE(bob.Login(server));
    std::vector<std::unique_ptr<ScriptedUser>> vNewcomers;
    DiskScene scene{server, bot, ann, bob, vNewcomers};
    for (const char* szNick : {"Ann", "Bob"}) {
        ScriptedUser& user = szNick[0] == 'A' ? ann : bob;
        user.SendText(kBotUin, std::string("/in ") + szNick);
        ASSERT_TRUE(bot.Host().TickUntil(
            [&] {
                return user.WaitMessage(std::string("entered the chat as: ") + szNick, 20, kBotUin)
                    .has_value();
            },
            kWaitMs));
    }
    ASSERT_TRUE(Relayed(scene, "the history has a line"));
    ASSERT_TRUE(WaitFor([&] {
        return bot.Dir().ReadFile("ChatHist.txt").find("has a line") != std::string::npos;
    }));

    const TempDir& dir = bot.Dir();
    for (const FullDiskSave& save : kFullDiskSaves) {
        SCOPED_TRACE(save.szName);
        std::vector<std::string> vOld;
        for (const char* szFile : save.vFiles) {
            ASSERT_TRUE(dir.Exists(szFile)) << szFile;
            vOld.push_back(dir.ReadFile(szFile));
        }
        ConsolePipe console;
        FileSizeLimit limit(save.lpLimit(dir));
        ASSERT_TRUE(limit.IsActive());
        EXPECT_TRUE(save.lpSave(scene)) << "the chat stopped";
        auto seen = [&] {
            std::string strSeen = console.Text();
            for (const std::string& strLine : bot.Host().LogTexts()) strSeen += strLine + "\n";
            for (const char* szLine : save.vLines)
                if (strSeen.find(szLine) == std::string::npos) return false;
            return true;
        };
        bool fReported = WaitFor(seen);
        limit.Lift();
        console.Stop();
        EXPECT_TRUE(fReported) << "the console does not say the save failed:\n" << console.Text();
        for (std::size_t i = 0; i < save.vFiles.size(); ++i)
            EXPECT_EQ(dir.ReadFile(save.vFiles[i]), vOld[i]) << save.vFiles[i] << " changed";
        EXPECT_EQ(LeftTemporaries(dir), "") << "temporary files left in " << dir.Path();
        if (save.lpSaveAgain) {
            EXPECT_TRUE(save.lpSaveAgain(scene, vOld[0])) << "the next save failed\n"
                                                          << bot.Console();
        }
    }
}

}  // namespace
}  // namespace reliability
