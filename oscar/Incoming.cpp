// Acting on incoming messages: the console and history lines, the interpreter, the hand-off
// to the scripts and the relay to the chat for each text; the console lines and actions of
// the old-style channel-4 messages; and the removal of members the server cannot reach.
#include <cstdio>
#include <cstring>
#include <string>

#include "oscar/DGManager.h"
#include "oscar/EngineHooks.h"
#include "oscar/HtmlPeers.h"
#include "oscar/Incoming.h"
#include "oscar/OutQueue.h"
#include "oscar/Ssi.h"
#include "runtime/ByteReader.h"
#include "runtime/MyWinFuncs.h"
#include "settings/Console.h"
#include "settings/Settings.h"

namespace {

// Longest roster name in the name prefix: with its ": " the prefix has at most 31 bytes.
constexpr std::size_t kMaxPrefixName = 29;

const char kRemovedOffline[] =
    "%u (%s) \xF3\xE4\xE0\xEB\xE5\xED(\xE0) \xE8\xE7 \xF7\xE0\xF2\xE0. "
    "\xCF\xF0\xE8\xF7\xE8\xED\xE0: off-line";  // "... удален(а) из чата. Причина: off-line"

std::string RosterName(const std::string& strUIN) {
    char szName[kGetNameSize];
    GetName(strUIN.c_str(), szName, sizeof szName);
    return szName;
}

std::string TimePrefix() {
    SYSTEMTIME stTime;
    GetLocalTime(&stTime);
    char szPrefix[32];
    std::snprintf(szPrefix, sizeof szPrefix, "[%02d:%02d:%02d] ", stTime.wHour, stTime.wMinute,
                  stTime.wSecond);
    return szPrefix;
}

std::string NamePrefix(const std::string& strSender) {
    std::string strName = RosterName(strSender);
    if (strName.empty()) strName = strSender;
    if (strName.size() > kMaxPrefixName) strName.resize(kMaxPrefixName);
    return strName + ": ";
}

// "<UIN> (<roster name>)" of the channel-4 lines.
std::string Who(const std::string& strSender) {
    return strSender + " (" + RosterName(strSender) + ")";
}

void Out(const std::string& strLine, bool fHistory) { OutToConsole(strLine.c_str(), fHistory); }

// The console and history part of delivering a text.
void ShowText(const std::string& strText, bool fChannel1, const std::string& strTime,
              const std::string& strName) {
    // Passwords of /login, /apwd and /mpwd never reach the console or the history.
    auto pfnMask = CurrentEngineHooks().MaskPasswords;
    std::string strShown = pfnMask != nullptr ? pfnMask(String(strText.c_str())).c_str() : strText;
    bool fCommand = !strText.empty() && strText[0] == '/';
    bool fTime = !fChannel1 || fShowTime || fShowAdmin;
    bool fName = !fChannel1 || fShowNick || fShowAdmin;
    std::string strLine = (fTime ? strTime : "") + (fName ? strName : "") + strShown;

    if (fCommand && !fOutCmd)
        WriteToHistory((strTime + strName + strShown).c_str(), fHistCmd);
    else if (fCommand && !fHistCmd)
        Out(strLine, false);
    else if (lpdgManager->fOwnMarked)
        Out(strShown, fHist);
    else
        Out(strLine, fHist);
}

// Cuts a text to what one message may carry, in place: the text may hold a password, and
// its own buffer is the one wiped when the message goes.
void BoundText(std::string& strText) {
    if (strText.size() > kMaxIncomingText) strText.resize(kMaxIncomingText);
}

// One text of a channel-1 fragment or a channel-4 plain message.
void DeliverText(const std::string& strSender, const std::string& strText, bool fChannel1,
                 TCustomWinSocket* lpSocket) {
    std::string strTime = TimePrefix();
    std::string strName = NamePrefix(strSender);
    ShowText(strText, fChannel1, strTime, strName);

    bool fOwnMarked = lpdgManager->fOwnMarked;
    bool fConsumed = false;
    if (!fOwnMarked) {
        std::string strUIN = strSender;
        fConsumed = CallHook<&EngineHooks::Interpret>(&strUIN[0], String(strText.c_str()),
                                                      lpSocket);
    }
    if (fOwnMarked || fConsumed) return;
    // One member cannot drown the chat: beyond the flood limit the line goes nowhere.
    if (!CallHook<&EngineHooks::FloodAllows>(strSender.c_str())) return;
    // The interpreter and the console saw the text as received; scripts and members see this.
    std::string strRelay = NormaliseSmileys(strText);

    std::string strFrom = CallHook<&EngineHooks::ContactName>(strSender.c_str()).c_str();
    CallHook<&EngineHooks::PostToScripts>(strFrom.c_str(), strRelay.c_str());

    std::string strLine = (fShowTime ? strTime : "") + (fShowNick ? strName : "") + strRelay;
    std::string strUIN = strSender;
    CallHook<&EngineHooks::Broadcast>(&strUIN[0], String(strLine.c_str()), lpSocket);
}

// The console lines of the channel-4 kinds that only report: first line, and the second
// line's label (null: none) followed by the text from its 7th byte.
struct SystemMessage {
    uint8_t bType;
    const char* szFirst;
    const char* szSecond;
};
constexpr SystemMessage kSystemMessages[] = {
    {kMsgUrl, "From: ", "Type: URL. Text: "},
    {kMsgAuthRequest, "Authorisation request from: ", "Text: "},
    {kMsgAuthDenied, "Authorisation request was disabled by: ", nullptr},
    {kMsgAuthGranted, "You were authorised by: ", nullptr},
    {kMsgAdded, "You were included by: ", nullptr},
    {kMsgAutoAway, "Auto message from: ", "Went away. Text: "},
    {kMsgAutoBusy, "Auto message from: ", "Busy: "},
    {kMsgAutoNA, "Auto message from: ", "Unavailable. Text: "},
    {kMsgAutoDND, "Auto message from: ", "Don't disturb! Text: "},
    {kMsgAutoFFC, "Auto message from: ", "Ready to chat. Text: "},
};

void HandleChannel4(const IncomingMessage& msg, TCustomWinSocket* lpSocket) {
    if (!msg.fHasBlock) return;
    if (msg.bType == kMsgPlain) {
        DeliverText(msg.strSender, msg.strText, false, lpSocket);
        return;
    }
    for (const SystemMessage& row : kSystemMessages) {
        if (row.bType != msg.bType) continue;
        Out(row.szFirst + Who(msg.strSender), fHist);
        if (row.szSecond) Out(row.szSecond + TextFrom7thByte(msg.strText), fHist);
        if (row.bType == kMsgAuthRequest && fAskAuth &&
            SendAuthReply(msg.strSender.c_str(), kReqAuthAuto, lpSocket))
            Out("Authorisation is done", fSysHist);
        if (row.bType == kMsgAuthGranted) {
            std::string strUIN = msg.strSender;
            AddIncomingContact(&strUIN[0], lpSocket);
        }
        return;
    }
}

void HandleIncoming(const unsigned char* lpData, std::size_t nLength, TCustomWinSocket* lpSocket) {
    EndReplyWait();

    IncomingMessage msg;
    if (ParseIncomingMessage(lpData, nLength, msg) != ParseResult::kOk) return;
    if (!msg.vTexts.empty()) BoundText(msg.vTexts.front());
    BoundText(msg.strText);
    lpdgManager->fOwnMarked = msg.fBotMarked;
    std::snprintf(lpdgManager->szCurrentSender, sizeof lpdgManager->szCurrentSender, "%s",
                  msg.strSender.c_str());

    if (msg.wChannel == 1 && !msg.vTexts.empty()) NoteHtmlSender(msg.strSender, msg.fHtml);
    if (fOutBan || !CallHook<&EngineHooks::IsBanned>(msg.strSender.c_str())) {
        if (msg.wChannel == 1) {
            // One message is one line, whatever number of text fragments it carries: the first
            // text is taken (the others would only multiply one message into many).
            if (!msg.vTexts.empty()) DeliverText(msg.strSender, msg.vTexts.front(), true, lpSocket);
        } else if (msg.wChannel == 4) {
            HandleChannel4(msg, lpSocket);
        } else {
            Out("Can not get message from:", fSysHist);
            Out(msg.strSender + " (" + RosterName(msg.strSender) + "), wrong format", fSysHist);
        }
    }
    ResetMessageState();
}

void HandleMessageError(unsigned int dwRequestId, const unsigned char* lpData,
                        std::size_t nLength) {
    ByteReader rd(lpData, nLength);
    unsigned short wCode;
    if (!rd.ReadWORD(&wCode) || wCode != kIcbmErrorNotLoggedIn || !fOutOffline) return;
    unsigned int dwUIN = lpdgManager->GetUINByID(dwRequestId);
    if (dwUIN == 0) return;
    char szUIN[16];
    std::snprintf(szUIN, sizeof szUIN, "%u", dwUIN);
    std::string strName;
    {
        BotHold hold;
        CallHook<&EngineHooks::LeaveOffline>(szUIN);
        CallHook<&EngineHooks::SetOnline>(szUIN, false);
        CallHook<&EngineHooks::RosterChanged>();
        strName = CallHook<&EngineHooks::ContactName>(szUIN).c_str();
    }
    SetTimeReg();  // the chat has one member less
    String strLine;
    strLine.sprintf(kRemovedOffline, dwUIN, strName.c_str());
    OutToConsole(strLine, fSysHist);
}

}  // namespace

void HandleMessageSNAC(unsigned char* lpSnac, unsigned short wLength, TCustomWinSocket* lpSocket) {
    SnacHead head;
    if (!lpSnac || !GetSnacHead(lpSnac, wLength, &head)) return;
    const unsigned char* lpData = lpSnac + kSnacHeaderSize;
    std::size_t nData = wLength - kSnacHeaderSize;
    if (head.wSubtype == kIcbmSubtypeError)
        HandleMessageError(head.dwRequestId, lpData, nData);
    else if (head.wSubtype == kIcbmSubtypeIncoming)
        HandleIncoming(lpData, nData, lpSocket);
}

void ResetMessageState() {
    if (!lpdgManager) return;
    lpdgManager->fOwnMarked = false;
    lpdgManager->szCurrentSender[0] = 0;
}

void GetName(const char* szUIN, char* szName, std::size_t nSize) {
    if (nSize == 0) return;
    szName[0] = 0;
    if (!szUIN) return;
    // The roster locks itself, so this may be called under any lock of the system.
    String strName = CallHook<&EngineHooks::ContactName>(szUIN);
    std::snprintf(szName, nSize, "%s", strName.c_str());
}
