// The bot under test for the session tests (see test_session_harness.h).
#include "e2e/test_session_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "runtime/Codepage.h"
#include "shell/Settings.h"

namespace session {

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
    bByte = fValue ? static_cast<unsigned char>(bByte | bMask)
                   : static_cast<unsigned char>(bByte & ~bMask);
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

int QuietCount(const char* szDir, int nWindowMs, int nCorrection) {
    int nBest = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWindowMs);
    do {
        int nNow = CountEntries(szDir) - nCorrection;
        if (nBest < 0 || nNow < nBest) nBest = nNow;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    } while (std::chrono::steady_clock::now() < end);
    return nBest;
}

}  // namespace

std::string OptionsImage(const BotConfig& config) {
    unsigned char abImage[kOptionsFileSize];
    BuildDefaultOptionsFile(abImage);
    std::string strImage(reinterpret_cast<const char*>(abImage), sizeof(abImage));
    SetFlag(strImage, "fBootEnter", true);
    SetFlag(strImage, "fReconnect", true);
    for (const auto& flag : config.vFlags) SetFlag(strImage, flag.first, flag.second);
    PutWordLE(strImage, kOptTimes, config.nTimeReconnect);
    PutWordLE(strImage, kOptTimes + 2, config.nTimeSndPing);
    PutWordLE(strImage, kOptTimes + 4, config.nTimeWaitPing);
    return strImage;
}

bool FlagInImage(const std::string& strImage, const std::string& strName) {
    const OptionFlag* lpFlag = FindOptionFlag(strName.c_str());
    if (lpFlag == nullptr || strImage.size() <= lpFlag->nByte) return false;
    return ((static_cast<unsigned char>(strImage[lpFlag->nByte]) >> lpFlag->nBit) & 1) != 0;
}

std::string Utf8(const std::string& strCp1251) {
    return Cp1251ToUtf8(strCp1251.c_str());
}

BotUnderTest::BotUnderTest(const BotConfig& configIn, const vorbel::test::LocalServer& server)
    : config(configIn),
      strLoginHost(configIn.strLoginHost.empty() ? server.LoginAddress() : configIn.strLoginHost) {}

BotUnderTest::~BotUnderTest() {
    if (!fUnloaded && !strLibrary.empty()) Unload();
}

bool BotUnderTest::Start() {
    if (dir.Path().empty()) {
        strError = "no temporary directory";
        return false;
    }
    std::string strIni = "[User]\nUIN=" + config.strUin + "\nName=" + config.strNick +
                         "\nPass=" + config.strPassword + "\nHost=" + strLoginHost + "\n\n";
    strIni += "[Accounts]\ncount=" + std::to_string(config.vContacts.size()) + "\n";
    for (std::size_t i = 0; i < config.vContacts.size(); ++i) {
        strIni += "UIN" + std::to_string(i) + "=" + config.vContacts[i].first + "\n";
        strIni += "Name" + std::to_string(i) + "=" + config.vContacts[i].second + "\n";
    }
    dir.WriteFile("AccList.ini", strIni);
    dir.WriteFile("options.dat", OptionsImage(config));

    strLibrary = dir.File("vorbel.so");
    if (!CopyFile(VORBEL_PLUGIN_PATH, strLibrary)) {
        strError = "cannot copy " + std::string(VORBEL_PLUGIN_PATH);
        return false;
    }
    if (!host.LoadPlugin(strLibrary)) {
        strError = host.Error();
        return false;
    }
    lpScript = host.AddScript("session", true);
    bool fFound = false;
    host.CallNative(lpScript, "icqconnect", {}, &fFound);
    if (!fFound) {
        strError = "icqconnect is not registered";
        return false;
    }
    return true;
}

void BotUnderTest::Unload() {
    fUnloaded = true;
    host.Unload();
}

std::string BotUnderTest::Console() const {
    return capture.Text();
}

std::size_t BotUnderTest::CountConsole(const std::string& strText) const {
    std::string strConsole = Console();
    std::size_t nCount = 0;
    for (std::size_t nAt = strConsole.find(strText); nAt != std::string::npos;
         nAt = strConsole.find(strText, nAt + strText.size()))
        ++nCount;
    return nCount;
}

bool BotUnderTest::WaitConsole(const std::string& strText, int nTimeoutMs,
                               std::size_t nCount) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        if (CountConsole(strText) >= nCount) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int QuietThreadCount(int nWindowMs) {
    return QuietCount("/proc/self/task", nWindowMs, 0);
}

int QuietDescriptorCount(int nWindowMs) {
    // The directory stream itself holds one descriptor while it is counted.
    return QuietCount("/proc/self/fd", nWindowMs, 1);
}

uint16_t ClosedPort() {
    int nFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in saAddress = {};
    saAddress.sin_family = AF_INET;
    saAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nFd, reinterpret_cast<sockaddr*>(&saAddress), sizeof(saAddress));
    socklen_t nLength = sizeof(saAddress);
    getsockname(nFd, reinterpret_cast<sockaddr*>(&saAddress), &nLength);
    close(nFd);
    return ntohs(saAddress.sin_port);
}

std::vector<std::string> LoginRequests(const vorbel::test::LocalServer& server) {
    std::vector<std::string> vRequests;
    for (const auto& frame : server.Received())
        if (!frame.bos && frame.channel == 1 && frame.data.size() > 4)
            vRequests.push_back(frame.data);
    return vRequests;
}

std::vector<std::pair<uint16_t, uint16_t>> SnacKinds(const vorbel::test::LocalServer& server,
                                                     const std::string& strUin) {
    std::vector<std::pair<uint16_t, uint16_t>> vKinds;
    for (const auto& snac : server.SnacsFrom(strUin)) vKinds.emplace_back(snac.family, snac.subtype);
    return vKinds;
}

}  // namespace session
