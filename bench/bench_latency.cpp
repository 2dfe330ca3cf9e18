// Latency of a chat line from user A to user B through the bot on loopback, idle chat,
// default settings: A writes a line every 2-3 s (random, so that the lines fall on every
// phase of the bot's timers; --gap-ms 9000,13000 is the light load of a quiet chat), B's
// receipt is timed. The server's message class is relaxed
// for both users (as the chat tests do) so that A may write that often; the bot's own
// settings are the defaults. An observer watches the outgoing queue every 0.2 ms, so each
// line's time splits into the wait for the packet timer (read, handled, relayed line queued),
// the wait for the send timer (queued until the sender takes it) and the delivery to B.
//   bench_latency [--duration SECONDS] [--gap-ms MIN,MAX] [--out FILE]
// With VORBEL_BENCH_TRACE=FILE each line's four times go to FILE (milliseconds).
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "BenchBot.h"
#include "BenchCommon.h"
#include "oscar/DGManager.h"

using namespace bench;

namespace {

// The defaults once the contact list is loaded: packet timer and send timer 1000 ms.
constexpr double kPeriodMs = 1000.0;
// A quiet chat feels instant: a line that finds the rate model willing leaves at once.
constexpr double kInstantMedianMs = 150.0;
constexpr double kInstantP99Ms = 1200.0;

// Percentile p of the sum of two independent uniform waits on [0, P).
double SumOfUniformsPct(double dPeriod, double p) {
    double q = p / 100.0;
    double x = q <= 0.5 ? std::sqrt(2.0 * q) : 2.0 - std::sqrt(2.0 * (1.0 - q));
    return x * dPeriod;
}

// When the relayed line with this text was first seen in the outgoing queue and when it had
// left it; 0 while not yet seen.
struct QueueTimes {
    std::string strText;
    double dQueued = 0;
    double dLeft = 0;
};

class QueueObserver {
public:
    void Watch(const std::string& strText) {
        std::lock_guard<std::mutex> lock(mtx);
        times = QueueTimes();
        times.strText = strText;
    }
    QueueTimes Seen() {
        std::lock_guard<std::mutex> lock(mtx);
        return times;
    }
    void Run(const std::atomic<bool>& fRunning) {
        while (fRunning) {
            std::vector<QueuedPacket> vQueue = lpdgManager->SnapshotQueue();
            double dNow = NowMs();
            {
                std::lock_guard<std::mutex> lock(mtx);
                if (!times.strText.empty() && times.dLeft == 0) {
                    bool fThere = false;
                    for (const QueuedPacket& packet : vQueue)
                        fThere = fThere || (packet.fChatMessage && EndsWith(packet.strText, times.strText));
                    if (fThere && times.dQueued == 0) times.dQueued = dNow;
                    if (!fThere && times.dQueued != 0) times.dLeft = dNow;
                }
            }
            usleep(200);
        }
    }

private:
    static bool EndsWith(const std::string& s, const std::string& strEnd) {
        return s.size() >= strEnd.size() && s.compare(s.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
    }
    std::mutex mtx;
    QueueTimes times;
};

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    double dDuration = flags.Number("duration", 180);
    int nGapMin = 2000, nGapMax = 3000;
    if (sscanf(flags.Get("gap-ms", "2000,3000").c_str(), "%d,%d", &nGapMin, &nGapMax) != 2 || nGapMin < 0 ||
        nGapMax < nGapMin) {
        fprintf(stderr, "bench_latency: --gap-ms MIN,MAX (milliseconds)\n");
        return 2;
    }
    Report report(flags.Get("out", ""));
    const char* szTrace = getenv("VORBEL_BENCH_TRACE");
    FILE* lpTrace = szTrace != nullptr ? fopen(szTrace, "w") : nullptr;
    if (lpTrace != nullptr) fprintf(lpTrace, "# line  A-sends  queued  left-queue  B-receives (ms, monotonic)\n");

    BenchChat chat(chat::FastMessages(), 2);
    if (!chat.Start("bench_latency")) return 1;
    BenchBot& bot = chat.Bot();
    std::atomic<bool> fRunning{true};
    std::thread tHost([&] {
        while (fRunning) {
            bot.Host().Tick();
            usleep(5000);
        }
    });
    QueueObserver observer;
    std::thread tObserver([&] { observer.Run(fRunning); });
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause(nGapMin, nGapMax);
    Distribution d, dPacketWait, dSendWait, dDelivery;
    std::vector<double> vSendWaits;  // in the order of the lines, for the drift
    int nLost = 0, nUnsplit = 0;
    double dEnd = NowMs() + dDuration * 1000.0;
    for (int i = 0; NowMs() < dEnd; ++i) {
        std::string strText = "ping " + std::to_string(i);
        observer.Watch(strText);
        double t0 = NowMs();
        chat.vUsers[0]->SendText(kBotUin, strText);
        if (chat.vUsers[1]->WaitMessage(strText + "$", 10000, kBotUin)) {
            double tReceived = NowMs();
            d.Add(tReceived - t0);
            // The observer's last look may come a little after the receipt.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            QueueTimes seen = observer.Seen();
            if (seen.dQueued > t0 && seen.dLeft >= seen.dQueued && seen.dLeft <= tReceived + 10) {
                dPacketWait.Add(seen.dQueued - t0);
                dSendWait.Add(seen.dLeft - seen.dQueued);
                vSendWaits.push_back(seen.dLeft - seen.dQueued);
                dDelivery.Add(std::max(0.0, tReceived - seen.dLeft));
            } else {
                ++nUnsplit;
            }
            if (lpTrace != nullptr)
                fprintf(lpTrace, "%d %.3f %.3f %.3f %.3f\n", i, t0, seen.dQueued, seen.dLeft, tReceived);
        } else {
            ++nLost;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    }
    fRunning = false;
    tHost.join();
    tObserver.join();
    if (lpTrace != nullptr) fclose(lpTrace);

    // Within a session the send timer ticks at a fixed offset X behind the packet timer (both
    // 1000 ms, drifting together), so a line waits U(0, P) for the packet tick and then X.
    double dOffset = dSendWait.Pct(50);
    double dSession50 = kPeriodMs / 2 + dOffset, dSession99 = 0.99 * kPeriodMs + dOffset;
    double dIndependent50 = SumOfUniformsPct(kPeriodMs, 50), dIndependent99 = SumOfUniformsPct(kPeriodMs, 99);
    std::size_t nQuarter = vSendWaits.size() / 4;
    auto meanOf = [&](std::size_t nFrom, std::size_t nTo) {
        double s = 0;
        for (std::size_t i = nFrom; i < nTo; ++i) s += vSendWaits[i];
        return nTo > nFrom ? s / static_cast<double>(nTo - nFrom) : 0.0;
    };

    report.Line("### 3. Latency of a chat line A → bot → B");
    report.Line("");
    report.Printf(
        "Run: %.0f s, a line every %.1f-%.1f s, %zu lines (%d not received within 10 s, %d not split: "
        "the observer missed the line in the queue); packet timer and send timer 1000 ms (the defaults once the list "
        "is loaded), read pacing: a frame on an idle socket is read at once (the 750 ms pause "
        "follows each read).",
        dDuration, nGapMin / 1000.0, nGapMax / 1000.0, d.Count(), nLost, nUnsplit);
    report.Line("");
    report.Line("Where the time goes (each line's path split by the observer of the outgoing queue):");
    report.Line("");
    report.Line("| part of the path | median | p99 | min / max |");
    report.Line("|---|---|---|---|");
    report.Printf(
        "| A sends → relayed line queued (read, the packet stage woken or its tick, handled) | %.0f ms | %.0f ms | %.0f / %.0f ms |",
        dPacketWait.Pct(50), dPacketWait.Pct(99), dPacketWait.Pct(0), dPacketWait.Max());
    report.Printf(
        "| queued → taken by the sender (woken when quiet, else the send tick) | %.0f ms | %.0f ms | %.0f / %.0f ms |",
        dSendWait.Pct(50), dSendWait.Pct(99), dSendWait.Pct(0), dSendWait.Max());
    report.Printf("| taken → B's receipt (server, B's reader) | %.1f ms | %.1f ms | %.1f / %.1f ms |",
                  dDelivery.Pct(50), dDelivery.Pct(99), dDelivery.Pct(0), dDelivery.Max());
    report.Printf(
        "| the send tick's offset behind the packet tick: first quarter / last quarter of the run | %.0f / %.0f ms | | |",
        meanOf(0, nQuarter), meanOf(vSendWaits.size() - nQuarter, vSendWaits.size()));
    report.Line("");
    report.Line("| a quiet chat: the line leaves when the rate model allows it | measured | bar | ratio | verdict |");
    report.Line("|---|---|---|---|---|");
    report.Printf("| median | %.0f ms | ≤ %.0f ms | %.2f | %s |", d.Pct(50), kInstantMedianMs,
                  d.Pct(50) / kInstantMedianMs, Verdict(d.Count() > 0 && d.Pct(50) <= kInstantMedianMs));
    report.Printf("| p99 | %.0f ms | ≤ %.0f ms | %.2f | %s |", d.Pct(99), kInstantP99Ms, d.Pct(99) / kInstantP99Ms,
                  Verdict(d.Count() > 0 && d.Pct(99) <= kInstantP99Ms));
    report.Line("");
    report.Line("Beside the timers' floor (what a line costs when it waits for the packet and send ticks):");
    report.Line("");
    report.Line("| figure | measured | floor from the timers | ratio | bar ≤ 1.10 |");
    report.Line("|---|---|---|---|---|");
    report.Printf("| median | %.0f ms | %.0f ms (P/2 + this session's offset %.0f ms) | %.2f | %s |", d.Pct(50),
                  dSession50, dOffset, d.Pct(50) / dSession50, Verdict(d.Pct(50) <= 1.1 * dSession50));
    report.Printf("| p99 | %.0f ms | %.0f ms (0.99 P + the offset) | %.2f | %s |", d.Pct(99), dSession99,
                  d.Pct(99) / dSession99, Verdict(d.Pct(99) <= 1.1 * dSession99));
    report.Printf("| min / mean / max | %.0f / %.0f / %.0f ms | %.0f / %.0f / %.0f ms | — | — |", d.Pct(0), d.Mean(),
                  d.Max(), dOffset, kPeriodMs / 2 + dOffset, kPeriodMs + dOffset);
    report.Printf(
        "| median, beside two independent uniform waits (the average over sessions' phases) | %.0f ms | %.0f ms | %.2f | %s |",
        d.Pct(50), dIndependent50, d.Pct(50) / dIndependent50, Verdict(d.Pct(50) <= 1.1 * dIndependent50));
    report.Printf("| p99, beside two independent uniform waits | %.0f ms | %.0f ms | %.2f | %s |", d.Pct(99),
                  dIndependent99, d.Pct(99) / dIndependent99, Verdict(d.Pct(99) <= 1.1 * dIndependent99));
    report.Line("");
    report.Line(
        "In the working session the reader wakes the packet stage and the packet thread wakes a quiet "
        "sender, so a line of a quiet chat waits for neither timer; the floor rows are what it cost "
        "when it did. A line that waits for the packet timer's next tick (uniform over its 1000 ms "
        "period) then waits for the send timer's: both run at 1000 ms, so within one session the send tick keeps the "
        "offset behind the packet tick that the start-up gave it, and the second wait is that offset, "
        "not a second uniform wait. The floor of this session is therefore U(0, 1000 ms) plus the "
        "measured offset; the independent-phase rows are what the timers give on average over "
        "sessions whose offsets were spread evenly.");
    report.Line("");
    fflush(nullptr);
    _exit(0);
}
