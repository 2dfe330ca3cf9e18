// The bot under the reliability tests: a private copy of the real vorbel.so in the host
// stand-in, in a temporary working directory that is the process's own, with chosen secrets
// (account, administrator and moderator passwords), option flags and times, logged in to a
// LocalServer. Standard error is captured as the operator's console.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/HostStandIn.h"
#include "support/LocalServer.h"
#include "support/TempDir.h"

namespace reliability {

constexpr const char* kBotUin = "100001";
constexpr int kWaitMs = 20000;

struct BotConfig {
    std::string strPassword = "Acct-Pw-7q";
    std::string strAdminPassword;
    std::string strModerPassword;
    std::string strLoginHost;  // empty: the server's login address
    uint16_t nTimeReconnect = 1;
    uint16_t nTimeSndPing = 600;
    uint16_t nTimeWaitPing = 540;
    // Over the defaults, which this fixture sets to fBootEnter, fReconnect, fSysHist on and
    // fAutoAdd off.
    std::vector<std::pair<std::string, bool>> vFlags;
};

class Bot {
public:
    explicit Bot(const BotConfig& config);
    ~Bot();  // unloads unless Unload() was called
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    // The bot's account on the server, with the configured password.
    void AddAccount(vorbel::test::LocalServer& server) const;
    // Writes the files, loads the copy, adds a script and calls icqconnect; with fWait also
    // waits until the bot is on-line and has greeted the console. False with Error().
    bool Start(const vorbel::test::LocalServer& server, bool fWait = true);
    const std::string& Error() const { return strError; }
    void Unload();

    std::string Console() const { return capture.Text(); }
    std::size_t Count(const std::string& strText) const;
    // Waits until the console holds the text nCount times (the host ticking meanwhile).
    bool WaitConsole(const std::string& strText, int nTimeoutMs = kWaitMs, std::size_t nCount = 1);
    const TempDir& Dir() const { return dir; }
    HostStandIn& Host() { return host; }
    AMX* Script() { return lpScript; }

private:
    BotConfig config;
    TempDir dir{true};
    StderrCapture capture;
    HostStandIn host;
    AMX* lpScript = nullptr;
    std::string strError;
    bool fLoaded = false;
};

// Polls fn every few milliseconds until it holds or the time runs out.
bool WaitFor(const std::function<bool()>& fn, int nTimeoutMs = kWaitMs);

// Threads and descriptors of this process: the smallest of samples over a short window
// (short-lived reader and stage threads come and go).
int QuietThreads();
int QuietDescriptors();

}  // namespace reliability
