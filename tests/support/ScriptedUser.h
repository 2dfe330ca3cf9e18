// A scripted ICQ user for end-to-end tests: logs in through the login and BOS services
// like a real client, sends channel-1 messages (charset 0x0000 raw bytes or 0x0002
// UCS-2), collects what it receives (messages, presence, authorisation, rate notices,
// errors, sign-off) on a reader thread of its own, and waits for it with time-outs.
// Uses the local server's codec, never the client's engine.
//
//   vorbel::test::ScriptedUser ann("100002", "annpass");
//   ASSERT_TRUE(ann.Login(server.LoginHost(), server.LoginPort()));
//   ann.SendText("100001", "/in Ann");                 // CP1251 bytes, charset 0
//   auto m = ann.WaitMessage("Welcome", 5000);        // ECMAScript regex on the UTF-8 text
//   ASSERT_TRUE(m) ; EXPECT_EQ(m->from, "100001");
//
// All methods are safe to call from any thread; waits return false / nullopt on time-out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/devserver/Accounts.h"

namespace vorbel {
namespace test {

class LocalServer;

class ScriptedUser {
public:
    struct Message {
        std::string from;      // sender UIN
        std::string cookie;    // the 8 cookie bytes as sent
        uint16_t channel = 1;  // 1, or 4 for old-style messages
        uint16_t charset = 0;  // channel 1: charset of the text fragment
        uint8_t type = 0x01;   // channel 4: message type
        std::string raw;       // the text bytes as on the wire
        std::string text;      // CP1251: raw for charset 0/3, converted from UCS-2 for 2
        std::string utf8;      // for logs and patterns (CP1251 or valid UTF-8 decoded)
    };
    struct Presence {
        std::string uin;
        bool online = false;
    };
    struct AuthEvent {
        std::string from;
        bool request = false;  // 0x0013/0x0019; false: a reply 0x0013/0x001B
        bool granted = false;  // replies only
        std::string reason;
    };
    struct RateNotice {
        uint16_t code = 0;
        uint16_t classId = 0;
        uint32_t level = 0;
    };
    struct SnacError {
        uint16_t family = 0;
        uint32_t requestId = 0;
        uint16_t code = 0;
    };
    enum class LoginStatus {
        kOk,
        kLoginError,     // the login service answered TLV 0x0008 (see LoginErrorCode())
        kCookieRefused,  // the BOS service signed the cookie off
        kNoConnection,   // connect failed or the peer closed early
        kTimeout,
        kProtocol,  // an answer the user could not make sense of
    };

    ScriptedUser(std::string uin, std::string password);
    ~ScriptedUser();  // Disconnect()
    ScriptedUser(const ScriptedUser&) = delete;
    ScriptedUser& operator=(const ScriptedUser&) = delete;

    const std::string& Uin() const { return uin_; }

    // Sign on with the MD5 login (key request, hashed password on channel 2) instead of the
    // roasted one; takes effect at the next Login.
    void UseMd5Login(bool on) { md5Login_ = on; }

    // The whole sign-on: login service, redirect, cookie, family versions, rate classes,
    // list request, list activation, status, client ready. True when on-line.
    bool Login(const std::string& host, uint16_t loginPort, int timeoutMs = 10000);
    bool Login(const LocalServer& server, int timeoutMs = 10000);
    LoginStatus LastLoginStatus() const;
    uint16_t LoginErrorCode() const;  // TLV 0x0008 of the last failed login
    std::string LoginCookie() const;  // TLV 0x0006 of the last login reply
    // Presents a cookie to the BOS service directly (to test its reuse); true when the
    // service answered with 0x0001/0x0003.
    bool SignOnWithCookie(const std::string& host, uint16_t bosPort, const std::string& cookie,
                          int timeoutMs = 5000);
    void Disconnect();  // closes the socket (no sign-off frame); idempotent
    bool Connected() const;

    // ---- sending ----
    // Channel-1 message with charset 0x0000: the bytes go out as they are (CP1251).
    // Returns the SNAC request id used.
    uint32_t SendText(const std::string& to, const std::string& cp1251Bytes);
    // Channel-1 message with charset 0x0002: the UTF-8 text converted to UCS-2 big-endian.
    uint32_t SendUcs2(const std::string& to, const std::string& utf8Text);
    // Channel-1 message with an explicit charset and raw text bytes, and optional cookie.
    uint32_t SendFragment(const std::string& to, uint16_t charset, const std::string& bytes,
                          const std::string& cookie = "");
    // Old-style channel-4 message of the given type.
    uint32_t SendChannel4(const std::string& to, uint8_t type, const std::string& text);
    void RequestAuthorisation(const std::string& to, const std::string& reason = "");
    void ReplyAuthorisation(const std::string& to, bool grant, const std::string& reason = "");
    // Adds a contact to this user's server-side list (0x0013/0x0008); returns the result
    // code of the acknowledgement, or -1 on time-out.
    int AddContact(const std::string& uin, const std::string& nick, uint16_t groupId,
                   uint16_t itemId, int timeoutMs = 5000);
    void SendSnac(uint16_t family, uint16_t subtype, uint32_t requestId, const std::string& body);
    void SendRaw(const std::string& bytes);  // anything at all, e.g. for fuzzing
    void SendKeepAlive();                    // 0x0002/0x0002 (the client's keep-alive)

    // ---- receiving ----
    std::vector<Message> Messages() const;  // every message received so far
    size_t MessageCount() const;
    // The first message not yet taken by a Wait... call whose UTF-8 text matches the
    // ECMAScript regex (searched, not anchored); it is taken. from: only this sender.
    std::optional<Message> WaitMessage(const std::string& pattern, int timeoutMs,
                                       const std::string& from = "");
    std::optional<Message> WaitMessageIf(const std::function<bool(const Message&)>& pred,
                                         int timeoutMs);
    // True when no matching message arrives within the time (for "never receives").
    bool NoMessageFor(int ms, const std::string& pattern = "");
    bool WaitPresence(const std::string& uin, bool online, int timeoutMs);
    std::optional<AuthEvent> WaitAuth(const std::string& from, bool request, int timeoutMs);
    std::optional<RateNotice> WaitRateNotice(uint16_t code, int timeoutMs);
    // 0x0004/0x0001 (or another family's error) for the request id.
    std::optional<SnacError> WaitError(uint32_t requestId, int timeoutMs);
    // The channel-4 sign-off's TLV 0x0009 code, or -1 when the connection just closed.
    std::optional<int> WaitSignOff(int timeoutMs);
    bool WaitClosed(int timeoutMs);
    // The server-side list of the last 0x0013/0x0006.
    std::vector<devserver::SsiItem> List() const;
    uint32_t KeepAliveAnswers() const;  // 0x0002/0x0003 received
    // Frames with a bad start marker seen (the reader stops reading after one), and
    // channel-2 frames too short for a SNAC header.
    uint32_t BadFrames() const;
    uint32_t ShortSnacs() const;
    // Every SNAC received as (family, subtype); for checks the helpers above lack.
    std::vector<std::pair<uint16_t, uint16_t>> SnacsReceived() const;

private:
    struct Impl;
    std::string uin_;
    std::string password_;
    bool md5Login_ = false;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test
}  // namespace vorbel
