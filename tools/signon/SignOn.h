// The scripted user's sign-on, shared by `vorbel demo-user` and the tests' ScriptedUser: the
// bytes of the roasted login request and of the cookie sign-on, the login reply taken apart,
// and the set-up that follows on the BOS connection as one table of steps. Built on the local
// server's codec, never on the bot's engine, so the two cannot share a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace signon {

// The body of the channel-1 login request with the roasted password; szClient is the client
// name (TLV 0x0003) and strMoreTlvs any further client information TLVs.
std::string RoastedLoginRequest(const std::string& strUIN, const std::string& strPassword,
                                const char* szClient, const std::string& strMoreTlvs = "");

// What the login server's reply says.
struct LoginReply {
    bool fError = false;  // it holds an error code
    uint16_t wError = 0;
    bool fComplete = false;  // it holds a BOS address "host:port" and a cookie
    std::string strBosHost, strBosPort, strCookie;
};
LoginReply ParseLoginReply(const std::string& strTlvs);

// The body of the channel-1 frame that signs on to BOS with the cookie.
std::string CookieSignOn(const std::string& strCookie);

// One SNAC of the set-up after the server's ready notice, in order: what is sent and, where
// the next step must wait for it, the SNAC that answers it (family 0: none).
struct SetupStep {
    uint16_t wFamily, wSubtype;
    std::string (*pfnBody)();
    uint16_t wAnswerFamily, wAnswerSubtype;
};
extern const SetupStep kSetupSteps[];
extern const std::size_t kSetupStepCount;

}  // namespace signon
