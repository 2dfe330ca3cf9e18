// The host's main thread while the bot relays a flood on its own threads: every ProcessTick
// timed one by one with the cycle clock. Fifty members are in the chat; one of them writes
// to the bot as fast as the server lets it (rate enforcement off), the bot reads, relays to
// the other 49 and hands each line to the script, which the tick then delivers.
// The host's pace matters: a tick right after the last one finds the flag in the cache, a
// tick after a sleep of a millisecond (a host's frame) often does not, so each pace in
// --tick-us gets its share of the run. Each pace runs in three ways: the plain loop (the
// figures of the bars), whose every other call is a control instead, a call that only loads a
// flag of its own, which no other thread writes (what any call costs at that pace on this
// machine, under the same conditions as the ticks around it); the
// plain loop with the thread's rusage read before and after every call (outside the timed
// span), so that a call over 100 µs can be told apart as the thread switched out, a page
// fault, or neither (the thread kept its processor); and, where
// permitted, that again at SCHED_FIFO with the memory locked.
//   bench_tick [--duration SECONDS] [--tick-us MICROSECONDS,...] [--out FILE]   (paces 0,50,1000,5000)
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "BenchBot.h"
#include "BenchCommon.h"
#include "oscar/DGManager.h"

using namespace bench;

namespace {

constexpr double kSlowNs = 100000;

enum class Mode { kPlain, kControl, kAccounted, kFifo };

// The control's call: as far as the tick's path with nothing pending goes (a call through a
// pointer and one acquire load of a flag), on data no other thread touches.
std::atomic<bool> fControlFlag{false};
__attribute__((noinline)) void ControlTick() {
    if (fControlFlag.load(std::memory_order_acquire)) fControlFlag.store(false);
}
void (*volatile pfnControlTick)() = ControlTick;

const char* ModeName(Mode mode) {
    switch (mode) {
    case Mode::kPlain: return "plain";
    case Mode::kControl: return "control, every other call of the plain loop: a call that loads a private flag";
    case Mode::kAccounted: return "rusage around each call";
    case Mode::kFifo: return "SCHED_FIFO, memory locked, rusage around each call";
    }
    return "";
}

// A call over 100 µs and what the thread's accounting saw around it.
struct SlowCall {
    bool fDelivering;
    double dWallNs;
    double dCpuNs;   // the thread's processor time over the bracket
    long nSwitches;  // voluntary + involuntary context switches over the bracket
    long nFaults;    // minor + major page faults over the bracket
};

struct Row {
    int nPaceUs;
    Mode mode;
    bool fRan = true;
    std::string strNote;
    Histogram dIdle, dDelivering;
    std::vector<SlowCall> vSlow;
};

// The thread's time on the processor to the nanosecond (getrusage's split into user and
// system time is rescaled by the kernel and may jump by a scheduler tick).
double ThreadCpuNs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Real-time scheduling for the calling thread and every page locked; false (nothing changed)
// with the reason when the system does not permit it.
bool EnterFifo(std::string& strWhy) {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        strWhy = std::string("mlockall: ") + strerror(errno);
        return false;
    }
    struct sched_param sp = {};
    sp.sched_priority = 50;
    int nError = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (nError != 0) {
        munlockall();
        strWhy = std::string("SCHED_FIFO: ") + strerror(nError);
        return false;
    }
    return true;
}

void LeaveFifo() {
    struct sched_param sp = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
    munlockall();
}

// Counts of a row's slow calls by class: switched out, a page fault, neither (the thread kept
// its processor throughout).
struct SlowSplit {
    std::size_t nSwitched = 0, nFault = 0, nKept = 0;
};

SlowSplit Split(const std::vector<SlowCall>& vSlow, bool fDelivering) {
    SlowSplit split;
    for (const SlowCall& call : vSlow) {
        if (call.fDelivering != fDelivering) continue;
        if (call.nSwitches > 0)
            ++split.nSwitched;
        else if (call.nFaults > 0)
            ++split.nFault;
        else
            ++split.nKept;
    }
    return split;
}

// The machine's processor time so far (all processors, in clock ticks): stolen by the
// hypervisor, spent in interrupts, and the total.
struct MachineTime {
    double dSteal = 0, dInterrupts = 0, dTotal = 0;
};

MachineTime ReadMachineTime() {
    MachineTime t;
    FILE* f = fopen("/proc/stat", "r");
    if (f == nullptr) return t;
    double a[10] = {};
    if (fscanf(f, "cpu %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7],
               &a[8], &a[9]) >= 8) {
        t.dInterrupts = a[5] + a[6];
        t.dSteal = a[7];
        // guest and guest_nice are already counted in user and nice.
        for (int i = 0; i < 8; ++i) t.dTotal += a[i];
    }
    fclose(f);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    double dDuration = flags.Number("duration", 60);
    std::vector<int> vPaces;
    {
        std::string strPaces = flags.Get("tick-us", "0,50,1000,5000");
        for (std::size_t nAt = 0; nAt < strPaces.size();) {
            std::size_t nComma = strPaces.find(',', nAt);
            if (nComma == std::string::npos) nComma = strPaces.size();
            vPaces.push_back(std::atoi(strPaces.substr(nAt, nComma - nAt).c_str()));
            nAt = nComma + 1;
        }
    }
    Report report(flags.Get("out", ""));

    vorbel::test::LocalServer::Options options;
    options.rateEnforcement = false;
    BenchChat chat(options, 50);
    // The flood is the load here, not what is measured: the flood limit lets it all through.
    chat.setup.nFloodLines = 0xFFFF;
    chat.setup.nFloodSeconds = 1;
    if (!chat.Start("bench_tick")) return 1;
    BenchBot& bot = chat.Bot();

    std::atomic<bool> fFlood{true};
    std::atomic<uint64_t> nOffered{0};
    std::thread tFlood([&] {
        while (fFlood) {
            chat.vUsers[0]->SendText(kBotUin, "flood line " + std::to_string(nOffered++));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // Every pace plainly, then accounted; SCHED_FIFO only for paces that sleep, so that a
    // real-time thread never holds a core of a shared machine for a whole segment.
    std::vector<Row> vRows;
    for (Mode mode : {Mode::kPlain, Mode::kAccounted, Mode::kFifo})
        for (int nPace : vPaces)
            if (mode != Mode::kFifo || nPace > 0) {
                vRows.emplace_back();
                vRows.back().nPaceUs = nPace;
                vRows.back().mode = mode;
            }

    CycleClock clock;
    MachineTime mtStart = ReadMachineTime();
    uint64_t nDeliveredBefore = bot.Delivered();
    // Both called through a pointer the loop holds, as a host holds the plugin's entry points.
    void (*const pfnTick)() = bot.Host().Entry().ProcessTick;
    void (*const pfnControl)() = pfnControlTick;
    std::vector<Row> vControls;
    for (Row& row : vRows) {
        double dEnd = NowMs() + dDuration * 1000.0 / static_cast<double>(vRows.size());
        if (row.mode == Mode::kFifo && !EnterFifo(row.strNote)) {
            row.fRan = false;
            continue;
        }
        if (row.mode == Mode::kPlain) {
            Row control;
            control.nPaceUs = row.nPaceUs;
            control.mode = Mode::kControl;
            for (bool fControl = false; NowMs() < dEnd; fControl = !fControl) {
                if (fControl) {
                    uint64_t c0 = CycleClock::Read();
                    pfnControl();
                    uint64_t c1 = CycleClock::Read();
                    control.dIdle.Add(clock.Ns(c1 - c0));
                    if (row.nPaceUs > 0) usleep(static_cast<useconds_t>(row.nPaceUs));
                    continue;
                }
                uint64_t nBefore = bot.Delivered();
                uint64_t c0 = CycleClock::Read();
                pfnTick();
                uint64_t c1 = CycleClock::Read();
                bool fDelivering = bot.Delivered() != nBefore;
                double dNs = clock.Ns(c1 - c0);
                (fDelivering ? row.dDelivering : row.dIdle).Add(dNs);
                if (dNs > kSlowNs) row.vSlow.push_back(SlowCall{fDelivering, dNs, -1, -1, -1});
                if (row.nPaceUs > 0) usleep(static_cast<useconds_t>(row.nPaceUs));
            }
            vControls.push_back(std::move(control));
        } else {
            while (NowMs() < dEnd) {
                struct rusage ru0, ru1;
                uint64_t nBefore = bot.Delivered();
                getrusage(RUSAGE_THREAD, &ru0);
                double dCpu0 = ThreadCpuNs();
                uint64_t c0 = CycleClock::Read();
                pfnTick();
                uint64_t c1 = CycleClock::Read();
                double dCpu1 = ThreadCpuNs();
                getrusage(RUSAGE_THREAD, &ru1);
                bool fDelivering = bot.Delivered() != nBefore;
                double dNs = clock.Ns(c1 - c0);
                (fDelivering ? row.dDelivering : row.dIdle).Add(dNs);
                if (dNs > kSlowNs)
                    row.vSlow.push_back(SlowCall{fDelivering, dNs, dCpu1 - dCpu0,
                                                 (ru1.ru_nvcsw - ru0.ru_nvcsw) + (ru1.ru_nivcsw - ru0.ru_nivcsw),
                                                 (ru1.ru_minflt - ru0.ru_minflt) + (ru1.ru_majflt - ru0.ru_majflt)});
                if (row.nPaceUs > 0) usleep(static_cast<useconds_t>(row.nPaceUs));
            }
        }
        if (row.mode == Mode::kFifo) LeaveFifo();
    }
    MachineTime mtEnd = ReadMachineTime();
    double dMachineTotal = mtEnd.dTotal - mtStart.dTotal;
    double dStealPct = dMachineTotal > 0 ? 100.0 * (mtEnd.dSteal - mtStart.dSteal) / dMachineTotal : 0;
    double dIrqPct = dMachineTotal > 0 ? 100.0 * (mtEnd.dInterrupts - mtStart.dInterrupts) / dMachineTotal : 0;
    fFlood = false;
    tFlood.join();
    // Each control row beside the plain row it was taken with.
    for (Row& control : vControls)
        for (std::size_t i = 0; i < vRows.size(); ++i)
            if (vRows[i].mode == Mode::kPlain && vRows[i].nPaceUs == control.nPaceUs) {
                vRows.insert(vRows.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(control));
                break;
            }
    uint64_t nLines = bot.Delivered() - nDeliveredBefore;

    report.Line("### 1a. ProcessTick with nothing pending, while the bot relays a flood");
    report.Line("");
    report.Printf("Run: %.0f s shared among the rows below; 50 members, one writing a line every 50 ms "
                  "(%llu offered), %llu lines read (one frame per read, 750 ms apart), handed to the script "
                  "and relayed to 49 members; outgoing queue at the end %zu packets. Each call timed with the "
                  "cycle clock (%.2f GHz; its own cost, %.1f ns, taken off). In the accounted rows the "
                  "thread's getrusage and processor time are read before and after each call, outside the "
                  "timed span. Over the "
                  "run the machine's processors spent %.2f %% of their time stolen by the hypervisor and "
                  "%.2f %% in interrupts (/proc/stat).",
                  dDuration, static_cast<unsigned long long>(nOffered.load()), static_cast<unsigned long long>(nLines),
                  lpdgManager->QueueLength(), clock.GHz(), clock.OverheadNs(), dStealPct, dIrqPct);
    report.Line("");
    report.Line(
        "| host pace (sleep between ticks) | how | ticks with nothing pending | median | p99 | p99.9 | max | calls > 100 µs | ticks delivering: median / max (count) |");
    report.Line("|---|---|---|---|---|---|---|---|---|");
    for (Row& row : vRows) {
        if (!row.fRan) {
            report.Printf("| %d µs | %s | not permitted here (%s) | | | | | | |", row.nPaceUs, ModeName(row.mode),
                          row.strNote.c_str());
            continue;
        }
        std::string strDelivering = "—";
        if (row.dDelivering.Count() > 0) {
            char sz[96];
            snprintf(sz, sizeof sz, "%.1f / %.1f µs (%zu)", row.dDelivering.Pct(50) / 1000,
                     row.dDelivering.Max() / 1000, row.dDelivering.Count());
            strDelivering = sz;
        }
        report.Printf("| %d µs | %s | %zu | %.0f ns | %.0f ns | %.0f ns | %.1f µs | %zu | %s |", row.nPaceUs,
                      ModeName(row.mode), row.dIdle.Count(), row.dIdle.Pct(50), row.dIdle.Pct(99), row.dIdle.Pct(99.9),
                      row.dIdle.Max() / 1000, row.dIdle.Above(kSlowNs), strDelivering.c_str());
    }
    report.Line("");
    report.Line("Calls over 100 µs in the accounted rows, by what the thread's accounting saw over the call: "
                "switched out (a context switch), a page fault, or neither: the thread kept its processor "
                "and the time still passed (a virtual processor that the hypervisor stops, or an interrupt, "
                "is counted to the thread that had it). The processor time of the longest is given beside "
                "its wall time.");
    report.Line("");
    report.Line(
        "| host pace | how | nothing pending: switched out / page fault / neither | delivering: switched out / page fault / neither | longest with nothing pending: wall / thread's processor time |");
    report.Line("|---|---|---|---|---|");
    for (Row& row : vRows) {
        if (row.mode == Mode::kPlain || row.mode == Mode::kControl || !row.fRan) continue;
        SlowSplit idle = Split(row.vSlow, false), delivering = Split(row.vSlow, true);
        const SlowCall* lpLongest = nullptr;
        for (const SlowCall& call : row.vSlow)
            if (!call.fDelivering && (lpLongest == nullptr || call.dWallNs > lpLongest->dWallNs)) lpLongest = &call;
        std::string strLongest = "—";
        if (lpLongest != nullptr) {
            char sz[96];
            snprintf(sz, sizeof sz, "%.1f µs / %.0f µs", lpLongest->dWallNs / 1000, lpLongest->dCpuNs / 1000);
            strLongest = sz;
        }
        report.Printf("| %d µs | %s | %zu / %zu / %zu | %zu / %zu / %zu | %s |", row.nPaceUs, ModeName(row.mode),
                      idle.nSwitched, idle.nFault, idle.nKept, delivering.nSwitched, delivering.nFault,
                      delivering.nKept, strLongest.c_str());
    }
    report.Line("");
    for (Row& row : vRows) {
        if (row.mode != Mode::kPlain) continue;
        report.Printf("- pace %d µs: median ≤ 50 ns %s, p99.9 ≤ 2 µs %s, max ≤ 100 µs %s.", row.nPaceUs,
                      Verdict(row.dIdle.Pct(50) <= 50), Verdict(row.dIdle.Pct(99.9) <= 2000),
                      Verdict(row.dIdle.Max() <= kSlowNs));
    }
    report.Line("");
    fflush(nullptr);
    _exit(0);  // the client's threads keep running, as in a host; nothing is torn down
}
