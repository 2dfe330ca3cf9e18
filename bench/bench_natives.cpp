// The native icqsendmessage on the host's main thread: a line to 50 chat members while the
// outgoing queue holds a given number of packets that the rate limit keeps waiting. Each
// measured line is 150 bytes, so that it cannot be joined into the member's waiting 150-byte
// line and makes 50 new packets; after every 20 calls the queue is brought back to its level
// by taking packets off its front, as the sender does.
//   bench_natives [--calls N] [--out FILE]
#include <unistd.h>

#include "BenchBot.h"
#include "BenchCommon.h"
#include "bot/Broadcast.h"
#include "oscar/DGManager.h"
#include "plugin/ScriptSends.h"

using namespace bench;

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    int nCalls = static_cast<int>(flags.Number("calls", 1000));
    Report report(flags.Get("out", ""));

    BenchChat chat(vorbel::test::LocalServer::Options(), 50);
    if (!chat.Start("bench_natives")) return 1;
    BenchBot& bot = chat.Bot();

    const std::string strLine(150, 'x');
    auto call = [&] { bot.Host().CallNative(bot.Script(), "icqsendmessage", {strLine}); };
    struct Row {
        std::size_t nQueue;
        Distribution d;
    };
    // Up to the queue's bound (kOutQueueLimit messages: beyond it the oldest is dropped).
    std::vector<Row> vRows = {{0, {}}, {500, {}}, {1000, {}}, {2000, {}}};
    // The native only queues its line for the bot's send thread: the queue is filled through
    // the broadcast path itself, and each row starts once the send thread has caught up.
    std::string strFill = strLine;
    auto settle = [] {
        for (int i = 0; i < 5000 && PendingScriptSends() > 0; ++i) usleep(1000);
    };
    for (Row& row : vRows) {
        settle();
        lpdgManager->EmptyQueue();
        while (lpdgManager->QueueLength() < row.nQueue) SendMessageToAll(&strFill[0]);
        for (int i = 0; i < nCalls; ++i) {
            double t0 = NowMs();
            call();
            row.d.Add((NowMs() - t0) * 1000.0);
            if (i % 20 == 19) {
                settle();
                while (lpdgManager->QueueLength() > row.nQueue) lpdgManager->DeletePacket();
            }
        }
    }

    report.Line("### 1b. icqsendmessage to 50 members with packets waiting");
    report.Line("");
    report.Printf("%d calls per row, each a 150-byte line making 50 new packets; the queue held between "
                  "the row's figure and 1,000 more. Time of the whole native call through the host "
                  "stand-in (argument on the script heap, the line queued for the bot's send thread, which "
                  "builds and queues the 50 ICBMs after the call).",
                  nCalls);
    report.Line("");
    report.Line("| packets waiting | median | p99 | max |");
    report.Line("|---|---|---|---|");
    std::vector<double> v50, v99;
    for (Row& row : vRows) {
        v50.push_back(row.d.Pct(50));
        v99.push_back(row.d.Pct(99));
        double dMax = row.d.Max();
        report.Printf("| %u | %.1f µs | %.1f µs | %.1f µs |", static_cast<unsigned>(row.nQueue), v50.back(), v99.back(),
                      dMax);
    }
    report.Line("");
    report.Printf("Bar: p99 ≤ 500 µs with 1,000 waiting %s (%.1f µs); the cost does not grow with the "
                  "queue (median at 2,000 ÷ median at 0: %.2f).",
                  Verdict(v99[2] <= 500), v99[2], v50[3] / v50[0]);
    report.Line("");
    fflush(nullptr);
    _exit(0);
}
