// Idle cost: the bot in the working state with nothing to do, the host ticking every 5 ms.
// The local server runs in a child process so that its loop is not counted. CPU comes from
// getrusage (every thread of the process, ended ones included); the bot's share is that less
// the host's main thread. Resident memory is sampled every 10 s; growth is counted from the
// end of the first minute.
//   bench_idle [--warmup SECONDS] [--duration SECONDS] [--out FILE]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchBot.h"
#include "BenchCommon.h"

using namespace bench;

namespace {

// The child: a local server with the bot's account; writes its login port to fdPort and runs
// until fdStop reaches its end.
int ServeUntilClosed(int fdPort, int fdStop) {
    vorbel::test::LocalServer server;
    AddBotAccount(server);
    uint16_t wPort = server.Start() ? server.LoginPort() : 0;
    if (write(fdPort, &wPort, sizeof wPort) != static_cast<ssize_t>(sizeof wPort)) return 1;
    char c;
    while (read(fdStop, &c, 1) > 0) {
    }
    server.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    double dWarmup = flags.Number("warmup", 60);
    double dDuration = flags.Number("duration", 60);
    Report report(flags.Get("out", ""));

    int aPort[2], aStop[2];
    if (pipe(aPort) != 0 || pipe(aStop) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        close(aPort[0]);
        close(aStop[1]);
        _exit(ServeUntilClosed(aPort[1], aStop[0]));
    }
    close(aPort[1]);
    close(aStop[0]);
    uint16_t wPort = 0;
    if (read(aPort[0], &wPort, sizeof wPort) != static_cast<ssize_t>(sizeof wPort) || wPort == 0) {
        fprintf(stderr, "bench_idle: the local server did not start\n");
        return 1;
    }

    BotSetup setup;
    setup.strLoginAddress = "127.0.0.1:" + std::to_string(wPort);
    BenchBot bot(setup);
    std::string strError;
    if (!bot.Start(30000, strError)) {
        fprintf(stdout, "bench_idle: %s\n", strError.c_str());
        return 1;
    }

    auto tickFor = [&](double dSeconds, std::vector<long>* lpRss) {
        double dEnd = NowMs() + dSeconds * 1000.0;
        double dNextSample = NowMs();
        while (NowMs() < dEnd) {
            bot.Host().Entry().ProcessTick();
            if (lpRss != nullptr && NowMs() >= dNextSample) {
                lpRss->push_back(RssKiB());
                dNextSample += 10000.0;
            }
            usleep(5000);
        }
    };
    long nRssStart = RssKiB();
    tickFor(dWarmup, nullptr);
    CpuWindow cpu;
    std::vector<long> vRss;
    tickFor(dDuration, &vRss);
    cpu.Stop();
    double dWall = cpu.WallSeconds();
    vRss.push_back(RssKiB());
    double dBotPct = cpu.OthersPct();
    long nGrowth = vRss.back() - vRss.front();

    report.Line("### 4. Idle cost");
    report.Line("");
    report.Printf("The bot in the working state (logged in, list loaded, no chat traffic), the host "
                  "ticking every 5 ms; %.0f s after start-up, measured over %.0f s.",
                  dWarmup, dWall);
    report.Line("");
    report.Line("| figure | value | bar |");
    report.Line("|---|---|---|");
    report.Printf("| CPU of the bot's threads (process less main thread) | %.3f %% of one core | ≤ 0.2 %%: %s |",
                  dBotPct, Verdict(dBotPct <= 0.2));
    report.Printf("| CPU of the host's main thread (5 ms ticks, stand-in included) | %.3f %% | — |", cpu.ThreadPct());
    report.Printf("| CPU of the whole process | %.3f %% | — |", cpu.ProcessPct());
    std::string strRss;
    for (long n : vRss) strRss += (strRss.empty() ? "" : ", ") + std::to_string(n);
    report.Printf("| resident memory at start-up / over the window (KiB) | %ld / %s | — |", nRssStart, strRss.c_str());
    report.Printf("| resident memory growth after the first minute | %ld KiB | 0: %s |", nGrowth,
                  Verdict(nGrowth <= 0));
    report.Line("");
    close(aStop[1]);
    waitpid(pid, nullptr, 0);
    fflush(nullptr);
    _exit(0);
}
