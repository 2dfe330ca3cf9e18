// The empty ProcessTick at the host's 5 ms pace, over many private copies of each plugin file:
// vorbel.so, the do-nothing plugin (bench/ControlPlugin.cpp) and that plugin with its data
// 640 KiB past its code. Each copy of a file gets page-cache pages of its own, so a place of
// its own in the machine's memory, and on a virtual machine that place alone can move one
// copy's median by half (the spread between the copies of one file, below): a comparison of
// one copy of each, as bench_host makes, compares two draws. Here every copy's tick is called
// once a frame in an order drawn anew each frame (what ran just before a call, and whether it
// is the first after the wake-up, changes its cost), each call timed with the cycle clock; a
// file's median is the median of its copies' medians, its p99.9 that of all its calls. First
// idle (no client runs), then with --busy a busy chat beside them: the bot's client linked into
// this process as in bench_host's bot host (nothing is ever pending in the copies). --also adds
// another build of the plugin (an earlier vorbel.so, for a before and after in one run).
//   bench_tick_copies [--seconds S] [--busy S] [--copies N] [--also FILE] [--out FILE] [--goals FILE]
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <thread>

#include "BenchBot.h"
#include "BenchCommon.h"

using namespace bench;

namespace {

constexpr long kPaceNs = 5000000;

struct File {
    const char* szName;
    std::string strPath;
};

struct Copy {
    std::size_t nFile;
    void (*pfnTick)();
};

std::string BesideThisProgram(const char* szName) {
    char szExe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
    std::string strDir = n > 0 ? std::string(szExe, static_cast<std::size_t>(n)) : std::string("./x");
    return strDir.substr(0, strDir.rfind('/') + 1) + szName;
}

// A private copy of a plugin file, loaded with globals of its own; its ProcessTick or null.
void (*LoadCopy(const std::string& strPath, const std::string& strDir, int nIndex))() {
    std::string strCopy = strDir + "/copy" + std::to_string(nIndex) + ".so";
    {
        std::ifstream in(strPath, std::ios::binary);
        std::ofstream(strCopy, std::ios::binary) << in.rdbuf();
    }
    void* lpLibrary = dlopen(strCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
    unlink(strCopy.c_str());
    return lpLibrary ? reinterpret_cast<void (*)()>(dlsym(lpLibrary, "ProcessTick")) : nullptr;
}

std::string Ratio(double d) {
    char sz[32];
    snprintf(sz, sizeof sz, "%.2f×", d);
    return sz;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double dMedian, dFastest, dSlowest, dP999;
};
struct PhaseFigures {
    const char* szChat;
    std::vector<Figures> vFiles;
    uint64_t nDelivered = 0;
};

// Every copy's tick once a frame for dSeconds at the 5 ms pace, in an order drawn anew each
// frame, fnBeforeFrame first (untimed); each file's figures over its copies.
std::vector<Figures> RunPhase(const std::vector<Copy>& vCopies, std::size_t nFiles, double dSeconds,
                              const CycleClock& clock, const std::function<void()>& fnBeforeFrame) {
    std::vector<std::unique_ptr<Histogram>> vCalls;  // each copy's calls
    for (std::size_t i = 0; i < vCopies.size(); ++i) vCalls.push_back(std::make_unique<Histogram>());
    std::vector<Histogram> vAll(nFiles);  // every call of each file's copies
    std::vector<std::size_t> vOrder(vCopies.size());
    std::iota(vOrder.begin(), vOrder.end(), 0);
    std::mt19937 random(1);
    const uint64_t nFrames = static_cast<uint64_t>(dSeconds * 1e9 / kPaceNs);
    timespec tsNext;
    clock_gettime(CLOCK_MONOTONIC, &tsNext);
    for (uint64_t nFrame = 0; nFrame < nFrames; ++nFrame) {
        fnBeforeFrame();
        std::shuffle(vOrder.begin(), vOrder.end(), random);
        for (std::size_t k : vOrder) {
            uint64_t c0 = CycleClock::Read();
            vCopies[k].pfnTick();
            uint64_t c1 = CycleClock::Read();
            const double dNs = clock.Ns(c1 - c0);
            vCalls[k]->Add(dNs);
            vAll[vCopies[k].nFile].Add(dNs);
        }
        tsNext.tv_nsec += kPaceNs;
        if (tsNext.tv_nsec >= 1000000000L) {
            tsNext.tv_nsec -= 1000000000L;
            ++tsNext.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tsNext, nullptr);
    }
    std::vector<Figures> vFigures(nFiles);
    for (std::size_t f = 0; f < nFiles; ++f) {
        std::vector<double> vMedians;
        for (std::size_t k = 0; k < vCopies.size(); ++k)
            if (vCopies[k].nFile == f) vMedians.push_back(vCalls[k]->Pct(50));
        vFigures[f] = {Median(vMedians), *std::min_element(vMedians.begin(), vMedians.end()),
                       *std::max_element(vMedians.begin(), vMedians.end()), vAll[f].Pct(99.9)};
    }
    return vFigures;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    const double dSeconds = flags.Number("seconds", 20);
    const int nCopies = std::max(1, static_cast<int>(flags.Number("copies", 12)));
    Report report(flags.Get("out", ""));
    const std::string strAlso = flags.Get("also", "");
    std::vector<File> vFiles = {
        {"vorbel.so", VORBEL_PLUGIN_PATH},
        {"the do-nothing plugin", BesideThisProgram("libvorbel_control.so")},
        {"the do-nothing plugin with its data 640 KiB past its code", BesideThisProgram("libvorbel_control_far.so")},
    };
    const std::string strAlsoName = "another build: " + strAlso;
    if (!strAlso.empty()) vFiles.push_back({strAlsoName.c_str(), strAlso});
    const std::size_t nFiles = vFiles.size();

    char szDir[] = "/tmp/bench_tick_copies.XXXXXX";
    if (mkdtemp(szDir) == nullptr) {
        report.Line("**bench_tick_copies failed**: no temporary directory");
        return 1;
    }
    // The files' copies loaded in turn, so that no file's copies lie together in memory.
    std::vector<Copy> vCopies;
    for (int i = 0; i < nCopies; ++i)
        for (std::size_t f = 0; f < nFiles; ++f) {
            auto pfn = LoadCopy(vFiles[f].strPath, szDir, static_cast<int>(vCopies.size()));
            if (pfn == nullptr) {
                report.Printf("**bench_tick_copies failed**: %s: %s", vFiles[f].strPath.c_str(), dlerror());
                rmdir(szDir);
                return 1;
            }
            vCopies.push_back({f, pfn});
        }
    rmdir(szDir);

    CycleClock clock;
    std::vector<PhaseFigures> vPhases;
    vPhases.push_back({"idle", RunPhase(vCopies, nFiles, dSeconds, clock, [] {})});

    // Busy: the bot's client in this process in a chat of 50 members, a member's line a
    // second echoed by its script, its own tick called (untimed) in every frame before the
    // copies'. The server and the members' connections run in this process too.
    const double dBusyS = flags.Number("busy", 0);
    if (dBusyS > 0) {
        vorbel::test::LocalServer::Options options;
        BenchChat chat(options, 50);
        chat.setup.fEcho = true;
        if (!chat.Start("bench_tick_copies")) return 1;
        BenchBot& bot = chat.Bot();
        std::atomic<bool> fChat{true};
        std::thread tChat([&] {
            for (uint64_t nLine = 0; fChat; ++nLine) {
                chat.vUsers[nLine % chat.vUsers.size()]->SendText(kBotUin,
                                                                  "line " + std::to_string(nLine) + ", echoed");
                for (int i = 0; i < 50 && fChat; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        void (*const pfnBotTick)() = bot.Host().Entry().ProcessTick;
        vPhases.push_back({"busy", RunPhase(vCopies, nFiles, dBusyS, clock, [&] { pfnBotTick(); })});
        fChat = false;
        tChat.join();
        vPhases.back().nDelivered = bot.Delivered();
    }

    report.Line("#### The empty ProcessTick over many copies of each plugin (5 ms pace, nothing pending)");
    report.Line("");
    report.Printf("%d private copies of each file in one process, every copy's tick once a frame in an order drawn "
                  "anew each frame: idle %.0f s (no client runs)%s; medians in ns.",
                  nCopies, dSeconds,
                  dBusyS > 0 ? (", then busy " + std::to_string(static_cast<int>(dBusyS)) +
                                " s (the bot's client in this process, 50 members, a line a second echoed by its "
                                "script: " +
                                std::to_string(vPhases.back().nDelivered) + " lines delivered)")
                                   .c_str()
                             : "");
    report.Line("");
    report.Line("| chat | plugin | median of the copies' medians | fastest / slowest copy's median | p99.9 | "
                "÷ the do-nothing plugin: median | p99.9 |");
    report.Line("|---|---|---|---|---|---|---|");
    const std::string strGoals = flags.Get("goals", "");
    for (const PhaseFigures& phase : vPhases) {
        const Figures& control = phase.vFiles[1];
        for (std::size_t f = 0; f < nFiles; ++f) {
            const Figures& x = phase.vFiles[f];
            report.Printf("| %s | %s | %.0f | %.0f / %.0f | %.0f | %.2f | %.2f |", phase.szChat, vFiles[f].szName,
                          x.dMedian, x.dFastest, x.dSlowest, x.dP999, x.dMedian / std::max(1.0, control.dMedian),
                          x.dP999 / std::max(1.0, control.dP999));
        }
        const double r50 = phase.vFiles[0].dMedian / std::max(1.0, control.dMedian);
        const double r999 = phase.vFiles[0].dP999 / std::max(1.0, control.dP999);
        char szFigure[200];
        snprintf(szFigure, sizeof szFigure,
                 "vorbel.so's ProcessTick with nothing pending ÷ the do-nothing plugin's, median of %d copies' "
                 "medians each, %s, 5 ms pace",
                 nCopies, phase.szChat);
        const std::string strKey = std::string("2-copies-") + phase.szChat;
        GoalRow(strGoals, 2, (strKey + "-p50").c_str(), szFigure, Ratio(r50), "≤ 1.05×", r50 / 1.05, r50 <= 1.05);
        GoalRow(strGoals, 2, (strKey + "-p999").c_str(), "the same, p99.9 of all the copies' calls", Ratio(r999),
                "≤ 1.05×", r999 / 1.05, r999 <= 1.05);
    }
    fflush(nullptr);
    _exit(0);  // the client's threads keep running, as in a host; nothing is torn down
}
