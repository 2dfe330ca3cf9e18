// Latency of a chat line from user A to user B through the bot on loopback, idle chat,
// default settings: A writes a line every 2-3 s (random, so that the lines fall on every
// phase of the bot's timers), B's receipt is timed. The server's message class is relaxed
// for both users (as the chat tests do) so that A may write that often; the bot's own
// settings are the defaults.
//   bench_latency [--duration SECONDS] [--out FILE]
#include <unistd.h>

#include <random>
#include <thread>

#include "BenchBot.h"
#include "BenchCommon.h"
#include "oscar/DGManager.h"

using namespace bench;

namespace {

// The floor the timers imply: the line waits for the packet timer's next tick and then for
// the send timer's, each period P on a phase of its own, so the wait is the sum of two
// uniform waits on [0, P). Percentile p of that sum (both periods equal).
double SumOfUniformsPct(double dPeriod, double p) {
    double q = p / 100.0;
    double x = q <= 0.5 ? std::sqrt(2.0 * q) : 2.0 - std::sqrt(2.0 * (1.0 - q));
    return x * dPeriod;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    double dDuration = flags.Number("duration", 180);
    Report report(flags.Get("out", ""));

    vorbel::test::LocalServer::Options options;
    for (devserver::RateClass& rc : options.profile.classes) {
        if (rc.id == 3) {
            rc.clear = 600;
            rc.alert = 500;
            rc.limit = 400;
            rc.disconnect = 300;
        }
    }
    vorbel::test::LocalServer server(options);
    AddBotAccount(server);
    if (!server.Start()) {
        fprintf(stderr, "bench_latency: the local server did not start\n");
        return 1;
    }
    BotSetup setup;
    setup.strLoginAddress = server.LoginAddress();
    auto vUsers = SignOnMembers(server, 2, &setup.vContacts);
    if (!vUsers[0] || !vUsers[1]) return 1;
    BenchBot bot(setup);
    std::string strError;
    if (!bot.Start(30000, strError)) {
        fprintf(stdout, "bench_latency: %s\n", strError.c_str());
        return 1;
    }
    bot.PutInChat({setup.vContacts[0].first, setup.vContacts[1].first});
    std::atomic<bool> fRunning{true};
    std::thread tHost([&] {
        while (fRunning) {
            bot.Host().Tick();
            usleep(5000);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause(2000, 3000);
    Distribution d;
    int nLost = 0;
    double dEnd = NowMs() + dDuration * 1000.0;
    for (int i = 0; NowMs() < dEnd; ++i) {
        std::string strText = "ping " + std::to_string(i);
        double t0 = NowMs();
        vUsers[0]->SendText(kBotUin, strText);
        if (vUsers[1]->WaitMessage(strText + "$", 10000, kBotUin))
            d.Add(NowMs() - t0);
        else
            ++nLost;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    }
    fRunning = false;
    tHost.join();

    // The defaults once the contact list is loaded: packet timer and send timer 1000 ms.
    const double dPeriod = 1000.0;
    double dFloor50 = SumOfUniformsPct(dPeriod, 50), dFloor99 = SumOfUniformsPct(dPeriod, 99);
    report.Line("### 3. Latency of a chat line A → bot → B");
    report.Line("");
    report.Printf("Run: %.0f s, %zu lines (%d not received within 10 s); packet timer and send timer "
                  "1000 ms (the defaults once the list is loaded), read pacing: a frame on an idle "
                  "socket is read at once (the 750 ms pause follows each read).",
                  dDuration, d.Count(), nLost);
    report.Line("");
    report.Line("| figure | measured | floor from the timers | ratio | bar ≤ 1.10 |");
    report.Line("|---|---|---|---|---|");
    report.Printf("| median | %.0f ms | %.0f ms | %.2f | %s |", d.Pct(50), dFloor50, d.Pct(50) / dFloor50,
                  Verdict(d.Pct(50) <= 1.1 * dFloor50));
    report.Printf("| p99 | %.0f ms | %.0f ms | %.2f | %s |", d.Pct(99), dFloor99, d.Pct(99) / dFloor99,
                  Verdict(d.Pct(99) <= 1.1 * dFloor99));
    report.Printf("| min / mean / max | %.0f / %.0f / %.0f ms | 0 / %.0f / %.0f ms | — | — |", d.Pct(0),
                  d.Mean(), d.Max(), dPeriod, 2 * dPeriod);
    // Both timers run at the same period, so within one session the send tick keeps a fixed
    // offset behind the packet tick: the wait for it is that offset (about the smallest
    // latency seen), not a second uniform wait.
    double dOffset = d.Pct(0);
    report.Printf("| median at this session's timer offset (%.0f ms, the smallest latency seen) | %.0f ms | "
                  "%.0f ms | %.2f | %s |",
                  dOffset, d.Pct(50), dOffset + dPeriod / 2, d.Pct(50) / (dOffset + dPeriod / 2),
                  Verdict(d.Pct(50) <= 1.1 * (dOffset + dPeriod / 2)));
    report.Line("");
    report.Line("The floor is the sum of two independent uniform waits on [0, 1000 ms): the packet "
                "timer's next tick, then the send timer's; the read of an idle socket adds none. Within "
                "one session the two 1000 ms timers keep the phase they had when they were started, so "
                "the second wait is nearly constant: the last row compares the median with the floor at "
                "the offset this session had.");
    report.Line("");
    fflush(nullptr);
    _exit(0);
}
