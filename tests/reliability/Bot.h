// The bot under the reliability tests: the real vorbel.so in a BotSession, with chosen
// secrets (account, administrator and moderator passwords), option flags and times, logged
// in to a LocalServer. The host ticks while the tests wait on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/BotSession.h"
#include "support/LocalServer.h"
#include "support/LoopbackPeer.h"

namespace reliability {

constexpr const char* kBotUin = "100001";
constexpr int kWaitMs = 20000;

// Option flags over the defaults, which this fixture sets to fBootEnter, fReconnect, fSysHist
// on and fAutoAdd off.
struct BotConfig : vorbel::test::BotFiles {
    BotConfig() { strPassword = "Acct-Pw-7q"; }
};

class Bot {
public:
    explicit Bot(const BotConfig& configIn) : config(configIn) {}
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    // The bot's account on the server, with the configured password.
    void AddAccount(vorbel::test::LocalServer& server) const;
    // Writes the files, loads the copy, adds a script and calls icqconnect; with fWait also
    // waits until the bot is on-line and has greeted the console. False with Error().
    bool Start(const vorbel::test::LocalServer& server, bool fWait = true);
    // The same against a login address (host:port) without waiting, for a bot in a process
    // other than the server's.
    bool StartAt(const std::string& strLoginAddress);
    const std::string& Error() const { return strError; }
    void Unload() { session.Unload(); }

    std::string Console() const { return session.Console(); }
    std::size_t Count(const std::string& strText) const { return session.CountConsole(strText); }
    // Waits until the console holds the text nCount times (the host ticking meanwhile).
    bool WaitConsole(const std::string& strText, int nTimeoutMs = kWaitMs, std::size_t nCount = 1);
    const TempDir& Dir() const { return session.Dir(); }
    HostStandIn& Host() { return session.Host(); }
    AMX* Script() { return lpScript; }

private:
    BotConfig config;
    vorbel::test::BotSession session;  // unloads at the end unless Unload() was called
    AMX* lpScript = nullptr;
    std::string strError;
};

inline bool WaitFor(const std::function<bool()>& fn, int nTimeoutMs = kWaitMs) {
    return vorbel::test::WaitFor(fn, nTimeoutMs);
}

// Threads and descriptors of this process: the smallest of samples over a short window.
inline int QuietThreads() { return vorbel::test::QuietThreadCount(800); }
inline int QuietDescriptors() { return vorbel::test::QuietDescriptorCount(800); }

}  // namespace reliability
