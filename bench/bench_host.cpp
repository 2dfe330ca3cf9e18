// The host's main thread beside a host with a plugin that does nothing, measured at the same
// time: two host processes tick at the host's real pace (5 ms, absolute deadlines), one with the
// bot (its code linked in, driven through the host stand-in) and one with the control plugin
// (bench/ControlPlugin.cpp, loaded by the stand-in as a host loads a plugin). A third process
// holds the local server and the chat's members. Both hosts' scripts echo every line back with
// icqsendmessage from inside OnICQMessage, as real scripts do; the control plugin is handed the
// same line at the same moment, and its send natives only read their text through the host's
// functions, as any native must.
//
// Every frame of each host: both plugins' ProcessTick (the bot's host also loads the control
// plugin, whose tick it calls beside the real one; the one called first after the wake-up
// alternates frame by frame), then a fixed piece of the host's own work (a pass over 64 KiB of
// its memory), each timed with the cycle clock. Phases: the chat idle, then busy (a member's
// line every --line-ms), then a window in which the busy chat goes on while perf and strace
// count what the processes do (threads created, unmapping, context switches, TLB flushes), and
// last the natives: icqsendmessage, icqsendtoname and icqsendonuin timed one by one with 5 or
// 50 members and a given number of packets waiting.
//   bench_host [--idle S] [--busy S] [--mechanism S] [--members N] [--line-ms MS]
//              [--calls N] [--out FILE] [--data FILE]
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <thread>

#include "BenchBot.h"
#include "BenchCommon.h"
#include "bot/BotLock.h"
#include "bot/Broadcast.h"
#include "bot/Contacts.h"
#include "oscar/DGManager.h"
#include "plugin/IcqPlug.h"
#include "plugin/ScriptSends.h"

using namespace bench;

namespace {

constexpr long kPaceNs = 5000000;
constexpr std::size_t kHostWorkBytes = 64 * 1024;
constexpr int kQuantiles = 7;
const double kQuantile[kQuantiles] = {50, 90, 99, 99.9, 99.99, 99.999, 100};

enum Phase { kStarting, kIdle, kBusy, kMechanism, kNatives, kDone };
constexpr int kTimedPhases = 2;  // idle, busy
const char* const kPhaseNames[kTimedPhases] = {"idle", "busy"};

enum Host { kBot, kControl, kHosts };
const char* const kHostNames[kHosts] = {"the bot", "the do-nothing plugin"};

// One timed quantity of one host in one phase.
struct Figures {
    uint64_t nCount = 0;
    double a[kQuantiles] = {};
    uint64_t nOver100 = 0;
    void From(Histogram& h) {
        nCount = h.Count();
        for (int i = 0; i < kQuantiles; ++i) a[i] = h.Pct(kQuantile[i]);
        nOver100 = h.Above(100000);
    }
    double P50() const { return a[0]; }
    double P99() const { return a[2]; }
    double P999() const { return a[3]; }
    double Max() const { return a[6]; }
};

// The ticks each host calls every frame (the one called first after the wake-up goes round),
// and what each frame's timed spans are kept as.
constexpr int kTicksMax = 4;
enum Position { kFirst, kLater, kPositions };
// The thread's and the process's counters over a phase.
struct Counters {
    long nMainVoluntary = 0, nMainInvoluntary = 0;  // the host's main thread
    long nProcVoluntary = 0, nProcInvoluntary = 0;  // every thread, ended ones included
    long nMinorFaults = 0;
    double dWallS = 0;
};

struct NativeRow {
    char szName[32];
    int nMembers;
    unsigned nQueue;
    int nGapUs;
    Figures f;
    long nInvoluntary, nMinorFaults;  // of the host's thread over the row's calls
};
constexpr int kNativeRowsMax = 24;
// The bot's icqsendmessage rows 1 ms apart: 50 members with 0, 500, 1,000 and 2,000 messages
// waiting, 5 members with 0 and 1,000.
constexpr int kSendRowsApart = 6;

struct HostShared {
    std::atomic<int> nState{0};  // 0 starting, 1 ready, 2 results written, -1 failed
    std::atomic<int> nPid{0};
    std::atomic<int> nMainTid{0};
    int nTicks = 0;
    char aszTick[kTicksMax][96] = {};
    Figures aTick[kTimedPhases][kTicksMax][kPositions];  // nothing pending
    Figures aWork[kTimedPhases];
    Figures aDelivering[kTimedPhases];  // the first tick's, when it delivered a line
    Counters aCounters[kTimedPhases];
    NativeRow aNatives[kNativeRowsMax];
    int nNatives = 0;
    uint64_t nEchoes = 0;
    unsigned nQueueEnd = 0;
    char szError[1024] = {};
};

struct Shared {
    std::atomic<int> nPort{0};
    std::atomic<int> nPhase{kStarting};
    // The driver's latest line, for the control plugin's host: published by nLine.
    std::atomic<int> nLine{0};
    char szLineFrom[64] = {};
    char szLineText[256] = {};
    int nMembers = 50;
    int nCalls = 500;
    double dGHz = 0;
    HostShared aHost[kHosts];
};

long TimespecDiffNs(const timespec& a, const timespec& b) {
    return (a.tv_sec - b.tv_sec) * 1000000000L + (a.tv_nsec - b.tv_nsec);
}

void Advance(timespec& ts, long nNs) {
    ts.tv_nsec += nNs;
    while (ts.tv_nsec >= 1000000000L) {
        ts.tv_nsec -= 1000000000L;
        ++ts.tv_sec;
    }
}

Counters ReadCounters() {
    Counters c;
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    c.nMainVoluntary = ru.ru_nvcsw;
    c.nMainInvoluntary = ru.ru_nivcsw;
    getrusage(RUSAGE_SELF, &ru);
    c.nProcVoluntary = ru.ru_nvcsw;
    c.nProcInvoluntary = ru.ru_nivcsw;
    c.nMinorFaults = ru.ru_minflt;
    c.dWallS = NowMs() / 1000.0;
    return c;
}

Counters Minus(const Counters& b, const Counters& a) {
    Counters c;
    c.nMainVoluntary = b.nMainVoluntary - a.nMainVoluntary;
    c.nMainInvoluntary = b.nMainInvoluntary - a.nMainInvoluntary;
    c.nProcVoluntary = b.nProcVoluntary - a.nProcVoluntary;
    c.nProcInvoluntary = b.nProcInvoluntary - a.nProcInvoluntary;
    c.nMinorFaults = b.nMinorFaults - a.nMinorFaults;
    c.dWallS = b.dWallS - a.dWallS;
    return c;
}

// The host's own work in a frame: a pass over its memory, one load per cache line.
std::vector<unsigned char> vHostMemory(kHostWorkBytes, 1);
__attribute__((noinline)) unsigned HostWork() {
    unsigned nSum = 0;
    for (std::size_t i = 0; i < vHostMemory.size(); i += 64) nSum += vHostMemory[i];
    return nSum;
}
volatile unsigned nWorkSink = 0;

std::string ControlPluginPath(const char* szName = "libvorbel_control.so") {
    char szExe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
    std::string strDir = n > 0 ? std::string(szExe, static_cast<std::size_t>(n)) : std::string("./x");
    return strDir.substr(0, strDir.rfind('/') + 1) + szName;
}

// One tick a host calls every frame.
struct Tick {
    const char* szName;
    void (*pfn)();
};

// The frame loop of one host, at the 5 ms pace, until the natives phase. The first tick is the
// host's plugin (the one that delivers); fnBeforeFrame runs first in every frame (outside the
// timed spans), fnDelivered counts the lines delivered so far.
void TickLoop(Shared& sh, HostShared& me, const std::vector<Tick>& vTicks, const std::function<void()>& fnBeforeFrame,
              const std::function<uint64_t()>& fnDelivered, const std::function<void()>& fnHousekeeping) {
    CycleClock& clock = *new CycleClock;
    sh.dGHz = clock.GHz();
    const int nTicks = static_cast<int>(vTicks.size());
    me.nTicks = nTicks;
    for (int t = 0; t < nTicks; ++t)
        snprintf(me.aszTick[t], sizeof me.aszTick[t], "%s", vTicks[static_cast<std::size_t>(t)].szName);
    struct PhaseHist {
        Histogram aTick[kTicksMax][kPositions];
        Histogram work, delivering;
    };
    std::vector<PhaseHist>& vHist = *new std::vector<PhaseHist>(kTimedPhases);
    Counters cStart;
    int nPhaseSeen = -1;
    timespec tsNext;
    clock_gettime(CLOCK_MONOTONIC, &tsNext);
    uint64_t nFrame = 0;
    double aNs[kTicksMax];
    for (int p; (p = sh.nPhase.load()) < kNatives; ++nFrame) {
        int nTimed = p == kIdle ? 0 : p == kBusy ? 1 : -1;
        if (p != nPhaseSeen) {
            Counters cNow = ReadCounters();
            if (nPhaseSeen == kIdle || nPhaseSeen == kBusy)
                me.aCounters[nPhaseSeen == kIdle ? 0 : 1] = Minus(cNow, cStart);
            cStart = cNow;
            nPhaseSeen = p;
        }
        fnBeforeFrame();
        const int nStart = static_cast<int>(nFrame % static_cast<uint64_t>(nTicks));
        uint64_t nDeliveredBefore = fnDelivered();
        for (int k = 0; k < nTicks; ++k) {
            int t = (nStart + k) % nTicks;
            void (*const pfn)() = vTicks[static_cast<std::size_t>(t)].pfn;
            uint64_t c0 = CycleClock::Read();
            pfn();
            uint64_t c1 = CycleClock::Read();
            aNs[t] = clock.Ns(c1 - c0);
        }
        uint64_t c0 = CycleClock::Read();
        nWorkSink = HostWork();
        uint64_t c1 = CycleClock::Read();
        double dWork = clock.Ns(c1 - c0);
        bool fDelivered = fnDelivered() != nDeliveredBefore;
        if (nTimed >= 0) {
            PhaseHist& h = vHist[static_cast<std::size_t>(nTimed)];
            for (int t = 0; t < nTicks; ++t) {
                if (t == 0 && fDelivered)
                    h.delivering.Add(aNs[t]);
                else
                    h.aTick[t][t == nStart ? kFirst : kLater].Add(aNs[t]);
            }
            h.work.Add(dWork);
        }
        if ((nFrame & 255) == 255) fnHousekeeping();
        Advance(tsNext, kPaceNs);
        timespec tsNow;
        clock_gettime(CLOCK_MONOTONIC, &tsNow);
        if (TimespecDiffNs(tsNow, tsNext) > 0) tsNext = tsNow;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tsNext, nullptr);
    }
    for (int p = 0; p < kTimedPhases; ++p) {
        PhaseHist& h = vHist[static_cast<std::size_t>(p)];
        for (int t = 0; t < nTicks; ++t)
            for (int q = 0; q < kPositions; ++q) me.aTick[p][t][q].From(h.aTick[t][q]);
        me.aWork[p].From(h.work);
        me.aDelivering[p].From(h.delivering);
    }
}

// A private copy of a plugin file, loaded with globals of its own; null when it fails.
void* LoadCopy(const std::string& strPath, const std::string& strTag) {
    std::string strCopy = "/tmp/bench_host." + strTag + "." + std::to_string(getpid()) + ".so";
    {
        std::ifstream in(strPath, std::ios::binary);
        std::ofstream(strCopy, std::ios::binary) << in.rdbuf();
    }
    void* lpLibrary = dlopen(strCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
    unlink(strCopy.c_str());
    return lpLibrary;
}

// The bot's host's own control for its send natives: the host's reading of the text alone,
// through the same host functions, with the same argument, in the same process and the same
// minutes, and nothing of the plugin's (the do-nothing plugin's native does the same in the
// other host).
constexpr const char* kReadAlone = "bench_read";
char szReadAlone[2048];
void** lpReadAloneTable = nullptr;  // the host's table, a copy of the bench's own
cell ReadTextAlone(AMX* amx, cell* params) {
    cell* lpAddr = nullptr;
    if (reinterpret_cast<amx_GetAddr_t>(lpReadAloneTable[kAmxGetAddr])(amx, params[1], &lpAddr) != AMX_ERR_NONE)
        return 0;
    int nLength = 0;
    reinterpret_cast<amx_StrLen_t>(lpReadAloneTable[kAmxStrLen])(lpAddr, &nLength);
    if (nLength < 0 || static_cast<std::size_t>(nLength) >= sizeof szReadAlone) nLength = sizeof szReadAlone - 1;
    reinterpret_cast<amx_GetString_t>(lpReadAloneTable[kAmxGetString])(szReadAlone, lpAddr, 0,
                                                                       static_cast<std::size_t>(nLength) + 1);
    return 1;
}

// One row of the natives: nCalls calls, 1 ms apart, each timed alone: the native's function
// called with its argument cells as a script calls it (the strings already on the heap).
void TimeNative(Shared& sh, HostShared& me, HostStandIn& host, AMX* amx, const char* szName, int nMembers,
                unsigned nQueue, const std::vector<std::string>& vArgs, int nGapUs = 1000) {
    if (me.nNatives >= kNativeRowsMax) return;
    AMX_NATIVE pfnNative = std::string(szName) == kReadAlone ? ReadTextAlone : host.NativeFunction(amx, szName);
    if (pfnNative == nullptr) return;
    CycleClock clock;
    Histogram h;
    cell nHeap = host.HeapTop(amx);
    std::vector<cell> vParams = host.PlaceArguments(amx, vArgs);
    rusage ruBefore, ruAfter;
    getrusage(RUSAGE_THREAD, &ruBefore);
    for (int i = 0; i < sh.nCalls; ++i) {
        uint64_t c0 = CycleClock::Read();
        pfnNative(amx, vParams.data());
        uint64_t c1 = CycleClock::Read();
        h.Add(clock.Ns(c1 - c0));
        if (nGapUs > 0) usleep(static_cast<useconds_t>(nGapUs));
    }
    getrusage(RUSAGE_THREAD, &ruAfter);
    host.ReleaseArguments(amx, nHeap);
    NativeRow& row = me.aNatives[me.nNatives++];
    snprintf(row.szName, sizeof row.szName, "%s", szName);
    row.nMembers = nMembers;
    row.nQueue = nQueue;
    row.nGapUs = nGapUs;
    row.f.From(h);
    row.nInvoluntary = ruAfter.ru_nivcsw - ruBefore.ru_nivcsw;
    row.nMinorFaults = ruAfter.ru_minflt - ruBefore.ru_minflt;
}

// The bot's host.
int RunBotHost(Shared& sh) {
    HostShared& me = sh.aHost[kBot];
    me.nPid = getpid();
    me.nMainTid = static_cast<int>(gettid());
    for (int i = 0; i < 6000 && sh.nPort.load() == 0; ++i) usleep(10000);
    if (sh.nPort.load() <= 0) {
        snprintf(me.szError, sizeof me.szError, "the local server did not come up");
        me.nState = -1;
        return 1;
    }
    BotSetup setup;
    setup.strLoginAddress = "127.0.0.1:" + std::to_string(sh.nPort.load());
    setup.fEcho = true;
    std::vector<std::string> vUins;
    for (int i = 0; i < sh.nMembers; ++i) {
        setup.vContacts.push_back({std::to_string(100101 + i), "m" + std::to_string(i + 1)});
        vUins.push_back(setup.vContacts.back().first);
    }
    BenchBot bot(setup);
    std::string strError;
    if (!bot.Start(60000, strError)) {
        snprintf(me.szError, sizeof me.szError, "%s", strError.substr(0, 900).c_str());
        me.nState = -1;
        return 1;
    }
    bot.PutInChat(vUins);
    void* lpControl = dlopen(ControlPluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    auto pfnOther = lpControl ? reinterpret_cast<void (*)()>(dlsym(lpControl, "ProcessTick")) : nullptr;
    if (pfnOther == nullptr) {
        snprintf(me.szError, sizeof me.szError, "the control plugin: %s", dlerror());
        me.nState = -1;
        return 1;
    }
    // The product's own tick, as the host calls it: a private copy of vorbel.so, whose client
    // never starts (so nothing is ever pending in it).
    void* lpProduct = LoadCopy(VORBEL_PLUGIN_PATH, "vorbel");
    auto pfnProduct = lpProduct ? reinterpret_cast<void (*)()>(dlsym(lpProduct, "ProcessTick")) : nullptr;
    if (pfnProduct == nullptr) {
        snprintf(me.szError, sizeof me.szError, "vorbel.so's copy: %s", dlerror());
        me.nState = -1;
        return 1;
    }
    void* lpFar = dlopen(ControlPluginPath("libvorbel_control_far.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto pfnFar = lpFar ? reinterpret_cast<void (*)()>(dlsym(lpFar, "ProcessTick")) : nullptr;
    if (pfnFar == nullptr) {
        snprintf(me.szError, sizeof me.szError, "the far control plugin: %s", dlerror());
        me.nState = -1;
        return 1;
    }
    me.nState = 1;
    TickLoop(
        sh, me,
        {{"the bot's ProcessTick (its code linked into the benchmark)", bot.Host().Entry().ProcessTick},
         {"vorbel.so's ProcessTick (a copy of the library, nothing pending)", pfnProduct},
         {"the do-nothing plugin's ProcessTick", pfnOther},
         {"the do-nothing plugin with its data 640 KiB past its code", pfnFar}},
        [] {}, [&] { return bot.Delivered(); }, [&] { bot.Host().ClearRecords(); });
    me.nEchoes = bot.Delivered();

    // The natives, with 50 and with 5 members in the chat and packets waiting; the queue is
    // filled through the send path itself, outside the timed calls.
    while (sh.nPhase.load() != kNatives) usleep(10000);
    AMX* amx = bot.Script();
    lpReadAloneTable = pAMXFunctions;
    const std::string strLine(150, 'x');
    std::string strFill = strLine;
    auto settle = [&] {
        for (int i = 0; i < 5000 && PendingScriptSends() > 0; ++i) usleep(1000);
    };
    // The queue is filled through the broadcast path itself, here and not timed.
    auto fill = [&](unsigned nQueue) {
        settle();
        lpdgManager->EmptyQueue();
        while (lpdgManager->QueueLength() < nQueue) SendMessageToAll(&strFill[0]);
        usleep(200000);
    };
    auto chatOf = [&](int nMembers) {
        BotLockGuard lock(hBotLock);
        for (int i = 0; i < sh.nMembers; ++i)
            lpclList->SetChatByUIN(vUins[static_cast<std::size_t>(i)].c_str(), i < nMembers);
    };
    for (int nMembers : {sh.nMembers, 5}) {
        chatOf(nMembers);
        // Up to the queue's bound (kOutQueueLimit messages: beyond it the oldest is dropped).
        for (unsigned nQueue : {0u, 500u, 1000u, 2000u}) {
            if (nMembers != sh.nMembers && nQueue != 0 && nQueue != 1000) continue;
            fill(nQueue);
            TimeNative(sh, me, bot.Host(), amx, "icqsendmessage", nMembers, nQueue, {strLine});
            TimeNative(sh, me, bot.Host(), amx, kReadAlone, nMembers, nQueue, {strLine});
            settle();
        }
    }
    chatOf(sh.nMembers);
    fill(1000);
    TimeNative(sh, me, bot.Host(), amx, "icqsendtoname", sh.nMembers, 1000, {"m7", strLine});
    settle();
    TimeNative(sh, me, bot.Host(), amx, "icqsendonuin", sh.nMembers, 1000, {"100107", strLine});
    settle();
    // Back to back, as a script that sends several lines from one callback.
    fill(1000);
    TimeNative(sh, me, bot.Host(), amx, "icqsendmessage", sh.nMembers, 1000, {strLine}, 0);
    settle();
    me.nQueueEnd = static_cast<unsigned>(lpdgManager->QueueLength());
    me.nState = 2;
    fflush(nullptr);
    _exit(0);  // the client's threads keep running, as in a host; nothing is torn down
}

// The do-nothing plugin's host.
int RunControlHost(Shared& sh) {
    HostShared& me = sh.aHost[kControl];
    me.nPid = getpid();
    me.nMainTid = static_cast<int>(gettid());
    HostStandIn host;
    if (!host.LoadPlugin(ControlPluginPath())) {
        snprintf(me.szError, sizeof me.szError, "%s", host.Error().c_str());
        me.nState = -1;
        return 1;
    }
    auto pfnPost = reinterpret_cast<void (*)(const char*, const char*)>(
        dlsym(dlopen(ControlPluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD), "BenchControlPost"));
    // Beside it, as in the bot's host, a second control plugin whose tick never has anything
    // pending: a copy of the file, so that it has globals of its own.
    void* lpOther = LoadCopy(ControlPluginPath(), "control");
    auto pfnOther = lpOther ? reinterpret_cast<void (*)()>(dlsym(lpOther, "ProcessTick")) : nullptr;
    if (pfnPost == nullptr || pfnOther == nullptr) {
        snprintf(me.szError, sizeof me.szError, "the control plugin's copy: %s", dlerror());
        me.nState = -1;
        return 1;
    }
    AMX* amx = host.AddScript("listener", true);
    std::atomic<uint64_t> nDelivered{0};
    host.AddPublic(amx, "OnICQMessage", [&](const std::vector<std::string>& vArgs) {
        ++nDelivered;
        if (vArgs.size() == 2) host.CallNative(amx, "icqsendmessage", {vArgs[1]});
    });
    host.CallNative(amx, "icqconnect");
    me.nState = 1;
    int nLineSeen = 0;
    void (*const pfnTick)() = host.Entry().ProcessTick;
    void* lpFar = dlopen(ControlPluginPath("libvorbel_control_far.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto pfnFar = lpFar ? reinterpret_cast<void (*)()>(dlsym(lpFar, "ProcessTick")) : nullptr;
    if (pfnFar == nullptr) {
        snprintf(me.szError, sizeof me.szError, "the far control plugin: %s", dlerror());
        me.nState = -1;
        return 1;
    }
    TickLoop(
        sh, me,
        {{"the do-nothing plugin's ProcessTick (the host's plugin)", pfnTick},
         {"the do-nothing plugin's ProcessTick", pfnOther},
         {"the do-nothing plugin with its data 640 KiB past its code", pfnFar}},
        [&] {
            int nLine = sh.nLine.load();
            if (nLine != nLineSeen) {
                nLineSeen = nLine;
                pfnPost(sh.szLineFrom, sh.szLineText);
            }
        },
        [&] { return nDelivered.load(); }, [&] { host.ClearRecords(); });
    me.nEchoes = nDelivered.load();
    while (sh.nPhase.load() != kNatives) usleep(10000);
    const std::string strLine(150, 'x');
    // As many rows 1 ms apart as the bot's icqsendmessage has, so that the worst rows compare
    // like with like; then the native that reads nothing, the floor of any call.
    for (int i = 0; i < kSendRowsApart; ++i) TimeNative(sh, me, host, amx, "icqsendmessage", sh.nMembers, 0, {strLine});
    TimeNative(sh, me, host, amx, "bench_nothing", sh.nMembers, 0, {strLine});
    me.nState = 2;
    fflush(nullptr);
    _exit(0);
}

// Runs a command line in the background; its pid.
pid_t Spawn(const std::string& strCommand) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", strCommand.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// perf stat's CSV output: the count of an event, -1 when it is absent or not counted.
double PerfCount(const std::string& strCsv, const std::string& strEvent) {
    std::istringstream in(strCsv);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::vector<std::string> vFields;
        std::string strField;
        std::istringstream fields(strLine);
        while (std::getline(fields, strField, ',')) vFields.push_back(strField);
        if (vFields.size() >= 3 && vFields[2] == strEvent) {
            if (vFields[0].find("not") != std::string::npos) return -1;
            return std::atof(vFields[0].c_str());
        }
    }
    return -1;
}

// strace -c's table: the calls of a system call, 0 when it is not listed.
long StraceCalls(const std::string& strTable, const std::string& strCall) {
    std::istringstream in(strTable);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::vector<std::string> v;
        std::string s;
        while (fields >> s) v.push_back(s);
        // % time, seconds, usecs/call, calls, [errors], syscall
        if (v.size() >= 5 && v.back() == strCall) return std::atol(v[3].c_str());
    }
    return 0;
}

// The machine's interrupts of some kinds, summed over its processors.
struct Interrupts {
    double dTlb = 0, dCall = 0, dResched = 0, dTimer = 0;
};

Interrupts ReadInterrupts() {
    Interrupts irq;
    std::ifstream in("/proc/interrupts");
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strName;
        fields >> strName;
        double* lpSum = strName == "TLB:"   ? &irq.dTlb
                        : strName == "CAL:" ? &irq.dCall
                        : strName == "RES:" ? &irq.dResched
                        : strName == "LOC:" ? &irq.dTimer
                                            : nullptr;
        if (lpSum == nullptr) continue;
        std::string s;
        while (fields >> s && !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])))
            *lpSum += std::atof(s.c_str());
    }
    return irq;
}

std::string Us(double dNs) {
    char sz[32];
    if (dNs < 10000)
        snprintf(sz, sizeof sz, "%.2f µs", dNs / 1000);
    else
        snprintf(sz, sizeof sz, "%.1f µs", dNs / 1000);
    return sz;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    double dIdleS = flags.Number("idle", 60);
    double dBusyS = flags.Number("busy", 120);
    double dMechanismS = flags.Number("mechanism", 20);
    int nLineMs = static_cast<int>(flags.Number("line-ms", 1000));
    std::string strData = flags.Get("data", "");
    std::string strGoals = flags.Get("goals", "");

    void* lpMap = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (lpMap == MAP_FAILED) {
        perror("bench_host: mmap");
        return 1;
    }
    Shared& sh = *new (lpMap) Shared;
    sh.nMembers = static_cast<int>(flags.Number("members", 50));
    sh.nCalls = static_cast<int>(flags.Number("calls", 500));
    fflush(nullptr);
    // Both hosts before the server starts a thread of this process.
    pid_t aPid[kHosts];
    aPid[kBot] = fork();
    if (aPid[kBot] == 0) _exit(RunBotHost(sh));
    aPid[kControl] = fork();
    if (aPid[kControl] == 0) _exit(RunControlHost(sh));

    Report report(flags.Get("out", ""));
    auto fail = [&](const std::string& strWhy) {
        report.Printf("**bench_host failed**: %s", strWhy.c_str());
        for (pid_t pid : aPid) kill(pid, SIGKILL);
        return 1;
    };
    vorbel::test::LocalServer server;
    AddBotAccount(server);
    if (!server.Start()) return fail("the local server did not start");
    std::vector<std::pair<std::string, std::string>> vContacts;
    auto vUsers = SignOnMembers(server, sh.nMembers, &vContacts);
    for (std::size_t i = 0; i < vUsers.size(); ++i)
        if (!vUsers[i]) return fail("member " + std::to_string(i + 1) + " did not sign on");
    sh.nPort = server.LoginPort();
    for (int i = 0; i < 12000; ++i) {
        if (sh.aHost[kBot].nState.load() != 0 && sh.aHost[kControl].nState.load() != 0) break;
        usleep(10000);
    }
    for (int h = 0; h < kHosts; ++h)
        if (sh.aHost[h].nState.load() != 1) return fail(std::string(kHostNames[h]) + "'s host: " + sh.aHost[h].szError);
    sh.nPhase = kIdle;
    fprintf(stderr, "bench_host: idle %.0f s\n", dIdleS);
    usleep(static_cast<useconds_t>(dIdleS * 1e6));

    // Busy: a member's line every nLineMs, in turn; the control host gets the same line.
    int nLines = 0;
    auto chat = [&](double dSeconds) {
        double dEnd = NowMs() + dSeconds * 1000.0;
        double dNext = NowMs();
        while (NowMs() < dEnd) {
            if (NowMs() >= dNext) {
                int nSender = nLines % sh.nMembers;
                std::string strText = "line " + std::to_string(nLines) + " of the busy chat, echoed";
                vUsers[static_cast<std::size_t>(nSender)]->SendText(kBotUin, strText);
                snprintf(sh.szLineFrom, sizeof sh.szLineFrom, "m%d", nSender + 1);
                snprintf(sh.szLineText, sizeof sh.szLineText, "%s", strText.c_str());
                sh.nLine = ++nLines;
                dNext += nLineMs;
            }
            usleep(20000);
            if ((nLines & 63) == 63) server.ClearReceived();
        }
    };
    sh.nPhase = kBusy;
    fprintf(stderr, "bench_host: busy %.0f s\n", dBusyS);
    chat(dBusyS);

    // The mechanism: the busy chat goes on; perf counts both hosts' events (the whole process
    // and the main thread alone), then strace counts the bot's host's system calls.
    sh.nPhase = kMechanism;
    std::string strTmp = "/tmp/bench_host." + std::to_string(getpid());
    const std::string strEvents =
        "task:task_newtask,context-switches,cpu-migrations,page-faults,tlb:tlb_flush,"
        "irq_vectors:call_function_entry,irq_vectors:call_function_single_entry,irq_vectors:reschedule_entry";
    struct PerfRun {
        std::string strFile;
        pid_t pid;
    };
    std::vector<PerfRun> vPerf;
    Interrupts irq0 = ReadInterrupts();
    double dMech0 = NowMs();
    for (int h = 0; h < kHosts; ++h) {
        for (bool fMain : {false, true}) {
            std::string strFile = strTmp + ".perf." + std::to_string(h) + (fMain ? ".main" : ".all");
            std::string strTarget = fMain ? "-t " + std::to_string(sh.aHost[h].nMainTid.load())
                                          : "-p " + std::to_string(sh.aHost[h].nPid.load());
            vPerf.push_back(
                {strFile, Spawn("perf stat -x, -e " + strEvents + " " + strTarget + " -o " + strFile + " -- sleep " +
                                std::to_string(static_cast<int>(dMechanismS)) + " >/dev/null 2>&1")});
        }
    }
    chat(dMechanismS + 1);
    for (PerfRun& run : vPerf) waitpid(run.pid, nullptr, 0);
    Interrupts irq1 = ReadInterrupts();
    double dMechS = (NowMs() - dMech0) / 1000.0;
    // strace slows what it traces: a window of its own, after the perf window.
    std::string strStrace = strTmp + ".strace";
    if (dMechanismS >= 1) {
        // One strace per host, so that the counts stay apart (timeout 0 would never end it).
        std::vector<pid_t> vStrace;
        for (int h = 0; h < kHosts; ++h) {
            std::string strTask = "/proc/" + std::to_string(sh.aHost[h].nPid.load()) + "/task";
            vStrace.push_back(Spawn("timeout -s INT " + std::to_string(static_cast<int>(dMechanismS)) +
                                    " strace -f -c -o " + strStrace + "." + std::to_string(h) + " $(ls " + strTask +
                                    " | sed 's/^/-p /' | tr '\\n' ' ') >/dev/null 2>&1"));
        }
        chat(dMechanismS + 1);
        for (pid_t pid : vStrace) waitpid(pid, nullptr, 0);
    }
    uint64_t nQueueBeforeNatives = 0;
    sh.nPhase = kNatives;
    fprintf(stderr, "bench_host: natives\n");
    for (int i = 0; i < 120000; ++i) {
        bool fAll = true;
        for (int h = 0; h < kHosts; ++h) fAll = fAll && sh.aHost[h].nState.load() >= 2;
        if (fAll) break;
        usleep(10000);
    }
    sh.nPhase = kDone;
    for (int h = 0; h < kHosts; ++h)
        if (sh.aHost[h].nState.load() != 2) return fail(std::string(kHostNames[h]) + "'s host did not finish");
    (void)nQueueBeforeNatives;

    // ---- The section of the results -----------------------------------------------------------
    HostShared& b = sh.aHost[kBot];
    HostShared& c = sh.aHost[kControl];
    report.Line("### The host's main thread beside a host with a do-nothing plugin");
    report.Line("");
    report.Printf("Run: two host processes at the same time, each ticking every 5 ms (absolute deadlines), one "
                  "with the bot and one with a plugin that does nothing (bench/ControlPlugin.cpp); a third "
                  "process holds the local server and the %d members, all in the chat. Idle %.0f s, then busy "
                  "%.0f s: a member's line every %d ms (%d lines), which the host's script echoes to the chat "
                  "with icqsendmessage from inside OnICQMessage (the bot's script %llu times, the control's "
                  "%llu). Each call timed with the cycle clock (%.2f GHz).",
                  sh.nMembers, dIdleS, dBusyS, nLineMs, nLines, static_cast<unsigned long long>(b.nEchoes),
                  static_cast<unsigned long long>(c.nEchoes), sh.dGHz);
    report.Line("");
    // Goal 1: the host's thread beside the other host.
    report.Line("#### The host's thread is not disturbed (busy chat, 5 ms pace)");
    report.Line("");
    report.Line("Every tick with nothing pending, split by whether it was the first call after the wake-up "
                "(which pays for its code and data coming back after the sleep) or a later one.");
    report.Line("");
    report.Line("| host | what is timed | position | count | median | p99 | p99.9 | max | calls > 100 µs |");
    report.Line("|---|---|---|---|---|---|---|---|---|");
    auto tickRow = [&](const char* szHost, const char* szWhat, const char* szPosition, const Figures& f) {
        report.Printf("| %s | %s | %s | %llu | %s | %s | %s | %s | %llu |", szHost, szWhat, szPosition,
                      static_cast<unsigned long long>(f.nCount), Us(f.P50()).c_str(), Us(f.P99()).c_str(),
                      Us(f.P999()).c_str(), Us(f.Max()).c_str(), static_cast<unsigned long long>(f.nOver100));
    };
    for (int h = 0; h < kHosts; ++h) {
        HostShared& x = sh.aHost[h];
        for (int t = 0; t < x.nTicks; ++t)
            for (int q = 0; q < kPositions; ++q)
                tickRow(kHostNames[h], x.aszTick[t], q == kFirst ? "first" : "later", x.aTick[1][t][q]);
        tickRow(kHostNames[h], "the host's own work (a pass over 64 KiB)", "after the ticks", x.aWork[1]);
    }
    report.Line("");
    report.Line("| figure (busy chat) | the bot's host | the do-nothing plugin's host | ratio | bar ≤ 1.2 |");
    report.Line("|---|---|---|---|---|");
    // The same code in both hosts (the do-nothing plugins' ticks, the host's own work): what the
    // bot's threads do to the host's thread. Then each host's plugin as the host calls it,
    // vorbel.so's tick beside the do-nothing plugin with its data far from its code.
    struct Pair {
        const char* szName;
        const Figures& fb;
        const Figures& fc;
        bool fBar;
    };
    const Pair aPairs[] = {
        {"the do-nothing plugin's tick, first after the wake-up", b.aTick[1][2][kFirst], c.aTick[1][1][kFirst], true},
        {"the far-data do-nothing plugin's tick, first after the wake-up", b.aTick[1][3][kFirst], c.aTick[1][2][kFirst],
         true},
        {"the host's own work", b.aWork[1], c.aWork[1], true},
        {"vorbel.so's tick in the bot's host ÷ the far-data do-nothing plugin's in its own host, first after the wake-up",
         b.aTick[1][1][kFirst], c.aTick[1][2][kFirst], false},
    };
    bool fGoal1 = true;
    for (const Pair& pair : aPairs) {
        double r999 = pair.fc.P999() > 0 ? pair.fb.P999() / pair.fc.P999() : 0;
        double rMax = pair.fc.Max() > 0 ? pair.fb.Max() / pair.fc.Max() : 0;
        if (pair.fBar) fGoal1 = fGoal1 && r999 <= 1.2 && rMax <= 1.2;
        report.Printf("| %s: p99.9 | %s | %s | %.2f | %s |", pair.szName, Us(pair.fb.P999()).c_str(),
                      Us(pair.fc.P999()).c_str(), r999, pair.fBar ? Verdict(r999 <= 1.2) : "(reported)");
        report.Printf("| %s: max | %s | %s | %.2f | %s |", pair.szName, Us(pair.fb.Max()).c_str(),
                      Us(pair.fc.Max()).c_str(), rMax, pair.fBar ? Verdict(rMax <= 1.2) : "(reported)");
    }
    report.Line("");
    report.Line("Context switches of each host over the timed phases (getrusage; the process's figures include "
                "its ended threads):");
    report.Line("");
    report.Line(
        "| phase | host | main thread: voluntary / involuntary per s | whole process: voluntary / involuntary per s | minor faults per s |");
    report.Line("|---|---|---|---|---|");
    for (int p = 0; p < kTimedPhases; ++p)
        for (int h = 0; h < kHosts; ++h) {
            Counters& k = sh.aHost[h].aCounters[p];
            double s = k.dWallS > 0 ? k.dWallS : 1;
            report.Printf("| %s | %s | %.1f / %.1f | %.1f / %.1f | %.1f |", kPhaseNames[p], kHostNames[h],
                          k.nMainVoluntary / s, k.nMainInvoluntary / s, k.nProcVoluntary / s, k.nProcInvoluntary / s,
                          k.nMinorFaults / s);
        }
    report.Line("");
    // The mechanism.
    report.Printf("The mechanism, %.0f s of the busy chat counted by `perf stat` (per second; the whole process, "
                  "and the host's main thread alone):",
                  dMechanismS);
    report.Line("");
    report.Line("| event | the bot's host | its main thread | the do-nothing plugin's host | its main thread |");
    report.Line("|---|---|---|---|---|");
    const char* const aEvent[] = {"task:task_newtask",
                                  "context-switches",
                                  "cpu-migrations",
                                  "page-faults",
                                  "tlb:tlb_flush",
                                  "irq_vectors:call_function_entry",
                                  "irq_vectors:call_function_single_entry",
                                  "irq_vectors:reschedule_entry"};
    for (const char* szEvent : aEvent) {
        std::string strRow = std::string("| ") + szEvent;
        for (PerfRun& run : vPerf) {
            double d = PerfCount(ReadFile(run.strFile), szEvent);
            char sz[32];
            if (d < 0)
                snprintf(sz, sizeof sz, "n/a");
            else
                snprintf(sz, sizeof sz, "%.1f", d / dMechanismS);
            strRow += std::string(" | ") + sz;
        }
        report.Line(strRow + " |");
    }
    report.Line("");
    report.Printf("The machine's interrupts over that window (every processor, other work included), per second: "
                  "TLB shootdowns %.0f, function calls %.0f, rescheduling %.0f, local timer %.0f.",
                  (irq1.dTlb - irq0.dTlb) / dMechS, (irq1.dCall - irq0.dCall) / dMechS,
                  (irq1.dResched - irq0.dResched) / dMechS, (irq1.dTimer - irq0.dTimer) / dMechS);
    report.Line("");
    report.Printf("System calls over another %.0f s (`strace -f -c`, which slows what it traces), per second:",
                  dMechanismS);
    report.Line("");
    report.Line("| system call | the bot's host | the do-nothing plugin's host |");
    report.Line("|---|---|---|");
    const std::string aStrace[kHosts] = {ReadFile(strStrace + ".0"), ReadFile(strStrace + ".1")};
    for (const char* szCall : {"clone", "clone3", "munmap", "madvise", "mmap", "mmap2", "mprotect", "brk", "futex"}) {
        std::string strRow = std::string("| ") + szCall;
        for (const std::string& strTable : aStrace) {
            char sz[32];
            // No table at all: strace is missing here or may not trace (scripts/bench.sh --install).
            if (strTable.find("syscall") == std::string::npos)
                snprintf(sz, sizeof sz, "n/a");
            else
                snprintf(sz, sizeof sz, "%.1f", StraceCalls(strTable, szCall) / dMechanismS);
            strRow += std::string(" | ") + sz;
        }
        report.Line(strRow + " |");
    }
    report.Line("");

    // Goal 2: the tick at the host's pace.
    report.Line(
        "#### ProcessTick at the host's pace (5 ms): the bot's tick ÷ the do-nothing plugin's, in the same loop");
    report.Line("");
    report.Line("The ticks in the bot's host, every frame, the one called first after the wake-up going round "
                "frame by frame; each ratio compares two ticks at the same position.");
    report.Line("");
    report.Line(
        "| chat | tick | position | median / p99.9 | the do-nothing plugin's: median / p99.9 | ratio median | ratio p99.9 | bar ≤ 1.05 |");
    report.Line("|---|---|---|---|---|---|---|---|");
    bool fGoal2 = true;
    struct FarRow {
        int p, q;
        double r50, r999, d50, d999;
    };
    std::vector<FarRow> farRows;
    for (int p = 0; p < kTimedPhases; ++p)
        for (int t = 0; t < 2; ++t)
            for (int q = 0; q < kPositions; ++q) {
                const Figures& fo = b.aTick[p][t][q];
                const Figures& fx = b.aTick[p][2][q];
                const Figures& ff = b.aTick[p][3][q];
                if (t == 1)
                    farRows.push_back({p, q, fo.P50() / std::max(1.0, ff.P50()), fo.P999() / std::max(1.0, ff.P999()),
                                       ff.P50(), ff.P999()});
                double r50 = fx.P50() > 0 ? fo.P50() / fx.P50() : 0, r999 = fx.P999() > 0 ? fo.P999() / fx.P999() : 0;
                bool fMet = r50 <= 1.05 && r999 <= 1.05;
                if (t == 1) fGoal2 = fGoal2 && fMet;
                report.Printf("| %s | %s | %s | %.0f / %.0f ns | %.0f / %.0f ns | %.2f | %.2f | %s |", kPhaseNames[p],
                              t == 0 ? "the bot's, linked in" : "vorbel.so's", q == kFirst ? "first" : "later",
                              fo.P50(), fo.P999(), fx.P50(), fx.P999(), r50, r999, t == 1 ? Verdict(fMet) : "—");
            }
    report.Line("");
    report.Line("Beside the do-nothing plugin whose data lies 640 KiB past its code, as vorbel.so's did before its "
                "tick and flag got two adjacent pages (the same instructions; only the distance between the code's "
                "page and the flag's page differs):");
    report.Line("");
    report.Line("| chat | position | far do-nothing plugin: median / p99.9 | vorbel.so's ÷ it: median | p99.9 |");
    report.Line("|---|---|---|---|---|");
    for (const FarRow& r : farRows)
        report.Printf("| %s | %s | %.0f / %.0f ns | %.2f | %.2f |", kPhaseNames[r.p], r.q == kFirst ? "first" : "later",
                      r.d50, r.d999, r.r50, r.r999);
    report.Line("");

    // Goal 3: natives and the delivering tick.
    report.Line("#### Natives on the main thread, and the plugin's part of a delivering tick");
    report.Line("");
    report.Printf("Each row %d calls of the native's function as a script calls it (the 150-byte line already on "
                  "the script heap), each timed alone, 1 ms apart (each call then finds its code and data cold, "
                  "as a script's first call in a frame does) or back to back; the queue filled to the row's "
                  "figure through the broadcast path first. The do-nothing plugin's send natives read their text "
                  "through the host's amx_GetAddr / amx_StrLen / amx_GetString into a buffer of their own, as any "
                  "native must; its bench_nothing reads nothing. In the bot's host, bench_read (right after each "
                  "icqsendmessage row) is the same reading alone, through the same host functions, with nothing "
                  "of the plugin's.",
                  sh.nCalls);
    report.Line("");
    report.Line(
        "| native | host | members in the chat | packets waiting | calls | median | p99 | p99.9 | max | bar p99 ≤ 10 µs | the host's thread: preempted / page faults (the whole row) |");
    report.Line("|---|---|---|---|---|---|---|---|---|---|---|");
    bool fGoal3 = true;
    double dMin99 = 1e18, dMax99 = 0;
    for (int h = 0; h < kHosts; ++h)
        for (int i = 0; i < sh.aHost[h].nNatives; ++i) {
            NativeRow& row = sh.aHost[h].aNatives[i];
            bool fMet = row.f.P99() <= 10000;
            bool fOurs = h == kBot && std::string(row.szName) != kReadAlone;
            if (fOurs) {
                fGoal3 = fGoal3 && fMet;
                if (std::string(row.szName) == "icqsendmessage" && row.nGapUs > 0) {
                    dMin99 = std::min(dMin99, row.f.P99());
                    dMax99 = std::max(dMax99, row.f.P99());
                }
            }
            report.Printf("| %s | %s | %d | %u | %s | %s | %s | %s | %s | %s | %ld / %ld |", row.szName, kHostNames[h],
                          row.nMembers, row.nQueue, row.nGapUs > 0 ? "1 ms apart" : "back to back",
                          Us(row.f.P50()).c_str(), Us(row.f.P99()).c_str(), Us(row.f.P999()).c_str(),
                          Us(row.f.Max()).c_str(), fOurs ? Verdict(fMet) : "—", row.nInvoluntary, row.nMinorFaults);
        }
    report.Line("");
    report.Printf("icqsendmessage's p99 1 ms apart, largest ÷ smallest over the member counts and queue lengths: %.2f.",
                  dMin99 > 0 ? dMax99 / dMin99 : 0);
    report.Line("");
    Figures& db = b.aDelivering[1];
    Figures& dc = c.aDelivering[1];
    double dOwn50 = db.P50() - dc.P50(), dOwn99 = db.P99() - dc.P99();
    report.Line("| a tick that delivers a line to the echoing script (busy chat) | ticks | median | p99 | max |");
    report.Line("|---|---|---|---|---|");
    report.Printf("| the bot's host | %llu | %s | %s | %s |", static_cast<unsigned long long>(db.nCount),
                  Us(db.P50()).c_str(), Us(db.P99()).c_str(), Us(db.Max()).c_str());
    report.Printf("| the do-nothing plugin's host | %llu | %s | %s | %s |", static_cast<unsigned long long>(dc.nCount),
                  Us(dc.P50()).c_str(), Us(dc.P99()).c_str(), Us(dc.Max()).c_str());
    report.Printf("| the plugin's own part (the difference) | | %s | %s | |", Us(dOwn50).c_str(), Us(dOwn99).c_str());
    report.Line("");
    bool fGoal3b = dOwn50 <= 20000 && db.nCount > 0;
    report.Printf("- Goal 1, the host's thread beside the do-nothing plugin's host within 1.2× (p99.9, max of the "
                  "same code in both hosts): %s.",
                  Verdict(fGoal1));
    report.Printf("- Goal 2, vorbel.so's tick with nothing pending ≤ 1.05× the do-nothing plugin's (median, p99.9, "
                  "idle and busy, both positions): %s.",
                  Verdict(fGoal2));
    report.Printf("- Goal 3, natives p99 ≤ 10 µs whatever the members and the queue: %s; the plugin's own part of "
                  "a delivering tick ≤ 20 µs a line (median): %s (%s).",
                  Verdict(fGoal3), Verdict(fGoal3b), Us(dOwn50).c_str());
    report.Printf("- The bot's outgoing queue at the end: %u packets.", b.nQueueEnd);
    report.Line("");

    // The goals' rows (scripts/bench.sh --goals).
    auto Ratio = [](double d) {
        char sz[32];
        snprintf(sz, sizeof sz, "%.2f×", d);
        return std::string(sz);
    };
    const char* const aGoal1Keys[][2] = {
        {"1-tick-p999", "1-tick-max"}, {"1-far-p999", "1-far-max"}, {"1-work-p999", "1-work-max"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Pair& pair = aPairs[i];
        double r999 = pair.fc.P999() > 0 ? pair.fb.P999() / pair.fc.P999() : 0;
        double rMax = pair.fc.Max() > 0 ? pair.fb.Max() / pair.fc.Max() : 0;
        GoalRow(strGoals, 1, aGoal1Keys[i][0],
                std::string(pair.szName) + ", busy chat: p99.9, the bot's host ÷ the do-nothing plugin's host",
                Ratio(r999), "≤ 1.2×", r999 / 1.2, r999 <= 1.2);
        GoalRow(strGoals, 1, aGoal1Keys[i][1],
                std::string(pair.szName) + ", busy chat: max, the bot's host ÷ the do-nothing plugin's host",
                Ratio(rMax), "≤ 1.2×", rMax / 1.2, rMax <= 1.2);
    }
    for (int p = 0; p < kTimedPhases; ++p) {
        double r50 = 0, r999 = 0;
        for (int q = 0; q < kPositions; ++q) {
            const Figures& fo = b.aTick[p][1][q];
            const Figures& fx = b.aTick[p][2][q];
            r50 = std::max(r50, fx.P50() > 0 ? fo.P50() / fx.P50() : 0);
            r999 = std::max(r999, fx.P999() > 0 ? fo.P999() / fx.P999() : 0);
        }
        std::string strChat = kPhaseNames[p];
        GoalRow(strGoals, 2, (std::string("2-") + kPhaseNames[p] + "-p50").c_str(),
                "vorbel.so's ProcessTick with nothing pending at the 5 ms pace ÷ the do-nothing plugin's, " + strChat +
                    " chat, median (the worse position)",
                Ratio(r50), "≤ 1.05×", r50 / 1.05, r50 <= 1.05);
        GoalRow(strGoals, 2, (std::string("2-") + kPhaseNames[p] + "-p999").c_str(),
                "the same, p99.9 (the worse position)", Ratio(r999), "≤ 1.05×", r999 / 1.05, r999 <= 1.05);
    }
    double dApart99 = 0, dBack99 = 0, dMin50 = 1e18, dMax50 = 0, dControl99 = 0, dNothing99 = 0, dAlone99 = 0;
    for (int i = 0; i < c.nNatives; ++i) {
        const NativeRow& native = c.aNatives[i];
        double& d = std::string(native.szName) == "icqsendmessage" ? dControl99 : dNothing99;
        d = std::max(d, native.f.P99());
    }
    for (int i = 0; i < b.nNatives; ++i) {
        const NativeRow& native = b.aNatives[i];
        if (std::string(native.szName) == kReadAlone) dAlone99 = std::max(dAlone99, native.f.P99());
        if (std::string(native.szName) != "icqsendmessage") continue;
        if (native.nGapUs > 0) {
            dApart99 = std::max(dApart99, native.f.P99());
            dMin50 = std::min(dMin50, native.f.P50());
            dMax50 = std::max(dMax50, native.f.P50());
        } else {
            dBack99 = std::max(dBack99, native.f.P99());
        }
    }
    GoalRow(
        strGoals, 3, "3-native-p99",
        "icqsendmessage on the main thread, calls 1 ms apart: p99 (the worst of 5 and 50 members, 0 to 2,000 messages waiting)",
        Us(dApart99), "≤ 10 µs", dApart99 / 10000, dApart99 <= 10000);
    double dApartRatio = dControl99 > 0 ? dApart99 / dControl99 : 0;
    GoalRow(strGoals, 3, "3-native-p99-control",
            "the same ÷ the do-nothing plugin's icqsendmessage, which only reads its text through the host's "
            "functions (p99, the worst of as many rows; the host's cold path every native pays)",
            Ratio(dApartRatio) + " (" + Us(dControl99) + "; reading nothing " + Us(dNothing99) + ")", "≤ 1.2×",
            dApartRatio / 1.2, dApartRatio > 0 && dApartRatio <= 1.2);
    double dAloneRatio = dAlone99 > 0 ? dApart99 / dAlone99 : 0;
    GoalRow(strGoals, 3, "3-native-p99-alone",
            "the same ÷ the host's reading of the text alone in the bot's own host, right after each row (p99, "
            "the worst of as many rows)",
            Ratio(dAloneRatio) + " (" + Us(dAlone99) + ")", "≤ 1.2×", dAloneRatio / 1.2,
            dAloneRatio > 0 && dAloneRatio <= 1.2);
    GoalRow(strGoals, 3, "3-native-b2b-p99", "icqsendmessage, calls back to back: p99", Us(dBack99), "≤ 10 µs",
            dBack99 / 10000, dBack99 <= 10000);
    double dSpread = dMin50 > 0 && dMin50 < 1e18 ? dMax50 / dMin50 : 0;
    GoalRow(strGoals, 3, "3-independent",
            "icqsendmessage's median, largest ÷ smallest over the member counts and queue lengths", Ratio(dSpread),
            "≤ 1.5× (independent)", dSpread / 1.5, dSpread > 0 && dSpread <= 1.5);
    GoalRow(strGoals, 3, "3-delivering",
            "the plugin's own part of a tick that delivers a line to the echoing script (median)", Us(dOwn50),
            "≤ 20 µs", dOwn50 / 20000, fGoal3b);

    // The plot's data: the busy chat's quantiles of the host's timed spans, both hosts.
    if (!strData.empty()) {
        FILE* f = fopen(strData.c_str(), "w");
        if (f != nullptr) {
            fprintf(f, "# quantile, then ns: vorbel.so's tick in the bot's host, the do-nothing plugin's tick in "
                       "the bot's host and in its own host, the host's own work in the bot's host and in the other\n");
            for (int i = 0; i < kQuantiles; ++i)
                fprintf(f, "%g %.0f %.0f %.0f %.0f %.0f\n", kQuantile[i], b.aTick[1][1][kFirst].a[i],
                        b.aTick[1][2][kFirst].a[i], c.aTick[1][1][kFirst].a[i], b.aWork[1].a[i], c.aWork[1].a[i]);
            fclose(f);
        }
    }
    for (const PerfRun& run : vPerf) unlink(run.strFile.c_str());
    for (int h = 0; h < kHosts; ++h) unlink((strStrace + "." + std::to_string(h)).c_str());
    for (pid_t pid : aPid) waitpid(pid, nullptr, 0);
    fflush(nullptr);
    _exit(0);
}
