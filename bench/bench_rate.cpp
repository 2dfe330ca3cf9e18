// Rate allowance: the local server enforcing its default profile (message sends in class 3:
// window 20, clear 5100, alert 5000, limit 4000, disconnect 3000, max 6000), 50 members in
// the chat, and a script offering a line to all of them every second, far more than can
// leave. Measures the packets that reach the server against its allowance at the regime's
// threshold, the first burst against the burst the level allows, the server's counters, and
// lines per packet; writes the server's level and the bot's model of it over time.
//   bench_rate --regime mid|hi|extrim [--duration SECONDS] [--line-ms MS] [--out FILE]
//              [--night on|off] [--idle-after SECONDS] [--data FILE]
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "BenchBot.h"
#include "BenchCommon.h"
#include "oscar/DGManager.h"
#include "oscar/OutQueue.h"
#include "settings/Settings.h"

using namespace bench;

namespace {

constexpr unsigned short kMessageClass = 3;

// Packets a level can give, each at once after the other, staying above the threshold, the
// first after a long pause (so the server's formula caps it at max).
int BurstAllowed(const devserver::RateClass& rc, uint32_t dwThreshold) {
    uint32_t dwLevel = devserver::NextLevel(rc.max, rc.window, 1000000, rc.max);
    int n = 0;
    while (dwLevel > dwThreshold) {
        ++n;
        dwLevel = devserver::NextLevel(dwLevel, rc.window, 0, rc.max);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    std::string strRegime = flags.Get("regime", "mid");
    double dDuration = flags.Number("duration", 180);
    int nLineMs = static_cast<int>(flags.Number("line-ms", 1000));
    Report report(flags.Get("out", ""));
    std::string strData = flags.Get("data", "");

    std::vector<std::pair<std::string, bool>> vFlags;
    if (strRegime == "mid")
        vFlags = {{"fMidSpeed", true}, {"fHiSpeed", false}, {"fExtrim", false}};
    else if (strRegime == "hi")
        vFlags = {{"fMidSpeed", false}, {"fHiSpeed", true}, {"fExtrim", false}};
    else
        vFlags = {{"fMidSpeed", true}, {"fHiSpeed", false}, {"fExtrim", true}};
    BenchChat chat(vorbel::test::LocalServer::Options(), 50, vFlags);
    if (!chat.Start("bench_rate")) return 1;
    vorbel::test::LocalServer& server = chat.server;
    BenchBot& bot = chat.Bot();
    auto& vUsers = chat.vUsers;
    const devserver::RateProfile profile = devserver::RateProfile::Default();
    const devserver::RateClass& rc = *profile.Find(kMessageClass);
    const devserver::RateClass& rcMessages = rc;
    // --night off: start without the generous estimate (as if the server's first warning about
    // message sends had already cleared it), to show what the model achieves without it.
    bool fNightAtStart = flags.Get("night", "on") != "off";
    if (!fNightAtStart) fNightFormula = false;
    // Let every class recover from the log-in before the flood.
    for (int i = 0; i < 200; ++i) {
        bot.Host().Tick();
        usleep(50000);
    }

    // The server's arrivals of class-3 SNACs, passed or dropped, as the counters show them.
    std::mutex mtxArrivals;
    std::vector<double> vArrivals;
    std::atomic<bool> fRunning{true};
    double dStart = NowMs();
    auto arrivals = [&] {
        devserver::Counters c = server.GetCounters(kBotUin);
        return c.messagesIn + c.rateDrops + c.rateDisconnects;
    };
    uint64_t nArrivedBefore = arrivals();
    std::thread tObserver([&] {
        uint64_t nSeen = nArrivedBefore;
        while (fRunning) {
            server.WaitUntil(
                [&] {
                    uint64_t n = arrivals();
                    if (n != nSeen) {
                        std::lock_guard<std::mutex> lock(mtxArrivals);
                        for (; nSeen < n; ++nSeen) vArrivals.push_back(NowMs() - dStart);
                    }
                    return !fRunning.load();
                },
                500);
        }
    });
    // Both levels every 100 ms: the server's rebuilt from the arrivals with its formula, the
    // bot's model as the sender thread would project it now.
    struct Sample {
        double dT;
        uint32_t dwServer;
        uint32_t dwModel;
        std::size_t nQueue;
    };
    std::vector<Sample> vSamples;
    // The lowest level the server's formula reached at an arrival (the samples are the level a
    // packet sent at that moment would leave, one step of the formula lower).
    std::atomic<uint32_t> dwServerReachedMin{rcMessages.max};
    std::thread tSampler([&] {
        uint32_t dwLevel = rcMessages.max;
        double dLast = -1e9;
        uint32_t dwReachedMin = rcMessages.max;
        std::size_t nUsed = 0;
        while (fRunning) {
            double dNow = NowMs() - dStart;
            {
                std::lock_guard<std::mutex> lock(mtxArrivals);
                for (; nUsed < vArrivals.size(); ++nUsed) {
                    double dAt = vArrivals[nUsed];
                    dwLevel = devserver::NextLevel(dwLevel, rcMessages.window, static_cast<uint64_t>(dAt - dLast),
                                                   rcMessages.max);
                    dLast = dAt;
                    dwReachedMin = std::min(dwReachedMin, dwLevel);
                }
            }
            dwServerReachedMin = dwReachedMin;
            uint32_t dwServerNow = devserver::NextLevel(dwLevel, rcMessages.window, static_cast<uint64_t>(dNow - dLast),
                                                        rcMessages.max);
            unsigned int dwMax = 0;
            lpdgManager->GetLimitLevels(kMessageClass, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &dwMax,
                                        nullptr, nullptr);
            unsigned int dwModel = LevelFormula(rcMessages.window, lpdgManager->GetRateLevel(kMessageClass),
                                                EngineTime() - lpdgManager->GetLastTime(kMessageClass), fNightFormula);
            if (dwMax != 0 && dwModel > dwMax) dwModel = dwMax;
            vSamples.push_back({dNow, dwServerNow, dwModel, lpdgManager->QueueLength()});
            usleep(100000);
        }
    });

    // The chat: a line to every member each nLineMs, the host ticking every 5 ms.
    int nLines = 0;
    double dNextLine = NowMs();
    double dEnd = dStart + dDuration * 1000.0;
    while (NowMs() < dEnd) {
        if (NowMs() >= dNextLine) {
            char szLine[64];
            snprintf(szLine, sizeof szLine, "line %05d of the flood, offered", nLines++);
            bot.Host().CallNative(bot.Script(), "icqsendmessage", {szLine});
            dNextLine += nLineMs;
        }
        bot.Host().Tick();
        usleep(5000);
    }
    fRunning = false;
    tObserver.join();
    tSampler.join();

    // --idle-after: the host goes on ticking with nothing offered; the bot's threads still send
    // the backlog the flood left in the queue, within the rate limit.
    double dIdleAfter = flags.Number("idle-after", 0);
    double dIdleBotPct = 0;
    long nRssGrowth = 0;
    std::size_t nQueueBefore = lpdgManager->QueueLength();
    if (dIdleAfter > 0) {
        double dProcess0 = ProcessCpuSeconds(), dMain0 = ThreadCpuSeconds(), dWall0 = NowMs();
        long nRss0 = RssKiB();
        while (NowMs() < dWall0 + dIdleAfter * 1000.0) {
            bot.Host().Tick();
            usleep(5000);
        }
        double dWall = (NowMs() - dWall0) / 1000.0;
        dIdleBotPct = 100.0 * ((ProcessCpuSeconds() - dProcess0) - (ThreadCpuSeconds() - dMain0)) / dWall;
        nRssGrowth = RssKiB() - nRss0;
    }

    std::vector<double> v;
    {
        std::lock_guard<std::mutex> lock(mtxArrivals);
        v = vArrivals;
    }
    devserver::Counters counters = server.GetCounters(kBotUin);
    uint32_t dwThreshold = strRegime == "hi" ? rc.alert + 50 : rc.clear + 50;
    double dAllowance = 1000.0 / dwThreshold;
    int nBurstAllowed = BurstAllowed(rc, dwThreshold);
    std::size_t nBurst = 0;
    while (!v.empty() && nBurst < v.size() && v[nBurst] - v[0] < 500) ++nBurst;
    double dSteadyRate = 0;
    if (v.size() > nBurst + 1) dSteadyRate = (v.size() - nBurst) / ((dDuration * 1000.0 - v[nBurst - 1]) / 1000.0);
    uint64_t nMessages = 0, nRelayedLines = 0;
    for (auto& user : vUsers) {
        if (!user) continue;
        for (const auto& m : user->Messages()) {
            if (m.from != kBotUin || m.text.rfind("line ", 0) != 0) continue;
            ++nMessages;
            std::size_t nAt = 0;
            ++nRelayedLines;
            while ((nAt = m.text.find("\r\n", nAt)) != std::string::npos) {
                ++nRelayedLines;
                nAt += 2;
            }
        }
    }
    double dServerMin = rc.max, dModelMin = rc.max;
    for (const Sample& s : vSamples) {
        dServerMin = std::min<double>(dServerMin, s.dwServer);
        dModelMin = std::min<double>(dModelMin, s.dwModel);
    }

    const char* szName = strRegime == "hi" ? "fHiSpeed" : strRegime == "mid" ? "fMidSpeed" : "fExtrim";
    bool fModel = strRegime != "extrim";
    report.Printf("#### %s%s", szName, fNightAtStart ? "" : ", fNightFormula cleared at the start");
    report.Line("");
    report.Printf("Run: %.0f s, 50 members, a line offered to all every %d ms (%d lines, %d packets before "
                  "joining); threshold T = %u (%s + 50), allowance 1000/T = %.4f packets/s; queue at "
                  "the end %zu packets; fNightFormula at the end: %s.",
                  dDuration, nLineMs, nLines, nLines * 50, dwThreshold, strRegime == "hi" ? "alert" : "clear",
                  dAllowance, vSamples.empty() ? 0 : vSamples.back().nQueue, fNightFormula ? "set" : "clear");
    report.Line("");
    report.Line("| figure | value | bar |");
    report.Line("|---|---|---|");
    report.Printf("| packets at the server (passed + dropped) | %zu | — |", v.size());
    report.Printf("| sustained rate after the burst | %.4f packets/s | — |", dSteadyRate);
    report.Printf("| sustained rate ÷ allowance | %.3f | %s |", dSteadyRate / dAllowance,
                  fModel ? (dSteadyRate / dAllowance >= 0.95 ? "≥ 0.95: met" : "≥ 0.95: **missed**") : "reported");
    report.Printf("| burst sent ÷ burst allowed | %zu ÷ %d = %.2f | %s |", nBurst, nBurstAllowed,
                  nBurstAllowed ? static_cast<double>(nBurst) / nBurstAllowed : 0.0,
                  fModel ? (nBurst >= 0.95 * nBurstAllowed && nBurst <= static_cast<std::size_t>(nBurstAllowed)
                                ? "≥ 0.95 (and no more): met"
                                : "≥ 0.95 (and no more): **missed**")
                         : "reported");
    bool fClean = counters.rateDrops == 0 && counters.rateDisconnects == 0 &&
                  (strRegime != "mid" || counters.rateWarnings == 0);
    report.Printf("| server warnings / drops / sign-offs | %llu / %llu / %llu | %s |",
                  static_cast<unsigned long long>(counters.rateWarnings),
                  static_cast<unsigned long long>(counters.rateDrops),
                  static_cast<unsigned long long>(counters.rateDisconnects),
                  fModel ? (fClean ? (strRegime == "mid" ? "0 / 0 / 0: met" : "– / 0 / 0: met")
                                   : (strRegime == "mid" ? "0 / 0 / 0: **missed**" : "– / 0 / 0: **missed**"))
                         : "reported");
    report.Printf("| lowest level reached at a packet, by the server's formula | %u | above alert %u: %s |",
                  dwServerReachedMin.load(), rc.alert, dwServerReachedMin.load() >= rc.alert ? "yes" : "no");
    report.Printf("| lowest level a packet sent at a sample would leave: server / bot's model | %.0f / %.0f | — |",
                  dServerMin, dModelMin);
    report.Printf("| messages delivered to members / lines in them | %llu / %llu = %.2f lines per packet | — |",
                  static_cast<unsigned long long>(nMessages), static_cast<unsigned long long>(nRelayedLines),
                  nMessages ? static_cast<double>(nRelayedLines) / nMessages : 0.0);
    if (dIdleAfter > 0)
        report.Printf("| after the run, %.0f s with nothing offered: CPU of all but the main thread (bot, the "
                      "in-process server and the 50 users' readers) / resident memory growth | %.3f %% / %ld KiB "
                      "(queue %zu → %zu packets) | — |",
                      dIdleAfter, dIdleBotPct, nRssGrowth, nQueueBefore, lpdgManager->QueueLength());
    report.Line("");

    if (!strData.empty()) {
        FILE* f = fopen(strData.c_str(), "w");
        if (f != nullptr) {
            fprintf(f, "# seconds server_level model_level queue\n");
            for (const Sample& s : vSamples)
                fprintf(f, "%.2f %u %u %zu\n", s.dT / 1000.0, s.dwServer, s.dwModel, s.nQueue);
            fclose(f);
        }
    }
    fflush(nullptr);
    _exit(0);
}
