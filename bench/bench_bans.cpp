// Set-up time against the size of the ban list: the real plugin, loaded by the host stand-in,
// starts with 0, 1,000, 10,000 and 100,000 bans in banfile.txt and logs in to the local
// server; the time from icqconnect to "Welcome!!!" (the server's list imported, the roster
// saved, the chat open) and the time of the save at Unload, which writes every ban and
// contact back. Its section goes to bench/bans-results.md (scripts/bench.sh --bans).
#include <dirent.h>

#include <string>
#include <vector>

#include "BenchCommon.h"
#include "e2e/test_session_harness.h"

using namespace bench;

namespace {

std::string Format(const char* szFormat, double dValue) {
    char szText[64];
    std::snprintf(szText, sizeof szText, szFormat, dValue);
    return szText;
}

struct Run {
    int nBans = 0;
    double dSetupMs = -1;
    double dUnloadMs = -1;
    bool fSaved = false;
    bool fBansWhole = false;
    bool fNoTemporary = false;
    std::size_t nBanBytes = 0;
};

std::string BanFile(int nBans) {
    std::string strText;
    for (int i = 0; i < nBans; ++i) {
        std::string strUin = std::to_string(200000000 + i);
        strText += strUin + " - banned " + strUin + "\r\n";
    }
    return strText;
}

bool NoTemporaryFile(const std::string& strDir) {
    bool fNone = true;
    if (DIR* lpDir = opendir(strDir.c_str())) {
        while (dirent* lpEntry = readdir(lpDir)) fNone = fNone && std::strstr(lpEntry->d_name, ".tmp") == nullptr;
        closedir(lpDir);
    }
    return fNone;
}

Run Measure(int nBans, double dTimeoutMs) {
    Run run;
    run.nBans = nBans;
    vorbel::test::LocalServer server;
    server.AddAccount(session::kBotUin, session::kBotPassword, session::kBotNick);
    if (!server.Start()) {
        std::fprintf(stderr, "bench_bans: the local server did not start\n");
        return run;
    }
    std::string strBans = BanFile(nBans);
    run.nBanBytes = strBans.size();
    session::BotConfig config;
    config.vFiles = {{"banfile.txt", strBans}};
    session::BotUnderTest bot(config, server);
    double dStart = NowMs();
    if (!bot.Start()) {
        std::fprintf(stderr, "bench_bans: %s\n", bot.Error().c_str());
        return run;
    }
    if (bot.WaitConsole("Welcome!!!", static_cast<int>(dTimeoutMs))) run.dSetupMs = NowMs() - dStart;
    double dUnload = NowMs();
    bot.Unload();
    run.dUnloadMs = NowMs() - dUnload;
    for (const std::string& strLine : bot.Host().LogTexts())
        run.fSaved |= strLine.find("options, passwords, bans and commands saved") != std::string::npos;
    run.fBansWhole = bot.ReadWorkFile("banfile.txt") == strBans;
    run.fNoTemporary = NoTemporaryFile(".");
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    double dTimeoutMs = flags.Number("timeout", 300) * 1000;
    Report report(flags.Get("out", ""));
    const int kSizes[] = {0, 1000, 10000, 100000};
    std::vector<Run> vRuns;
    for (int nBans : kSizes) vRuns.push_back(Measure(nBans, dTimeoutMs));

    report.Line("## Set-up with a large ban list");
    report.Line("");
    report.Line("The real plugin in the host stand-in against the local server, one run per size: the time from");
    report.Line("`icqconnect` to \"Welcome!!!\" (logged in, the server's list imported, the roster with every banned");
    report.Line("contact saved to AccList.ini, the chat open), and the host's `Unload` with its save of every file.");
    report.Line("The bar: set-up with 100,000 bans within the time of an empty list plus a few seconds.");
    report.Line("");
    report.Line("| bans | banfile.txt | set-up | beyond the empty list | Unload and its save | saved, bans whole, no temporary file |");
    report.Line("|---:|---:|---:|---:|---:|---|");
    double dBase = vRuns.front().dSetupMs;
    for (const Run& run : vRuns) {
        std::string strSetup = run.dSetupMs < 0 ? std::string("**not within the timeout**") : Format("%.2f s", run.dSetupMs / 1000);
        std::string strBeyond = run.dSetupMs < 0 || dBase < 0 ? std::string("-") : Format("%+.2f s", (run.dSetupMs - dBase) / 1000);
        report.Printf("| %d | %zu bytes | %s | %s | %.2f s | %s, %s, %s |", run.nBans, run.nBanBytes, strSetup.c_str(),
                      strBeyond.c_str(), run.dUnloadMs / 1000, run.fSaved ? "yes" : "**no**", run.fBansWhole ? "yes" : "**no**",
                      run.fNoTemporary ? "yes" : "**no**");
    }
    const Run& last = vRuns.back();
    bool fMet = last.dSetupMs >= 0 && dBase >= 0 && last.dSetupMs - dBase < 5000 && last.fSaved && last.fBansWhole;
    report.Line("");
    report.Printf("Set-up with 100,000 bans within the empty list's plus 5 s, saved whole: %s.", Verdict(fMet));
    report.Line("");
    return 0;
}
