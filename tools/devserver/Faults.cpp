// Faults on demand of the local OSCAR server: dropped and signed-off sessions, silence,
// refused connections, broken frames, login errors, rate notices, server pauses and
// old-style system messages.
#include <cstdlib>

#include "tools/devserver/Charset.h"
#include "tools/devserver/ServerConn.h"

namespace devserver {

namespace {
constexpr uint8_t kBadMarker = 0x2B;
}

bool Server::DropSession(const std::string& uin) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    CloseConn(*c, "dropped on demand");
    return true;
}

bool Server::SignOff(const std::string& uin, uint16_t code) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    Log(Who(*c) + ": signed off on demand with code " + std::to_string(code));
    SignOffConn(*c, kTlvSignOffCode, code);
    return true;
}

void Server::SetSilent(bool on, const std::string& uin) {
    if (uin.empty())
        silentAll_ = on;
    else if (on)
        silentUins_.insert(uin);
    else
        silentUins_.erase(uin);
    Log(std::string("silence ") + (on ? "on" : "off") +
        (uin.empty() ? " for every connection" : " for " + uin));
}

bool Server::SetRefuse(bool on, Service service) {
    const char* name = service == Service::kLogin ? "login" : "bos";
    if (on) {
        CloseListener(service);
        Log(std::string(name) + " service refuses connections");
        return true;
    }
    std::string error;
    if (!OpenListener(service, error)) {
        Log(std::string(name) + " service could not listen again: " + error);
        return false;
    }
    Log(std::string(name) + " service accepts connections again");
    return true;
}

bool Server::SendBadMarker(const std::string& uin) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    std::string frame = EncodeFrame(kChannelSnac, c->sequence++, EncodeSnac(0x0001, 0x000F, 0, ""));
    frame[0] = static_cast<char>(kBadMarker);
    Log(Who(*c) + ": frame with a bad start marker sent on demand");
    QueueBytes(*c, frame);
    return true;
}

bool Server::SendTruncatedSnac(const std::string& uin, size_t bytes) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    Writer block;
    block.U8(0x05).U8(0x01).U16(1).U8(1).U8(0x01).U8(0x01).U16(4 + 9).U16(0).U16(0).Bytes(
        "truncated");
    Writer body;
    body.Bytes(RandomBytes(8)).U16(1).U8(1).Bytes("1").U16(0).U16(0).Tlv(0x0002, block.str());
    std::string snac = EncodeSnac(0x0004, 0x0007, 0, body.str());
    if (bytes < snac.size()) snac.resize(bytes);
    Log(Who(*c) + ": truncated SNAC of " + std::to_string(snac.size()) + " bytes sent on demand");
    SendFrame(*c, kChannelSnac, snac);
    return true;
}

bool Server::SendGarbage(const std::string& uin, size_t bytes) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    Log(Who(*c) + ": " + std::to_string(bytes) + " random bytes sent on demand");
    std::string junk = RandomBytes(bytes);
    // Never the start marker first: the client must see a broken stream at once.
    if (!junk.empty() && static_cast<uint8_t>(junk[0]) == kFlapMarker) junk[0] = 0x00;
    QueueBytes(*c, junk);
    return true;
}

void Server::SetLoginError(uint16_t code, const std::string& uin) {
    if (code)
        loginErrors_[uin] = code;
    else if (uin.empty())
        loginErrors_.clear();
    else
        loginErrors_.erase(uin);
    Log("login error " + (code ? Hex16(code) : std::string("off")) +
        (uin.empty() ? std::string(" for every UIN") : " for " + uin));
}

void Server::SetLoginScreenName(const std::string& uin, const std::string& name) {
    if (name.empty())
        loginNames_.erase(uin);
    else
        loginNames_[uin] = name;
}

bool Server::SendRateNotice(const std::string& uin, uint16_t code, uint16_t classId,
                            int64_t level) {
    Conn* c = SessionOf(uin);
    const RateClass* rc = c ? c->profile.Find(classId) : nullptr;
    if (!rc) return false;
    Writer w;
    w.U16(code);
    // The client reads the record of code 8 at offset 12.
    if (code == 8) w.Bytes(std::string(10, '\0'));
    w.Bytes(RateRecord(*c, *rc, level));
    Log(Who(*c) + ": rate notice " + Hex16(code) + " for class " + std::to_string(classId) +
        " sent on demand");
    SendSnacTo(*c, 0x0001, 0x000A, 0, w.str());
    return true;
}

bool Server::SendServerPause(const std::string& uin) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    Log(Who(*c) + ": server pause sent on demand");
    SendSnacTo(*c, 0x0001, 0x000B, 0, "");
    return true;
}

bool Server::SendSystemMessage(const std::string& from, const std::string& to, uint8_t type,
                               const std::string& text) {
    Conn* t = SessionOf(to);
    if (!t || !IsUin(from)) return false;
    const Conn* sender = SessionOf(from);
    Writer w;
    w.Bytes(RandomBytes(8)).U16(4);
    w.Bytes(sender ? UserInfo(*sender) : UserInfoOffline(from));
    Writer old;
    old.U32LE(static_cast<uint32_t>(std::strtoull(from.c_str(), nullptr, 10))).U8(type).U8(0);
    old.U16LE(static_cast<uint16_t>(text.size())).Bytes(text);
    w.Tlv(0x0005, old.str());
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", type);
    Log(Who(*t) + ": system message type " + buf + " from " + from + " \"" + Cp1251ToUtf8(text) +
        "\" sent on demand");
    SendSnacTo(*t, 0x0004, 0x0007, 0, w.str());
    return true;
}

bool Server::SendSnac(const std::string& uin, uint16_t family, uint16_t subtype, uint32_t requestId,
                      const std::string& body) {
    Conn* c = SessionOf(uin);
    if (!c) return false;
    SendSnacTo(*c, family, subtype, requestId, body);
    return true;
}

}  // namespace devserver
