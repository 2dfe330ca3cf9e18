// The scripted user's sign-on bytes and the order of its set-up.
#include "tools/signon/SignOn.h"

#include <vector>

#include "tools/devserver/Codec.h"

namespace signon {

namespace {

using devserver::Writer;

constexpr uint16_t kFamilyVersions[][2] = {{0x0001, 3}, {0x0002, 1}, {0x0003, 1}, {0x0004, 1},
                                           {0x0009, 1}, {0x0013, 4}, {0x0015, 1}};

std::string NoBody() { return ""; }

std::string FamilyVersions() {
    Writer versions;
    for (const auto& v : kFamilyVersions) versions.U16(v[0]).U16(v[1]);
    return versions.Take();
}

std::string OnlineStatus() { return Writer().TlvU32(0x0006, 0x00000000).Take(); }

// Each family with its version, tool id and tool version.
std::string ClientReady() {
    Writer ready;
    for (const auto& v : kFamilyVersions) ready.U16(v[0]).U16(v[1]).U16(0x0110).U16(0x047B);
    return ready.Take();
}

}  // namespace

const SetupStep kSetupSteps[] = {
    {0x0001, 0x0017, FamilyVersions, 0, 0},
    {0x0001, 0x0006, NoBody, 0x0001, 0x0007},  // rate request, rate reply
    {0x0013, 0x0004, NoBody, 0x0013, 0x0006},  // list request, the list
    {0x0013, 0x0007, NoBody, 0, 0},            // list activation
    {0x0001, 0x001E, OnlineStatus, 0, 0},
    {0x0001, 0x0002, ClientReady, 0, 0},
    // The server answers in order, so the keep-alive's answer proves it took the
    // client-ready: the user is on-line once it came.
    {0x0002, 0x0002, NoBody, 0x0002, 0x0003},
};
const std::size_t kSetupStepCount = sizeof kSetupSteps / sizeof kSetupSteps[0];

std::string RoastedLoginRequest(const std::string& strUIN, const std::string& strPassword,
                                const char* szClient, const std::string& strMoreTlvs) {
    Writer req;
    req.U32(1).Tlv(0x0001, strUIN).Tlv(0x0002, devserver::Roast(strPassword)).Tlv(0x0003, szClient);
    req.Bytes(strMoreTlvs);
    return req.Take();
}

LoginReply ParseLoginReply(const std::string& strTlvs) {
    LoginReply reply;
    devserver::Reader r(strTlvs);
    std::vector<devserver::Tlv> vTlvs = devserver::ReadTlvs(r);
    const devserver::Tlv* lpError = devserver::FindTlv(vTlvs, 0x0008);
    const devserver::Tlv* lpAddress = devserver::FindTlv(vTlvs, 0x0005);
    const devserver::Tlv* lpCookie = devserver::FindTlv(vTlvs, 0x0006);
    if (lpError) {
        reply.fError = true;
        reply.wError = devserver::Reader(lpError->value).U16();
        return reply;
    }
    if (!lpAddress || !lpCookie) return reply;
    reply.strCookie = lpCookie->value;
    std::size_t nColon = lpAddress->value.rfind(':');
    if (nColon == std::string::npos) return reply;
    reply.strBosHost = lpAddress->value.substr(0, nColon);
    reply.strBosPort = lpAddress->value.substr(nColon + 1);
    reply.fComplete = true;
    return reply;
}

std::string CookieSignOn(const std::string& strCookie) {
    return Writer().U32(1).Tlv(0x0006, strCookie).Take();
}

}  // namespace signon
