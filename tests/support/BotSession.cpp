// The real bot under an end-to-end test (see BotSession.h).
#include "support/BotSession.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "settings/Settings.h"
#include "support/LoopbackPeer.h"

namespace vorbel {
namespace test {

namespace {

// Stores the low byte first whatever the machine's own order: 600 (0x0258) becomes 58 02. The
// string is not grown, so nOffset + 1 must already lie inside the image.
void PutWordLE(std::string& strImage, std::size_t nOffset, uint16_t wValue) {
    strImage[nOffset] = static_cast<char>(wValue & 0xFF);
    strImage[nOffset + 1] = static_cast<char>(wValue >> 8);
}

// A name that FindOptionFlag does not know leaves the image as it was, and the caller is not told.
void SetFlag(std::string& strImage, const std::string& strName, bool fValue) {
    const OptionFlag* lpFlag = FindOptionFlag(strName.c_str());
    if (lpFlag == nullptr) return;
    // For nBit 3 the mask is 0x08: OR sets that bit and AND with 0xF7 clears it, so the byte's
    // other seven bits keep their values.
    unsigned char bMask = static_cast<unsigned char>(1u << lpFlag->nBit);
    unsigned char& bByte = reinterpret_cast<unsigned char&>(strImage[lpFlag->nByte]);
    bByte = fValue ? static_cast<unsigned char>(bByte | bMask)
                   : static_cast<unsigned char>(bByte & ~bMask);
}

// A role password field of options.dat: a length byte and 31 bytes.
void PutPassword(std::string& strImage, std::size_t nOffset, const std::string& strPassword) {
    // Takes the full size, while the loop below stores at most kMaxPasswordLength characters, so
    // the password must not be longer than that.
    strImage[nOffset] = static_cast<char>(strPassword.size());
    for (std::size_t i = 0; i < kMaxPasswordLength; ++i)
        strImage[nOffset + 1 + i] = i < strPassword.size() ? strPassword[i] : '\0';
}

// False also for an empty source: inserting a stream buffer that yields no characters sets failbit
// on the output.
bool CopyFile(const std::string& strFrom, const std::string& strTo) {
    std::ifstream in(strFrom, std::ios::binary);
    std::ofstream out(strTo, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    out << in.rdbuf();
    return static_cast<bool>(out);
}

// Keeps the lowest sample, so a thread or descriptor that is open only briefly does not raise the
// result: 9, 7, 8 gives 7. At least one sample is taken, even with a window of 0.
int QuietCount(int (*lpCount)(), int nWindowMs) {
    int nBest = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWindowMs);
    do {
        int nNow = lpCount();
        if (nBest < 0 || nNow < nBest) nBest = nNow;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    } while (std::chrono::steady_clock::now() < end);
    return nBest;
}

}  // namespace

std::string AccListText(const BotFiles& files, const std::string& strLoginHost) {
    std::string strHost = files.strLoginHost.empty() ? strLoginHost : files.strLoginHost;
    // strUserLines goes in before the [Accounts] header, which keeps its keys in [User].
    std::string strIni = "[User]\nUIN=" + files.strUin + "\nName=" + files.strNick +
                         "\nPass=" + files.strPassword + "\nHost=" + strHost + "\n" +
                         files.strUserLines + "\n";
    strIni += "[Accounts]\ncount=" + std::to_string(files.vContacts.size()) + "\n";
    // Keys are numbered from 0: two contacts give count=2 with UIN0, Name0, UIN1 and Name1.
    for (std::size_t i = 0; i < files.vContacts.size(); ++i) {
        strIni += "UIN" + std::to_string(i) + "=" + files.vContacts[i].first + "\n";
        strIni += "Name" + std::to_string(i) + "=" + files.vContacts[i].second + "\n";
    }
    return strIni;
}

std::string OptionsImage(const BotFiles& files) {
    unsigned char abImage[kOptionsFileSize];
    BuildDefaultOptionsFile(abImage);
    // The size is passed because the image is binary: a zero byte must not end the string.
    std::string strImage(reinterpret_cast<const char*>(abImage), sizeof(abImage));
    SetFlag(strImage, "fBootEnter", true);
    SetFlag(strImage, "fReconnect", true);
    // Applied after the two flags above, so a test can turn either off again, e.g. with
    // {"fReconnect", false}.
    for (const auto& flag : files.vFlags) SetFlag(strImage, flag.first, flag.second);
    PutWordLE(strImage, kOptTimes, files.nTimeReconnect);
    PutWordLE(strImage, kOptTimes + 2, files.nTimeSndPing);
    PutWordLE(strImage, kOptTimes + 4, files.nTimeWaitPing);
    PutWordLE(strImage, kOptSetupTime, files.nTimeSetup);
    PutWordLE(strImage, kOptFloodLines, files.nFloodLines);
    PutWordLE(strImage, kOptFloodSeconds, files.nFloodSeconds);
    PutPassword(strImage, kOptAdminPassword, files.strAdminPassword);
    PutPassword(strImage, kOptModerPassword, files.strModerPassword);
    return strImage;
}

// An unknown name or an image too short to hold the flag's byte reads as not set.
bool FlagInImage(const std::string& strImage, const std::string& strName) {
    const OptionFlag* lpFlag = FindOptionFlag(strName.c_str());
    if (lpFlag == nullptr || strImage.size() <= lpFlag->nByte) return false;
    return ((static_cast<unsigned char>(strImage[lpFlag->nByte]) >> lpFlag->nBit) & 1) != 0;
}

BotSession::~BotSession() {
    if (fLoaded) Unload();
}

bool BotSession::Load(const BotFiles& files, const std::string& strLoginAddress) {
    if (dir.Path().empty()) {
        strError = "no temporary directory";
        return false;
    }
    dir.WriteFile("AccList.ini", AccListText(files, strLoginAddress));
    dir.WriteFile("options.dat", OptionsImage(files));
    for (const auto& file : files.vFiles) {
        dir.WriteFile(file.first, file.second);
    }
    strLibrary = dir.File("vorbel.so");
    if (!CopyFile(VORBEL_PLUGIN_PATH, strLibrary)) {
        strError = "cannot copy " + std::string(VORBEL_PLUGIN_PATH);
        return false;
    }
    // Comes after all the files are written, since the bot starts from them. On failure fLoaded
    // stays false and the destructor does not call Unload.
    if (!host.LoadPlugin(strLibrary)) {
        strError = host.Error();
        return false;
    }
    fLoaded = true;
    return true;
}

void BotSession::Unload() {
    // Cleared first, so the destructor does not unload a second time after an explicit call.
    fLoaded = false;
    host.Unload();
}

std::size_t BotSession::CountConsole(const std::string& strText) const {
    return CountOf(Console(), strText);
}

bool BotSession::WaitConsole(const std::string& strText, int nTimeoutMs, std::size_t nCount) const {
    // Counts over the whole console, so text printed before the call is included; to wait for a
    // second occurrence, pass 2.
    return WaitFor([&] { return CountConsole(strText) >= nCount; }, nTimeoutMs);
}

LocalServer::Options FastMessages() {
    LocalServer::Options options;
    // Only class 3 is changed, and its thresholds stay in descending order from clear to
    // disconnect.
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

int QuietThreadCount(int nWindowMs) { return QuietCount(ThreadCount, nWindowMs); }

int QuietDescriptorCount(int nWindowMs) { return QuietCount(OpenDescriptorCount, nWindowMs); }

}  // namespace test
}  // namespace vorbel
