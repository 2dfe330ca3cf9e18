// The local OSCAR server: a login service and a BOS service on one single-threaded event
// loop over non-blocking sockets, with rate enforcement, faults on demand and counters.
// Everything but the members marked thread-safe runs on the loop's thread; other threads
// reach the loop through Post/Call.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/Codec.h"
#include "tools/devserver/RateLimits.h"

namespace devserver {

struct ServerOptions {
    std::string bindAddress = "127.0.0.1";
    uint16_t loginPort = 5190;  // 0: an ephemeral port, see LoginPort()
    uint16_t bosPort = 5191;
    // The host named in the login reply's "address:port"; empty: the bind address, or
    // 127.0.0.1 when binding to all interfaces.
    std::string advertisedHost;
    std::string stateFile;  // empty: lists live in memory only
    RateProfile profile = RateProfile::Default();
    bool rateEnforcement = true;
    // Rate levels use a clock that only AdvanceClock moves (for exact rate tests).
    bool manualClock = false;
    // Where log lines go (UTF-8, no trailing newline); empty: standard error.
    std::function<void(const std::string&)> log;
};

// Per-UIN counters; thread-safe to read.
struct Counters {
    uint64_t logins = 0;             // successful BOS sign-ons
    uint64_t loginFailures = 0;      // login replies with an error code
    uint64_t messagesIn = 0;         // 0x0004/0x0006 received from this UIN
    uint64_t messagesDelivered = 0;  // 0x0004/0x0007 sent to this UIN
    uint64_t offlineErrors = 0;      // 0x0004/0x0001 code 4 sent to this UIN
    uint64_t rateWarnings = 0;
    uint64_t rateDrops = 0;  // SNACs dropped while limited
    uint64_t rateDisconnects = 0;
};

// One frame received from a client, recorded for tests (thread-safe to read).
struct ReceivedFrame {
    std::string uin;   // empty until the connection named its UIN
    bool bos = false;  // false: the login service
    uint8_t channel = 0;
    std::string data;  // frame data (for channel 2: SNAC header and body)
};

enum class Service { kLogin, kBos };

// The stages of a client's set-up at which a connection can be made to misbehave, and how
// (SetStageFault). The malformed replies are login replies only.
enum class SetupStage {
    kLoginGreeting,
    kLoginReply,
    kBosGreeting,
    kBosFamilies,
    kBosRates,
    kBosList
};
enum class Misbehaviour {
    kSilent,      // the frame and everything after it withheld; input ignored; kept open
    kSlow,        // the frame (and what follows it) sent 3 s late; the session goes on
    kTrickle,     // the frame one byte a second; input ignored afterwards
    kHold,        // a frame announcing 65,535 bytes, a few sent, the rest held for ever
    kCutHeader,   // only the frame's 6-byte header, then the connection closed
    kCutHalf,     // half of the frame's data, then closed
    kCutOne,      // all but the last byte, then closed
    kEmpty,       // login reply: no TLVs at all
    kNoCookie,    // login reply without TLV 0x0006
    kNoAddress,   // login reply without TLV 0x0005
    kShortError,  // login reply whose error code TLV holds one byte
    kTlvPast,     // login reply with a TLV whose length runs past the frame
    kCookiePast,  // login reply whose cookie TLV runs past the frame
    kSnacData,    // login reply: a SNAC (0x0017/0x0003) in the channel-4 frame
    kSnacFrame,   // login reply: a channel-2 frame with a message SNAC instead
};
// Names as the control command takes them; false for an unknown name or a malformed reply
// asked of a stage that is no login reply.
bool ParseStageFault(const std::string& stage, const std::string& how, SetupStage& outStage,
                     Misbehaviour& outHow);

// Faults that change how every frame is sent.
struct OutputFaults {
    uint32_t delayMs = 0;       // hold every frame this long before it is written
    uint32_t splitBytes = 0;    // write frames in pieces of this many bytes ...
    uint32_t splitPauseMs = 0;  // ... with this pause between the pieces
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds both services (and loads the state file). False with a message on failure.
    bool Open(std::string& error);
    // Runs the loop until Stop(); call once, after Open().
    void Run();
    // Thread-safe; async-signal-safe as well (it only writes to the wake pipe).
    void Stop();
    // Thread-safe: queues fn for the loop's thread (before Open() and after the loop has
    // ended it runs at once on the caller's thread).
    void Post(std::function<void()> fn);
    // Thread-safe: runs fn on the loop's thread and waits for it. Before Open() and after
    // the loop has ended, fn runs on the caller's thread.
    void Call(const std::function<void()>& fn);
    // Reads control lines from this descriptor (the program passes standard input);
    // replies are written to replyFd. End of input only stops the reading.
    void AttachControl(int fd, int replyFd);

    uint16_t LoginPort() const { return loginPort_; }
    uint16_t BosPort() const { return bosPort_; }
    const std::string& BindAddress() const { return options_.bindAddress; }

    // ---- loop-thread operations (through Post/Call from other threads) ----
    AccountStore& Accounts() { return accounts_; }
    void PutAccount(const Account& account);
    void SetProfile(const RateProfile& profile);  // for sessions that sign on afterwards
    const RateProfile& Profile() const { return options_.profile; }
    void SetRateEnforcement(bool on) { options_.rateEnforcement = on; }
    void AdvanceClock(uint64_t ms) { manualNowMs_ += ms; }

    bool IsOnline(const std::string& uin) const;  // signed on and client ready
    std::vector<std::string> OnlineUins() const;

    // Faults. Those returning bool are false when the UIN has no session; for SetSilent
    // and SetLoginError an empty uin means every connection (and the ones to come).
    bool DropSession(const std::string& uin);              // close without a word
    bool SignOff(const std::string& uin, uint16_t code);   // channel 4, TLV 0x0009
    void SetSilent(bool on, const std::string& uin = "");  // read, never answer
    void SetUnlimited(bool on, const std::string& uin);    // no rate limits for the UIN
    bool SetRefuse(bool on, Service service);              // close/reopen the listener
    void SetOutputFaults(const OutputFaults& faults) { faults_ = faults; }
    const OutputFaults& GetOutputFaults() const { return faults_; }
    bool SendBadMarker(const std::string& uin);
    bool SendTruncatedSnac(const std::string& uin, size_t bytes);  // a cut 0x0004/0x0007
    bool SendGarbage(const std::string& uin, size_t bytes);        // raw random bytes
    // The next `times` connections that reach the stage misbehave so (0 clears the stage's).
    void SetStageFault(SetupStage stage, Misbehaviour how, unsigned times);
    // Login replies fail with this code (0 clears); for one UIN or, with uin empty, all.
    void SetLoginError(uint16_t code, const std::string& uin = "");
    // The login reply's screen name (TLV 0x0001) for this UIN; empty clears.
    void SetLoginScreenName(const std::string& uin, const std::string& name);
    // 0x0001/0x000A with the code and the session's record of the class; level, when
    // not negative, replaces the record's current level.
    bool SendRateNotice(const std::string& uin, uint16_t code, uint16_t classId,
                        int64_t level = -1);
    bool SendServerPause(const std::string& uin);  // 0x0001/0x000B
    // An old-style channel-4 message (types 0x01, 0x04, 0x06, 0x07, 0x08, 0x0C, 0xE8...)
    // from `from` to the on-line `to`; text is CP1251.
    bool SendSystemMessage(const std::string& from, const std::string& to, uint8_t type,
                           const std::string& text);
    // A SNAC of any kind to the session (for tests of the client's reactions).
    bool SendSnac(const std::string& uin, uint16_t family, uint16_t subtype, uint32_t requestId,
                  const std::string& body);

    // Handles one control line and returns the reply (several lines allowed).
    std::string Control(const std::string& line);

    // ---- thread-safe ----
    Counters GetCounters(const std::string& uin) const;
    std::map<std::string, Counters> AllCounters() const;
    std::vector<ReceivedFrame> Received() const;
    // Every frame the server sent (bounded like Received), e.g. as seeds for fuzzing a
    // client; frames sent by the raw faults (bad marker, garbage) are not among them.
    std::vector<ReceivedFrame> Sent() const;
    void ClearReceived();  // both records
    std::vector<std::string> LogLines() const;
    // SNACs of (family, subtype) that uin sent on its BOS connections so far (cheap).
    uint64_t SnacCount(const std::string& uin, uint16_t family, uint16_t subtype) const;
    // Waits until pred() holds, re-checking after every loop event (frame, log line,
    // counter, session change); pred runs on the caller's thread, so it may only use the
    // thread-safe accessors. False on time-out.
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) const;
    // Whether the UIN has an on-line session (signed on and client ready).
    bool IsOnlineSafe(const std::string& uin) const;

private:
    struct Conn;
    struct Outgoing;

    uint64_t NowMs() const;      // monotonic
    uint64_t RateNowMs() const;  // monotonic or the manual clock
    uint32_t Random();
    std::string RandomBytes(size_t n);  // for faults: fast, not secret
    std::string CookieBytes(size_t n);  // sign-on cookies: unguessable
    void Log(const std::string& line);
    void NoteEvent();
    void Count(const std::string& uin, uint64_t Counters::*field);
    void Record(const Conn& c, const Frame& f);
    // Under eventMutex_: appends and drops the oldest beyond the frame and byte bounds.
    static void AppendBounded(std::deque<ReceivedFrame>& record, size_t& bytes, ReceivedFrame r);
    void SetOnlineSafe(const std::string& uin, bool online);

    bool OpenListener(Service service, std::string& error);
    void CloseListener(Service service);
    void Accept(Service service);
    void ReadFrom(Conn& c);
    void FlushOut(Conn& c);
    void CloseConn(Conn& c, const std::string& why);
    void EndSession(Conn& c);
    void ReapClosed();
    int PollTimeoutMs() const;
    void DrainPosted();
    void ReadControl();

    bool IsSilent(const Conn& c) const;
    void QueueBytes(Conn& c, const std::string& bytes);  // through the output faults
    void MoveDue(Conn& c, uint64_t now);
    void SendFrame(Conn& c, uint8_t channel, const std::string& data);
    void SendSnacTo(Conn& c, uint16_t family, uint16_t subtype, uint32_t requestId,
                    const std::string& body);
    void SignOffConn(Conn& c, uint16_t tlvType, uint16_t code);
    Conn* SessionOf(const std::string& uin);
    const Conn* SessionOf(const std::string& uin) const;
    std::vector<Conn*> Targets(const std::string& uin);

    void OnFrame(Conn& c, const Frame& f);
    void OnLoginFrame(Conn& c, const Frame& f);
    void OnLoginSnac(Conn& c, const Frame& f);  // the MD5 login's requests
    // The connection takes the UIN of the request's TLV 0x0001; returns the name as given.
    std::string NameConn(Conn& c, const Tlv* name);
    // 0 (accepted) or the error code: a forced one, unknown UIN, wrong password.
    uint16_t LoginCode(const Conn& c, bool passwordOk) const;
    // The login reply's TLVs, for either login (a cookie is issued when code is 0).
    std::string LoginReply(Conn& c, const std::string& given, uint16_t code);
    void OnBosSignOn(Conn& c, const Frame& f);
    void OnSnac(Conn& c, const Snac& s);
    bool CheckRate(Conn& c, const Snac& s);
    std::string RateRecord(const Conn& c, const RateClass& rc, int64_t levelOverride = -1) const;

    // BOS handlers, one per (family, subtype); the dispatch table in OnSnac lists them.
    void HandleFamilyVersions(Conn& c, const Snac& s);
    void HandleRateRequest(Conn& c, const Snac& s);
    void HandleSetStatus(Conn& c, const Snac& s);
    void HandleClientReady(Conn& c, const Snac& s);
    void HandleLocationRights(Conn& c, const Snac& s);
    void HandleBuddyRights(Conn& c, const Snac& s);
    void HandleIcbmParams(Conn& c, const Snac& s);
    void HandleSendMessage(Conn& c, const Snac& s);
    void HandlePrivacyRights(Conn& c, const Snac& s);
    void HandleSsiRights(Conn& c, const Snac& s);
    void HandleSsiRequest(Conn& c, const Snac& s);
    void HandleSsiActivate(Conn& c, const Snac& s);
    void HandleSsiItems(Conn& c, const Snac& s);
    void HandleAuthRequest(Conn& c, const Snac& s);
    void HandleAuthReply(Conn& c, const Snac& s);
    void HandleIgnored(Conn& c, const Snac& s);
    void HandleSelfInfo(Conn& c, const Snac& s);

    std::string UserInfo(const Conn& c) const;  // name, warning level, TLV count, TLVs
    std::string UserInfoOffline(const std::string& uin) const;
    void AnnouncePresence(Conn& c, bool online);
    void SaveState();
    std::string Who(const Conn& c) const;  // "bos #3 100001" for log lines

    ServerOptions options_;
    AccountStore accounts_;
    uint16_t loginPort_ = 0;
    uint16_t bosPort_ = 0;
    int loginListen_ = -1;
    int bosListen_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int controlFd_ = -1;
    int controlReplyFd_ = -1;
    std::string controlBuf_;
    std::atomic<bool> stopRequested_{false};
    bool accepting_ = false;  // guarded by postMutex_: Post queues for the loop
    pthread_t loopThread_{};
    std::atomic<bool> inLoop_{false};
    uint64_t nextConnId_ = 0;
    uint64_t manualNowMs_ = 1000000;
    bool stateLoaded_ = false;  // the state file was read: saving may replace it

    std::vector<std::unique_ptr<Conn>> conns_;
    std::map<std::string, std::string> cookies_;            // cookie bytes -> UIN, each used once
    std::set<std::pair<std::string, std::string>> grants_;  // (granter, requester)
    std::map<std::string, uint16_t> loginErrors_;           // UIN ("" for all) -> code
    std::map<std::string, std::string> loginNames_;
    std::set<std::string> silentUins_;
    std::set<std::string> unlimitedUins_;
    struct StageFault {
        SetupStage stage;
        Misbehaviour how;
        unsigned times;
    };
    std::vector<StageFault> stageFaults_;
    // Applies a stage fault to a frame about to be sent: true when the fault took the frame
    // over, false to send it (perhaps changed) as usual.
    bool ApplyStageFault(Conn& c, uint8_t& channel, std::string& data);
    bool silentAll_ = false;
    OutputFaults faults_;
    uint32_t randomState_;

    mutable std::mutex postMutex_;
    std::deque<std::function<void()>> posted_;

    mutable std::mutex eventMutex_;
    mutable std::condition_variable eventCv_;
    uint64_t eventSeq_ = 0;
    std::map<std::string, Counters> counters_;
    std::deque<ReceivedFrame> received_;
    std::deque<ReceivedFrame> sent_;
    size_t receivedBytes_ = 0;
    size_t sentBytes_ = 0;
    std::map<std::pair<std::string, uint32_t>, uint64_t> snacCounts_;
    std::deque<std::string> logLines_;
    std::set<std::string> onlineSafe_;
};

}  // namespace devserver
