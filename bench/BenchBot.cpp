// The bot of the end-to-end benchmarks (see BenchBot.h).
#include "BenchBot.h"

#include <chrono>
#include <thread>

#include "bot/BotLock.h"
#include "bot/Contacts.h"
#include "e2e/test_session_harness.h"
#include "oscar/OutQueue.h"
#include "plugin/IcqPlug.h"

namespace bench {

namespace {

// The initialiser is positional, so the order has to follow the fields of PluginEntryPoints. The
// functions are linked into this program, which is why PutInChat can reach lpclList and hBotLock
// directly.
const PluginEntryPoints kLinkedEntryPoints{PluginSupports, PluginLoad,      PluginUnload,
                                           PluginAmxLoad,  PluginAmxUnload, PluginProcessTick};

}  // namespace

BenchBot::BenchBot(BotSetup setupIn) : setup(std::move(setupIn)) {}

bool BenchBot::Start(int nTimeoutMs, std::string& strError) {
    session::BotConfig config;
    config.vContacts = setup.vContacts;
    // The benchmark's own values go first and the caller's after them, so a name repeated in
    // setup.vFlags stands later in the list than its value here.
    config.vFlags = {{"fSysHist", false}, {"fHist", false}, {"fAutoAdd", false}};
    config.vFlags.insert(config.vFlags.end(), setup.vFlags.begin(), setup.vFlags.end());
    config.nFloodLines = setup.nFloodLines;
    config.nFloodSeconds = setup.nFloodSeconds;
    std::string strIni = "[User]\nUIN=" + std::string(kBotUin) + "\nName=" + config.strNick +
                         "\nPass=" + config.strPassword + "\nHost=" + setup.strLoginAddress + "\n\n";
    // count has to equal the number of pairs that follow, numbered from 0: two contacts give
    // count=2 with UIN0, Name0, UIN1 and Name1.
    strIni += "[Accounts]\ncount=" + std::to_string(setup.vContacts.size()) + "\n";
    for (std::size_t i = 0; i < setup.vContacts.size(); ++i) {
        strIni += "UIN" + std::to_string(i) + "=" + setup.vContacts[i].first + "\n";
        strIni += "Name" + std::to_string(i) + "=" + setup.vContacts[i].second + "\n";
    }
    dir.WriteFile("AccList.ini", strIni);
    dir.WriteFile("options.dat", session::OptionsImage(config));
    if (!host.UseEntryPoints(kLinkedEntryPoints)) {
        strError = host.Error();
        return false;
    }
    lpScript = host.AddScript("listener", true);
    // Every call is counted, even one with an unexpected number of arguments; the echo needs
    // exactly two and sends back the second. The lambda holds this, so the object must outlive the
    // script's use.
    host.AddPublic(lpScript, "OnICQMessage", [this](const std::vector<std::string>& vArgs) {
        ++nDelivered;
        if (setup.fEcho && vArgs.size() == 2) host.CallNative(lpScript, "icqsendmessage", {vArgs[1]});
    });
    host.CallNative(lpScript, "icqconnect");
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // This thread plays the host's main thread, so the wait has to keep ticking and not just
    // sleep. The deadline is tested between ticks, so a slow tick can overrun nTimeoutMs.
    while (Console().find("Welcome!!!") == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) {
            strError = "the bot did not reach the working state:\n" + Console();
            return false;
        }
        host.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The whole list is marked under one hold of hBotLock, and the inner braces release it before
// SetTimeReg runs with every flag set.
void BenchBot::PutInChat(const std::vector<std::string>& vUins) {
    {
        BotLockGuard lock(hBotLock);
        for (const std::string& strUin : vUins) lpclList->SetChatByUIN(strUin.c_str(), true);
    }
    SetTimeReg();
}

// Adds all the accounts before the first login. Index i stands for UIN 100101 + i, so i = 2 is
// 100103 with the nickname m3; a failed login keeps its place as a null entry, so later indexes do
// not shift.
std::vector<std::unique_ptr<vorbel::test::ScriptedUser>> SignOnMembers(
    vorbel::test::LocalServer& server, int nCount, std::vector<std::pair<std::string, std::string>>* lpContacts) {
    std::vector<std::unique_ptr<vorbel::test::ScriptedUser>> vUsers;
    for (int i = 0; i < nCount; ++i) {
        std::string strUin = std::to_string(100101 + i);
        server.AddAccount(strUin, "pw" + strUin, "user" + strUin);
        if (lpContacts != nullptr) lpContacts->push_back({strUin, "m" + std::to_string(i + 1)});
    }
    for (int i = 0; i < nCount; ++i) {
        std::string strUin = std::to_string(100101 + i);
        auto user = std::make_unique<vorbel::test::ScriptedUser>(strUin, "pw" + strUin);
        if (!user->Login(server)) user.reset();
        vUsers.push_back(std::move(user));
    }
    return vUsers;
}

BenchChat::BenchChat(const vorbel::test::LocalServer::Options& options, int nMembersIn,
                     std::vector<std::pair<std::string, bool>> vFlags)
    : server(options), nMembers(nMembersIn) {
    setup.vFlags = std::move(vFlags);
}

bool BenchChat::Start(const char* szProgram) {
    AddBotAccount(server);
    if (!server.Start()) {
        fprintf(stderr, "%s: the local server did not start\n", szProgram);
        return false;
    }
    // The address is read only after the server has started, and SignOnMembers fills the roster;
    // both must be in setup before the next step copies it.
    setup.strLoginAddress = server.LoginAddress();
    vUsers = SignOnMembers(server, nMembers, &setup.vContacts);
    for (std::size_t i = 0; i < vUsers.size(); ++i)
        if (!vUsers[i]) {
            fprintf(stderr, "%s: member %zu did not sign on\n", szProgram, i + 1);
            return false;
        }
    // BenchBot takes setup by value, so later changes to the public member do not reach this bot.
    lpBot.reset(new BenchBot(setup));
    std::string strError;
    if (!lpBot->Start(30000, strError)) {
        // Standard error is the bot's console now.
        fprintf(stdout, "%s: %s\n", szProgram, strError.c_str());
        return false;
    }
    for (auto& contact : setup.vContacts) vUins.push_back(contact.first);
    lpBot->PutInChat(vUins);
    return true;
}

}  // namespace bench
