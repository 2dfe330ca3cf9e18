// The bot under test for the chat tests: the real vorbel.so in a BotSession with two scripts
// (one with OnICQMessage, one without), logged in to a LocalServer; scripted ICQ users talk
// to it. The console is the captured standard error, the history the directory's
// ChatHist.txt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/test_session_harness.h"
#include "support/BotSession.h"
#include "support/LocalServer.h"
#include "support/LoopbackPeer.h"
#include "support/ScriptedUser.h"

namespace chat {

constexpr const char* kBotUin = "100001";
constexpr const char* kAdminPassword = "adm1n";
constexpr int kWaitMs = 15000;

struct ChatConfig {
    // Option flags over the defaults (fBootEnter, fReconnect, fSysHist and fAutoAdd off are
    // set by the fixture).
    std::vector<std::pair<std::string, bool>> vFlags;
    // Roster entries besides the bot's own account.
    std::vector<std::pair<std::string, std::string>> vContacts;
    // The flood limit (0: the defaults).
    uint16_t nFloodLines = 0;
    uint16_t nFloodSeconds = 0;
};

class ChatBot {
public:
    ChatBot(const ChatConfig& configIn, vorbel::test::LocalServer& serverIn)
        : config(configIn), server(serverIn) {}
    ChatBot(const ChatBot&) = delete;
    ChatBot& operator=(const ChatBot&) = delete;

    // Loads the copy, adds the two scripts, calls icqconnect and waits until the bot is
    // on-line at the server, which must hold the account (AddBotAccount). False with a
    // reason in Error().
    bool Start();
    const std::string& Error() const { return strError; }

    std::string Console() const { return session.Console(); }
    bool WaitConsole(const std::string& strText, int nTimeoutMs = kWaitMs,
                     std::size_t nCount = 1) const {
        return session.WaitConsole(strText, nTimeoutMs, nCount);
    }
    std::string History() const { return session.Dir().ReadFile("ChatHist.txt"); }
    std::string File(const std::string& strName) const { return session.Dir().ReadFile(strName); }

    HostStandIn& Host() { return session.Host(); }
    AMX* Listener() { return lpListener; }
    AMX* Quiet() { return lpQuiet; }
    // Ticks the host until OnICQMessage has been called nCount times in all.
    bool WaitScripts(std::size_t nCount, int nTimeoutMs = kWaitMs);

private:
    ChatConfig config;
    vorbel::test::LocalServer& server;
    vorbel::test::BotSession session;  // unloads at the end
    AMX* lpListener = nullptr;
    AMX* lpQuiet = nullptr;
    std::string strError;
};

// Message sends allowed about two a second: the chat tests are about the chat, not about the
// rate limits (which have tests of their own).
using vorbel::test::FastMessages;

// The bot's account on the server (kBotUin, the harness's password and nick).
void AddBotAccount(vorbel::test::LocalServer& server);

// A user signed on to the server; fails the test when it cannot sign on.
std::unique_ptr<vorbel::test::ScriptedUser> SignOn(vorbel::test::LocalServer& server,
                                                   const std::string& strUin);

// Sends "/in NICK" and waits for the welcome.
bool Enter(vorbel::test::ScriptedUser& user, const std::string& strNick);

// Relayed lines waiting for the same member leave joined (CR LF between them), so lines are
// awaited line by line: each pattern (ECMAScript, searched) must match a line of the bot's
// messages, in this order; other lines are passed over. The lines matched go into vLines.
bool WaitLines(vorbel::test::ScriptedUser& user, const std::vector<std::string>& vPatterns,
               std::vector<std::string>* lpLines = nullptr, int nTimeoutMs = kWaitMs);

// Waits until fn holds, re-checking every few milliseconds.
inline bool WaitFor(const std::function<bool()>& fn, int nTimeoutMs = kWaitMs) {
    return vorbel::test::WaitFor(fn, nTimeoutMs);
}

// A chat test: the server holding the bot's account is up before each test; StartBot brings
// the bot in.
class ChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        AddBotAccount(server);
        ASSERT_TRUE(server.Start());
    }

    void StartBot(const ChatConfig& config = ChatConfig()) {
        bot = std::make_unique<ChatBot>(config, server);
        ASSERT_TRUE(bot->Start()) << bot->Error();
    }

    vorbel::test::LocalServer server{FastMessages()};
    std::unique_ptr<ChatBot> bot;
};

}  // namespace chat
