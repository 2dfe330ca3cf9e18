// The host's main thread while the bot relays a flood on its own threads: every ProcessTick
// timed one by one with the cycle clock. Fifty members are in the chat; one of them writes
// to the bot as fast as the server lets it (rate enforcement off), the bot reads, relays to
// the other 49 and hands each line to the script, which the tick then delivers.
// The host's pace matters: a tick right after the last one finds the flag in the cache, a
// tick after a sleep of a millisecond (a host's frame) often does not, so each pace in
// --tick-us gets its share of the run.
//   bench_tick [--duration SECONDS] [--tick-us MICROSECONDS,...] [--out FILE]
#include <unistd.h>

#include <thread>

#include "BenchBot.h"
#include "BenchCommon.h"
#include "oscar/DGManager.h"

using namespace bench;

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    double dDuration = flags.Number("duration", 60);
    std::vector<int> vPaces;
    {
        std::string strPaces = flags.Get("tick-us", "0,50,1000");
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
    vorbel::test::LocalServer server(options);
    AddBotAccount(server);
    if (!server.Start()) {
        fprintf(stderr, "bench_tick: the local server did not start\n");
        return 1;
    }
    BotSetup setup;
    setup.strLoginAddress = server.LoginAddress();
    auto vUsers = SignOnMembers(server, 50, &setup.vContacts);
    BenchBot bot(setup);
    std::string strError;
    if (!bot.Start(30000, strError)) {
        fprintf(stdout, "bench_tick: %s\n", strError.c_str());
        return 1;
    }
    std::vector<std::string> vUins;
    for (auto& c : setup.vContacts) vUins.push_back(c.first);
    bot.PutInChat(vUins);

    std::atomic<bool> fFlood{true};
    std::atomic<uint64_t> nOffered{0};
    std::thread tFlood([&] {
        while (fFlood) {
            if (vUsers[0]) vUsers[0]->SendText(kBotUin, "flood line " + std::to_string(nOffered++));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    CycleClock clock;
    struct Row {
        int nPaceUs;
        Histogram dIdle, dDelivering;
    };
    std::vector<Row> vRows;
    uint64_t nDeliveredBefore = bot.Delivered();
    auto& entry = bot.Host().Entry();
    for (int nTickUs : vPaces) {
        vRows.push_back(Row{nTickUs, {}, {}});
        Row& row = vRows.back();
        double dEnd = NowMs() + dDuration * 1000.0 / vPaces.size();
        while (NowMs() < dEnd) {
            uint64_t nBefore = bot.Delivered();
            uint64_t c0 = CycleClock::Read();
            entry.ProcessTick();
            uint64_t c1 = CycleClock::Read();
            (bot.Delivered() == nBefore ? row.dIdle : row.dDelivering).Add(clock.Ns(c1 - c0));
            if (nTickUs > 0) usleep(static_cast<useconds_t>(nTickUs));
        }
    }
    fFlood = false;
    tFlood.join();
    uint64_t nLines = bot.Delivered() - nDeliveredBefore;

    report.Line("### 1a. ProcessTick with nothing pending, while the bot relays a flood");
    report.Line("");
    report.Printf("Run: %.0f s shared among the host paces below; 50 members, one writing a line every 50 ms "
                  "(%llu offered), %llu lines read (one frame per read, 750 ms apart), handed to the script "
                  "and relayed to 49 members; outgoing queue at the end %zu packets. Each call timed with the "
                  "cycle clock (%.2f GHz; its own cost, %.1f ns, taken off).",
                  dDuration, static_cast<unsigned long long>(nOffered.load()),
                  static_cast<unsigned long long>(nLines), lpdgManager->QueueLength(), clock.GHz(),
                  clock.OverheadNs());
    report.Line("");
    report.Line("| host pace (sleep between ticks) | ticks | median | p99 | p99.9 | max | calls > 100 µs | ticks delivering: median / max |");
    report.Line("|---|---|---|---|---|---|---|---|");
    for (Row& row : vRows)
        report.Printf("| %d µs | %zu | %.0f ns | %.0f ns | %.0f ns | %.1f µs | %zu | %.1f / %.1f µs (%zu) |",
                      row.nPaceUs, row.dIdle.Count(), row.dIdle.Pct(50), row.dIdle.Pct(99),
                      row.dIdle.Pct(99.9), row.dIdle.Max() / 1000, row.dIdle.Above(100000),
                      row.dDelivering.Pct(50) / 1000, row.dDelivering.Max() / 1000, row.dDelivering.Count());
    report.Line("");
    for (Row& row : vRows)
        report.Printf("- pace %d µs: median ≤ 50 ns %s, p99.9 ≤ 2 µs %s, max ≤ 100 µs %s.", row.nPaceUs,
                      Verdict(row.dIdle.Pct(50) <= 50), Verdict(row.dIdle.Pct(99.9) <= 2000),
                      Verdict(row.dIdle.Max() <= 100000));
    report.Line("");
    fflush(nullptr);
    _exit(0);  // the client's threads keep running, as in a host; nothing is torn down
}
