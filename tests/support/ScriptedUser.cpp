// The scripted ICQ user: a small OSCAR client built on the local server's codec, with a
// reader thread that files everything it receives for the Wait... calls.
#include "support/ScriptedUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>

#include "runtime/Md5.h"
#include "support/LocalServer.h"
#include "tools/devserver/Charset.h"
#include "tools/devserver/Codec.h"
#include "tools/signon/SignOn.h"

namespace vorbel {
namespace test {

using devserver::Frame;
using devserver::FrameSplitter;
using devserver::Reader;
using devserver::Snac;
using devserver::Tlv;
using devserver::Writer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kClientName[] = "ScriptedUser";

// Never negative, because poll takes a negative time-out as "wait for ever"; a deadline that has
// passed becomes a check without waiting.
int MsLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Gives a connected, blocking IPv4 socket that the caller must close, or -1. Only the first
// address found is tried. The socket is non-blocking during connect so that the deadline can bound
// the wait.
int ConnectTo(const std::string& host, uint16_t port, Clock::time_point deadline) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        // A socket also becomes writable when the connection failed, so SO_ERROR decides. If poll
        // times out, rc keeps the -1 from connect and the socket is closed below.
        if (poll(&p, 1, MsLeft(deadline)) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    // Blocking mode must come back, because SendAll would take a full send buffer on a
    // non-blocking socket for a failure.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
// by the peer into an error return instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

enum class SyncRead { kFrame, kTimeout, kClosed, kBadFrame };

// One frame from a blocking socket before the deadline (used on the login connection).
SyncRead ReadFrameSync(int fd, FrameSplitter& split, Frame& out, Clock::time_point deadline) {
    char buf[4096];
    for (;;) {
        // The splitter is asked before the socket, because one recv can bring several frames;
        // waiting first could time out on a frame already read. For the same reason one splitter
        // has to serve the whole connection.
        FrameSplitter::Result r = split.Next(out);
        if (r == FrameSplitter::kFrame) return SyncRead::kFrame;
        if (r == FrameSplitter::kBadMarker) return SyncRead::kBadFrame;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, MsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return SyncRead::kTimeout;
        ssize_t n = ready > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (n <= 0) return SyncRead::kClosed;
        split.Feed(buf, static_cast<size_t>(n));
    }
}

// Callers pass only results other than kFrame, so the default case stands for a bad frame.
ScriptedUser::LoginStatus StatusOf(SyncRead r) {
    switch (r) {
    case SyncRead::kTimeout: return ScriptedUser::LoginStatus::kTimeout;
    case SyncRead::kClosed: return ScriptedUser::LoginStatus::kNoConnection;
    default: return ScriptedUser::LoginStatus::kProtocol;
    }
}

// The length goes into one byte, so s must not be longer than 255 bytes.
std::string Name8(const std::string& s) {
    return Writer().U8(static_cast<uint8_t>(s.size())).Bytes(s).Take();
}

}  // namespace

// The connection behind ScriptedUser. Callers' threads send; one reader thread receives, sorts
// what came into the lists below and wakes the waiting calls. sendMutex guards fd, sequence and
// nextRequestId, while m guards the received data and the login results. The two locks are taken
// one after the other, not nested, and the reader needs only m because it gets its socket as an
// argument. The received lists outlive a connection: a new one resets just closed, signOff and
// serverReady.
struct ScriptedUser::Impl {
    std::string uin;
    int fd = -1;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::mutex sendMutex;
    // Counts on across connections and wraps from 0xFFFF to 0.
    uint16_t sequence = 0x1000;
    uint32_t nextRequestId = 0x00010000;

    mutable std::mutex m;
    std::condition_variable cv;
    // True until Start, so a wait that also looks at closed returns at once for a user who never
    // connected.
    bool closed = true;
    // Empty until a sign-off frame comes; -1 when that frame carried no usable code.
    std::optional<int> signOff;
    bool serverReady = false;
    uint32_t keepAliveAnswers = 0;
    uint32_t badFrames = 0;
    uint32_t shortSnacs = 0;
    std::vector<Message> messages;
    // Runs parallel to messages: taken[i] tells whether a wait has already handed out messages[i].
    // Add extends both, and they must stay the same length.
    std::vector<bool> taken;
    std::vector<std::pair<Presence, bool>> presence;  // event, taken
    std::vector<std::pair<AuthEvent, bool>> auth;
    std::vector<std::pair<RateNotice, bool>> rates;
    std::vector<std::pair<SnacError, bool>> errors;
    // Result codes by request id, which lets AddContact find the answer to its own request among
    // others.
    std::map<uint32_t, uint16_t> acks;
    std::vector<devserver::SsiItem> list;
    // Family and subtype of the decoded SNACs in order of arrival, errors included. Login counts
    // entries here to recognise new answers.
    std::vector<std::pair<uint16_t, uint16_t>> snacs;
    LoginStatus status = LoginStatus::kNoConnection;
    uint16_t loginError = 0;
    std::string cookie;

    uint32_t NewRequestId() {
        std::lock_guard<std::mutex> lock(sendMutex);
        return nextRequestId++;
    }

    // The lock covers both the numbering and the sending, so frames from several threads neither
    // mix their bytes nor leave out of sequence. Without a connection nothing is sent and no
    // number is used up.
    bool SendFrame(uint8_t channel, const std::string& data) {
        std::lock_guard<std::mutex> lock(sendMutex);
        if (fd < 0) return false;
        return SendAll(fd, devserver::EncodeFrame(channel, sequence++, data));
    }

    bool SendSnac(uint16_t family, uint16_t subtype, uint32_t requestId, const std::string& body) {
        return SendFrame(devserver::kChannelSnac,
                         devserver::EncodeSnac(family, subtype, requestId, body));
    }

    // pred is evaluated with m held: it may read the fields directly but must not call anything
    // that locks m, such as Closed. False means that pred still failed when the time ran out.
    template <typename Pred>
    bool Wait(int timeoutMs, Pred pred) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }

    bool Closed() {
        std::lock_guard<std::mutex> lock(m);
        return closed;
    }

    // Needs a finished Shutdown before it, since assigning to a thread that is still joinable ends
    // the program. The flags are reset before the reader starts, so a serverReady left from the
    // last connection cannot pass for an answer on this one.
    void Start(int socket) {
        {
            std::lock_guard<std::mutex> lock(sendMutex);
            fd = socket;
        }
        stop = false;
        {
            std::lock_guard<std::mutex> lock(m);
            closed = false;
            signOff.reset();
            serverReady = false;
        }
        reader = std::thread([this, socket] { ReadLoop(socket); });
    }

    // The order matters: shutdown wakes the reader out of poll, join waits until it has let go of
    // the socket, and only then is the descriptor closed, so its number cannot be reused while the
    // reader still polls it. A repeated call finds no thread and fd at -1 and does nothing. The
    // reader itself must not call this, as it would join itself.
    void Shutdown() {
        stop = true;
        {
            std::lock_guard<std::mutex> lock(sendMutex);
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
        }
        if (reader.joinable()) reader.join();
        std::lock_guard<std::mutex> lock(sendMutex);
        if (fd >= 0) close(fd);
        fd = -1;
    }

    void ReadLoop(int sock) {
        FrameSplitter split;
        char buf[65536];
        while (!stop) {
            struct pollfd p = {sock, POLLIN, 0};
            // The short poll makes the loop look at stop about ten times a second even when
            // nothing arrives.
            int r = poll(&p, 1, 100);
            if (r == 0) continue;
            if (r < 0 && errno == EINTR) continue;
            ssize_t n = r > 0 ? recv(sock, buf, sizeof buf, 0) : -1;
            if (n <= 0) break;
            split.Feed(buf, static_cast<size_t>(n));
            Frame f;
            FrameSplitter::Result res;
            while ((res = split.Next(f)) == FrameSplitter::kFrame) OnFrame(f);
            // After a wrong marker the frame boundaries are lost, so reading ends here; the code
            // below then marks the connection closed.
            if (res == FrameSplitter::kBadMarker) {
                std::lock_guard<std::mutex> lock(m);
                ++badFrames;
                break;
            }
        }
        // Reached however the loop ended, so waits that watch closed do not sit out their full
        // time after a lost connection.
        std::lock_guard<std::mutex> lock(m);
        closed = true;
        cv.notify_all();
    }

    // Holds m for the whole frame, so a waiting call sees a frame's effects complete or not at
    // all. OnSnac, OnMessage and Add rely on this lock and must not take it themselves.
    void OnFrame(const Frame& f) {
        std::lock_guard<std::mutex> lock(m);
        if (f.channel == devserver::kChannelSignOff) {
            Reader r(f.data);
            const Tlv* t = nullptr;
            std::vector<Tlv> tlvs = devserver::ReadTlvs(r);
            t = devserver::FindTlv(tlvs, 0x0009);
            // The code is the first two bytes of TLV 0x0009; a missing or shorter TLV gives -1.
            signOff = t && t->value.size() >= 2 ? int(Reader(t->value).U16()) : -1;
        } else if (f.channel == devserver::kChannelSnac) {
            Snac s;
            if (devserver::DecodeSnac(f.data, s))
                OnSnac(s);
            else
                ++shortSnacs;
        }
        cv.notify_all();
    }

    void OnSnac(const Snac& s) {
        snacs.emplace_back(s.family, s.subtype);
        Reader r(s.body);
        // Both numbers in one switch value: family 0x0013 with subtype 0x000E becomes 0x0013000E.
        uint32_t key = (uint32_t(s.family) << 16) | s.subtype;
        // Subtype 1 is the error answer in whichever family it comes, so it is handled before the
        // switch. The request id ties it to the request, which is what WaitError looks for.
        if (s.subtype == 0x0001) {
            SnacError e;
            e.family = s.family;
            e.requestId = s.requestId;
            e.code = r.U16();
            errors.emplace_back(e, false);
            return;
        }
        switch (key) {
        case 0x00010003: serverReady = true; break;
        case 0x0001000A: {
            RateNotice n;
            n.code = r.U16();
            // With code 8, ten more bytes stand before the class id; with other codes it follows
            // directly. The level is the 32-bit value 20 bytes behind the class id.
            if (n.code == 8) r.Skip(10);
            n.classId = r.U16();
            r.Skip(20);
            n.level = r.U32();
            rates.emplace_back(n, false);
            break;
        }
        case 0x00020003: ++keepAliveAnswers; break;
        // The two arrivals share one layout up to the name, and the subtype alone tells online
        // (0x000B) from offline (0x000C). A body too short for its name is not filed.
        case 0x0003000B:
        case 0x0003000C: {
            Presence p;
            p.uin = r.Bytes(r.U8());
            p.online = s.subtype == 0x000B;
            if (r.ok()) presence.emplace_back(p, false);
            break;
        }
        case 0x00040007: OnMessage(r); break;
        case 0x00130006: {
            r.U8();
            uint16_t count = r.U16();
            std::vector<devserver::SsiItem> items;
            // Stops at the first item that does not read completely, whatever count promises. The
            // items read so far then replace the former list; they are not added to it.
            for (uint16_t i = 0; i < count && r.ok(); ++i) {
                devserver::SsiItem it = devserver::ReadSsiItem(r);
                if (r.ok()) items.push_back(it);
            }
            list = items;
            break;
        }
        case 0x0013000E: acks[s.requestId] = r.U16(); break;
        case 0x00130019: {
            AuthEvent a;
            a.request = true;
            a.from = r.Bytes(r.U8());
            a.reason = r.Bytes(r.U16());
            auth.emplace_back(a, false);
            break;
        }
        case 0x0013001B: {
            AuthEvent a;
            a.from = r.Bytes(r.U8());
            a.granted = r.U8() == 1;
            // The reason is optional in a reply: with fewer than two bytes left there is no length
            // to read, and it stays empty.
            a.reason = r.Left() >= 2 ? r.Bytes(r.U16()) : std::string();
            auth.emplace_back(a, false);
            break;
        }
        default: break;
        }
    }

    // Reads a message of either channel: an 8-byte cookie, the channel and the sender, then the
    // sender's TLVs, then those of the message. Called with m held; other channels are ignored.
    void OnMessage(Reader& r) {
        Message base;
        base.cookie = r.Bytes(8);
        base.channel = r.U16();
        base.from = r.Bytes(r.U8());
        r.U16();
        uint16_t infoCount = r.U16();
        // Both groups of TLVs have the same form with nothing between them, so the first must be
        // read by its count. Reading on without it would mix the sender's information into the
        // message.
        devserver::ReadTlvs(r, infoCount);
        std::vector<Tlv> tlvs = devserver::ReadTlvs(r);
        if (base.channel == 1) {
            for (const Tlv& t : tlvs) {
                if (t.type != 0x0002) continue;
                Reader frags(t.value);
                // A fragment is a 16-bit id, a 16-bit length and that many bytes. Sub moves past
                // the whole body, so a skipped fragment leaves frags at the next one. Of the two
                // that SendFragment writes, the first has id 0x0501 and is passed over; the
                // second, 0x0101, holds the text. Several text fragments give several messages.
                while (frags.ok() && frags.Left() >= 4) {
                    uint16_t idver = frags.U16();
                    Reader frag = frags.Sub(frags.U16());
                    if (!frags.ok() || idver != 0x0101) continue;
                    Message msg = base;
                    msg.charset = frag.U16();
                    frag.U16();
                    if (!frag.ok()) continue;
                    msg.raw = frag.Rest();
                    // text is for comparing in the single-byte character set: UCS-2 is converted,
                    // while other charsets keep their bytes. raw and utf8 are kept beside it.
                    msg.text = msg.charset == 2 ? devserver::Ucs2BeToCp1251(msg.raw) : msg.raw;
                    msg.utf8 = devserver::WireTextToUtf8(msg.charset, msg.raw);
                    Add(msg);
                }
            }
        } else if (base.channel == 4) {
            const Tlv* old = devserver::FindTlv(tlvs, 0x0005);
            if (!old) return;
            Reader v(old->value);
            // Skips the sender's number, which SendChannel4 writes here. Inside this TLV the
            // numbers are little-endian, unlike those around it.
            v.U32LE();
            Message msg = base;
            msg.type = v.U8();
            v.U8();
            uint16_t len = v.U16LE();
            // A length beyond the end of the data is cut to what is there, so such a message is
            // still filed with the text it has.
            msg.raw = v.Bytes(len > v.Left() ? v.Left() : len);
            msg.text = msg.raw;
            msg.utf8 = devserver::WireTextToUtf8(0, msg.raw);
            Add(msg);
        }
    }

    void Add(const Message& msg) {
        messages.push_back(msg);
        taken.push_back(false);
    }
};

ScriptedUser::ScriptedUser(std::string uin, std::string password)
    : uin_(std::move(uin)), password_(std::move(password)), impl_(new Impl) {
    impl_->uin = uin_;
}

ScriptedUser::~ScriptedUser() { Disconnect(); }

bool ScriptedUser::Login(const LocalServer& server, int timeoutMs) {
    return Login(server.LoginHost(), server.LoginPort(), timeoutMs);
}

// Works in two connections: the login server yields a cookie and an address, then SignOnWithCookie
// opens the second connection, on which the setup steps run. One deadline spans both parts, so a
// slow login leaves less time for the setup. An existing connection is dropped first. The outcome
// can be read afterwards from LastLoginStatus.
bool ScriptedUser::Login(const std::string& host, uint16_t loginPort, int timeoutMs) {
    Disconnect();
    Impl& d = *impl_;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto fail = [&](LoginStatus st) {
        std::lock_guard<std::mutex> lock(d.m);
        d.status = st;
        return false;
    };
    int fd = ConnectTo(host, loginPort, deadline);
    if (fd < 0) return fail(LoginStatus::kNoConnection);
    FrameSplitter split;
    Frame f;
    SyncRead greeting = ReadFrameSync(fd, split, f, deadline);
    // The server speaks first, so its sign-on frame must arrive before anything is sent.
    if (greeting != SyncRead::kFrame || f.channel != devserver::kChannelSignOn) {
        close(fd);
        return fail(greeting == SyncRead::kFrame ? LoginStatus::kProtocol : StatusOf(greeting));
    }
    auto send = [&](uint8_t channel, const std::string& data) {
        return SendAll(fd, devserver::EncodeFrame(channel, 1, data));
    };
    Writer more;  // the client information TLVs of both logins, after its name
    more.TlvU16(0x0016, 0x010A).TlvU16(0x0017, 6).TlvU16(0x0018, 5).TlvU16(0x0019, 0);
    more.TlvU16(0x001A, 0x041A).TlvU32(0x0014, 0).Tlv(0x000F, "en").Tlv(0x000E, "us");
    Writer client;
    client.Tlv(0x0003, kClientName).Bytes(more.str());
    std::string replyTlvs;
    if (!md5Login_) {
        if (!send(devserver::kChannelSignOn,
                  signon::RoastedLoginRequest(uin_, password_, kClientName, more.str()))) {
            close(fd);
            return fail(LoginStatus::kNoConnection);
        }
        SyncRead reply = ReadFrameSync(fd, split, f, deadline);
        // The login connection ends with its single reply, whose frame holds the TLVs directly,
        // without a SNAC header as in the hashed login.
        close(fd);
        if (reply != SyncRead::kFrame) return fail(StatusOf(reply));
        replyTlvs = f.data;
    } else {
        // Version, key request, key reply, hashed login, reply: all before the close.
        auto snacReply = [&](uint16_t subtype, std::string& body) {
            for (;;) {
                SyncRead got = ReadFrameSync(fd, split, f, deadline);
                if (got != SyncRead::kFrame) return StatusOf(got);
                devserver::Snac snac;
                // Frames that are not SNACs of family 0x0017 are passed over and the wait goes on
                // under the same deadline. Another subtype inside the family is an answer to the
                // wrong step and ends the login.
                if (f.channel != devserver::kChannelSnac || !devserver::DecodeSnac(f.data, snac) ||
                    snac.family != 0x0017)
                    continue;
                if (snac.subtype != subtype) return LoginStatus::kProtocol;
                body = snac.body;
                return LoginStatus::kOk;
            }
        };
        std::string key;
        // The starting value is what remains if either of the two sends fails.
        LoginStatus st = LoginStatus::kNoConnection;
        if (send(devserver::kChannelSignOn, Writer().U32(1).Take()) &&
            send(devserver::kChannelSnac,
                 devserver::EncodeSnac(0x0017, 0x0006, 1, Writer().Tlv(0x0001, uin_).Take())))
            st = snacReply(0x0007, key);
        if (st == LoginStatus::kOk) {
            Reader k(key);
            // The reply is a 16-bit length and then the key. The digest joins this key with the
            // password, so it fits this one login only.
            key = k.Bytes(k.U16());
            Md5::Digest digest = OscarMd5Login(key, password_);
            Writer req;
            req.Tlv(0x0001, uin_).Tlv(0x0025, std::string(digest.begin(), digest.end()));
            req.Tlv(0x004C, "").Bytes(client.str());
            st = send(devserver::kChannelSnac, devserver::EncodeSnac(0x0017, 0x0002, 2, req.str()))
                     ? snacReply(0x0003, replyTlvs)
                     : LoginStatus::kNoConnection;
        }
        close(fd);
        if (st != LoginStatus::kOk) return fail(st);
    }
    signon::LoginReply reply = signon::ParseLoginReply(replyTlvs);
    if (reply.fError) {
        std::lock_guard<std::mutex> lock(d.m);
        d.loginError = reply.wError;
        d.status = LoginStatus::kLoginError;
        return false;
    }
    if (reply.strCookie.empty() && !reply.fComplete) return fail(LoginStatus::kProtocol);
    {
        // The cookie is stored before the check for completeness, so LoginCookie returns it even
        // when the reply lacks the rest and the login fails.
        std::lock_guard<std::mutex> lock(d.m);
        d.cookie = reply.strCookie;
    }
    if (!reply.fComplete) return fail(LoginStatus::kProtocol);
    uint16_t bosPort = static_cast<uint16_t>(std::atoi(reply.strBosPort.c_str()));
    // SignOnWithCookie has already set the status on failure, so fail is not used here; it would
    // overwrite the precise cause.
    if (!SignOnWithCookie(reply.strBosHost, bosPort, reply.strCookie, MsLeft(deadline)))
        return false;

    auto lost = [&] {
        return fail(d.Closed() ? LoginStatus::kNoConnection : LoginStatus::kTimeout);
    };
    // Each answer awaited is one more of its kind than had come when its request left.
    auto answers = [&](const signon::SetupStep& step) {
        return std::count(d.snacs.begin(), d.snacs.end(),
                          std::make_pair(step.wAnswerFamily, step.wAnswerSubtype));
    };
    for (std::size_t i = 0; i < signon::kSetupStepCount; ++i) {
        const signon::SetupStep& step = signon::kSetupSteps[i];
        std::ptrdiff_t before;
        {
            std::lock_guard<std::mutex> lock(d.m);
            // Counted before the request leaves, so an answer that comes at once is not missed.
            // Since snacs keeps the entries of earlier connections, a second login may find one
            // old answer here and has to wait for two.
            before = answers(step);
        }
        d.SendSnac(step.wFamily, step.wSubtype, d.NewRequestId(), step.pfnBody());
        // Family 0 marks a step that has no answer, so the next request follows directly.
        if (step.wAnswerFamily == 0) continue;
        if (!d.Wait(MsLeft(deadline), [&] { return answers(step) > before || d.closed; }) ||
            d.Closed())
            return lost();
    }
    std::lock_guard<std::mutex> lock(d.m);
    d.status = LoginStatus::kOk;
    return true;
}

// Can also be called without Login, with a cookie from an earlier reply. The reader is started
// before the cookie is sent. On success the status is left alone, because Login still has its
// setup steps to do before it sets kOk.
bool ScriptedUser::SignOnWithCookie(const std::string& host, uint16_t bosPort,
                                    const std::string& cookie, int timeoutMs) {
    Impl& d = *impl_;
    d.Shutdown();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto fail = [&](LoginStatus st) {
        std::lock_guard<std::mutex> lock(d.m);
        d.status = st;
        return false;
    };
    int fd = ConnectTo(host, bosPort, deadline);
    if (fd < 0) return fail(LoginStatus::kNoConnection);
    d.Start(fd);
    d.SendFrame(devserver::kChannelSignOn, signon::CookieSignOn(cookie));
    bool answered = d.Wait(MsLeft(deadline),
                           [&] { return d.serverReady || d.closed || d.signOff; });
    std::lock_guard<std::mutex> lock(d.m);
    if (d.serverReady) return true;
    // signOff is looked at before a plain close: a server that refuses the cookie may send its
    // sign-off and hang up, leaving both set, and the sign-off says more.
    d.status = !answered   ? LoginStatus::kTimeout
               : d.signOff ? LoginStatus::kCookieRefused
                           : LoginStatus::kNoConnection;
    return false;
}

ScriptedUser::LoginStatus ScriptedUser::LastLoginStatus() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->status;
}

uint16_t ScriptedUser::LoginErrorCode() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->loginError;
}

std::string ScriptedUser::LoginCookie() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->cookie;
}

void ScriptedUser::Disconnect() { impl_->Shutdown(); }

// Needs both halves: a descriptor that Shutdown has not given up, and a reader that has not yet
// seen the connection end.
bool ScriptedUser::Connected() const {
    {
        std::lock_guard<std::mutex> lock(impl_->sendMutex);
        if (impl_->fd < 0) return false;
    }
    return !impl_->Closed();
}

// Sends one channel 1 message, with bytes already encoded for charset. The returned request id is
// what WaitError takes to look for a refusal.
uint32_t ScriptedUser::SendFragment(const std::string& to, uint16_t charset,
                                    const std::string& bytes, const std::string& cookie) {
    // The cookie has exactly 8 bytes on the wire, the number OnMessage reads back. Longer ones are
    // cut and shorter ones filled with digits by position: "" gives "01234567" and "ab" gives
    // "ab234567".
    std::string c = cookie.substr(0, 8);
    while (c.size() < 8) c += static_cast<char>(0x30 + c.size());
    Writer block;
    block.U8(0x05).U8(0x01).U16(1).U8(0x01);
    // The length includes the two 16-bit words before the text, so "hi" gives 6. As it is a 16-bit
    // field, bytes may hold at most 65531.
    block.U8(0x01)
        .U8(0x01)
        .U16(static_cast<uint16_t>(bytes.size() + 4))
        .U16(charset)
        .U16(0)
        .Bytes(bytes);
    Writer body;
    body.Bytes(c).U16(1).Bytes(Name8(to)).Tlv(0x0002, block.str());
    uint32_t id = impl_->NewRequestId();
    impl_->SendSnac(0x0004, 0x0006, id, body.str());
    return id;
}

uint32_t ScriptedUser::SendText(const std::string& to, const std::string& cp1251Bytes) {
    return SendFragment(to, 0x0000, cp1251Bytes);
}

uint32_t ScriptedUser::SendUcs2(const std::string& to, const std::string& utf8Text) {
    return SendFragment(to, 0x0002, devserver::Utf8ToUcs2Be(utf8Text));
}

// Sends the older message form, whose TLV has little-endian numbers inside and the sender's own
// number at the front. A uin that does not start with digits is sent as 0. The cookie is the same
// for all these messages, so it cannot tell them apart.
uint32_t ScriptedUser::SendChannel4(const std::string& to, uint8_t type, const std::string& text) {
    Writer old;
    old.U32LE(static_cast<uint32_t>(std::strtoull(uin_.c_str(), nullptr, 10))).U8(type).U8(0);
    old.U16LE(static_cast<uint16_t>(text.size())).Bytes(text);
    Writer body;
    body.Bytes("SCRIPT04").U16(4).Bytes(Name8(to)).Tlv(0x0005, old.str());
    uint32_t id = impl_->NewRequestId();
    impl_->SendSnac(0x0004, 0x0006, id, body.str());
    return id;
}

void ScriptedUser::RequestAuthorisation(const std::string& to, const std::string& reason) {
    Writer w;
    w.Bytes(Name8(to)).U16(static_cast<uint16_t>(reason.size())).Bytes(reason).U16(0);
    impl_->SendSnac(0x0013, 0x0018, impl_->NewRequestId(), w.str());
}

void ScriptedUser::ReplyAuthorisation(const std::string& to, bool grant,
                                      const std::string& reason) {
    Writer w;
    w.Bytes(Name8(to)).U8(grant ? 1 : 0).U16(static_cast<uint16_t>(reason.size())).Bytes(reason);
    impl_->SendSnac(0x0013, 0x001A, impl_->NewRequestId(), w.str());
}

// Returns the server's result code for this item, or -1 if no acknowledgement came in time. The
// ack is found by request id, so answers to other changes do not disturb it. The local list is not
// changed here.
int ScriptedUser::AddContact(const std::string& uin, const std::string& nick, uint16_t groupId,
                             uint16_t itemId, int timeoutMs) {
    devserver::SsiItem item = devserver::MakeContact(uin, groupId, itemId, nick);
    Writer w;
    w.U16(static_cast<uint16_t>(item.name.size())).Bytes(item.name).U16(item.group).U16(item.id);
    w.U16(item.type).U16(static_cast<uint16_t>(item.data.size())).Bytes(item.data);
    uint32_t id = impl_->NewRequestId();
    impl_->SendSnac(0x0013, 0x0008, id, w.str());
    Impl& d = *impl_;
    if (!d.Wait(timeoutMs, [&] { return d.acks.count(id) != 0; })) return -1;
    std::lock_guard<std::mutex> lock(d.m);
    return d.acks[id];
}

void ScriptedUser::SendSnac(uint16_t family, uint16_t subtype, uint32_t requestId,
                            const std::string& body) {
    impl_->SendSnac(family, subtype, requestId, body);
}

// The bytes go out as given, with no frame around them and without advancing sequence; a caller
// who builds whole frames has to number them. Without a connection nothing happens.
void ScriptedUser::SendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(impl_->sendMutex);
    if (impl_->fd >= 0) SendAll(impl_->fd, bytes);
}

void ScriptedUser::SendKeepAlive() { impl_->SendSnac(0x0002, 0x0002, impl_->NewRequestId(), ""); }

std::vector<ScriptedUser::Message> ScriptedUser::Messages() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->messages;
}

size_t ScriptedUser::MessageCount() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->messages.size();
}

// Hands out the oldest matching message not yet taken and marks it, so two equal messages satisfy
// two calls. Those that do not match stay for later waits, so the order of waiting need not be the
// order of arrival. pred runs with m held and must not call methods that lock it, such as
// Messages.
std::optional<ScriptedUser::Message> ScriptedUser::WaitMessageIf(
    const std::function<bool(const Message&)>& pred, int timeoutMs) {
    Impl& d = *impl_;
    size_t found = 0;
    bool ok = d.Wait(timeoutMs, [&] {
        for (size_t i = 0; i < d.messages.size(); ++i)
            if (!d.taken[i] && pred(d.messages[i])) {
                found = i;
                return true;
            }
        return false;
    });
    if (!ok) return std::nullopt;
    // Wait has released the lock, but found still names the same message, because messages only
    // grows at its end.
    std::lock_guard<std::mutex> lock(d.m);
    d.taken[found] = true;
    return d.messages[found];
}

std::optional<ScriptedUser::Message> ScriptedUser::WaitMessage(const std::string& pattern,
                                                               int timeoutMs,
                                                               const std::string& from) {
    // The pattern may match anywhere in the UTF-8 form of the text, so non-Latin patterns must be
    // UTF-8 too. An empty from accepts all senders. A malformed pattern throws here, before any
    // waiting.
    std::regex re(pattern);
    return WaitMessageIf(
        [&](const Message& m) {
            return (from.empty() || m.from == from) && std::regex_search(m.utf8, re);
        },
        timeoutMs);
}

// Turns the wait round: running out of time is the success, so a good result takes the full ms. A
// matching message that came earlier and was not taken fails it at once; it is not marked as
// taken, so a later wait can still fetch it.
bool ScriptedUser::NoMessageFor(int ms, const std::string& pattern) {
    std::regex re(pattern);
    Impl& d = *impl_;
    return !d.Wait(ms, [&] {
        for (size_t i = 0; i < d.messages.size(); ++i)
            if (!d.taken[i] && std::regex_search(d.messages[i].utf8, re)) return true;
        return false;
    });
}

namespace {
// Finding and marking happen in one step, so an event goes to one caller only. It must be called
// with m held, as the predicates passed to Wait are.
template <typename T, typename Pred>
std::optional<T> TakeFirst(std::vector<std::pair<T, bool>>& events, Pred pred) {
    for (auto& e : events)
        if (!e.second && pred(e.first)) {
            e.second = true;
            return e.first;
        }
    return std::nullopt;
}
}  // namespace

bool ScriptedUser::WaitPresence(const std::string& uin, bool online, int timeoutMs) {
    Impl& d = *impl_;
    std::optional<Presence> got;
    d.Wait(timeoutMs, [&] {
        // The event is taken inside the predicate, which is not run again once it returned true,
        // so one call uses up one event. got holds the outcome, which is why the result of Wait is
        // not needed. WaitAuth, WaitRateNotice and WaitError work the same way.
        got = TakeFirst(d.presence,
                        [&](const Presence& p) { return p.uin == uin && p.online == online; });
        return got.has_value();
    });
    return got.has_value();
}

std::optional<ScriptedUser::AuthEvent> ScriptedUser::WaitAuth(const std::string& from, bool request,
                                                              int timeoutMs) {
    Impl& d = *impl_;
    std::optional<AuthEvent> got;
    d.Wait(timeoutMs, [&] {
        got = TakeFirst(d.auth,
                        [&](const AuthEvent& a) { return a.from == from && a.request == request; });
        return got.has_value();
    });
    return got;
}

std::optional<ScriptedUser::RateNotice> ScriptedUser::WaitRateNotice(uint16_t code, int timeoutMs) {
    Impl& d = *impl_;
    std::optional<RateNotice> got;
    d.Wait(timeoutMs, [&] {
        got = TakeFirst(d.rates, [&](const RateNotice& n) { return n.code == code; });
        return got.has_value();
    });
    return got;
}

// Ids from NewRequestId are not started afresh on a new connection, so an old error does not match
// a new request. Ids passed to SendSnac are the caller's own to keep apart.
std::optional<ScriptedUser::SnacError> ScriptedUser::WaitError(uint32_t requestId, int timeoutMs) {
    Impl& d = *impl_;
    std::optional<SnacError> got;
    d.Wait(timeoutMs, [&] {
        got = TakeFirst(d.errors, [&](const SnacError& e) { return e.requestId == requestId; });
        return got.has_value();
    });
    return got;
}

// Three outcomes: no value if neither a sign-off nor a close came in time, the code if the frame
// had one, and -1 if the connection closed without a sign-off or the frame had no code.
std::optional<int> ScriptedUser::WaitSignOff(int timeoutMs) {
    Impl& d = *impl_;
    if (!d.Wait(timeoutMs, [&] { return d.signOff.has_value() || d.closed; })) return std::nullopt;
    std::lock_guard<std::mutex> lock(d.m);
    return d.signOff ? *d.signOff : -1;
}

// True at once for a user who never connected or has been disconnected.
bool ScriptedUser::WaitClosed(int timeoutMs) {
    Impl& d = *impl_;
    return d.Wait(timeoutMs, [&] { return d.closed; });
}

// A copy of the contact list as the server last sent it. AddContact does not change it, so a new
// contact shows up only after the server has sent the list again.
std::vector<devserver::SsiItem> ScriptedUser::List() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->list;
}

uint32_t ScriptedUser::KeepAliveAnswers() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->keepAliveAnswers;
}

// Grows by at most one for a connection, because the reader stops at the first bad marker.
uint32_t ScriptedUser::BadFrames() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->badFrames;
}

uint32_t ScriptedUser::ShortSnacs() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->shortSnacs;
}

// Covers all connections of this user so far; to judge one exchange, compare with a copy taken
// before it.
std::vector<std::pair<uint16_t, uint16_t>> ScriptedUser::SnacsReceived() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->snacs;
}

}  // namespace test
}  // namespace vorbel
