// The bot under test for the session tests (see test_session_harness.h).
#include "e2e/test_session_harness.h"

#include "runtime/Codepage.h"

namespace session {

std::string Utf8(const std::string& strCp1251) { return Cp1251ToUtf8(strCp1251.c_str()); }

bool BotUnderTest::Start() {
    if (!session.Load(config, strLoginAddress)) {
        strError = session.Error();
        return false;
    }
    lpScript = Host().AddScript("session", true);
    bool fFound = false;
    // The native's return value is dropped. fFound tells only whether the name is registered, so
    // true from Start means that a connection was asked for, not that a login succeeded; the tests
    // wait for that themselves.
    Host().CallNative(lpScript, "icqconnect", {}, &fFound);
    if (!fFound) {
        strError = "icqconnect is not registered";
        return false;
    }
    return true;
}

std::vector<std::string> LoginRequests(const vorbel::test::LocalServer& server) {
    std::vector<std::string> vRequests;
    // Frames of BOS connections are skipped, and so is a channel-1 frame of 4 bytes or fewer. A
    // channel-2 frame counts when its data begin with 00 17 00 02; the length is passed to compare
    // because the literal starts with a NUL.
    for (const auto& frame : server.Received())
        if (!frame.bos &&
            ((frame.channel == 1 && frame.data.size() > 4) ||
             (frame.channel == 2 && frame.data.compare(0, 4, "\x00\x17\x00\x02", 4) == 0)))
            vRequests.push_back(frame.data);
    return vRequests;
}

std::vector<std::pair<uint16_t, uint16_t>> SnacKinds(const vorbel::test::LocalServer& server,
                                                     const std::string& strUin) {
    std::vector<std::pair<uint16_t, uint16_t>> vKinds;
    for (const auto& snac : server.SnacsFrom(strUin))
        vKinds.emplace_back(snac.family, snac.subtype);
    return vKinds;
}

}  // namespace session
