// The login service (channel-1 request, channel-4 reply with the BOS address and a
// one-time cookie, or an error code) and the BOS service's cookie sign-on.
#include "tools/devserver/ServerConn.h"

namespace devserver {

namespace {

constexpr uint16_t kTlvScreenName = 0x0001;
constexpr uint16_t kTlvPassword = 0x0002;
constexpr uint16_t kTlvErrorUrl = 0x0004;
constexpr uint16_t kTlvBosAddress = 0x0005;
constexpr uint16_t kTlvCookie = 0x0006;
constexpr uint16_t kTlvErrorCode = 0x0008;
constexpr size_t kCookieBytes = 256;
constexpr uint16_t kErrorWrongPassword = 0x0005;
constexpr uint16_t kErrorUnknownUin = 0x0007;
constexpr size_t kMaxCookies = 10000;

// The families the BOS service offers in 0x0001/0x0003.
constexpr uint16_t kFamilies[] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0009, 0x0013, 0x0015};

}  // namespace

std::string Server::Who(const Conn& c) const {
    std::string s =
        std::string(c.service == Service::kLogin ? "login #" : "bos #") + std::to_string(c.id);
    if (!c.uin.empty()) s += " " + c.uin;
    return s;
}

void Server::OnFrame(Conn& c, const Frame& f) {
    if (c.service == Service::kLogin) {
        OnLoginFrame(c, f);
        return;
    }
    Record(c, f);
    switch (f.channel) {
        case kChannelSignOn:
            if (!c.signedOn)
                OnBosSignOn(c, f);
            else
                Log(Who(c) + ": channel-1 frame after sign-on ignored");
            return;
        case kChannelSnac: {
            if (!c.signedOn) {
                Log(Who(c) + ": SNAC before the cookie sign-on, signing off");
                SignOffConn(c, kTlvSignOffCode, kSignOffBadData);
                return;
            }
            Snac s;
            if (!DecodeSnac(f.data, s)) {
                Log(Who(c) + ": SNAC shorter than its header ignored (" +
                    std::to_string(f.data.size()) + " bytes)");
                return;
            }
            OnSnac(c, s);
            return;
        }
        case kChannelSignOff:
            CloseConn(c, "the client signed off");
            return;
        case kChannelKeepAlive:
            return;
        default:
            Log(Who(c) + ": frame on channel " + std::to_string(f.channel) + " ignored");
    }
}

void Server::OnLoginFrame(Conn& c, const Frame& f) {
    if (f.channel == kChannelSignOff) {
        Record(c, f);
        CloseConn(c, "the client signed off");
        return;
    }
    if (f.channel != kChannelSignOn || f.data.size() <= 4) {
        Record(c, f);
        if (f.channel != kChannelSignOn && f.channel != kChannelKeepAlive)
            Log(Who(c) + ": frame on channel " + std::to_string(f.channel) + " ignored");
        return;
    }
    Reader r(f.data);
    r.U32();
    std::vector<Tlv> tlvs = ReadTlvs(r);
    const Tlv* name = FindTlv(tlvs, kTlvScreenName);
    const Tlv* pass = FindTlv(tlvs, kTlvPassword);
    std::string given = name ? name->value.substr(0, 32) : std::string();
    // Only a UIN names the connection: anything else would reach the log lines as is.
    c.uin = IsUin(given) ? given : std::string();
    Record(c, f);
    if (!r.ok()) Log(Who(c) + ": login request with a cut TLV, read what was there");
    if (c.uin.empty()) Log(Who(c) + ": login request without a UIN");

    uint16_t code = 0;
    auto forced = loginErrors_.find(c.uin);
    if (forced == loginErrors_.end()) forced = loginErrors_.find("");
    const Account* account = accounts_.Find(c.uin);
    if (forced != loginErrors_.end())
        code = forced->second;
    else if (!account)
        code = kErrorUnknownUin;
    else if (!pass || pass->value != Roast(account->password))
        code = kErrorWrongPassword;

    auto screen = loginNames_.find(c.uin);
    Writer reply;
    reply.Tlv(kTlvScreenName, screen != loginNames_.end() ? screen->second : given);
    if (code) {
        reply.Tlv(kTlvErrorUrl,
                  "http://127.0.0.1/devserver/login-error?code=" + std::to_string(code));
        reply.TlvU16(kTlvErrorCode, code);
        Count(c.uin, &Counters::loginFailures);
        Log(Who(c) + ": login refused with code " + Hex16(code));
    } else {
        std::string cookie = CookieBytes(kCookieBytes);
        if (cookies_.size() >= kMaxCookies) cookies_.erase(cookies_.begin());
        cookies_[cookie] = c.uin;
        reply.Tlv(kTlvBosAddress, options_.advertisedHost + ":" + std::to_string(bosPort_));
        reply.Tlv(kTlvCookie, cookie);
        Log(Who(c) + ": password accepted, redirected to " + options_.advertisedHost + ":" +
            std::to_string(bosPort_));
    }
    SendFrame(c, kChannelSignOff, reply.Take());
    c.closeAfterFlush = true;
    c.closeReason = "login reply sent";
    FlushOut(c);
}

void Server::OnBosSignOn(Conn& c, const Frame& f) {
    Reader r(f.data);
    r.U32();
    std::vector<Tlv> tlvs = ReadTlvs(r);
    const Tlv* cookie = FindTlv(tlvs, kTlvCookie);
    auto it = cookie ? cookies_.find(cookie->value) : cookies_.end();
    if (it == cookies_.end()) {
        if (f.data.size() > 4 || cookie) {
            Log(Who(c) + ": unknown or already used cookie, signing off");
            SignOffConn(c, kTlvSignOffCode, kSignOffBadCookie);
        }
        return;
    }
    std::string uin = it->second;
    cookies_.erase(it);
    if (Conn* old = SessionOf(uin)) {
        Log(Who(*old) + ": the UIN signed on elsewhere, signing this session off");
        old->replaced = true;
        SignOffConn(*old, kTlvSignOffCode, kSignOffElsewhere);
    }
    c.uin = uin;
    c.signedOn = true;
    c.signOnTime = static_cast<uint32_t>(time(nullptr));
    c.profile = options_.profile;
    uint64_t now = RateNowMs();
    for (const RateClass& rc : c.profile.classes) c.rates[rc.id].Reset(rc, now);
    Count(uin, &Counters::logins);
    Log(Who(c) + ": signed on with the cookie");
    Writer families;
    for (uint16_t fam : kFamilies) families.U16(fam);
    SendSnacTo(c, 0x0001, 0x0003, 0, families.str());
}

}  // namespace devserver
