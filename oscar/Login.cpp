// Login and session set-up: received frames dispatched by FLAP channel, the login request
// with the roasted password or the MD5 login ([User] Login=md5), the redirect to the BOS server with the cookie sign-on, the
// login error table and the server's sign-off.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "oscar/DGManager.h"
#include "oscar/EngineHooks.h"
#include "oscar/Service.h"
#include "runtime/ByteReader.h"
#include "runtime/Md5.h"
#include "settings/Console.h"
#include "settings/Settings.h"

namespace {

// The login service's roasting table.
constexpr unsigned char kRoastTable[16] = {0xF3, 0x26, 0x81, 0xC4, 0x39, 0x86, 0xDB, 0x92,
                                           0x71, 0xA3, 0xB9, 0xE6, 0x53, 0x7A, 0x95, 0x7C};

// Goes out as the first four bytes of each sign-on frame built here: the roasted login, the MD5
// key request and the cookie sign-on.
constexpr unsigned int kProtocolVersion = 1;
// Expected value of the server's four-byte channel-1 frame; HandlePackets sends no login or cookie
// after another value.
constexpr unsigned int kGreetingOk = 1;

// The client identification of the login request.
constexpr const char kClientId[] = "DEVI";
// These values go out through AddClientInformation, so the roasted and the MD5 login identify the
// client in the same way.
constexpr unsigned short kClientIdNumber = 0x010A;
constexpr unsigned short kClientMajor = 6;
constexpr unsigned short kClientMinor = 5;
constexpr unsigned short kClientLesser = 0;
constexpr unsigned short kClientBuild = 0x041A;
constexpr unsigned int kClientDistribution = 0;
constexpr const char kClientLanguage[] = "ru";
constexpr const char kClientCountry[] = "ru";

// Types used in both directions: kTlvScreenName is sent with a login and also checked in the
// reply, while the cookie taken from the redirect is sent back to the BOS server under the same
// type.
enum : unsigned short {
    kTlvScreenName = 0x0001,
    kTlvPassword = 0x0002,
    kTlvClientId = 0x0003,
    kTlvErrorUrl = 0x0004,
    kTlvBOSAddress = 0x0005,
    kTlvCookie = 0x0006,
    kTlvErrorCode = 0x0008,
    kTlvSignOff = 0x0009,
    kTlvCountry = 0x000E,
    kTlvLanguage = 0x000F,
    kTlvDistribution = 0x0014,
    kTlvClientIdNumber = 0x0016,
    kTlvClientMajor = 0x0017,
    kTlvClientMinor = 0x0018,
    kTlvClientLesser = 0x0019,
    kTlvClientBuild = 0x001A,
    kTlvPasswordMd5 = 0x0025,
    kTlvPasswordHashedFirst = 0x004C,
};

// Subtypes of kFamilyLogin. The MD5 exchange runs key request, key reply, login request, login
// reply; an error may end it.
enum : unsigned short {
    kLoginSubtypeError = 0x0001,
    kLoginSubtypeRequest = 0x0002,
    kLoginSubtypeReply = 0x0003,
    kLoginSubtypeKeyRequest = 0x0006,
    kLoginSubtypeKeyReply = 0x0007,
};

// The screen name of the reply is compared in a field of this size.
constexpr std::size_t kScreenNameField = 18;
constexpr unsigned short kSignOffElsewhere = 1;
// The packet thread pauses after a channel-4 frame (the server closes the connection).
constexpr unsigned kSignOffPauseMs = 5000;
// Taken when the redirect's BOS address has no ":port" part.
constexpr const char* kDefaultBOSPort = "5190";
// The family of the MD5 login's SNACs on the login connection.
constexpr unsigned char kFamilyMd5Login = 0x17;

const char* const kTextUnavailable =
    "Connection to the server is unavailable.\nTry again later, please.";
const char* const kTextSendingLogin = "Sending UIN and password..";
const char* const kTextTrying = "Trying to connect...";
const char* const kTextServerDisconnected = "Server has disconnected.";
const char* const kTextElsewhere = "This UIN is using by another client now.";
// "Неизвестная ошибка подключения."
const char* const kTextUnknownLoginError =
    "\xCD\xE5\xE8\xE7\xE2\xE5\xF1\xF2\xED\xE0\xFF \xEE\xF8\xE8\xE1\xEA\xE0 "
    "\xEF\xEE\xE4\xEA\xEB\xFE\xF7\xE5\xED\xE8\xFF.";

// What a login error code does after its message.
enum class LoginErrorAction { kStop, kStopAndHalt };

// One row for each code that ends the login for good. The text is for the console; the action
// decides whether the packet timer stops as well.
struct LoginError {
    unsigned short wCode;
    const char* szText;
    LoginErrorAction action;
};

// Being listed here changes the outcome as well as the text: a listed code gives the connection
// up, while an unlisted one is reported as a failed stage and tried again. Add a row only for an
// error that a retry cannot cure.
constexpr LoginError kLoginErrors[] = {
    {0x0001, "Wrong UIN!", LoginErrorAction::kStop},
    {0x0004, "Wrong password!", LoginErrorAction::kStopAndHalt},
    {0x0005, "Wrong password!", LoginErrorAction::kStopAndHalt},
    {0x0007, "This UIN was not registered!", LoginErrorAction::kStop},
    {0x0008, "This UIN was not registered!", LoginErrorAction::kStop},
    {0x0016, "Too many connections from one ip!", LoginErrorAction::kStop},
    {0x0017, "Too many connections from one ip!", LoginErrorAction::kStop},
    {0x0018, "The limit of connections was up!", LoginErrorAction::kStop},
    {0x001B, "ICQ protocol was updated! Use the last version of DERV, please.",
     LoginErrorAction::kStop},
    {0x001D, "Connectoin is unavailable. Try again later.", LoginErrorAction::kStop},
    {0x001E, "Connectoin is unavailable. Try again later.", LoginErrorAction::kStop},
};

// Gives a pointer into the constant table, valid for the whole run, or null for an unlisted code.
// The caller must test for null.
const LoginError* FindLoginError(unsigned short wCode) {
    for (const LoginError& error : kLoginErrors)
        if (error.wCode == wCode) return &error;
    return nullptr;
}

// Copies at most nSize - 1 bytes and terminates.
void CopyField(char* szTarget, std::size_t nSize, const unsigned char* lpValue,
               std::size_t nLength) {
    // One byte is kept back for the zero, so nSize must be at least 1. With the 18-byte screen
    // name field, a 20-byte value keeps its first 17 bytes.
    std::size_t nCopy = std::min(nLength, nSize - 1);
    if (nCopy > 0) memcpy(szTarget, lpValue, nCopy);
    // Clears the whole rest of the field, which both terminates the text and removes what a longer
    // earlier value left behind.
    memset(szTarget + nCopy, 0, nSize - nCopy);
}

// The login error TLV: the message, then what the code asks for. Always false.
bool HandleLoginError(const unsigned char* lpValue, unsigned short wLength) {
    fWellCome = false;
    const LoginError* lpError = nullptr;
    // The length is tested before the two bytes are read. The bytes 00 05 give 0x0005, found in
    // the table as a wrong password; a value of another length leaves lpError null and shares the
    // path of an unknown code.
    if (wLength == 2)
        lpError = FindLoginError(static_cast<unsigned short>((lpValue[0] << 8) | lpValue[1]));
    if (lpError == nullptr) {
        OutToConsole(kTextUnknownLoginError, fSysHist);
        // Nothing says the account is wrong: the login is tried again like after a loss.
        CallHook<&EngineHooks::SetupStageFailed>(wLength == 2
                                                     ? "an error code the client does not know"
                                                     : "an error code that is not one word");
        return false;
    }
    // The server refused the account: trying again would only be refused again.
    CallHook<&EngineHooks::EndSetupStages>();
    OutToConsole(lpError->szText, fSysHist);
    // Codes 0x0004 and 0x0005 take this extra step; the other rows leave the packet timer as it
    // is.
    if (lpError->action == LoginErrorAction::kStopAndHalt)
        SwitchSessionTimer(SessionTimer::kPacket, false);
    CallHook<&EngineHooks::GiveUpConnection>();
    EnterPhase(ConnectionPhase::kIdle);
    return false;
}

// The server closes the connection (TLV 0x0009).
void HandleSignOff(const unsigned char* lpValue, unsigned short wLength) {
    OutToConsole(kTextServerDisconnected, fSysHist);
    // A sign-off without a full code still gets the general line above, but no reason can be read
    // from it.
    if (wLength < 2) return;
    unsigned short wCode = static_cast<unsigned short>((lpValue[0] << 8) | lpValue[1]);
    // Other codes end here, so neither the wanted connection nor the reconnect timer is touched
    // for them.
    if (wCode != kSignOffElsewhere) return;
    OutToConsole(kTextElsewhere, fSysHist);
    CallHook<&EngineHooks::StopWantedConnection>();
    // The reconnect after a login from elsewhere depends on the fReconnect setting; without it the
    // connection stays stopped by this function.
    if (fReconnect) SwitchSessionTimer(SessionTimer::kReconnectDelay, true);
}

}  // namespace

// XORs each byte with the 16-byte table, which starts over at the 17th byte. A first letter 'a'
// (0x61) becomes 0x61 ^ 0xF3 = 0x92. lpOut needs room for wLength bytes and gets no terminator.
// The result may contain zeros (a second character '&' is 0x26 ^ 0x26 = 0), so its length must be
// carried separately and not measured with strlen.
void DGManager::CalcPass(unsigned char* lpOut, const char* szPassword, unsigned short wLength) {
    for (unsigned short i = 0; i < wLength; ++i)
        lpOut[i] = static_cast<unsigned char>(szPassword[i]) ^ kRoastTable[i % sizeof(kRoastTable)];
}

// Replaces both fields under one lock, so a sender that reads the two under the same lock gets a
// matching pair. A null argument leaves its field empty, and a text too long for the field is cut.
void DGManager::SetLoginFields(const char* szUIN, const char* szPassword) {
    std::lock_guard<std::mutex> guard(mtxLogin);
    // Clearing first supplies the terminator: strncpy writes none when the source fills the whole
    // count.
    memset(szLoginUIN, 0, sizeof(szLoginUIN));
    szLoginPassword.Clear();
    if (szUIN != nullptr) strncpy(szLoginUIN, szUIN, sizeof(szLoginUIN) - 1);
    if (szPassword != nullptr) strncpy(szLoginPassword, szPassword, kLoginFieldSize - 1);
}

// Returns a copy made under the lock, so the caller can use it after another thread has changed
// the fields.
std::string DGManager::LoginUIN() {
    std::lock_guard<std::mutex> guard(mtxLogin);
    return szLoginUIN;
}

// HandleTLV empties the address at the start of each call, so an empty text is a normal answer
// here.
std::string DGManager::BOSAddress() {
    std::lock_guard<std::mutex> guard(mtxLogin);
    return szBOSAddress;
}

std::string DGManager::BOSPort() {
    std::lock_guard<std::mutex> guard(mtxLogin);
    return szBOSPort;
}

// Answers the login server's greeting when the MD5 method is not chosen. The fields are copied
// under the lock and the packet is built after its release.
void DGManager::SendLoginRequest(TCustomWinSocket* lpSocket) {
    char szUIN[kLoginFieldSize];
    unsigned char abRoasted[kLoginFieldSize];
    unsigned short wPassword;
    {
        std::lock_guard<std::mutex> guard(mtxLogin);
        memcpy(szUIN, szLoginUIN, sizeof(szUIN));
        wPassword = static_cast<unsigned short>(strlen(szLoginPassword));
        // Roasting straight from the guarded field avoids a plain copy of the password on the
        // stack.
        CalcPass(abRoasted, szLoginPassword, wPassword);
    }
    if (!CreatePacket(kFlapChannelSignOn)) return;
    AddDWORD(kProtocolVersion);
    AddTLVSTR(kTlvScreenName, static_cast<unsigned short>(strlen(szUIN)), szUIN);
    // The length is that of the plain password, because the roasted bytes may include zeros.
    AddTLVSTR(kTlvPassword, wPassword, abRoasted);
    AddClientInformation();
    WipeMemory(abRoasted, sizeof(abRoasted));
    SendPacket(lpSocket, false);
}

// Appends to the packet already begun, so it belongs between CreatePacket and SendPacket. Both
// login requests share it; a change here alters both.
void DGManager::AddClientInformation() {
    AddTLVSTR(kTlvClientId, static_cast<unsigned short>(strlen(kClientId)), kClientId);
    AddTLVWORD(kTlvClientIdNumber, kClientIdNumber);
    AddTLVWORD(kTlvClientMajor, kClientMajor);
    AddTLVWORD(kTlvClientMinor, kClientMinor);
    AddTLVWORD(kTlvClientLesser, kClientLesser);
    AddTLVWORD(kTlvClientBuild, kClientBuild);
    AddTLVDWORD(kTlvDistribution, kClientDistribution);
    AddTLVSTR(kTlvLanguage, static_cast<unsigned short>(strlen(kClientLanguage)), kClientLanguage);
    AddTLVSTR(kTlvCountry, static_cast<unsigned short>(strlen(kClientCountry)), kClientCountry);
}

// First half of the MD5 login, sent as two frames in this order. The key comes back as a
// kLoginSubtypeKeyReply, which HandleLoginSNAC passes on to SendMd5Login.
void DGManager::SendMd5KeyRequest(TCustomWinSocket* lpSocket) {
    std::string strUIN = LoginUIN();
    // The version alone on channel 1 says that the login goes on in SNACs.
    if (!CreatePacket(kFlapChannelSignOn)) return;
    AddDWORD(kProtocolVersion);
    SendPacket(lpSocket, false);
    if (!CreatePacket(kFlapChannelSnac)) return;
    AddSNAC(kFamilyLogin, kLoginSubtypeKeyRequest, 0);
    AddTLVSTR(kTlvScreenName, static_cast<unsigned short>(strUIN.size()), strUIN.data());
    SendPacket(lpSocket, false);
}

// Second half of the MD5 login: the server's key and the stored password are turned into a digest,
// and the digest is sent in the password's place. The key is needed only during the call.
void DGManager::SendMd5Login(const unsigned char* lpKey, unsigned short wKeyLength,
                             TCustomWinSocket* lpSocket) {
    char szUIN[kLoginFieldSize];
    Md5::Digest digest;
    {
        std::lock_guard<std::mutex> guard(mtxLogin);
        memcpy(szUIN, szLoginUIN, sizeof(szUIN));
        // Computed while mtxLogin is held, so the password is read in place and matches the UIN
        // copied just before.
        digest = OscarMd5Login(std::string_view(reinterpret_cast<const char*>(lpKey), wKeyLength),
                               std::string_view(szLoginPassword, strlen(szLoginPassword)));
    }
    if (!CreatePacket(kFlapChannelSnac)) return;
    AddSNAC(kFamilyLogin, kLoginSubtypeRequest, 0);
    AddTLVSTR(kTlvScreenName, static_cast<unsigned short>(strlen(szUIN)), szUIN);
    AddTLVSTR(kTlvPasswordMd5, static_cast<unsigned short>(digest.size()), digest.data());
    // Length 0 makes this a bare flag: its presence is the message.
    AddTLVSTR(kTlvPasswordHashedFirst, 0, "");
    AddClientInformation();
    WipeMemory(digest.data(), digest.size());
    SendPacket(lpSocket, false);
}

// Carries the MD5 login from the key reply to its result. Failures take two ways: an unreadable
// key counts as a failed stage and may be retried, whereas an error SNAC gives the connection up.
void DGManager::HandleLoginSNAC(unsigned short wSubtype, ByteReader& body,
                                TCustomWinSocket* lpSocket) {
    // A login SNAC means something on the login server's connection only.
    if (!TalkingToLogin()) return;
    switch (wSubtype) {
    case kLoginSubtypeKeyReply: {
        unsigned short wKeyLength;
        const unsigned char* lpKey;
        // The key is a two-byte length followed by that many bytes; a length reaching past the
        // body makes the read fail.
        if (!body.ReadWORD(&wKeyLength) || !body.ReadBytes(wKeyLength, &lpKey)) {
            OutToConsole(kTextUnknownLoginError, fSysHist);
            // A key the bot cannot read is an unusable reply: tried again as after a loss.
            CallHook<&EngineHooks::SetupStageFailed>("the key reply is cut");
            return;
        }
        SendMd5Login(lpKey, wKeyLength, lpSocket);
        return;
    }
    case kLoginSubtypeReply:
        // The reply's fields have the same TLV form as the answer to the roasted login, so one
        // parser serves both methods.
        HandleTLV(body.Here(), static_cast<unsigned short>(body.Remaining()), nullptr, lpSocket);
        return;
    case kLoginSubtypeError:
        // The login service refused the request itself (e.g. a server without this login):
        // asking again would be refused again.
        CallHook<&EngineHooks::EndSetupStages>();
        OutToConsole(kTextUnknownLoginError, fSysHist);
        CallHook<&EngineHooks::GiveUpConnection>();
        EnterPhase(ConnectionPhase::kIdle);
        return;
    default: return;
    }
}

// Presents the cookie that HandleTLV stored from the login reply, as the answer to the BOS
// server's greeting.
void DGManager::SendCookieSignOn(TCustomWinSocket* lpSocket) {
    unsigned char abCopy[kCookieSize];
    unsigned short wLength;
    {
        std::lock_guard<std::mutex> guard(mtxLogin);
        memcpy(abCopy, abCookie, sizeof(abCopy));
        // Read under the same lock as the bytes, so the two belong together. HandleTLV limits the
        // length to kCookieSize, which keeps it within abCopy.
        wLength = wCookieLength;
    }
    if (!CreatePacket(kFlapChannelSignOn)) return;
    AddDWORD(kProtocolVersion);
    AddTLVSTR(kTlvCookie, wLength, abCopy);
    SendPacket(lpSocket, false);
}

bool DGManager::HandlePackets(FlapQueue* lpQueue, void* lpSocket) {
    // The cast selects the overload below; without it this function would call itself.
    return HandlePackets(lpQueue, static_cast<TCustomWinSocket*>(lpSocket));
}

// Takes one frame from the queue and acts on it. False means there was no frame; true says only
// that one was consumed, even if it was refused or the login failed. The cases leave by break and
// not by return, so that the wipe at the end is reached.
bool DGManager::HandlePackets(FlapQueue* lpQueue, TCustomWinSocket* lpSocket) {
    FlapPack fpPack;
    if (lpQueue == nullptr || !lpQueue->Get(&fpPack)) return false;
    // The frame's buffer belongs to this function from here on and is freed with delete[] on
    // leaving.
    std::unique_ptr<unsigned char[]> lpData(fpPack.lpData);
    unsigned short wLength = fpPack.DataLength();

    switch (fpPack.bChannel) {
    case kFlapChannelSnac:
        // The login server answers the roasted login on channel 4; a SNAC there is no
        // answer to it (the MD5 login's family 0x0017 aside).
        if (TalkingToLogin() &&
            CallHook<&EngineHooks::CurrentSetupStage>() == SetupStage::kLoginReply &&
            !(wLength >= 2 && lpData[0] == 0x00 && lpData[1] == kFamilyMd5Login)) {
            CallHook<&EngineHooks::SetupStageFailed>("a SNAC instead of the login reply");
            break;
        }
        HandleSNAC(lpData.get(), wLength, lpSocket);
        break;
    case kFlapChannelSignOn: {
        // Exactly four bytes are taken as the greeting; a channel-1 frame of another length is
        // read as a list of TLVs.
        if (wLength != 4) {
            HandleTLV(lpData.get(), wLength, nullptr, lpSocket);
            break;
        }
        unsigned int dwGreeting = 0;
        ByteReader(lpData.get(), wLength).ReadDWORD(&dwGreeting);
        if (dwGreeting != kGreetingOk) {
            OutToConsole(kTextUnavailable, fSysHist);
            break;
        }
        // Both servers greet alike, so the current connection decides the answer: credentials for
        // the login server, the cookie for BOS.
        if (TalkingToLogin()) {
            OutToConsole(kTextSendingLogin, fSysHist);
            if (lmLoginMethod.load() == LoginMethod::kMd5)
                SendMd5KeyRequest(lpSocket);
            else
                SendLoginRequest(lpSocket);
            // Begins for both methods, so the MD5 key exchange also runs within this stage. That
            // is why the channel-2 case above must let family 0x0017 through.
            CallHook<&EngineHooks::BeginSetupStage>(SetupStage::kLoginReply);
        } else if (TalkingToBos()) {
            SendCookieSignOn(lpSocket);
            CallHook<&EngineHooks::BeginSetupStage>(SetupStage::kServices);
            SwitchSessionTimer(SessionTimer::kSend, true);
        }
        break;
    }
    case kFlapChannelSignOff: {
        // The pause lets the server's close arrive; it ends early when the connection was
        // replaced meanwhile (the redirect) or the client stops.
        unsigned nEpoch = CallHook<&EngineHooks::CurrentEpoch>();
        // The epoch has to be read before this call, which may itself start the redirect's new
        // connection. Read afterwards, it would already be the new one and the replacement would
        // not shorten the pause.
        HandleTLV(lpData.get(), wLength, nullptr, lpSocket);
        CallHook<&EngineHooks::PauseUnlessStopped>(kSignOffPauseMs, nEpoch);
        break;
    }
    default: break;
    }
    // The body may hold a password: wiped before it is freed.
    WipeMemory(lpData.get(), wLength);
    return true;
}

// Works in two steps: the loop collects the fields, then the reply is judged and the redirect
// started. False means the login failed here; true covers a started redirect as well as a frame
// with nothing to do. Outside the login connection only the sign-off field has an effect.
bool DGManager::HandleTLV(const unsigned char* lpData, unsigned short wLength, SnacHead* lpHead,
                          TCustomWinSocket* lpSocket) {
    bool fRedirect = false;
    {
        std::lock_guard<std::mutex> guard(mtxLogin);
        // Emptied so that an address from an earlier reply cannot be combined with the cookie of
        // this one.
        memset(szBOSAddress, 0, sizeof(szBOSAddress));
        memset(szBOSPort, 0, sizeof(szBOSPort));
    }
    const bool fLogin = TalkingToLogin();
    bool fAddress = false;
    ByteReader reader(lpData, wLength);
    unsigned short wType, wValueLength;
    const unsigned char* lpValue;
    // Stops either at the end or at a field that does not fit. The AtEnd test after the loop tells
    // the two apart, relying on a failed ReadTLV leaving the reader short of the end.
    while (!reader.AtEnd() && reader.ReadTLV(&wType, &wValueLength, &lpValue)) {
        // Handled ahead of the login filter because the BOS server signs off with this field too.
        if (wType == kTlvSignOff) {
            HandleSignOff(lpValue, wValueLength);
            continue;
        }
        if (!fLogin) continue;
        switch (wType) {
        case kTlvScreenName: {
            char szName[kScreenNameField];
            CopyField(szName, sizeof(szName), lpValue, wValueLength);
            std::lock_guard<std::mutex> guard(mtxLogin);
            // Compares as many characters as the stored UIN has. For 12345 a reply of "1234"
            // fails, while characters after the fifth are not looked at.
            if (strncmp(szName, szLoginUIN, strlen(szLoginUIN)) != 0) {
                CallHook<&EngineHooks::SetupStageFailed>("the reply names another screen name");
                return false;
            }
            break;
        }
        case kTlvErrorUrl: {
            String strLine;
            // The value has no terminating zero on the wire, so it is copied by length before
            // being printed as text.
            std::string strUrl(reinterpret_cast<const char*>(lpValue), wValueLength);
            strLine.sprintf("Got URL: %s", strUrl.c_str());
            OutToConsole(strLine, fHist);
            break;
        }
        case kTlvBOSAddress: {
            std::lock_guard<std::mutex> guard(mtxLogin);
            // Stored as received, with a possible ":port"; the split waits until the whole reply
            // has proved usable.
            CopyField(szBOSAddress, sizeof(szBOSAddress), lpValue, wValueLength);
            fAddress = szBOSAddress[0] != '\0';
            break;
        }
        case kTlvCookie: {
            std::lock_guard<std::mutex> guard(mtxLogin);
            // A longer cookie is cut to the buffer, and the stored length is the cut one, which
            // SendCookieSignOn later sends.
            wCookieLength = static_cast<unsigned short>(
                std::min<std::size_t>(wValueLength, kCookieSize));
            memset(abCookie, 0, sizeof(abCookie));
            memcpy(abCookie, lpValue, wCookieLength);
            fRedirect = true;
            break;
        }
        // Ends the parse at once, so later fields are not read and the checks below do not report
        // a second failure.
        case kTlvErrorCode: return HandleLoginError(lpValue, wValueLength);
        default: break;
        }
    }
    if (fLogin) {
        // A reply the client cannot use ends the login here: it is tried again as after a
        // loss, instead of waiting for a redirect that never comes.
        const char* szUnusable = nullptr;
        // The order picks the most telling reason: an empty reply also lacks a cookie, and a cut
        // one may have lost its cookie in the unread part.
        if (wLength == 0)
            szUnusable = "the reply is empty";
        else if (!reader.AtEnd())
            szUnusable = "a field runs past the end of the reply";
        else if (!fRedirect)
            szUnusable = "the reply has no cookie";
        else if (!fAddress)
            szUnusable = "the reply has no BOS address";
        if (szUnusable != nullptr) {
            CallHook<&EngineHooks::SetupStageFailed>(szUnusable);
            return false;
        }
    }
    // With a login reply fRedirect is set by now, so this exit serves the other connections.
    if (!fRedirect) return true;

    OutToConsole(kTextTrying, fSysHist);
    char szAddress[kBOSAddressSize];
    char szPort[kBOSPortSize];
    {
        std::lock_guard<std::mutex> guard(mtxLogin);
        // "host:443" is split in place into address "host" and port "443"; without a colon the
        // default port is used. The port field was zeroed at the start, which keeps it terminated
        // after strncpy.
        char* lpColon = strchr(szBOSAddress, ':');
        if (lpColon != nullptr) {
            *lpColon = '\0';
            strncpy(szBOSPort, lpColon + 1, sizeof(szBOSPort) - 1);
        } else {
            strncpy(szBOSPort, kDefaultBOSPort, sizeof(szBOSPort) - 1);
        }
        // Local copies let the hooks below run with mtxLogin released.
        memcpy(szAddress, szBOSAddress, sizeof(szAddress));
        memcpy(szPort, szBOSPort, sizeof(szPort));
    }
    // Phase and stage change before Connect, so the new connection starts with the redirect
    // already recorded.
    EnterPhase(ConnectionPhase::kRedirect);
    CallHook<&EngineHooks::BeginSetupStage>(SetupStage::kRedirect);
    // A server may name its BOS host instead of giving the dotted address.
    in_addr iaAddress;
    // inet_aton returns nonzero for a numeric address, which goes in the first argument; anything
    // else is passed as a host name in the second.
    if (inet_aton(szAddress, &iaAddress) != 0)
        CallHook<&EngineHooks::Connect>(szAddress, "", szPort);
    else
        CallHook<&EngineHooks::Connect>("", szAddress, szPort);
    return true;
}
