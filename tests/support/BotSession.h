// The real bot under an end-to-end test: a private copy of vorbel.so (fresh process-wide
// objects for every test) loaded by the host stand-in in a temporary working directory that
// is the process's own while it lasts, started from the AccList.ini and options.dat written
// there, with standard error captured as the operator's console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/LocalServer.h"
#include "support/TempDir.h"
#include "tools/host/HostStandIn.h"

namespace vorbel {
namespace test {

// What the bot's files say before it starts.
struct BotFiles {
    // AccList.ini [User].
    std::string strUin = "100001";
    std::string strPassword;
    std::string strNick = "Bot";
    // AccList.ini [User] Host; empty: the server's login address.
    std::string strLoginHost;
    // Further [User] lines (e.g. "Login=md5\n", "Charset=cp1251\n").
    std::string strUserLines;
    // Roster entries besides the bot's own account: (UIN, nickname).
    std::vector<std::pair<std::string, std::string>> vContacts;
    // options.dat: times in seconds, short so that reconnects and keep-alives come quickly.
    uint16_t nTimeReconnect = 1;
    uint16_t nTimeSndPing = 600;
    uint16_t nTimeWaitPing = 540;
    // Each set-up stage's deadline in seconds, and the flood limit (0: the defaults).
    uint16_t nTimeSetup = 0;
    uint16_t nFloodLines = 0;
    uint16_t nFloodSeconds = 0;
    // Option flags by name, in order, over the default file with fBootEnter and fReconnect on.
    std::vector<std::pair<std::string, bool>> vFlags;
    // Role passwords (the default file has none).
    std::string strAdminPassword;
    std::string strModerPassword;
    // Further files of the working directory: (name, contents).
    std::vector<std::pair<std::string, std::string>> vFiles;
};

// The files' contents; strLoginHost stands in for an empty BotFiles::strLoginHost.
std::string AccListText(const BotFiles& files, const std::string& strLoginHost);
std::string OptionsImage(const BotFiles& files);
// Whether the option flag is set in an options.dat image.
bool FlagInImage(const std::string& strImage, const std::string& strName);

class BotSession {
public:
    BotSession() = default;
    // Unloads the library (its threads end) unless Unload() was called.
    ~BotSession();
    BotSession(const BotSession&) = delete;
    BotSession& operator=(const BotSession&) = delete;

    // Writes the files (strLoginAddress standing in for an empty BotFiles::strLoginHost),
    // copies the library into the directory and loads the copy; scripts and icqconnect are
    // the caller's. False with a reason in Error().
    bool Load(const BotFiles& files, const std::string& strLoginAddress);
    const std::string& Error() const { return strError; }
    // The host's Unload, once (the library stays mapped).
    void Unload();

    // The console so far (UTF-8).
    std::string Console() const { return capture.Text(); }
    std::size_t CountConsole(const std::string& strText) const;
    // Waits, without ticking the host, until the text has appeared nCount times.
    bool WaitConsole(const std::string& strText, int nTimeoutMs, std::size_t nCount = 1) const;

    const TempDir& Dir() const { return dir; }
    HostStandIn& Host() { return host; }
    const std::string& LibraryPath() const { return strLibrary; }

private:
    TempDir dir{true};
    StderrCapture capture;
    HostStandIn host;
    std::string strLibrary;
    std::string strError;
    bool fLoaded = false;
};

// The server's default rate classes with message sends allowed about two a second, for tests
// about the chat rather than the rate limits.
LocalServer::Options FastMessages();

// Threads and open descriptors of this process, each the smallest of samples taken over
// nWindowMs (short-lived reader, tick and stage threads come and go).
int QuietThreadCount(int nWindowMs);
int QuietDescriptorCount(int nWindowMs);

}  // namespace test
}  // namespace vorbel
