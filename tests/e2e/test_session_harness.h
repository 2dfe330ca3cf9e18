// The bot under test for the session tests: the real vorbel.so in a BotSession (a private
// copy in a temporary working directory that holds its AccList.ini and options.dat, the
// console captured), pointed at a LocalServer; and what the tests read of the server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/BotSession.h"
#include "support/LocalServer.h"
#include "support/LoopbackPeer.h"

namespace session {

constexpr const char* kBotUin = "100001";
constexpr const char* kBotPassword = "botpass";
constexpr const char* kBotNick = "Bot";

// AccList.ini and options.dat as the session tests start from (fBootEnter and fReconnect on).
struct BotConfig : vorbel::test::BotFiles {
    BotConfig() { strPassword = kBotPassword; }
};

class BotUnderTest {
public:
    BotUnderTest(const BotConfig& configIn, const vorbel::test::LocalServer& server)
        : config(configIn), strLoginAddress(server.LoginAddress()) {}
    BotUnderTest(const BotUnderTest&) = delete;
    BotUnderTest& operator=(const BotUnderTest&) = delete;

    // Loads the copy, adds one script and calls icqconnect. False with a reason in Error().
    bool Start();
    const std::string& Error() const { return strError; }

    // The console so far (UTF-8).
    std::string Console() const { return session.Console(); }
    std::size_t CountConsole(const std::string& strText) const {
        return session.CountConsole(strText);
    }
    // Waits until the text has appeared nCount times.
    bool WaitConsole(const std::string& strText, int nTimeoutMs, std::size_t nCount = 1) const {
        return session.WaitConsole(strText, nTimeoutMs, nCount);
    }

    // A file of the working directory ("" when missing).
    std::string ReadWorkFile(const std::string& strName) const {
        return session.Dir().ReadFile(strName);
    }
    HostStandIn& Host() { return session.Host(); }
    AMX* Script() { return lpScript; }
    const std::string& LibraryPath() const { return session.LibraryPath(); }
    // The host's Unload (the library stays mapped).
    void Unload() { session.Unload(); }

private:
    BotConfig config;
    std::string strLoginAddress;
    vorbel::test::BotSession session;  // unloads at the end unless Unload() was called
    AMX* lpScript = nullptr;
    std::string strError;
};

using vorbel::test::FlagInImage;
using vorbel::test::OptionsImage;

// The CP1251 bytes of a UTF-8 text, and back (for Russian console lines).
std::string Utf8(const std::string& strCp1251);

// Threads and open descriptors of this process, each the smallest of a few samples taken
// over nWindowMs (short-lived tick and stage threads come and go).
inline int QuietThreadCount(int nWindowMs = 600) {
    return vorbel::test::QuietThreadCount(nWindowMs);
}
inline int QuietDescriptorCount(int nWindowMs = 600) {
    return vorbel::test::QuietDescriptorCount(nWindowMs);
}

// A TCP port on 127.0.0.1 that refuses connections.
inline uint16_t ClosedPort() { return vorbel::test::RefusedLoopbackPort(); }

// The data of every channel-1 frame the login service received from the UIN's connections.
std::vector<std::string> LoginRequests(const vorbel::test::LocalServer& server);

// (family, subtype) of every SNAC the UIN sent on its BOS connections, in order.
std::vector<std::pair<uint16_t, uint16_t>> SnacKinds(const vorbel::test::LocalServer& server,
                                                     const std::string& strUin);

}  // namespace session
