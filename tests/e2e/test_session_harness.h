// The bot under test for the session tests: a private copy of the real vorbel.so (so every
// test gets fresh process-wide objects) loaded by the host stand-in in a temporary working
// directory that holds its AccList.ini and options.dat, with standard error captured as the
// operator's console. Points the bot at a LocalServer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/HostStandIn.h"
#include "support/LocalServer.h"
#include "support/TempDir.h"

namespace session {

constexpr const char* kBotUin = "100001";
constexpr const char* kBotPassword = "botpass";
constexpr const char* kBotNick = "Bot";

struct BotConfig {
    std::string strUin = kBotUin;
    std::string strPassword = kBotPassword;
    std::string strNick = kBotNick;
    // AccList.ini [User] Host; empty: the server's login address.
    std::string strLoginHost;
    // Times in seconds (short, so that reconnects and keep-alives come quickly).
    uint16_t nTimeReconnect = 1;
    uint16_t nTimeSndPing = 600;
    uint16_t nTimeWaitPing = 540;
    // Option flags to switch, by name, over the defaults (fBootEnter and fReconnect on).
    std::vector<std::pair<std::string, bool>> vFlags;
    // Roster entries besides the bot's own account: (UIN, nickname).
    std::vector<std::pair<std::string, std::string>> vContacts;
};

class BotUnderTest {
public:
    BotUnderTest(const BotConfig& config, const vorbel::test::LocalServer& server);
    // Unloads the library (its threads end) unless Unloaded() was called.
    ~BotUnderTest();
    BotUnderTest(const BotUnderTest&) = delete;
    BotUnderTest& operator=(const BotUnderTest&) = delete;

    // Loads the copy, adds one script and calls icqconnect. False with a reason in Error().
    bool Start();
    const std::string& Error() const { return strError; }

    // The console so far (UTF-8).
    std::string Console() const;
    std::size_t CountConsole(const std::string& strText) const;
    // Waits until the text has appeared nCount times.
    bool WaitConsole(const std::string& strText, int nTimeoutMs, std::size_t nCount = 1) const;

    // A file of the working directory ("" when missing).
    std::string ReadWorkFile(const std::string& strName) const { return dir.ReadFile(strName); }
    HostStandIn& Host() { return host; }
    AMX* Script() { return lpScript; }
    const std::string& LibraryPath() const { return strLibrary; }
    // The host's Unload (the library stays mapped).
    void Unload();

private:
    BotConfig config;
    std::string strLoginHost;
    TempDir dir{true};
    StderrCapture capture;
    HostStandIn host;
    AMX* lpScript = nullptr;
    std::string strLibrary;
    std::string strError;
    bool fUnloaded = false;
};

// The options.dat image the bot starts with.
std::string OptionsImage(const BotConfig& config);
// The CP1251 bytes of a UTF-8 text, and back (for Russian console lines).
std::string Utf8(const std::string& strCp1251);

// Threads and open descriptors of this process, each the smallest of a few samples taken
// over nWindowMs (short-lived tick and stage threads come and go).
int QuietThreadCount(int nWindowMs = 600);
int QuietDescriptorCount(int nWindowMs = 600);

// Whether the option flag is set in an options.dat image.
bool FlagInImage(const std::string& strImage, const std::string& strName);

// A TCP port on 127.0.0.1 that refuses connections.
uint16_t ClosedPort();

// The data of every channel-1 frame the login service received from the UIN's connections.
std::vector<std::string> LoginRequests(const vorbel::test::LocalServer& server);

// (family, subtype) of every SNAC the UIN sent on its BOS connections, in order.
std::vector<std::pair<uint16_t, uint16_t>> SnacKinds(const vorbel::test::LocalServer& server,
                                                     const std::string& strUin);

}  // namespace session
