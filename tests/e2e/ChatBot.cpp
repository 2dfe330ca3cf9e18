// The bot under test for the chat tests (see ChatBot.h).
#include "e2e/ChatBot.h"

#include <gtest/gtest.h>

#include <regex>

namespace chat {

// Brings the bot on-line for the chat tests and supplies the steps they build on: accounts,
// sign-on, entering the chat and waiting for relayed lines. Start loads the bot against the
// server's login address, has a script call icqconnect, and succeeds once the server sees the
// account and the console shows the welcome. The server must therefore be running and hold the
// account beforehand. The free functions then act as ordinary users writing to kBotUin.
bool ChatBot::Start() {
    session::BotConfig base;
    base.vContacts = config.vContacts;
    base.vFlags = {{"fSysHist", true}, {"fAutoAdd", false}};
    base.vFlags.insert(base.vFlags.end(), config.vFlags.begin(), config.vFlags.end());
    base.strAdminPassword = kAdminPassword;
    base.nFloodLines = config.nFloodLines;
    base.nFloodSeconds = config.nFloodSeconds;
    if (!session.Load(base, server.LoginAddress())) {
        strError = session.Error();
        return false;
    }
    lpListener = Host().AddScript("listener", true);
    lpQuiet = Host().AddScript("quiet", false);
    Host().CallNative(lpListener, "icqconnect");
    if (!server.WaitOnline(kBotUin, kWaitMs) || !WaitConsole("Welcome!!!")) {
        strError = "the bot did not come on-line:\n" + Console();
        return false;
    }
    return true;
}

bool ChatBot::WaitScripts(std::size_t nCount, int nTimeoutMs) {
    return Host().TickUntil([&] { return Host().Received().size() >= nCount; }, nTimeoutMs);
}

void AddBotAccount(vorbel::test::LocalServer& server) {
    server.AddAccount(kBotUin, session::kBotPassword, session::kBotNick);
}

std::unique_ptr<vorbel::test::ScriptedUser> SignOn(vorbel::test::LocalServer& server,
                                                   const std::string& strUin) {
    server.AddAccount(strUin, "pw" + strUin, "user" + strUin);
    auto user = std::make_unique<vorbel::test::ScriptedUser>(strUin, "pw" + strUin);
    // Not fatal: the test is marked as failed, but the caller still gets the user object.
    EXPECT_TRUE(user->Login(server)) << strUin << " could not sign on";
    return user;
}

bool Enter(vorbel::test::ScriptedUser& user, const std::string& strNick) {
    user.SendText(kBotUin, "/in " + strNick);
    return user.WaitMessage("entered the chat as: " + strNick, kWaitMs, kBotUin).has_value();
}

bool WaitLines(vorbel::test::ScriptedUser& user, const std::vector<std::string>& vPatterns,
               std::vector<std::string>* lpLines, int nTimeoutMs) {
    // One deadline covers all the patterns together, not each of them.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    std::size_t nNext = 0;
    while (nNext < vPatterns.size()) {
        int nLeft = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         end - std::chrono::steady_clock::now())
                                         .count());
        auto message = user.WaitMessageIf(
            [](const vorbel::test::ScriptedUser::Message& m) { return m.from == kBotUin; },
            nLeft > 0 ? nLeft : 0);
        // On a timeout, lines matched so far stay in lpLines.
        if (!message) return false;
        std::string strText = message->text;
        // Takes a joined message apart: in "one\r\ntwo" the break is at 3, so the next line starts
        // at 5. Once the last pattern has matched, the remaining lines of that message are dropped
        // with it.
        for (std::size_t nStart = 0; nStart <= strText.size() && nNext < vPatterns.size();) {
            std::size_t nEnd = strText.find("\r\n", nStart);
            std::string strLine = strText.substr(
                nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
            // A line is tried against the next pattern only, which enforces the order. Matching
            // uses the UTF-8 form, while lpLines receives the line's original bytes.
            if (std::regex_search(session::Utf8(strLine), std::regex(vPatterns[nNext]))) {
                if (lpLines) lpLines->push_back(strLine);
                ++nNext;
            }
            if (nEnd == std::string::npos) break;
            nStart = nEnd + 2;
        }
    }
    return true;
}

}  // namespace chat
