// The bot under test for the chat tests (see ChatBot.h).
#include "e2e/ChatBot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "shell/Settings.h"

namespace chat {

namespace {

bool CopyFile(const std::string& strFrom, const std::string& strTo)
{
    std::ifstream in(strFrom, std::ios::binary);
    std::ofstream out(strTo, std::ios::binary | std::ios::trunc);
    if (!in || !out)
        return false;
    out << in.rdbuf();
    return static_cast<bool>(out);
}

// options.dat's role passwords: a length byte and 31 bytes.
void PutPassword(std::string& strImage, std::size_t nOffset, const std::string& strPassword)
{
    strImage[nOffset] = static_cast<char>(strPassword.size());
    for (std::size_t i = 0; i < kMaxPasswordLength; ++i)
        strImage[nOffset + 1 + i] = i < strPassword.size() ? strPassword[i] : '\0';
}

}  // namespace

ChatBot::ChatBot(const ChatConfig& configIn, vorbel::test::LocalServer& serverIn)
    : config(configIn), server(serverIn) {}

ChatBot::~ChatBot()
{
    if (host.Entry().Unload)
        host.Unload();
}

bool ChatBot::Start()
{
    session::BotConfig base;
    base.vContacts = config.vContacts;
    base.vFlags = {{"fSysHist", true}, {"fAutoAdd", false}};
    base.vFlags.insert(base.vFlags.end(), config.vFlags.begin(), config.vFlags.end());

    std::string strIni = "[User]\nUIN=" + std::string(kBotUin) + "\nName=" + base.strNick +
                         "\nPass=" + base.strPassword + "\nHost=" + server.LoginAddress() + "\n\n";
    strIni += "[Accounts]\ncount=" + std::to_string(config.vContacts.size()) + "\n";
    for (std::size_t i = 0; i < config.vContacts.size(); ++i) {
        strIni += "UIN" + std::to_string(i) + "=" + config.vContacts[i].first + "\n";
        strIni += "Name" + std::to_string(i) + "=" + config.vContacts[i].second + "\n";
    }
    dir.WriteFile("AccList.ini", strIni);
    std::string strOptions = session::OptionsImage(base);
    PutPassword(strOptions, kOptAdminPassword, kAdminPassword);
    dir.WriteFile("options.dat", strOptions);

    std::string strLibrary = dir.File("vorbel.so");
    if (!CopyFile(VORBEL_PLUGIN_PATH, strLibrary)) {
        strError = "cannot copy " + std::string(VORBEL_PLUGIN_PATH);
        return false;
    }
    if (!host.LoadPlugin(strLibrary)) {
        strError = host.Error();
        return false;
    }
    lpListener = host.AddScript("listener", true);
    lpQuiet = host.AddScript("quiet", false);
    host.CallNative(lpListener, "icqconnect");
    if (!server.WaitOnline(kBotUin, kWaitMs) || !WaitConsole("Welcome!!!")) {
        strError = "the bot did not come on-line:\n" + Console();
        return false;
    }
    return true;
}

bool ChatBot::WaitConsole(const std::string& strText, int nTimeoutMs, std::size_t nCount) const
{
    return WaitFor(
        [&] {
            std::string strConsole = Console();
            std::size_t nFound = 0;
            for (std::size_t nAt = strConsole.find(strText); nAt != std::string::npos;
                 nAt = strConsole.find(strText, nAt + strText.size()))
                ++nFound;
            return nFound >= nCount;
        },
        nTimeoutMs);
}

bool ChatBot::WaitScripts(std::size_t nCount, int nTimeoutMs)
{
    return host.TickUntil([&] { return host.Received().size() >= nCount; }, nTimeoutMs);
}

vorbel::test::LocalServer::Options FastMessages()
{
    vorbel::test::LocalServer::Options options;
    for (devserver::RateClass& rc : options.profile.classes) {
        if (rc.id == 3) {
            rc.clear = 600;
            rc.alert = 500;
            rc.limit = 400;
            rc.disconnect = 300;
        }
    }
    return options;
}

void AddBotAccount(vorbel::test::LocalServer& server)
{
    server.AddAccount(kBotUin, session::kBotPassword, session::kBotNick);
}

std::unique_ptr<vorbel::test::ScriptedUser> SignOn(vorbel::test::LocalServer& server, const std::string& strUin)
{
    server.AddAccount(strUin, "pw" + strUin, "user" + strUin);
    auto user = std::make_unique<vorbel::test::ScriptedUser>(strUin, "pw" + strUin);
    EXPECT_TRUE(user->Login(server)) << strUin << " could not sign on";
    return user;
}

bool Enter(vorbel::test::ScriptedUser& user, const std::string& strNick)
{
    user.SendText(kBotUin, "/in " + strNick);
    return user.WaitMessage("entered the chat as: " + strNick, kWaitMs, kBotUin).has_value();
}

bool WaitLines(vorbel::test::ScriptedUser& user, const std::vector<std::string>& vPatterns,
               std::vector<std::string>* lpLines, int nTimeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    std::size_t nNext = 0;
    while (nNext < vPatterns.size()) {
        int nLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        auto message = user.WaitMessageIf([](const vorbel::test::ScriptedUser::Message& m) { return m.from == kBotUin; },
                                          nLeft > 0 ? nLeft : 0);
        if (!message)
            return false;
        std::string strText = message->text;
        for (std::size_t nStart = 0; nStart <= strText.size() && nNext < vPatterns.size();) {
            std::size_t nEnd = strText.find("\r\n", nStart);
            std::string strLine = strText.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
            if (std::regex_search(session::Utf8(strLine), std::regex(vPatterns[nNext]))) {
                if (lpLines)
                    lpLines->push_back(strLine);
                ++nNext;
            }
            if (nEnd == std::string::npos)
                break;
            nStart = nEnd + 2;
        }
    }
    return true;
}

bool WaitFor(const std::function<bool()>& fn, int nTimeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        if (fn())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace chat
