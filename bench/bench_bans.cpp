// Set-up time against the size of the ban list and of the server-side list: the real plugin,
// loaded by the host stand-in, starts with 0, 1,000, 10,000 and 100,000 bans in banfile.txt,
// each once with the account's server-side list empty and once with 4,000 items on it, and
// logs in to the local server. Per run: the time from icqconnect to "Welcome!!!" (the chat
// open), to the roster file holding the whole server-side list (every part of it read and
// mirrored), the process's processor time over that span (the bot's own work, free of the
// timers' phase), and the save at Unload, which writes every ban and contact back. Each row
// runs several times (--repeat), interleaved with the others. The empty run's server log
// gives where the set-up's time goes. Its section goes to
// bench/bans-results.md (scripts/bench.sh --bans).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "e2e/test_session_harness.h"

using namespace bench;

namespace {

constexpr int kListItems = 4000;
constexpr int kListGroups = 10;
constexpr int kFirstBanUin = 200000000;
constexpr int kFirstListUin = 300000000;
// The packet timer's period during the set-up: each step of the login waits for its tick.
constexpr double kTimerStepS = 0.5;

std::string Format(const char* szFormat, double dValue) {
    char szText[64];
    std::snprintf(szText, sizeof szText, szFormat, dValue);
    return szText;
}

// How the list's items are ordered: each group before its contacts, or after them (the
// contacts then wait on the bot's homeless list until their group comes).
// Or each group first, its contacts without a nick (only the awaiting-authorisation TLV):
// each then gets the first free "NoName<k>".
enum class Order { kGroupsFirst, kGroupsLast, kNoNicks };

const char* KindText(Order order) {
    return order == Order::kGroupsLast ? " (groups last)" : order == Order::kNoNicks ? " (no nicks)" : "";
}

struct Run {
    int nBans = 0;
    int nItems = 0;
    Order order = Order::kGroupsFirst;
    double dSetupMs = -1;
    double dListMs = -1;
    double dCpuS = -1;
    double dUnloadMs = -1;
    bool fSaved = false;
    bool fBansWhole = false;
    bool fListWhole = false;
    bool fNoTemporary = false;
    std::size_t nBanBytes = 0;
    std::vector<std::string> vServerLog;
    double dStartOfDayMs = 0;
};

std::string BanFile(int nBans) {
    std::string strText;
    for (int i = 0; i < nBans; ++i) {
        std::string strUin = std::to_string(kFirstBanUin + i);
        strText += strUin + " - banned " + strUin + "\r\n";
    }
    return strText;
}

// The master group naming the groups, then each group with its contacts, every contact with
// a nick: nItems items in all.
std::vector<vorbel::test::SsiItem> ServerList(int nItems, Order order) {
    std::vector<vorbel::test::SsiItem> vList;
    if (nItems <= 0) return vList;
    int nContacts = nItems - 1 - kListGroups;
    std::vector<uint16_t> vGroups;
    for (int g = 1; g <= kListGroups; ++g) vGroups.push_back(static_cast<uint16_t>(g));
    vList.push_back(devserver::MakeGroup("", 0, vGroups));
    int nUin = 0;
    for (int g = 1; g <= kListGroups; ++g) {
        int nHere = nContacts / kListGroups + (g <= nContacts % kListGroups ? 1 : 0);
        std::vector<uint16_t> vIds;
        for (int k = 0; k < nHere; ++k) vIds.push_back(static_cast<uint16_t>(1000 + nUin + k));
        devserver::SsiItem group = devserver::MakeGroup("Group" + std::to_string(g), static_cast<uint16_t>(g), vIds);
        if (order != Order::kGroupsLast) vList.push_back(group);
        for (int k = 0; k < nHere; ++k, ++nUin) {
            vList.push_back(devserver::MakeContact(std::to_string(kFirstListUin + nUin), static_cast<uint16_t>(g),
                                                   static_cast<uint16_t>(1000 + nUin),
                                                   "Member" + std::to_string(nUin)));
            if (order == Order::kNoNicks) vList.back().data = std::string("\x00\x66\x00\x00", 4);
        }
        if (order == Order::kGroupsLast) vList.push_back(group);
    }
    return vList;
}

std::string LastListUin(int nItems) { return std::to_string(kFirstListUin + nItems - 1 - kListGroups - 1); }

bool NoTemporaryFile(const std::string& strDir) {
    bool fNone = true;
    if (DIR* lpDir = opendir(strDir.c_str())) {
        while (dirent* lpEntry = readdir(lpDir)) fNone = fNone && std::strstr(lpEntry->d_name, ".tmp") == nullptr;
        closedir(lpDir);
    }
    return fNone;
}

// Milliseconds since local midnight, the clock of the server's log lines.
double LocalDayMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    return ((tm.tm_hour * 60.0 + tm.tm_min) * 60.0 + tm.tm_sec) * 1000.0 + tv.tv_usec / 1000.0;
}

// Waits until the roster file, rewritten whole at every save, holds strText.
bool WaitRosterHolds(session::BotUnderTest& bot, const std::string& strText, double dDeadlineMs) {
    ino_t nLastInode = 0;
    while (NowMs() < dDeadlineMs) {
        struct stat st;
        if (stat("AccList.ini", &st) == 0 && st.st_ino != nLastInode) {
            nLastInode = st.st_ino;
            if (bot.ReadWorkFile("AccList.ini").find(strText) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The process's processor time once the bot has gone quiet (a window of 300 ms in which it
// used less than 10 ms): the reload that follows each save of the roster file included.
double CpuUntilQuiet(double dDeadlineMs) {
    double dBefore = ProcessCpuSeconds();
    while (NowMs() < dDeadlineMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double dAfter = ProcessCpuSeconds();
        if (dAfter - dBefore < 0.010) return dBefore;
        dBefore = dAfter;
    }
    return dBefore;
}

Run Measure(int nBans, int nItems, Order order, double dTimeoutMs) {
    // Each run starts once the last has wound down (its threads, its freed memory), so what
    // it measures is its own.
    CpuUntilQuiet(NowMs() + 10000);
    Run run;
    run.nBans = nBans;
    run.nItems = nItems;
    run.order = order;
    vorbel::test::LocalServer server;
    server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
    if (nItems > 0) server.SetList(session::kBotUin, ServerList(nItems, order));
    if (!server.Start()) {
        std::fprintf(stderr, "bench_bans: the local server did not start\n");
        return run;
    }
    std::string strBans = BanFile(nBans);
    run.nBanBytes = strBans.size();
    session::BotConfig config;
    config.vFiles = {{"banfile.txt", strBans}};
    session::BotUnderTest bot(config, server);
    run.dStartOfDayMs = LocalDayMs();
    double dStart = NowMs();
    double dCpu = ProcessCpuSeconds();
    if (!bot.Start()) {
        std::fprintf(stderr, "bench_bans: %s\n", bot.Error().c_str());
        return run;
    }
    if (bot.WaitConsole("Welcome!!!", static_cast<int>(dTimeoutMs))) run.dSetupMs = NowMs() - dStart;
    if (nItems == 0) {
        run.dListMs = run.dSetupMs;
        run.fListWhole = true;
    } else if (run.dSetupMs >= 0 && WaitRosterHolds(bot, LastListUin(nItems), dStart + dTimeoutMs)) {
        run.dListMs = NowMs() - dStart;
        run.fListWhole = true;
    }
    if (run.dListMs >= 0) run.dCpuS = CpuUntilQuiet(dStart + dTimeoutMs) - dCpu;
    run.vServerLog = server.LogLines();
    double dUnload = NowMs();
    bot.Unload();
    run.dUnloadMs = NowMs() - dUnload;
    for (const std::string& strLine : bot.Host().LogTexts())
        run.fSaved |= strLine.find("options, passwords, bans and commands saved") != std::string::npos;
    run.fBansWhole = bot.ReadWorkFile("banfile.txt") == strBans;
    std::string strRoster = bot.ReadWorkFile("AccList.ini");
    run.fListWhole = run.fListWhole && (nItems == 0 || strRoster.find(LastListUin(nItems)) != std::string::npos);
    run.fNoTemporary = NoTemporaryFile(".");
    return run;
}

// The server's log of one run with each line's time since icqconnect: where the set-up waits.
void ServerTimeline(Report& report, const Run& run) {
    report.Line("Where the set-up's time goes (the run without bans and without a list, as the server logged it;");
    report.Line("milliseconds since `icqconnect`):");
    report.Line("");
    report.Line("```");
    for (const std::string& strLine : run.vServerLog) {
        int h, m, s, ms;
        if (std::sscanf(strLine.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4 || strLine.size() < 13) continue;
        double dAt = ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms - run.dStartOfDayMs;
        report.Printf("%7.0f %s", dAt, strLine.c_str() + 13);
    }
    report.Line("```");
    report.Line("");
    report.Printf("Of its %.2f s to \"Welcome!!!\" the empty set-up spent %.2f s of processor time (the server's "
                  "and the benchmark's included): the rest is the timers' phase. The first connection waits for "
                  "the connect timer's first tick, 1,000 ms after `icqconnect`; after it every step of the login "
                  "waits for a tick: the packet timer's (every 500 ms until the set-up ends) to read the server's "
                  "answer, the send timer's to send the next request, so the steps above come 500 or 1,000 ms "
                  "apart whatever the work they carry.",
                  run.dSetupMs / 1000, run.dCpuS);
    report.Line("");
}

// One row of the table: a size and a list, measured nRepeat times, the runs interleaved with
// the other rows' so that a slow spell of the machine falls on every size alike. Wall times
// are the runs' median (the timers' phase moves them in steps of up to 500 ms); the
// processor time is the runs' least (what else runs on the machine only ever adds to it).
struct Row {
    int nBans = 0;
    int nItems = 0;
    Order order = Order::kGroupsFirst;
    std::vector<Run> vRuns;

    static double Median(std::vector<double> v) {
        if (v.empty()) return -1;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    // Every run's figure, or none when a run missed it.
    std::vector<double> All(double Run::*pmFigure) const {
        std::vector<double> v;
        for (const Run& run : vRuns) {
            if (run.*pmFigure < 0) return {};
            v.push_back(run.*pmFigure);
        }
        return v;
    }
    double SetupMs() const { return Median(All(&Run::dSetupMs)); }
    double ListMs() const { return Median(All(&Run::dListMs)); }
    double UnloadMs() const { return Median(All(&Run::dUnloadMs)); }
    double CpuS() const {
        std::vector<double> v = All(&Run::dCpuS);
        return v.empty() ? -1 : *std::min_element(v.begin(), v.end());
    }
    double CpuSpreadS() const {
        std::vector<double> v = All(&Run::dCpuS);
        return v.empty() ? -1 : *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
    }
    bool All(bool Run::*pmFlag) const {
        bool fAll = !vRuns.empty();
        for (const Run& run : vRuns) fAll = fAll && run.*pmFlag;
        return fAll;
    }
};

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    double dTimeoutMs = flags.Number("timeout", 300) * 1000;
    int nRepeat = std::max(1, static_cast<int>(flags.Number("repeat", 5)));
    Report report(flags.Get("out", ""));
    // --bans N --items N: that one run alone (to profile it), its row only.
    if (flags.Get("bans", "") != "") {
        std::string strOrder = flags.Get("order", "");
        Order order = strOrder == "groups-last" ? Order::kGroupsLast
                      : strOrder == "no-nicks"  ? Order::kNoNicks
                                                : Order::kGroupsFirst;
        Run run = Measure(static_cast<int>(flags.Number("bans", 0)), static_cast<int>(flags.Number("items", 0)), order,
                          dTimeoutMs);
        report.Printf("bans %d, items %d: set-up %.2f s, whole list %.2f s, processor %.3f s, Unload %.2f s", run.nBans,
                      run.nItems, run.dSetupMs / 1000, run.dListMs / 1000, run.dCpuS, run.dUnloadMs / 1000);
        return 0;
    }
    const int kSizes[] = {0, 1000, 10000, 100000};
    constexpr std::size_t nSizes = sizeof kSizes / sizeof kSizes[0];
    struct ListKind {
        int nItems;
        Order order;
    };
    const ListKind kLists[] = {{0, Order::kGroupsFirst},
                               {kListItems, Order::kGroupsFirst},
                               {kListItems, Order::kGroupsLast},
                               {kListItems, Order::kNoNicks}};
    constexpr std::size_t nLists = sizeof kLists / sizeof kLists[0];
    std::vector<Row> vRows;
    for (const ListKind& list : kLists) {
        for (int nBans : kSizes) {
            Row row;
            row.nBans = nBans;
            row.nItems = list.nItems;
            row.order = list.order;
            vRows.push_back(row);
        }
    }
    for (int nRound = 0; nRound < nRepeat; ++nRound) {
        for (Row& row : vRows) {
            row.vRuns.push_back(Measure(row.nBans, row.nItems, row.order, dTimeoutMs));
            const Run& run = row.vRuns.back();
            std::fprintf(stderr,
                         "bench_bans: round %d, %d bans, %d items%s: ready %.0f ms, processor %.3f s, Unload %.0f ms\n",
                         nRound + 1, run.nBans, run.nItems, KindText(run.order), run.dListMs, run.dCpuS, run.dUnloadMs);
        }
    }

    report.Line("## Set-up with a large ban list and a long server-side list");
    report.Line("");
    report.Line("The real plugin in the host stand-in against the local server: the time from");
    report.Line("`icqconnect` to \"Welcome!!!\" (logged in, the first part of the server's list imported, the chat");
    report.Line("open), to the roster file holding the whole server-side list (4,000 items: the master group, 10");
    report.Line("groups and 3,989 contacts with nicks, sent by the server in parts that each fit in a frame, each");
    report.Line("group before its contacts, or after them (\"groups last\"), or before contacts that carry no nick");
    report.Line("(\"no nicks\": each gets the first free NoName<k>); every");
    report.Line("part read, mirrored into the roster and the roster with every ban saved), the processor time of");
    report.Line("the process from `icqconnect` until the bot has gone quiet after it (the bot's own work, free of");
    report.Line("the timers' phase), and the host's `Unload` with its save of every file.");
    report.Line("");
    report.Printf("Each row ran %d times, the rounds one after the other and every row once in each round, so that a "
                  "slow spell of the shared machine falls on all sizes alike, and each run starting once the process "
                  "has been quiet for 300 ms after the last. The times are the runs' median (the "
                  "timers' phase moves them in steps of up to 500 ms); the processor time is the runs' least, with "
                  "the spread of the runs beside it: other work on the machine only ever adds to it, and the "
                  "empty run's spread is as large as what 10,000 bans add, so a single run's difference says "
                  "little.",
                  nRepeat);
    report.Line("");
    report.Line(
        "| bans | list items | set-up (Welcome) | whole list in the roster file | processor time (least; spread) | beyond the empty row | Unload and its save | saved, bans whole, list whole, no temporary file |");
    report.Line("|---:|---:|---:|---:|---:|---:|---:|---|");
    auto Seconds = [](double dMs) {
        return dMs < 0 ? std::string("**not within the timeout**") : Format("%.2f s", dMs / 1000);
    };
    auto YesNo = [](bool f) { return f ? "yes" : "**no**"; };
    for (std::size_t nList = 0; nList < nLists; ++nList) {
        for (std::size_t nSize = 0; nSize < nSizes; ++nSize) {
            const Row& row = vRows[nList * nSizes + nSize];
            std::string strBeyond = row.CpuS() < 0 || vRows.front().CpuS() < 0
                                        ? std::string("-")
                                        : Format("%+.3f s", row.CpuS() - vRows.front().CpuS());
            std::string strItems = std::to_string(row.nItems) + KindText(row.order);
            report.Printf("| %d | %s | %s | %s | %.3f s; %.3f s | %s | %s | %s, %s, %s, %s |", row.nBans,
                          strItems.c_str(), Seconds(row.SetupMs()).c_str(), Seconds(row.ListMs()).c_str(), row.CpuS(),
                          row.CpuSpreadS(), strBeyond.c_str(), Seconds(row.UnloadMs()).c_str(),
                          YesNo(row.All(&Run::fSaved)), YesNo(row.All(&Run::fBansWhole)),
                          YesNo(row.All(&Run::fListWhole)), YesNo(row.All(&Run::fNoTemporary)));
        }
    }
    report.Line("");
    bool fAllWhole = true;
    for (const Row& row : vRows)
        fAllWhole = fAllWhole && row.CpuS() >= 0 && row.ListMs() >= 0 && row.All(&Run::fSaved) &&
                    row.All(&Run::fBansWhole) && row.All(&Run::fListWhole);
    // What a ban adds at each size, beyond the same list without bans: the processor time
    // (least against least) and the time to ready (the whole list in the roster file, median
    // against median).
    struct PerBan {
        double dCpuUs[nSizes];
        double dReadyUs[nSizes];
    };
    std::vector<PerBan> vPerBan(nLists);
    for (std::size_t nList = 0; nList < nLists; ++nList) {
        const Row& r0 = vRows[nList * nSizes];
        for (std::size_t nSize = 1; nSize < nSizes; ++nSize) {
            const Row& row = vRows[nList * nSizes + nSize];
            vPerBan[nList].dCpuUs[nSize] = (row.CpuS() - r0.CpuS()) / row.nBans * 1e6;
            vPerBan[nList].dReadyUs[nSize] = (row.ListMs() - r0.ListMs()) / row.nBans * 1e3;
        }
    }
    report.Line("What a ban adds, beyond the same list without bans (µs a ban):");
    report.Line("");
    report.Line("| figure | list items | at 1,000 bans | at 10,000 | at 100,000 | at 100,000 ÷ at 10,000 |");
    report.Line("|---|---:|---:|---:|---:|---:|");
    for (std::size_t nList = 0; fAllWhole && nList < nLists; ++nList) {
        const PerBan& per = vPerBan[nList];
        std::string strItems = std::to_string(kLists[nList].nItems) + KindText(kLists[nList].order);
        report.Printf("| processor time (least) | %s | %.2f | %.2f | %.2f | %s |", strItems.c_str(), per.dCpuUs[1],
                      per.dCpuUs[2], per.dCpuUs[3],
                      per.dCpuUs[2] > 0 ? Format("%.2f×", per.dCpuUs[3] / per.dCpuUs[2]).c_str() : "-");
        report.Printf("| time to ready (median) | %s | %.2f | %.2f | %.2f | %s |", strItems.c_str(), per.dReadyUs[1],
                      per.dReadyUs[2], per.dReadyUs[3],
                      per.dReadyUs[2] > 0 ? Format("%.2f×", per.dReadyUs[3] / per.dReadyUs[2]).c_str() : "-");
    }
    report.Line("");
    report.Line("At 1,000 bans the difference lies within the runs' spread, so that column says little. The time to");
    report.Line(
        "ready moves in the timers' steps: what 1,000 or 10,000 bans add (a few hundredths of a second of work)");
    report.Line("mostly fits in the wait for the next tick and shows as nothing or as a whole step, so its ratio says");
    report.Line(
        "little; at 100,000 bans, set beside the processor time, it says whether the set-up waits for anything");
    report.Line("but the bans' own work (at most one 500 ms step of the packet timer, at any size).");
    report.Line("");
    // Linear or better: the work a ban adds at 100,000 is no more than at 10,000 (a margin of
    // half again for a shared machine), with the list and without it.
    bool fLinear = fAllWhole;
    for (std::size_t nList = 0; fAllWhole && nList < nLists; ++nList)
        fLinear = fLinear && vPerBan[nList].dCpuUs[3] <= 1.5 * std::max(0.0, vPerBan[nList].dCpuUs[2]);
    for (std::size_t nList = 1; fAllWhole && nList < nLists; ++nList) {
        const Row& listed = vRows[nList * nSizes];
        const Row& base = vRows.front();
        report.Printf(
            "Without bans the 4,000-item list%s adds %.3f s of processor time and %.2f s to the time of the whole list.",
            KindText(listed.order), listed.CpuS() - base.CpuS(), (listed.ListMs() - base.ListMs()) / 1000);
        report.Line("");
    }
    report.Printf(
        "Set-up at scale, linear or better in the bans with and without the list, everything saved whole: %s.",
        Verdict(fLinear));
    // The goals' rows, without the list and with the 4,000 items: the processor time a ban
    // adds at 100,000 against at 10,000, and the time to ready that 100,000 bans add beyond
    // their own work (the set-up waits for nothing else a ban).
    std::string strGoals = flags.Get("goals", "");
    for (std::size_t nList = 0; nList < 2; ++nList) {
        const Row& r100k = vRows[nList * nSizes + 3];
        const PerBan& per = vPerBan[nList];
        bool fWhole = fAllWhole && r100k.All(&Run::fSaved) && r100k.All(&Run::fBansWhole) &&
                      r100k.All(&Run::fListWhole);
        const char* szList = nList == 0 ? "no server-side list" : "a 4,000-item server-side list";
        double dGrowth = fWhole && per.dCpuUs[2] > 0 ? per.dCpuUs[3] / per.dCpuUs[2] : -1;
        GoalRow(strGoals, 5, nList == 0 ? "5-bans" : "5-bans-list",
                std::string("set-up's processor time a ban adds, at 100,000 bans ÷ at 10,000 (") + szList +
                    "; the least of " + std::to_string(nRepeat) + " runs each)",
                dGrowth < 0 ? std::string("-") : Format("%.2f×", dGrowth), "≤ 1.5× (linear)",
                dGrowth < 0 ? -1 : dGrowth / 1.5, dGrowth >= 0 && dGrowth <= 1.5);
        // Beyond the work: what the bans add to the time to ready less the processor time they
        // add. The steps of the set-up wait for the timers' ticks, so work that ends just after
        // a tick waits for the next one: up to one step of the packet timer, at any size.
        double dBeyondS = fWhole ? (r100k.ListMs() - vRows[nList * nSizes].ListMs()) / 1000 -
                                       (r100k.CpuS() - vRows[nList * nSizes].CpuS())
                                 : 0;
        GoalRow(strGoals, 5, nList == 0 ? "5-ready" : "5-ready-list",
                std::string("time to ready that 100,000 bans add beyond their processor time (") + szList +
                    "; medians of " + std::to_string(nRepeat) + " runs: " + Format("%.2f", r100k.ListMs() / 1000) +
                    " s to ready, " + Format("%.2f", vRows[nList * nSizes].ListMs() / 1000) + " s without bans)",
                fWhole ? Format("%+.2f s", dBeyondS) : std::string("-"), "≤ 0.50 s (one packet-timer step)",
                fWhole ? std::max(0.0, dBeyondS) / kTimerStepS : -1, fWhole && dBeyondS <= kTimerStepS);
    }
    report.Line("");
    ServerTimeline(report, vRows.front().vRuns.front());
    return 0;
}
