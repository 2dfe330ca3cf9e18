// Flood: fifty members in the chat, one of them flooding (100 lines a second, its session
// exempt from the server's rate limits) while the other 49 chat at a normal pace, against the
// local server enforcing its message class. First an unloaded phase at the same normal pace
// gives the unloaded delay; then the flood; then the drain. Every normal line is counted at
// every member who must receive it; the server's rate counters, the bot's sessions and
// keep-alives, its queues and what they dropped are followed every 10 s, and halfway
// through the flood the server sends a rate warning whose handling is timed.
//   bench_flood [--members N] [--baseline S] [--flood S] [--flood-rate N] [--margin X]
//               [--flood-lines N] [--flood-seconds S] [--drain S] [--out FILE] [--csv FILE]
//               [--svg FILE]
// With --flood 1800 --margin 0.5 it is the long flood run: more offered than the allowance
// carries, for longer than nTimeSndPing + nTimeWaitPing.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "BenchBot.h"
#include "BenchCommon.h"
#include "bot/FloodGuard.h"
#include "oscar/DGManager.h"
#include "oscar/Flap.h"
#include "oscar/SendMessage.h"
#include "settings/Settings.h"
#include "support/BotSession.h"

using namespace bench;

namespace {

constexpr unsigned short kMessageClass = 3;
// The read event's pacing (500 ms after a read and 250 ms between waits).
constexpr double kReadIntervalMs = 750;
constexpr double kSampleMs = 10000;

enum Phase { kBaseline, kFlood, kDrain };

// A normal line: who wrote it, when, in which phase, and who got it when.
struct Line {
    int nWriter;
    double dSent;
    Phase phase;
    std::map<int, double> mapGot;  // member index to time of receipt
};

struct Sample {
    double dAtS;
    std::size_t nQueue;
    uint64_t nPackets;
    uint64_t nNormalGot;
    unsigned long nOutDropped, nFloodDropped, nFramesDropped;
};

std::string SvgPlot(const std::vector<Sample>& vSamples, double dFloodStartS, double dFloodEndS) {
    // Two lines over time: the outgoing queue's length and the packets the bot sent per
    // sample, each scaled to its own maximum; the flood as a band.
    const double W = 800, H = 320, L = 60, R = 20, T = 30, B = 40;
    double dMaxT = vSamples.empty() ? 1 : std::max(1.0, vSamples.back().dAtS);
    double dMaxQ = 1, dMaxP = 1;
    for (std::size_t i = 0; i < vSamples.size(); ++i) {
        dMaxQ = std::max(dMaxQ, static_cast<double>(vSamples[i].nQueue));
        if (i > 0) dMaxP = std::max(dMaxP, static_cast<double>(vSamples[i].nPackets - vSamples[i - 1].nPackets));
    }
    auto x = [&](double t) { return L + (W - L - R) * t / dMaxT; };
    auto y = [&](double v, double m) { return H - B - (H - T - B) * v / m; };
    std::string s;
    char buf[256];
    snprintf(
        buf, sizeof buf,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
        W, H);
    s += buf;
    snprintf(buf, sizeof buf, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fde\"/>\n",
             x(dFloodStartS), T, x(dFloodEndS) - x(dFloodStartS), H - T - B);
    s += buf;
    snprintf(
        buf, sizeof buf,
        "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/><line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n",
        L, H - B, W - R, H - B, L, T, L, H - B);
    s += buf;
    std::string strQ, strP;
    for (std::size_t i = 0; i < vSamples.size(); ++i) {
        snprintf(buf, sizeof buf, "%.1f,%.1f ", x(vSamples[i].dAtS), y(static_cast<double>(vSamples[i].nQueue), dMaxQ));
        strQ += buf;
        if (i > 0) {
            snprintf(buf, sizeof buf, "%.1f,%.1f ", x(vSamples[i].dAtS),
                     y(static_cast<double>(vSamples[i].nPackets - vSamples[i - 1].nPackets), dMaxP));
            strP += buf;
        }
    }
    s += "<polyline fill=\"none\" stroke=\"#c00\" stroke-width=\"1.5\" points=\"" + strQ + "\"/>\n";
    s += "<polyline fill=\"none\" stroke=\"#06c\" stroke-width=\"1.5\" points=\"" + strP + "\"/>\n";
    snprintf(
        buf, sizeof buf,
        "<text x=\"%.0f\" y=\"18\">red: messages waiting in the outgoing queue (max %.0f); blue: packets sent per 10 s (max %.0f); pink: the flood</text>\n",
        L, dMaxQ, dMaxP);
    s += buf;
    snprintf(buf, sizeof buf, "<text x=\"%.0f\" y=\"%.0f\">time, s (0 to %.0f)</text>\n", W / 2 - 40, H - 10, dMaxT);
    s += buf;
    s += "</svg>\n";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    const int nMembers = static_cast<int>(flags.Number("members", 50));
    const double dBaselineS = flags.Number("baseline", 120);
    const double dFloodS = flags.Number("flood", 300);
    const double dFloodRate = flags.Number("flood-rate", 100);
    const double dMargin = flags.Number("margin", 2.0);
    const double dDrainS = flags.Number("drain", 300);
    Report report(flags.Get("out", ""));
    const std::string strCsv = flags.Get("csv", "");
    const std::string strSvg = flags.Get("svg", "");

    // The pace the chat carries (as bench_load computes it): every line to every other member,
    // waiting lines joined up to the join limit, packets at the allowance of the message class
    // (the chat tests' relaxed one: a member may send a line every 0.6 s; the bot learns the
    // same class from the server and keeps to it).
    const devserver::RateClass& rc = *vorbel::test::FastMessages().profile.Find(kMessageClass);
    std::size_t nRelayed = 11 + 5 + 10;  // time, "mNN: ", "nl123456;"
    std::size_t nPerPacket = nRelayed > kJoinLimit ? 1 : 1 + (kJoinLimit - nRelayed) / (nRelayed + 2);
    double dAllowance = 1000.0 / (rc.clear + 50);
    double dCapacity = (nMembers - 1) / (dAllowance * nPerPacket);
    double dInterval = dCapacity * dMargin;
    // The flood limit: by default one line in four normal intervals, so that what the flooder
    // may still say fits beside the normal lines; a normal member, who speaks once in
    // (members - 1) intervals, never meets it.
    const unsigned nFloodLineLimit = static_cast<unsigned>(flags.Number("flood-lines", 1));
    const unsigned nFloodSecondLimit = static_cast<unsigned>(flags.Number("flood-seconds", std::ceil(4 * dInterval)));

    BenchChat chat(vorbel::test::FastMessages(), nMembers);
    chat.setup.nFloodLines = static_cast<uint16_t>(nFloodLineLimit);
    chat.setup.nFloodSeconds = static_cast<uint16_t>(nFloodSecondLimit);
    if (!chat.Start("bench_flood")) return 1;
    BenchBot& bot = chat.Bot();
    const std::string strFlooder = chat.vUins[0];
    chat.server.Control("unlimited " + strFlooder + " on");

    std::mutex mtx;  // guards vLines
    std::vector<Line> vLines;
    std::atomic<bool> fRunning{true};
    std::atomic<int> nPhase{kBaseline};
    double dStart = NowMs();

    // Receipts: each member's messages from the bot, parsed for "nl<id>;".
    std::thread tReceiver([&] {
        std::vector<std::size_t> vSeen(chat.vUsers.size(), 0);
        const std::regex reLine("nl([0-9]+);");
        while (fRunning) {
            for (std::size_t u = 0; u < chat.vUsers.size(); ++u) {
                if (chat.vUsers[u]->MessageCount() == vSeen[u]) continue;
                std::vector<vorbel::test::ScriptedUser::Message> vAll = chat.vUsers[u]->Messages();
                double dNow = NowMs();
                std::lock_guard<std::mutex> lock(mtx);
                for (std::size_t k = vSeen[u]; k < vAll.size(); ++k) {
                    const std::string& strText = vAll[k].text;
                    for (std::sregex_iterator it(strText.begin(), strText.end(), reLine), end; it != end; ++it) {
                        std::size_t nId = std::stoul((*it)[1].str());
                        if (nId < vLines.size() && !vLines[nId].mapGot.count(static_cast<int>(u)))
                            vLines[nId].mapGot[static_cast<int>(u)] = dNow;
                    }
                }
                vSeen[u] = vAll.size();
            }
            usleep(5000);
        }
    });

    // The flooder.
    std::atomic<uint64_t> nFloodSent{0};
    std::thread tFlooder([&] {
        while (fRunning && nPhase.load() != kFlood) usleep(1000);
        double dNext = NowMs();
        while (fRunning && nPhase.load() == kFlood) {
            chat.vUsers[0]->SendText(kBotUin, "flood " + std::to_string(nFloodSent.load()));
            ++nFloodSent;
            dNext += 1000.0 / dFloodRate;
            double dWait = dNext - NowMs();
            if (dWait > 0) usleep(static_cast<useconds_t>(dWait * 1000));
        }
    });

    // The rate warning, halfway through the flood.
    double dWarningMs = -1;
    std::vector<Sample> vSamples;
    auto sample = [&] {
        Sample s;
        s.dAtS = (NowMs() - dStart) / 1000.0;
        s.nQueue = lpdgManager->QueueLength();
        s.nPackets = chat.server.GetCounters(kBotUin).messagesIn;
        {
            std::lock_guard<std::mutex> lock(mtx);
            uint64_t n = 0;
            for (const Line& line : vLines) n += line.mapGot.size();
            s.nNormalGot = n;
        }
        s.nOutDropped = lpdgManager->DroppedMessages();
        s.nFloodDropped = fgFlood.Dropped();
        s.nFramesDropped = fqFQ != nullptr ? fqFQ->DroppedFrames() : 0;
        vSamples.push_back(s);
    };

    std::mt19937 rng(20);
    std::uniform_real_distribution<double> jitter(0.7, 1.3);
    double dPhaseEnd = dStart + dBaselineS * 1000.0;
    double dNextLine = dStart, dNextSample = dStart;
    double dFloodStart = 0, dFloodEnd = 0;
    bool fWarned = false;
    int nWriter = 0;
    for (;;) {
        double dNow = NowMs();
        int phase = nPhase.load();
        if (phase == kBaseline && dNow >= dPhaseEnd) {
            nPhase = kFlood;
            dFloodStart = dNow;
            dPhaseEnd = dNow + dFloodS * 1000.0;
            phase = kFlood;
        } else if (phase == kFlood && dNow >= dPhaseEnd) {
            nPhase = kDrain;
            dFloodEnd = dNow;
            dPhaseEnd = dNow + dDrainS * 1000.0;
            phase = kDrain;
        }
        if (phase == kDrain) {
            bool fAll = true;
            {
                std::lock_guard<std::mutex> lock(mtx);
                for (const Line& line : vLines)
                    fAll = fAll && line.mapGot.size() >= static_cast<std::size_t>(nMembers - 1);
            }
            if (fAll || dNow >= dPhaseEnd) break;
        }
        if (phase != kDrain && dNow >= dNextLine) {
            // The normal members take turns; the flooder (member 0) writes no normal line.
            nWriter = nWriter % (nMembers - 1) + 1;
            std::size_t nId;
            {
                std::lock_guard<std::mutex> lock(mtx);
                nId = vLines.size();
                vLines.push_back(Line{nWriter, NowMs(), static_cast<Phase>(phase), {}});
            }
            chat.vUsers[nWriter]->SendText(kBotUin, "nl" + std::to_string(nId) + ";");
            dNextLine += dInterval * 1000.0 * jitter(rng);
        }
        if (phase == kFlood && !fWarned && dNow >= dFloodStart + dFloodS * 500.0) {
            fWarned = true;
            fNightFormula = true;  // the warning's handling clears it: that is what is timed
            double dSent = NowMs();
            chat.server.SendRateNotice(kBotUin, 2, kMessageClass);
            while (fNightFormula && NowMs() - dSent < 30000) usleep(200);
            if (!fNightFormula) dWarningMs = NowMs() - dSent;
        }
        if (dNow >= dNextSample) {
            sample();
            dNextSample += kSampleMs;
        }
        bot.Host().Tick();
        usleep(2000);
    }
    sample();
    fRunning = false;
    tFlooder.join();
    tReceiver.join();

    // Figures.
    Distribution dBase, dLoaded;
    uint64_t nExpected = 0, nGot = 0;
    for (const Line& line : vLines) {
        nExpected += nMembers - 1;  // every member but the writer (the flooder too)
        for (const auto& got : line.mapGot) {
            if (got.first == line.nWriter) continue;
            ++nGot;
            (line.phase == kBaseline ? dBase : dLoaded).Add((got.second - line.dSent) / 1000.0);
        }
    }
    devserver::Counters counters = chat.server.GetCounters(kBotUin);
    std::string strConsole = bot.Console();
    std::size_t nReconnects = vorbel::test::CountOf(strConsole, "Reconnection on-time");
    std::size_t nWelcomes = vorbel::test::CountOf(strConsole, "Welcome!!!");
    uint64_t nKeepAlives = chat.server.Raw().SnacCount(kBotUin, 0x0002, 0x0002);
    std::size_t nFloodLinesSaid = vorbel::test::CountOf(strConsole, "Flood from ");
    std::size_t nOutLinesSaid = vorbel::test::CountOf(strConsole, "Outgoing queue: more than");
    std::size_t nFrameLinesSaid = vorbel::test::CountOf(strConsole, "Received frames: more than");
    // Sending never stopped: packets left in every 60 s window of the flood.
    std::size_t nQuietMinutes = 0;
    for (std::size_t i = 6; i < vSamples.size(); ++i)
        if (vSamples[i].dAtS * 1000 + dStart <= dFloodEnd && vSamples[i].nPackets == vSamples[i - 6].nPackets &&
            vSamples[i].nQueue > 0)
            ++nQuietMinutes;

    double dBaseMedian = dBase.Pct(50), dLoadedMedian = dLoaded.Pct(50);
    report.Line("## bench_flood");
    report.Line("");
    report.Printf("%d members, member 1 flooding at %.0f lines/s for %.0f s (its session exempt from the "
                  "server's rate limits, %llu lines sent), the other %d chatting one line every %.1f s "
                  "chat-wide (%.2f x the %.1f s the chat carries: class %u clear %u, %zu lines a packet); "
                  "%.0f s unloaded before the flood. Flood limit %u lines in %u s.",
                  nMembers, dFloodRate, dFloodS, static_cast<unsigned long long>(nFloodSent.load()), nMembers - 1,
                  dInterval, dMargin, dCapacity, kMessageClass, rc.clear, nPerPacket, dBaselineS, nFloodLineLimit,
                  nFloodSecondLimit);
    report.Line("");
    report.Line("| figure | value | bar |");
    report.Line("|---|---|---|");
    report.Printf("| normal lines written | %zu (%zu unloaded, %zu during the flood) | |", vLines.size(),
                  dBase.Count() ? static_cast<std::size_t>(std::count_if(
                                      vLines.begin(), vLines.end(), [](const Line& l) { return l.phase == kBaseline; }))
                                : 0,
                  static_cast<std::size_t>(
                      std::count_if(vLines.begin(), vLines.end(), [](const Line& l) { return l.phase != kBaseline; })));
    report.Printf("| deliveries of normal lines | %llu of %llu | every one: %s |",
                  static_cast<unsigned long long>(nGot), static_cast<unsigned long long>(nExpected),
                  Verdict(nGot == nExpected));
    report.Printf("| median delay, unloaded | %.2f s (p90 %.2f, max %.2f) | |", dBaseMedian, dBase.Pct(90),
                  dBase.Max());
    report.Printf("| median delay, during the flood and after | %.2f s (p90 %.2f, max %.2f) | within 2x unloaded: %s |",
                  dLoadedMedian, dLoaded.Pct(90), dLoaded.Max(), Verdict(dLoadedMedian <= 2 * dBaseMedian));
    if (dWarningMs >= 0)
        report.Printf("| rate warning handled after | %.1f ms | within one read interval (%.0f ms): %s |", dWarningMs,
                      kReadIntervalMs, Verdict(dWarningMs <= kReadIntervalMs));
    else
        report.Line("| rate warning handled after | not within 30 s (or no flood phase) | **missed** |");
    report.Printf("| sessions (BOS sign-ons), reconnects | %llu, %zu | one session, 0 sign-offs: %s |",
                  static_cast<unsigned long long>(counters.logins), nReconnects,
                  Verdict(counters.logins == 1 && nReconnects == 0 && counters.rateDisconnects == 0 && nWelcomes == 1));
    report.Printf("| server's rate warnings / drops / disconnects for the bot | %llu / %llu / %llu | |",
                  static_cast<unsigned long long>(counters.rateWarnings),
                  static_cast<unsigned long long>(counters.rateDrops),
                  static_cast<unsigned long long>(counters.rateDisconnects));
    report.Printf("| keep-alive requests sent (every one answered: no watchdog reconnect) | %llu | %s |",
                  static_cast<unsigned long long>(nKeepAlives), Verdict(nReconnects == 0));
    report.Printf(
        "| packets the bot sent | %llu | sending never stopped (minutes of the flood with a queue and no packet: %zu): %s |",
        static_cast<unsigned long long>(counters.messagesIn), nQuietMinutes, Verdict(nQuietMinutes == 0));
    const Sample& last = vSamples.back();
    report.Printf("| flood lines dropped by the flood limit | %lu (console lines: %zu) | counted and announced: %s |",
                  last.nFloodDropped, nFloodLinesSaid, Verdict(last.nFloodDropped == 0 || nFloodLinesSaid > 0));
    report.Printf(
        "| messages dropped by the outgoing queue's bound | %lu (console lines: %zu) | counted and announced: %s |",
        last.nOutDropped, nOutLinesSaid, Verdict(last.nOutDropped == 0 || nOutLinesSaid > 0));
    report.Printf(
        "| received frames dropped by the frame queue's bound | %lu (console lines: %zu) | counted and announced: %s |",
        last.nFramesDropped, nFrameLinesSaid, Verdict(last.nFramesDropped == 0 || nFrameLinesSaid > 0));
    report.Line("");
    if (!strCsv.empty()) {
        FILE* f = fopen(strCsv.c_str(), "w");
        if (f) {
            fprintf(f, "t_s,queue,packets,normal_got,out_dropped,flood_dropped,frames_dropped\n");
            for (const Sample& s : vSamples)
                fprintf(f, "%.1f,%zu,%llu,%llu,%lu,%lu,%lu\n", s.dAtS, s.nQueue,
                        static_cast<unsigned long long>(s.nPackets), static_cast<unsigned long long>(s.nNormalGot),
                        s.nOutDropped, s.nFloodDropped, s.nFramesDropped);
            fclose(f);
        }
    }
    if (!strSvg.empty()) {
        FILE* f = fopen(strSvg.c_str(), "w");
        if (f) {
            std::string strPlot = SvgPlot(vSamples, (dFloodStart - dStart) / 1000.0, (dFloodEnd - dStart) / 1000.0);
            fputs(strPlot.c_str(), f);
            fclose(f);
        }
    }
    return 0;
}
