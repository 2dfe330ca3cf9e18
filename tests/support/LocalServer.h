// In-process local OSCAR server for tests: the server of `vorbel devserver` started on
// ephemeral loopback ports on a thread of its own, with accounts, rate profiles, faults
// on demand and counters reachable from the test's thread. Independent of the client's
// engine (it only uses tools/devserver).
//
//   vorbel::test::LocalServer server;
//   server.AddAccount("100001", "botpass", "Bot");
//   server.AddAccount("100002", "annpass", "Ann");
//   ASSERT_TRUE(server.Start());
//   // point the client at server.LoginHost() / server.LoginPort() ...
//   ASSERT_TRUE(server.WaitOnline("100001", 10000));
//   server.DropSession("100001");
//
// Every method may be called from any thread. Methods that change the server run on
// its loop and return when they took effect. Waits take a time-out in milliseconds and
// return false when it ran out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/devserver/Server.h"

namespace vorbel {
namespace test {

using devserver::Counters;
using devserver::OutputFaults;
using devserver::RateClass;
using devserver::RateProfile;
using devserver::ReceivedFrame;
using devserver::Service;
using devserver::SsiItem;

class LocalServer {
public:
    struct Options {
        uint16_t loginPort = 0;  // 0: ephemeral
        uint16_t bosPort = 0;
        std::string stateFile;  // empty: lists in memory only
        RateProfile profile = RateProfile::Default();
        bool rateEnforcement = true;
        // Rate levels follow a clock that only AdvanceClock() moves: a flood with the clock
        // standing still lowers the level exactly as the formula with elapsed 0 predicts.
        bool manualClock = false;
        // Echo the server's log lines to standard error (also when VORBEL_DEVSERVER_LOG is set).
        bool echoLog = false;
    };

    LocalServer();
    explicit LocalServer(Options options);
    ~LocalServer();  // Stop()
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Binds the services on 127.0.0.1 and starts the loop thread. Accounts added before
    // Start() are there from the first connection.
    bool Start(std::string* error = nullptr);
    // Stops the loop, closes every socket and joins the thread (idempotent).
    void Stop();
    bool Running() const;

    std::string LoginHost() const { return "127.0.0.1"; }
    uint16_t LoginPort() const;
    uint16_t BosPort() const;
    std::string LoginAddress() const;  // "127.0.0.1:<login port>"

    // ---- accounts and lists ----
    void AddAccount(const std::string& uin, const std::string& password, const std::string& nick);
    // Contacts that list this UIN get 0x000E when they add it without its grant.
    void SetRequiresAuth(const std::string& uin, bool on);
    // The account's server-side list as the server holds it now.
    std::vector<SsiItem> List(const std::string& uin);
    void SetList(const std::string& uin, const std::vector<SsiItem>& items);
    // Adds a contact item (and its group when missing) to owner's list, as if owner had
    // added it: owner then gets the contact's presence notices.
    void AddContact(const std::string& owner, const std::string& contactUin,
                    const std::string& nick, const std::string& group = "General");

    // ---- rate profiles ----
    // Affects sessions that sign on afterwards.
    void SetProfile(const RateProfile& profile);
    void SetRateEnforcement(bool on);
    // One class holding every SNAC the client sends, with the given numbers (max is
    // also the start level): the small window of rate tests.
    static RateProfile SingleClassProfile(uint32_t window, uint32_t clear, uint32_t alert,
                                          uint32_t limit, uint32_t disconnect, uint32_t max);
    void AdvanceClock(uint64_t ms);  // manualClock only

    // ---- faults on demand ----
    bool DropSession(const std::string& uin);  // close the BOS connection without a word
    // Channel-4 sign-off with TLV 0x0009 = code (1: "signed on elsewhere"), then close.
    bool SignOff(const std::string& uin, uint16_t code = 1);
    void SetSilent(bool on, const std::string& uin = "");  // "" = every connection
    bool SetRefuse(bool on, Service service);              // connections are refused while on
    void SetOutputFaults(const OutputFaults& faults);      // delay / split every frame
    void SetDelay(uint32_t ms);
    void SetSplit(uint32_t pieceBytes, uint32_t pauseMs);  // 0 bytes: off
    bool SendBadMarker(const std::string& uin);
    bool SendTruncatedSnac(const std::string& uin, size_t bytes = 7);
    bool SendGarbage(const std::string& uin, size_t bytes = 64);
    // Login replies (for the UIN, or every UIN when empty) carry TLV 0x0008 = code;
    // 0 restores normal logins.
    void SetLoginError(uint16_t code, const std::string& uin = "");
    void SetLoginScreenName(const std::string& uin, const std::string& name);
    bool SendRateNotice(const std::string& uin, uint16_t code, uint16_t classId,
                        int64_t level = -1);
    bool SendServerPause(const std::string& uin);
    // Old-style channel-4 message from `from` to the on-line `to` (type 0x06 request,
    // 0x07 refused, 0x08 granted, 0x0C added you, 0x01 plain, 0x04 URL, 0xE8.. auto);
    // text is CP1251.
    bool SendSystemMessage(const std::string& from, const std::string& to, uint8_t type,
                           const std::string& text = "");
    bool SendSnac(const std::string& uin, uint16_t family, uint16_t subtype, uint32_t requestId,
                  const std::string& body);
    // The control commands of `vorbel devserver` (see its --help), e.g. "delay 200".
    std::string Control(const std::string& line);

    // ---- observing ----
    bool IsOnline(const std::string& uin) const;  // signed on and client ready
    bool WaitOnline(const std::string& uin, int timeoutMs) const;
    bool WaitOffline(const std::string& uin, int timeoutMs) const;
    Counters GetCounters(const std::string& uin) const;
    // Every frame clients sent, in arrival order (the latest 100000 frames / 32 MB).
    std::vector<ReceivedFrame> Received() const;
    // Every frame the server sent (uin, service, channel, data), e.g. fuzzing seeds.
    std::vector<ReceivedFrame> Sent() const;
    void ClearReceived();  // clears both records
    // SNACs (family, subtype, request id, body) that uin sent on its BOS connection.
    struct SnacRecord {
        uint16_t family;
        uint16_t subtype;
        uint32_t requestId;
        std::string body;
    };
    std::vector<SnacRecord> SnacsFrom(const std::string& uin) const;
    // Waits until uin has sent `count` SNACs of (family, subtype) in total (since the
    // start or the last ClearReceived).
    bool WaitForSnac(const std::string& uin, uint16_t family, uint16_t subtype, int timeoutMs,
                     size_t count = 1) const;
    std::vector<std::string> LogLines() const;
    // Waits for a log line containing the text (plain substring).
    bool WaitForLog(const std::string& text, int timeoutMs) const;
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) const;

    // The server itself, for what the wrappers above do not cover; call its loop-thread
    // operations through Raw().Call(...).
    devserver::Server& Raw();

private:
    bool OnLoop(const std::function<void(devserver::Server&)>& fn);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test
}  // namespace vorbel
