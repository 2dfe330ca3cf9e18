// `vorbel demo-user`: scripted ICQ users for the demo. They sign on to an OSCAR server
// (normally `vorbel devserver`), enter the bot's chat with "/in NICK", the first one says a
// line, and every message they receive is printed, until the server closes the sessions.
// Speaks the local server's own codec, never the bot's engine.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/devserver/Charset.h"
#include "tools/devserver/Codec.h"
#include "tools/signon/SignOn.h"

namespace {

using Clock = std::chrono::steady_clock;
using devserver::Frame;
using devserver::FrameSplitter;
using devserver::Reader;
using devserver::Writer;

// Turns the arguments into DemoUser objects, each owning one socket, a frame splitter and the
// texts it received, and drives them in turn on a single thread. DemoUserCmd signs all of them on,
// has the first ask the bot until it answers, enters them one by one and then checks that the line
// reaches the others. Frames come in through ReadFrame, which works against an absolute deadline,
// and OnSnac files their messages in vReceived, where WaitText looks for the expected text. Login
// has to succeed first, since it opens the session socket. Listen then serves all sockets
// together.
constexpr int kStepTimeoutMs = 15000;
// How long the users wait for the bot to answer, asking again when no answer came.
constexpr int kBotWaitMs = 60000;
// Also sets the pause after an undeliverable question, which is a quarter of this value.
constexpr int kRetryMs = 5000;

const char kUsage[] =
    "usage: vorbel demo-user [--server HOST:PORT] --bot UIN [--line TEXT] [--once]\n"
    "                        UIN:PASSWORD:NICK [UIN:PASSWORD:NICK ...]\n"
    "\n"
    "Signs each user on to the login service (default 127.0.0.1:5190), waits up to a\n"
    "minute for the bot to answer, enters the bot's chat with \"/in NICK\" one after the other, lets the first user say TEXT (default\n"
    "\"Hello, everybody!\") and waits until every other user has received it. Then it\n"
    "prints every message the users receive until the server closes the sessions\n"
    "(--once: exits right after the exchange). Exit status 0 when the line arrived.\n";

// Never returns a negative number, because poll would take that as "wait forever". A deadline
// already passed gives 0, which makes poll a mere check; ReadFrame relies on this when Listen
// passes Clock::now().
int MsLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Returns a connected blocking socket that the caller must close, or -1. Only the first IPv4
// address found is tried, and connect runs without any of the step deadlines.
int ConnectTo(const std::string& host, const std::string& port) {
    addrinfo hints;
    // getaddrinfo requires the hint fields that are not set below to be zero or null.
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    // Freed only here, because connect reads the address out of this list.
    freeaddrinfo(res);
    if (fd >= 0) {
        int one = 1;
        // Frames are small, so Nagle's algorithm is switched off to send each one at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a connection closed by
// the peer into a false return instead of a SIGPIPE that would end the program.
bool SendAll(int fd, const std::string& bytes) {
    std::size_t nSent = 0;
    while (nSent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + nSent, bytes.size() - nSent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        nSent += static_cast<std::size_t>(n);
    }
    return true;
}

// One scripted user with its session. The object owns fd and closes it in the destructor, while an
// implicit copy would share the same descriptor, so a signed-on user must not be copied.
struct DemoUser {
    std::string strUIN, strPassword, strNick;
    int fd = -1;
    FrameSplitter split;
    // Counts frames over both connections of Login without a reset, and wraps from 65535 to 0.
    uint16_t wSequence = 1;
    uint32_t dwRequestId = 0x00010000;
    // Set by Close, and cleared again by Login between its two connections. It tells a finished
    // session from a mere time-out after ReadFrame returned false.
    bool fClosed = false;
    bool fRecipientOffline = false;      // the server could not deliver a message of ours
    bool fQuiet = false;                 // keep what arrives without printing it
    std::vector<std::string> vReceived;  // UTF-8 texts of the messages received, in order

    ~DemoUser() { Close(); }
    // May be called repeatedly: fd becomes -1, so a descriptor number the system has since reused
    // is not closed by mistake.
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
        fClosed = true;
    }

    // The sequence number advances only when there is a socket, since the test of fd comes first.
    bool SendFrame(uint8_t bChannel, const std::string& data) {
        return fd >= 0 && SendAll(fd, devserver::EncodeFrame(bChannel, wSequence++, data));
    }
    bool SendSnac(uint16_t wFamily, uint16_t wSubtype, const std::string& body) {
        return SendFrame(devserver::kChannelSnac,
                         devserver::EncodeSnac(wFamily, wSubtype, dwRequestId++, body));
    }

    // The next frame, within the deadline; false on time-out or a closed connection.
    bool ReadFrame(Frame& frame, Clock::time_point deadline) {
        // Frames already buffered are handed out before the socket is touched, so one recv that
        // brought three frames serves three calls, even after the deadline. Only when the splitter
        // has no whole frame left does the loop poll and read more.
        while (fd >= 0) {
            FrameSplitter::Result result = split.Next(frame);
            if (result == FrameSplitter::kFrame) return true;
            // After a bad marker the frame borders in the stream are lost, so the connection is
            // given up.
            if (result == FrameSplitter::kBadMarker) {
                Close();
                return false;
            }
            pollfd p = {fd, POLLIN, 0};
            // A time-out leaves the connection open and the partial frame in the splitter, so a
            // later call can go on from there.
            if (poll(&p, 1, MsLeft(deadline)) != 1) return false;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // 0 means that the server closed the connection, a negative value that it failed; both
            // end the session.
            if (n <= 0) {
                Close();
                return false;
            }
            split.Feed(buf, static_cast<std::size_t>(n));
        }
        return false;
    }

    // Waits for a SNAC of (family, subtype); messages met on the way are kept.
    bool WaitSnac(uint16_t wFamily, uint16_t wSubtype, Clock::time_point deadline) {
        Frame frame;
        while (ReadFrame(frame, deadline)) {
            devserver::Snac snac;
            if (frame.channel != devserver::kChannelSnac ||
                !devserver::DecodeSnac(frame.data, snac))
                continue;
            // Runs before the comparison, so messages and delivery errors are recorded whichever
            // SNAC is being waited for.
            OnSnac(snac);
            if (snac.family == wFamily && snac.subtype == wSubtype) return true;
        }
        return false;
    }

    // Records what matters to the script from family 0x0004: subtype 0x0001 sets
    // fRecipientOffline, subtype 0x0007 is an incoming message whose texts go to vReceived. Other
    // SNACs are ignored.
    void OnSnac(const devserver::Snac& snac) {
        if (snac.family == 0x0004 && snac.subtype == 0x0001) fRecipientOffline = true;
        if (snac.family != 0x0004 || snac.subtype != 0x0007) return;
        Reader r(snac.body);
        // The fields must be read in wire order: an eight-byte id, the channel, the sender with a
        // one-byte length, one word, then a counted TLV list. They are mostly dropped, but reading
        // them brings the reader to the TLVs that hold the message.
        r.Skip(8);
        uint16_t wChannel = r.U16();
        r.Bytes(r.U8());
        r.U16();
        devserver::ReadTlvs(r, r.U16());
        if (wChannel != 1) return;
        for (const devserver::Tlv& tlv : devserver::ReadTlvs(r)) {
            if (tlv.type != 0x0002) continue;
            Reader frags(tlv.value);
            // Each fragment starts with a four-byte header: id and version bytes, then a 16-bit
            // length. Fewer bytes left cannot hold another one.
            while (frags.ok() && frags.Left() >= 4) {
                uint16_t wIdVersion = frags.U16();
                Reader frag = frags.Sub(frags.U16());
                // Only text fragments count. Of the two that SendText writes, the first starts 05
                // 01 and reads as 0x0501, so it is passed over; the second starts 01 01 and
                // matches. After a failed read, continue leads to the ok() test that ends the
                // loop.
                if (!frags.ok() || wIdVersion != 0x0101) continue;
                uint16_t wCharset = frag.U16();
                frag.U16();
                if (!frag.ok()) continue;
                std::string strText = devserver::WireTextToUtf8(wCharset, frag.Rest());
                vReceived.push_back(strText);
                // The text is stored before this test, so the wait for the bot still sees answers
                // that are not printed.
                if (fQuiet) continue;
                std::printf("%s received: %s\n", strNick.c_str(), strText.c_str());
                std::fflush(stdout);
            }
        }
    }

    // Signs on in two stages: the login service checks the password and returns a cookie with the
    // address of the BOS service, then a second connection presents that cookie and runs the
    // set-up steps. One deadline covers the frame waits of both stages. On failure the socket may
    // stay open until the destructor closes it.
    bool Login(const std::string& strHost, const std::string& strPort) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
        fd = ConnectTo(strHost, strPort);
        Frame frame;
        // The server speaks first on each connection, so its greeting frame has to be taken before
        // the sign-on is sent.
        if (fd < 0 || !ReadFrame(frame, deadline)) return false;
        if (!SendFrame(devserver::kChannelSignOn,
                       signon::RoastedLoginRequest(strUIN, strPassword, "vorbel demo-user")) ||
            !ReadFrame(frame, deadline))
            return false;
        Close();
        signon::LoginReply reply = signon::ParseLoginReply(frame.data);
        if (reply.fError || reply.strCookie.empty()) {
            std::fprintf(stderr, "demo-user: %s: login refused%s\n", strUIN.c_str(),
                         reply.fError ? " (wrong UIN or password?)" : "");
            return false;
        }
        if (!reply.fComplete) return false;

        fClosed = false;
        // A fresh splitter, so that bytes left over from the login connection are not taken for
        // the start of the BOS stream.
        split = FrameSplitter();
        fd = ConnectTo(reply.strBosHost, reply.strBosPort);
        if (fd < 0 || !ReadFrame(frame, deadline) ||
            !SendFrame(devserver::kChannelSignOn, signon::CookieSignOn(reply.strCookie)) ||
            !WaitSnac(0x0001, 0x0003, deadline))
            return false;
        for (std::size_t i = 0; i < signon::kSetupStepCount; ++i) {
            const signon::SetupStep& step = signon::kSetupSteps[i];
            SendSnac(step.wFamily, step.wSubtype, step.pfnBody());
            // An answer family of 0 marks a step that is sent without waiting for a reply.
            if (step.wAnswerFamily != 0 &&
                !WaitSnac(step.wAnswerFamily, step.wAnswerSubtype, deadline))
                return false;
        }
        return true;
    }

    // A channel-1 message with the text as CP1251 bytes under character set 0.
    bool SendText(const std::string& strTo, const std::string& strUtf8, bool fSilent = false) {
        std::string strText = devserver::Utf8ToCp1251(strUtf8);
        Writer block;
        block.U8(0x05).U8(0x01).U16(1).U8(0x01);
        // The length covers two 16-bit words, character set and subset, besides the text: "/about"
        // has 6 bytes, so 10 is written.
        block.U8(0x01)
            .U8(0x01)
            .U16(static_cast<uint16_t>(strText.size() + 4))
            .U16(0)
            .U16(0)
            .Bytes(strText);
        Writer body;
        // Exactly eight characters, filling the eight-byte message id that OnSnac skips on the
        // receiving side.
        body.Bytes("DEMOUSER")
            .U16(1)
            .U8(static_cast<uint8_t>(strTo.size()))
            .Bytes(strTo)
            .Tlv(0x0002, block.str());
        if (!fSilent) {
            std::printf("%s says: %s\n", strNick.c_str(), strUtf8.c_str());
            std::fflush(stdout);
        }
        return SendSnac(0x0004, 0x0006, body.str());
    }

    // Reads until a received text contains strPart (a message already received counts).
    bool WaitText(const std::string& strPart, Clock::time_point deadline) {
        // Searches the stored texts before reading, so a match is found even when the deadline has
        // passed or the session has closed. Callers that want only new texts must clear vReceived
        // first.
        for (;;) {
            for (const std::string& strText : vReceived) {
                if (strText.find(strPart) != std::string::npos) return true;
            }
            Frame frame;
            devserver::Snac snac;
            if (!ReadFrame(frame, deadline)) return false;
            if (frame.channel == devserver::kChannelSnac && devserver::DecodeSnac(frame.data, snac))
                OnSnac(snac);
        }
    }
};

// Cuts at the first two colons, so a nick may contain more of them but a password none.
// "100:pw:A:B" has colons at 3 and 6 and gives UIN "100", password "pw" and nick "A:B". An empty
// UIN or nick is refused, an empty password is accepted.
bool ParseUser(const std::string& strArg, DemoUser& user) {
    std::size_t nFirst = strArg.find(':');
    std::size_t nSecond = nFirst == std::string::npos ? nFirst : strArg.find(':', nFirst + 1);
    if (nSecond == std::string::npos || nFirst == 0 || nSecond + 1 >= strArg.size()) return false;
    user.strUIN = strArg.substr(0, nFirst);
    user.strPassword = strArg.substr(nFirst + 1, nSecond - nFirst - 1);
    user.strNick = strArg.substr(nSecond + 1);
    return true;
}

// Prints what the users receive until every session has closed.
void Listen(std::vector<DemoUser>& vUsers) {
    for (;;) {
        // Built anew in each round, because sessions close along the way; once none is left the
        // list is empty and the function returns.
        std::vector<pollfd> vPoll;
        for (DemoUser& user : vUsers) {
            if (user.fd >= 0) vPoll.push_back({user.fd, POLLIN, 0});
        }
        if (vPoll.empty()) return;
        if (poll(vPoll.data(), vPoll.size(), -1) < 0) return;
        for (DemoUser& user : vUsers) {
            Frame frame;
            devserver::Snac snac;
            // The deadline is the present moment, so ReadFrame takes what is there and returns
            // without blocking. That allows trying every user without looking at which socket woke
            // poll.
            while (user.fd >= 0 && user.ReadFrame(frame, Clock::now())) {
                if (frame.channel == devserver::kChannelSnac &&
                    devserver::DecodeSnac(frame.data, snac))
                    user.OnSnac(snac);
            }
        }
    }
}

}  // namespace

int DemoUserCmd(int argc, char** argv) {
    std::string strHost = "127.0.0.1", strPort = "5190", strBot, strLine = "Hello, everybody!";
    bool fOnce = false;
    std::vector<DemoUser> vUsers;
    // There are fewer users than arguments, so the vector never has to grow and move its elements.
    vUsers.reserve(static_cast<std::size_t>(argc));
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        // An option given last without its value matches no branch below and ends up in ParseUser,
        // which rejects it for lack of colons.
        bool fHasValue = i + 1 < argc;
        if (strArg == "--help" || strArg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (strArg == "--server" && fHasValue) {
            std::string strServer = argv[++i];
            std::size_t nColon = strServer.rfind(':');
            // Without a colon nColon is npos, substr returns the whole text as host, and the port
            // keeps its default.
            strHost = strServer.substr(0, nColon);
            if (nColon != std::string::npos) strPort = strServer.substr(nColon + 1);
        } else if (strArg == "--bot" && fHasValue) {
            strBot = argv[++i];
        } else if (strArg == "--line" && fHasValue) {
            strLine = argv[++i];
        } else if (strArg == "--once") {
            fOnce = true;
        } else {
            vUsers.emplace_back();
            if (!ParseUser(strArg, vUsers.back())) {
                std::fprintf(stderr, "demo-user: '%s' is not UIN:PASSWORD:NICK\n%s", strArg.c_str(),
                             kUsage);
                return 2;
            }
        }
    }
    if (strBot.empty() || vUsers.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    for (DemoUser& user : vUsers) {
        if (!user.Login(strHost, strPort)) {
            std::fprintf(stderr, "demo-user: %s could not sign on to %s:%s\n", user.strUIN.c_str(),
                         strHost.c_str(), strPort.c_str());
            return 1;
        }
        std::printf("%s (%s) is on-line\n", user.strNick.c_str(), user.strUIN.c_str());
    }
    // The bot may still be signing on: the server then says it is not logged in, or the bot
    // drops its replies until its set-up is done. The first user asks "/about", which every
    // sender may, until an answer proves the bot ready.
    Clock::time_point botDeadline = Clock::now() + std::chrono::milliseconds(kBotWaitMs);
    DemoUser& first = vUsers.front();
    first.fQuiet = true;
    // The test of fClosed is needed because sending and reading fail at once on a closed session,
    // and the loop would spin until the deadline. The deadline is checked only between questions,
    // so the last one may run over it by a few seconds.
    while (first.vReceived.empty() && !first.fClosed && Clock::now() < botDeadline) {
        first.fRecipientOffline = false;
        first.SendText(strBot, "/about", true);
        Clock::time_point retry = Clock::now() + std::chrono::milliseconds(kRetryMs);
        Frame frame;
        devserver::Snac snac;
        while (first.vReceived.empty() && !first.fRecipientOffline &&
               first.ReadFrame(frame, retry)) {
            if (frame.channel == devserver::kChannelSnac && devserver::DecodeSnac(frame.data, snac))
                first.OnSnac(snac);
        }
        // An undeliverable message is reported at once, without using up the retry time. The pause
        // of 1.25 s (5000 * 1000 / 4 microseconds) keeps the questions from flooding the server.
        if (first.fRecipientOffline) usleep(kRetryMs * 1000 / 4);
    }
    first.fQuiet = false;
    if (first.vReceived.empty()) {
        std::fprintf(stderr, "demo-user: the bot %s did not answer within %d s\n", strBot.c_str(),
                     kBotWaitMs / 1000);
        return 1;
    }
    // Enter one after the other, each waiting for the bot's answer, so the chat holds
    // everybody before the first line is said. The welcome names the nick; a late answer to
    // an earlier question does not.
    for (DemoUser& user : vUsers) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
        // Drops earlier texts, such as the answers to "/about", so that WaitText judges only what
        // comes after "/in".
        user.vReceived.clear();
        user.SendText(strBot, "/in " + user.strNick);
        if (!user.WaitText(user.strNick, deadline)) {
            std::fprintf(stderr, "demo-user: the bot did not answer %s's /in\n",
                         user.strNick.c_str());
            return 1;
        }
    }
    vUsers.front().SendText(strBot, strLine);
    bool fArrived = true;
    // Starts at 1, as the speaker does not wait for its own line. Each user gets a full time-out,
    // and a failure does not stop the loop, so every user who missed the line is named.
    for (std::size_t k = 1; k < vUsers.size(); ++k) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
        if (!vUsers[k].WaitText(strLine, deadline)) {
            std::fprintf(stderr, "demo-user: %s did not receive the line\n",
                         vUsers[k].strNick.c_str());
            fArrived = false;
        }
    }
    if (fArrived) {
        std::printf("The chat works: %s's line reached the other members through the bot.\n",
                    vUsers.front().strNick.c_str());
        std::fflush(stdout);
    }
    // Runs even when the line did not arrive; the exit status is already settled and does not
    // depend on how the sessions end.
    if (!fOnce) Listen(vUsers);
    return fArrived ? 0 : 1;
}
