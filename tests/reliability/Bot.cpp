// The bot under the reliability tests (see Bot.h).
#include "reliability/Bot.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "shell/Settings.h"

namespace reliability {

namespace {

void PutWordLE(std::string& strImage, std::size_t nOffset, uint16_t wValue) {
    strImage[nOffset] = static_cast<char>(wValue & 0xFF);
    strImage[nOffset + 1] = static_cast<char>(wValue >> 8);
}

void SetFlag(std::string& strImage, const std::string& strName, bool fValue) {
    const OptionFlag* lpFlag = FindOptionFlag(strName.c_str());
    if (lpFlag == nullptr) return;
    unsigned char bMask = static_cast<unsigned char>(1u << lpFlag->nBit);
    unsigned char& bByte = reinterpret_cast<unsigned char&>(strImage[lpFlag->nByte]);
    bByte = fValue ? static_cast<unsigned char>(bByte | bMask) : static_cast<unsigned char>(bByte & ~bMask);
}

// A role password field of options.dat: a length byte and 31 bytes.
void PutPassword(std::string& strImage, std::size_t nOffset, const std::string& strPassword) {
    strImage[nOffset] = static_cast<char>(strPassword.size());
    for (std::size_t i = 0; i < kMaxPasswordLength; ++i)
        strImage[nOffset + 1 + i] = i < strPassword.size() ? strPassword[i] : '\0';
}

bool CopyFile(const std::string& strFrom, const std::string& strTo) {
    std::ifstream in(strFrom, std::ios::binary);
    std::ofstream out(strTo, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    return static_cast<bool>(out);
}

int CountEntries(const char* szDir) {
    DIR* lpDir = opendir(szDir);
    if (lpDir == nullptr) return -1;
    int nCount = 0;
    while (dirent* lpEntry = readdir(lpDir))
        if (lpEntry->d_name[0] != '.') ++nCount;
    closedir(lpDir);
    return nCount;
}

int QuietCount(const char* szDir, int nCorrection) {
    int nBest = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    do {
        int nNow = CountEntries(szDir) - nCorrection;
        if (nBest < 0 || nNow < nBest) nBest = nNow;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    } while (std::chrono::steady_clock::now() < end);
    return nBest;
}

}  // namespace

Bot::Bot(const BotConfig& configIn) : config(configIn) {}

Bot::~Bot() {
    if (fLoaded) Unload();
}

void Bot::AddAccount(vorbel::test::LocalServer& server) const {
    server.AddAccount(kBotUin, config.strPassword, "Bot");
}

bool Bot::Start(const vorbel::test::LocalServer& server, bool fWait) {
    std::string strHost = config.strLoginHost.empty() ? server.LoginAddress() : config.strLoginHost;
    dir.WriteFile("AccList.ini", "[User]\nUIN=" + std::string(kBotUin) + "\nName=Bot\nPass=" +
                                     config.strPassword + "\nHost=" + strHost + "\n\n[Accounts]\ncount=0\n");
    unsigned char abImage[kOptionsFileSize];
    BuildDefaultOptionsFile(abImage);
    std::string strImage(reinterpret_cast<const char*>(abImage), sizeof(abImage));
    SetFlag(strImage, "fBootEnter", true);
    SetFlag(strImage, "fReconnect", true);
    SetFlag(strImage, "fSysHist", true);
    SetFlag(strImage, "fAutoAdd", false);
    for (const auto& flag : config.vFlags) SetFlag(strImage, flag.first, flag.second);
    PutWordLE(strImage, kOptTimes, config.nTimeReconnect);
    PutWordLE(strImage, kOptTimes + 2, config.nTimeSndPing);
    PutWordLE(strImage, kOptTimes + 4, config.nTimeWaitPing);
    PutPassword(strImage, kOptAdminPassword, config.strAdminPassword);
    PutPassword(strImage, kOptModerPassword, config.strModerPassword);
    dir.WriteFile("options.dat", strImage);

    std::string strLibrary = dir.File("vorbel.so");
    if (!CopyFile(VORBEL_PLUGIN_PATH, strLibrary)) {
        strError = "cannot copy " + std::string(VORBEL_PLUGIN_PATH);
        return false;
    }
    if (!host.LoadPlugin(strLibrary)) {
        strError = host.Error();
        return false;
    }
    fLoaded = true;
    lpScript = host.AddScript("reliability", true);
    host.CallNative(lpScript, "icqconnect");
    if (fWait && (!server.WaitOnline(kBotUin, kWaitMs) || !WaitConsole("Welcome!!!"))) {
        strError = "the bot did not come on-line:\n" + Console();
        return false;
    }
    return true;
}

void Bot::Unload() {
    fLoaded = false;
    host.Unload();
}

std::size_t Bot::Count(const std::string& strText) const {
    std::string strConsole = Console();
    std::size_t nFound = 0;
    for (std::size_t nAt = strConsole.find(strText); nAt != std::string::npos;
         nAt = strConsole.find(strText, nAt + strText.size()))
        ++nFound;
    return nFound;
}

bool Bot::WaitConsole(const std::string& strText, int nTimeoutMs, std::size_t nCount) {
    return host.TickUntil([&] { return Count(strText) >= nCount; }, nTimeoutMs);
}

bool WaitFor(const std::function<bool()>& fn, int nTimeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        if (fn()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int QuietThreads() { return QuietCount("/proc/self/task", 0); }

// The directory stream itself holds one descriptor while it is counted.
int QuietDescriptors() { return QuietCount("/proc/self/fd", 1); }

}  // namespace reliability
