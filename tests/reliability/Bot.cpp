// The bot under the reliability tests (see Bot.h).
#include "reliability/Bot.h"

namespace reliability {

void Bot::AddAccount(vorbel::test::LocalServer& server) const {
    server.AddAccount(kBotUin, config.strPassword, "Bot");
}

bool Bot::StartAt(const std::string& strLoginAddress) {
    BotConfig files = config;
    // The assignment drops the flags copied from config, so the next line adds them once, behind
    // the two defaults: {fHist} gives fSysHist, fAutoAdd, fHist.
    files.vFlags = {{"fSysHist", true}, {"fAutoAdd", false}};
    files.vFlags.insert(files.vFlags.end(), config.vFlags.begin(), config.vFlags.end());
    if (!session.Load(files, strLoginAddress)) {
        strError = session.Error();
        return false;
    }
    lpScript = Host().AddScript("reliability", true);
    // The native's result is not looked at: true from here means the connect was asked for, not
    // that a login succeeded.
    Host().CallNative(lpScript, "icqconnect");
    return true;
}

bool Bot::Start(const vorbel::test::LocalServer& server, bool fWait) {
    if (!StartAt(server.LoginAddress())) return false;
    // Each wait has its own kWaitMs, so a failure can take about 40 s.
    if (fWait && (!server.WaitOnline(kBotUin, kWaitMs) || !WaitConsole("Welcome!!!"))) {
        strError = "the bot did not come on-line:\n" + Console();
        return false;
    }
    return true;
}

// Earlier occurrences count too; to await a new one, pass the present Count plus one.
bool Bot::WaitConsole(const std::string& strText, int nTimeoutMs, std::size_t nCount) {
    return Host().TickUntil([&] { return Count(strText) >= nCount; }, nTimeoutMs);
}

}  // namespace reliability
