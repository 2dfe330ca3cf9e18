// The bot of the end-to-end benchmarks: the plugin's code linked into the benchmark program
// (so that the engine's rate model and queue can be read while it runs), driven through the
// host stand-in from this thread as the host's main thread, in a temporary working directory
// that holds its AccList.ini and options.dat, with the console captured to a file.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/ChatBot.h"
#include "support/LocalServer.h"
#include "support/ScriptedUser.h"
#include "support/TempDir.h"
#include "tools/host/HostStandIn.h"

namespace bench {

constexpr const char* kBotUin = "100001";

struct BotSetup {
    // "127.0.0.1:port" of the login service.
    std::string strLoginAddress;
    // Option flags over the defaults (connect at start and reconnect on).
    std::vector<std::pair<std::string, bool>> vFlags;
    // Roster entries besides the bot's own account: (UIN, nickname).
    std::vector<std::pair<std::string, std::string>> vContacts;
    // The script echoes every line back to the chat with icqsendmessage from inside
    // OnICQMessage, as real scripts do.
    bool fEcho = false;
    // The flood limit in options.dat (0: the defaults).
    uint16_t nFloodLines = 0;
    uint16_t nFloodSeconds = 0;
};

class BenchBot {
public:
    explicit BenchBot(BotSetup setup);
    BenchBot(const BenchBot&) = delete;
    BenchBot& operator=(const BenchBot&) = delete;

    // Writes the files, loads the bridge, adds a script with OnICQMessage, calls icqconnect
    // and waits until the bot has its contact list (the working state). False with a reason.
    bool Start(int nTimeoutMs, std::string& strError);

    HostStandIn& Host() { return host; }
    AMX* Script() { return lpScript; }
    // OnICQMessage calls so far.
    uint64_t Delivered() const { return nDelivered.load(); }
    // Puts the contacts into the chat as "/in" would, and applies the speed regime.
    void PutInChat(const std::vector<std::string>& vUins);
    std::string Console() const { return capture.Text(); }
    const std::string& Dir() const { return dir.Path(); }

private:
    BotSetup setup;
    TempDir dir{true};
    StderrCapture capture;
    HostStandIn host;
    AMX* lpScript = nullptr;
    std::atomic<uint64_t> nDelivered{0};
};

// The bot's account and password on the server, as the end-to-end chat tests add it.
using chat::AddBotAccount;

// Members 100101, 100102 ... signed on as scripted users; their (UIN, nick) pairs go into the
// roster. Null entries where a sign-on failed.
std::vector<std::unique_ptr<vorbel::test::ScriptedUser>> SignOnMembers(
    vorbel::test::LocalServer& server, int nCount, std::vector<std::pair<std::string, std::string>>* lpContacts);

// The chat of the end-to-end benchmarks: the local server with the given options, nMembers
// scripted users signed on and in the roster, and the bot in the working state with every
// member in the chat.
class BenchChat {
public:
    BenchChat(const vorbel::test::LocalServer::Options& options, int nMembers,
              std::vector<std::pair<std::string, bool>> vFlags = {});
    // False after a line that names the program and the reason (on standard output once the
    // bot holds standard error for its console).
    bool Start(const char* szProgram);

    BenchBot& Bot() { return *lpBot; }

    vorbel::test::LocalServer server;
    BotSetup setup;
    std::vector<std::unique_ptr<vorbel::test::ScriptedUser>> vUsers;
    std::vector<std::string> vUins;

private:
    int nMembers;
    std::unique_ptr<BenchBot> lpBot;
};

}  // namespace bench
