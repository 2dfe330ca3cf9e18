// The local server as its clients see it: login and redirect, login errors, the one-time
// cookie, message routing in both charsets, the off-line error, presence, the second
// login, authorisation and list edits, and the old-style system messages on demand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "devserver/Eventually.h"
#include "support/LocalServer.h"
#include "support/ScriptedUser.h"
#include "tools/devserver/Codec.h"

using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

namespace {

// Runs ScriptedUser clients against a LocalServer and checks what arrives at the other user, in
// the server's counters or in its record of frames. The fixture registers three accounts and
// starts the server, so a test body only has to log users in, act and wait up to kWait
// milliseconds for the effect. LoginClient and one bare socket work below ScriptedUser, where a
// test must control single frames or bytes. The restart and load tests stand outside the fixture
// because they need server options of their own: a state file, and rate enforcement switched off.
constexpr int kWait = 5000;

// googletest builds a new fixture object for each test, so sessions, counters and contact lists do
// not carry over from one test to the next.
class DevserverSession : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so the bodies can rely on a
    // started server.
    void SetUp() override {
        server.AddAccount("100001", "botpass", "Bot");
        server.AddAccount("100002", "annpass", "Ann");
        server.AddAccount("100003", "bobpass", "Bob");
        ASSERT_TRUE(server.Start());
    }
    LocalServer server;
};

TEST_F(DevserverSession, TwoUsersExchangeMessagesInBothCharsets) {
    ScriptedUser ann("100002", "annpass"), bob("100003", "bobpass");
    ASSERT_TRUE(ann.Login(server));
    ASSERT_TRUE(bob.Login(server));
    EXPECT_TRUE(server.IsOnline("100002"));

    uint32_t id = ann.SendText("100003", "\xCF\xF0\xE8\xE2\xE5\xF2 Bob");  // CP1251
    // The third argument narrows the wait to messages from this sender.
    auto m = bob.WaitMessage("Bob$", kWait, "100002");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->charset, 0);
    EXPECT_EQ(m->raw, "\xCF\xF0\xE8\xE2\xE5\xF2 Bob");  // the text block unchanged
    EXPECT_EQ(m->utf8, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 Bob");
    EXPECT_EQ(m->cookie.size(), 8u);

    bob.SendUcs2("100002", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 Ann");
    auto u = ann.WaitMessage("Ann", kWait, "100003");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->charset, 2);
    // Six Cyrillic letters, a blank and "Ann" are 10 characters at two bytes each, so 20 bytes on
    // the wire.
    EXPECT_EQ(u->raw.size(), 2u * 10);
    // While raw keeps the UCS-2 bytes, text holds the same words converted to CP1251.
    EXPECT_EQ(u->text, "\xCF\xF0\xE8\xE2\xE5\xF2 Ann");

    // The sender's cookie reaches the recipient as it was sent.
    ann.SendFragment("100003", 0, "cookie check", "ABCDEFGH");
    auto c = bob.WaitMessage("cookie check", kWait);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->cookie, "ABCDEFGH");

    // Proving that nothing comes means sitting out the whole timeout, hence 200 ms instead of
    // kWait. Bob has already answered and received a later message by now.
    EXPECT_FALSE(ann.WaitError(id, 200));  // delivered: no error
    // Bob has been sent two messages so far, the greeting and the cookie check; the UCS-2 one went
    // to Ann. The check has to stay ahead of the next send to him, which would make it three.
    EXPECT_EQ(server.GetCounters("100003").messagesDelivered, 2u);
    // The message went out in CP1251, but the log is searched for its UTF-8 form.
    EXPECT_TRUE(server.WaitForLog("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 Bob", kWait));
    // A text with line breaks stays on its log line.
    ann.SendText("100003", "one\r\ntwo\x07");
    EXPECT_TRUE(bob.WaitMessage("two", kWait));
    // The expected log text holds a backslash and a letter for each of CR and LF, and a question
    // mark for the control byte 0x07.
    EXPECT_TRUE(server.WaitForLog("\"one\\r\\ntwo?\"", kWait));
}

TEST_F(DevserverSession, OfflineRecipientGivesTheErrorWithTheRequestId) {
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    ann.SendText("100003", "first");
    uint32_t second = ann.SendText("100003", "second");
    // Both messages fail in the same way, so only the request id can tie an error to the second
    // one.
    auto e = ann.WaitError(second, kWait);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->family, 0x0004);
    EXPECT_EQ(e->code, 0x0004);
    // An account that does not exist gives the same code as one that is merely off-line.
    auto unknown = ann.WaitError(ann.SendText("999999", "nobody"), kWait);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code, 0x0004);
    // Counted under the sender: "first", "second" and the message to 999999.
    EXPECT_EQ(server.GetCounters("100002").offlineErrors, 3u);
}

TEST_F(DevserverSession, PresenceFlowsBothWays) {
    // Each has the other on the list before either logs in, which is what makes the notices flow
    // in both directions.
    server.AddContact("100002", "100003", "Bob");
    server.AddContact("100003", "100002", "Ann");
    ScriptedUser ann("100002", "annpass"), bob("100003", "bobpass");
    ASSERT_TRUE(ann.Login(server));
    ASSERT_TRUE(bob.Login(server));
    EXPECT_TRUE(ann.WaitPresence("100003", true, kWait));  // Bob came after Ann
    EXPECT_TRUE(bob.WaitPresence("100002", true, kWait));  // Ann was there before Bob
    bob.Disconnect();
    // Waiting for the off-line notice before Bob returns makes his next login a fresh one, not a
    // second login that replaces a live session.
    EXPECT_TRUE(ann.WaitPresence("100003", false, kWait));
    ASSERT_TRUE(bob.Login(server));
    EXPECT_TRUE(ann.WaitPresence("100003", true, kWait));
    ann.Disconnect();
    EXPECT_TRUE(bob.WaitPresence("100002", false, kWait));
}

TEST_F(DevserverSession, EveryLoginErrorCodeReachesTheClientOfEitherLogin) {
    const uint16_t codes[] = {0x0001, 0x0002, 0x0004, 0x0005, 0x0007, 0x0008,
                              0x0016, 0x0017, 0x0018, 0x001B, 0x001D, 0x001E};
    for (bool md5 : {false, true}) {
        SCOPED_TRACE(md5 ? "MD5 login" : "roasted login");
        // The counter runs on through both passes, so each pass measures from its own starting
        // value.
        uint64_t failures = server.GetCounters("100002").loginFailures;
        ScriptedUser wrong("100002", "nope");
        wrong.UseMd5Login(md5);
        EXPECT_FALSE(wrong.Login(server));
        // kLoginError tells a refusal by the login service from other ways a login can fail, such
        // as the kCookieRefused seen in ACookieWorksOnce.
        EXPECT_EQ(wrong.LastLoginStatus(), ScriptedUser::LoginStatus::kLoginError);
        EXPECT_EQ(wrong.LoginErrorCode(), 0x0005);
        ScriptedUser stranger("424242", "x");
        stranger.UseMd5Login(md5);
        EXPECT_FALSE(stranger.Login(server));
        EXPECT_EQ(stranger.LoginErrorCode(), 0x0007);

        ScriptedUser ann("100002", "annpass");
        ann.UseMd5Login(md5);
        for (uint16_t code : codes) {
            // The password is right here, so the code the client sees can only be the one set for
            // this account.
            server.SetLoginError(code, "100002");
            EXPECT_FALSE(ann.Login(server));
            EXPECT_EQ(ann.LoginErrorCode(), code);
        }
        // One wrong password and 12 forced codes make 13 new failures per pass. The stranger's
        // attempt belongs to another number and does not count here.
        EXPECT_EQ(server.GetCounters("100002").loginFailures,
                  failures + 1u + sizeof codes / sizeof codes[0]);
        // Code 0 lifts the forced error, and the same client object can then log in.
        server.SetLoginError(0, "100002");
        EXPECT_TRUE(ann.Login(server));
        EXPECT_TRUE(server.IsOnline("100002"));
    }
}

TEST_F(DevserverSession, RequestsTheServerDoesNotServeGetTheirErrorSnac) {
    ScriptedUser ann("100002", "annpass");
    ann.UseMd5Login(true);
    ASSERT_TRUE(ann.Login(server));
    const struct {
        uint16_t family, subtype, code;
    } kCases[] = {
        {0x0001, 0x0004, 0x0005},  // service request: service unavailable
        {0x0004, 0x0010, 0x0008},  // off-line messages: not supported
        {0x0015, 0x0002, 0x0008},  // ICQ meta request: not supported
        {0x0002, 0x00F0, 0x0008},  // an unknown subtype of an offered family
        {0x0010, 0x0004, 0x0006},  // a family the server does not offer
    };
    uint32_t id = 500;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.subtype));
        // Ids run from 501 to 505, one per case, so a late error from one case cannot satisfy the
        // wait of another.
        ann.SendSnac(c.family, c.subtype, ++id, "");
        auto e = ann.WaitError(id, kWait);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->family, c.family);
        EXPECT_EQ(e->code, c.code);
    }
    // A refused request must not cost the client its session.
    EXPECT_TRUE(ann.Connected());
}

// A raw client of the login service: sends frames, reads the SNACs that come back.
class LoginClient {
public:
    // A failed connect is only remembered in ok_; it surfaces when Send returns false.
    explicit LoginClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    }
    ~LoginClient() { close(fd_); }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return where SIGPIPE would
    // otherwise end the test process. A short write counts as a failure too.
    bool Send(uint8_t channel, const std::string& data) {
        std::string frame = devserver::EncodeFrame(channel, 1, data);
        return ok_ && send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(frame.size());
    }
    // The next frame (the greeting included); false when none comes.
    bool Next(devserver::Frame& f) {
        char buf[4096];
        // The splitter is asked before the socket is read, because one recv may have delivered
        // several frames and the rest are still waiting in it.
        while (split_.Next(f) != devserver::FrameSplitter::kFrame) {
            struct pollfd p = {fd_, POLLIN, 0};
            // kWait limits each wait for more bytes, not the whole frame, so a frame that trickles
            // in may take longer.
            if (poll(&p, 1, kWait) != 1) return false;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // Zero means the server closed the connection, a negative value an error; both end the
            // wait.
            if (n <= 0) return false;
            split_.Feed(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Frames on channels other than 2, such as the greeting, are passed over. The first channel-2
    // frame decides the result: if it does not decode, the answer is false and no further frame is
    // read.
    bool NextSnac(devserver::Snac& s) {
        devserver::Frame f;
        while (Next(f))
            if (f.channel == 2) return devserver::DecodeSnac(f.data, s);
        return false;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    // Must live as long as the connection, since it holds bytes received beyond the last frame
    // handed out.
    devserver::FrameSplitter split_;
};

TEST_F(DevserverSession, TheLoginServiceRefusesWhatItDoesNotServe) {
    LoginClient client(server.LoginPort());
    devserver::Frame greeting;
    ASSERT_TRUE(client.Next(greeting));
    ASSERT_TRUE(client.Send(1, devserver::Writer().U32(1).Take()));
    const struct {
        uint16_t family, subtype, code;
    } kCases[] = {
        {0x0001, 0x0017, 0x0006},  // BOS requests are not defined here
        {0x0017, 0x0004, 0x0008},  // neither is a login subtype it does not know
    };
    // Both requests go over one connection, so the second case also shows that the first refusal
    // left it open.
    for (const auto& c : kCases) {
        ASSERT_TRUE(client.Send(2, devserver::EncodeSnac(c.family, c.subtype, 9, "")));
        devserver::Snac s;
        ASSERT_TRUE(client.NextSnac(s));
        EXPECT_EQ(s.family, c.family);
        // The error comes back in the family of the request with subtype 0x0001, echoes the
        // request id 9 and starts its body with the 16-bit code.
        EXPECT_EQ(s.subtype, 0x0001);
        EXPECT_EQ(s.requestId, 9u);
        EXPECT_EQ(devserver::Reader(s.body).U16(), c.code);
    }
    // A hashed login without a key request cannot match: wrong password.
    devserver::Writer login;
    login.Tlv(0x0001, "100002").Tlv(0x0025, std::string(16, 'x')).Tlv(0x004C, "");
    ASSERT_TRUE(client.Send(2, devserver::EncodeSnac(0x0017, 0x0002, 10, login.str())));
    devserver::Snac reply;
    ASSERT_TRUE(client.NextSnac(reply));
    EXPECT_EQ(reply.subtype, 0x0003);
    devserver::Reader r(reply.body);
    auto tlvs = devserver::ReadTlvs(r);
    ASSERT_NE(devserver::FindTlv(tlvs, 0x0008), nullptr);
    EXPECT_EQ(devserver::Reader(devserver::FindTlv(tlvs, 0x0008)->value).U16(), 0x0005);
    // TLV 0x0006 carries the cookie in a successful reply, so a refusal must not contain it.
    EXPECT_EQ(devserver::FindTlv(tlvs, 0x0006), nullptr);
}

TEST_F(DevserverSession, ACookieWorksOnce) {
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    // Login has already signed on with this cookie, so it is spent by the time the second client
    // presents it.
    std::string cookie = ann.LoginCookie();
    EXPECT_EQ(cookie.size(), 256u);
    // The password is empty, so nothing but the cookie could let this client in.
    ScriptedUser thief("100002", "");
    EXPECT_FALSE(thief.SignOnWithCookie("127.0.0.1", server.BosPort(), cookie));
    EXPECT_EQ(thief.LastLoginStatus(), ScriptedUser::LoginStatus::kCookieRefused);
    // The refused attempt must leave the session that used the cookie first untouched.
    EXPECT_TRUE(ann.Connected());
}

TEST_F(DevserverSession, SecondLoginSignsTheFirstOffWithCodeOne) {
    ScriptedUser first("100002", "annpass"), second("100002", "annpass");
    ASSERT_TRUE(first.Login(server));
    ASSERT_TRUE(second.Login(server));
    auto code = first.WaitSignOff(kWait);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    // Ending the first session must not mark the account off-line while the second one holds it.
    EXPECT_TRUE(server.IsOnline("100002"));
    ScriptedUser bob("100003", "bobpass");
    ASSERT_TRUE(bob.Login(server));
    bob.SendText("100002", "to the new session");
    // Routing has to follow the replacement: the message must reach the newer session.
    EXPECT_TRUE(second.WaitMessage("new session", kWait));
}

TEST_F(DevserverSession, AuthorisationIsRoutedAndListAddsAreAcknowledged) {
    ScriptedUser ann("100002", "annpass"), bob("100003", "bobpass");
    ASSERT_TRUE(ann.Login(server));
    ASSERT_TRUE(bob.Login(server));
    server.SetRequiresAuth("100003", true);
    // 0x000E is the answer while Bob requires authorisation and has not granted it; the same add
    // succeeds with 0x0000 once he has.
    EXPECT_EQ(ann.AddContact("100003", "Bob", 0, 201), 0x000E);

    ann.RequestAuthorisation("100003", "please");
    auto req = bob.WaitAuth("100002", true, kWait);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->reason, "please");
    bob.ReplyAuthorisation("100002", true);
    auto rep = ann.WaitAuth("100003", false, kWait);
    ASSERT_TRUE(rep);
    EXPECT_TRUE(rep->granted);

    EXPECT_EQ(ann.AddContact("100003", "Bob", 0, 201), 0x0000);
    // Repeating an add that succeeded gives 0x0003 and not a second entry reported as new.
    EXPECT_EQ(ann.AddContact("100003", "Bob", 0, 201), 0x0003);
    EXPECT_TRUE(ann.WaitPresence("100003", true, kWait));  // the new contact is on-line
    bool listed = false;
    for (const auto& item : server.List("100002"))
        if (item.name == "100003" && item.Nick() == "Bob") listed = true;
    EXPECT_TRUE(listed);
}

TEST_F(DevserverSession, TheListReplyCarriesItemsAndNicks) {
    // Naming a group that is not there yet creates it, which is why the list below holds three
    // items and not two.
    server.AddContact("100001", "100002", "Ann", "ChatList");
    ScriptedUser bot("100001", "botpass");
    ASSERT_TRUE(bot.Login(server));
    auto items = bot.List();
    ASSERT_EQ(items.size(), 3u);  // master group, ChatList, Ann
    EXPECT_EQ(items[0].type, devserver::kSsiGroup);
    EXPECT_EQ(items[0].group, 0);
    EXPECT_EQ(items[1].name, "ChatList");
    EXPECT_EQ(items[2].name, "100002");
    EXPECT_EQ(items[2].Nick(), "Ann");
    EXPECT_TRUE(server.WaitForSnac("100001", 0x0001, 0x0002, kWait));  // client ready
    // With a timeout of 0 and a count of 2 this looks once, without waiting, and shows that client
    // ready was not sent twice.
    EXPECT_FALSE(server.WaitForSnac("100001", 0x0001, 0x0002, 0, 2));
    auto snacs = server.SnacsFrom("100001");
    ASSERT_GE(snacs.size(), 6u);
    EXPECT_EQ(snacs[0].family, 0x0001);
    EXPECT_EQ(snacs[0].subtype, 0x0017);
    // The server's side of the same exchange: greeting, login reply, greeting, 0x0001/0x0003.
    auto sent = server.Sent();
    // Only one user has connected, so the positions are fixed: 0 and 1 belong to the login
    // connection, 2 and 3 to the BOS connection.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[1].channel, 4);
    EXPECT_FALSE(sent[1].bos);
    EXPECT_TRUE(sent[3].bos);
    // The explicit length is needed because the text starts with a zero byte; without it the
    // string would be empty.
    EXPECT_EQ(sent[3].data.substr(0, 4), std::string("\x00\x01\x00\x03", 4));
}

TEST_F(DevserverSession, AListLongerThanAFrameGoesOutInWholeParts) {
    // The master group names group 1, the group that all the contacts below belong to.
    std::vector<devserver::SsiItem> vList = {devserver::MakeGroup("", 0, {1}),
                                             devserver::MakeGroup("Many", 1, {})};
    // The 9-digit names take 36,000 bytes and the nicks 38,890, together already more than the
    // 65,535 a frame's 16-bit length can express. The list therefore cannot travel in one frame.
    for (int i = 0; i < 4000; ++i)
        vList.push_back(devserver::MakeContact(std::to_string(300000000 + i), 1,
                                               static_cast<uint16_t>(i + 10),
                                               "Member" + std::to_string(i)));
    server.SetList("100002", vList);
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    // Each part is a reply of its own: version, count, that many whole items, the time.
    std::vector<devserver::SsiItem> vGot;
    std::vector<uint16_t> vFlags;
    for (const auto& frame : server.Sent()) {
        devserver::Snac snac;
        if (frame.uin != "100002" || frame.channel != 2 ||
            !devserver::DecodeSnac(frame.data, snac) || snac.family != 0x0013 ||
            snac.subtype != 0x0006)
            continue;
        vFlags.push_back(snac.flags);
        devserver::Reader r(snac.body);
        r.U8();
        uint16_t count = r.U16();
        for (uint16_t n = 0; n < count; ++n) {
            vGot.push_back(devserver::ReadSsiItem(r));
        }
        r.U32();
        // Reading exactly count items and the time must use up the body. An item cut at a frame
        // border would leave the reader failed or short of the end.
        EXPECT_TRUE(r.ok() && r.AtEnd());
    }
    // Without this a list sent in one part would pass the flag check below and prove nothing about
    // splitting.
    ASSERT_GE(vFlags.size(), 2u);
    // Flag 0x0001 marks a part that has another one after it, so the last part alone carries 0.
    for (std::size_t n = 0; n < vFlags.size(); ++n)
        EXPECT_EQ(vFlags[n], n + 1 < vFlags.size() ? 0x0001 : 0x0000);
    // The parts joined in the order sent must give the original list, with nothing lost, repeated
    // or moved.
    EXPECT_TRUE(vGot == vList);
}

TEST_F(DevserverSession, OldStyleSystemMessagesOnDemand) {
    ScriptedUser bot("100001", "botpass");
    ASSERT_TRUE(bot.Login(server));
    const uint8_t types[] = {0x06, 0x07, 0x08, 0x0C};
    for (uint8_t type : types) {
        // The type is written in decimal, so 0x0C gives "type 12".
        std::string text = "type " + std::to_string(type);
        // The sender 100002 is not logged in yet; only the recipient has to be on-line.
        ASSERT_TRUE(server.SendSystemMessage("100002", "100001", type, text));
        auto m = bot.WaitMessage(text + "$", kWait);
        ASSERT_TRUE(m) << int(type);
        EXPECT_EQ(m->channel, 4);
        EXPECT_EQ(m->type, type);
        EXPECT_EQ(m->from, "100002");
    }
    // Bob has an account but never logs in here, so there is no session to deliver to.
    EXPECT_FALSE(server.SendSystemMessage("100002", "100003", 0x06, "off-line"));
    // A channel-4 message between users is routed like channel 1.
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    ann.SendChannel4("100001", 0x01, "plain old");
    auto old = bot.WaitMessage("plain old", kWait);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->channel, 4);
}

TEST_F(DevserverSession, KeepAliveIsAnswered) {
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    uint32_t before = ann.KeepAliveAnswers();
    ann.SendKeepAlive();
    ann.SendKeepAlive();
    // The count is compared with its value before the sends, so answers received earlier do not
    // matter.
    EXPECT_TRUE(Eventually([&] { return ann.KeepAliveAnswers() == before + 2; }, kWait));
}

TEST_F(DevserverSession, ClientFramesInPiecesAndSeveralInOneWrite) {
    // The login request byte by byte: the reply still comes, with a cookie.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.LoginPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    devserver::Writer req;
    req.U32(1).Tlv(1, "100002").Tlv(2, devserver::Roast("annpass"));
    std::string frame = devserver::EncodeFrame(1, 1, req.str());
    for (char byte : frame) {
        ASSERT_EQ(send(fd, &byte, 1, MSG_NOSIGNAL), 1);
        // The short pause makes it likely that the server reads the frame in many pieces and has
        // to assemble it.
        usleep(500);
    }
    devserver::FrameSplitter split;
    std::vector<devserver::Frame> frames;
    char buf[4096];
    // Runs until both the greeting and the login reply are complete, whether they arrive in one
    // read or in several.
    while (frames.size() < 2) {
        struct pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, kWait), 1);
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        split.Feed(buf, static_cast<size_t>(n));
        devserver::Frame f;
        while (split.Next(f) == devserver::FrameSplitter::kFrame) frames.push_back(f);
    }
    close(fd);
    EXPECT_EQ(frames[0].channel, 1);  // greeting
    EXPECT_EQ(frames[1].channel, 4);
    devserver::Reader r(frames[1].data);
    auto tlvs = devserver::ReadTlvs(r);
    ASSERT_NE(devserver::FindTlv(tlvs, 0x0006), nullptr);
    // The reply points the client to the address of the BOS service, where the cookie is to be
    // presented.
    EXPECT_EQ(devserver::FindTlv(tlvs, 0x0005)->value,
              "127.0.0.1:" + std::to_string(server.BosPort()));

    // Three keep-alives in one write get three answers.
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(server));
    uint32_t before = ann.KeepAliveAnswers();
    std::string three;
    for (int i = 0; i < 3; ++i)
        three += devserver::EncodeFrame(2, 0, devserver::EncodeSnac(0x0002, 0x0002, 70 + i, ""));
    // All three frames leave in one buffer, so the server must go on splitting after the first
    // frame it finds.
    ann.SendRaw(three);
    EXPECT_TRUE(Eventually([&] { return ann.KeepAliveAnswers() == before + 3; }, kWait));
}

TEST(DevserverState, ListsSurviveARestart) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/vorbel-devserver-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    LocalServer::Options o;
    o.stateFile = std::string(dir) + "/lists.txt";
    {
        // The inner block ends this server before the second one opens the same state file. Ann is
        // declared later and so is destroyed first.
        LocalServer first(o);
        first.AddAccount("100002", "annpass", "Ann");
        first.AddAccount("100003", "bobpass", "Bob");
        ASSERT_TRUE(first.Start());
        ScriptedUser ann("100002", "annpass");
        ASSERT_TRUE(ann.Login(first));
        EXPECT_EQ(ann.AddContact("100003", "Bob", 0, 77), 0x0000);  // saved on change
    }
    LocalServer second(o);
    second.AddAccount("100002", "annpass", "Ann");  // before Start: must not wipe the file
    ASSERT_TRUE(second.Start());
    ScriptedUser ann("100002", "annpass");
    ASSERT_TRUE(ann.Login(second));
    bool found = false;
    // The second server has no account for 100003, so the entry, its id 77 and its nick can only
    // come from the file.
    for (const auto& item : ann.List())
        if (item.name == "100003" && item.id == 77 && item.Nick() == "Bob") found = true;
    EXPECT_TRUE(found);
    std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace

namespace {

TEST(DevserverLoad, FiftyUsersLogInAtOnceAndTalk) {
    LocalServer::Options o;
    // Each user sends 20 lines without a pause, which the rate limits could otherwise warn about
    // or drop.
    o.rateEnforcement = false;
    LocalServer server(o);
    const int kUsers = 50, kLines = 20;
    std::vector<std::unique_ptr<ScriptedUser>> users;
    for (int i = 0; i < kUsers; ++i) {
        std::string uin = std::to_string(200000 + i);
        server.AddAccount(uin, "pw", "user" + uin);
        users.push_back(std::make_unique<ScriptedUser>(uin, "pw"));
    }
    ASSERT_TRUE(server.Start());
    std::vector<std::thread> logins;
    // Atomic because 50 login threads may add to it at once; it is read only after all of them are
    // joined.
    std::atomic<int> online{0};
    // The threads keep references to the vector's elements, which is sound because the vector is
    // complete and no longer grows.
    for (auto& u : users)
        logins.emplace_back([&u, &server, &online] {
            if (u->Login(server, 20000)) ++online;
        });
    for (auto& t : logins) t.join();
    ASSERT_EQ(online.load(), kUsers);
    // The users form a ring: 0 writes to 1, 1 to 2, and 49 back to 0. Each one therefore expects
    // exactly 20 lines, all from a single sender.
    for (int i = 0; i < kUsers; ++i)
        for (int k = 0; k < kLines; ++k)
            users[i]->SendText(users[(i + 1) % kUsers]->Uin(), "line " + std::to_string(k));
    for (auto& u : users)
        EXPECT_TRUE(Eventually([&] { return u->MessageCount() == kLines; }, 20000)) << u->Uin();
    // User 0 hears only from user 49, so the last line being number 19 shows that one sender's
    // order was kept.
    auto last = users[0]->Messages().back();
    EXPECT_EQ(last.text, "line 19");  // in order
}

}  // namespace
