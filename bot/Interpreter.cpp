// The command interpreter: the preamble of checks on the sender, the word splitting, the
// rights rules and the dispatch by command id to the handlers of bot/Membership*.cpp and
// bot/Admin*.cpp. Text that is no command is answered or handed back here.
#include "bot/Interpreter.h"

#include <atomic>
#include <cstring>
#include <string>

#include "bot/BotHooks.h"
#include "bot/BotLock.h"
#include "bot/Broadcast.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/Handlers.h"
#include "oscar/OutQueue.h"
#include "oscar/SendMessage.h"
#include "oscar/Ssi.h"
#include "runtime/MyWinFuncs.h"
#include "runtime/Secret.h"
#include "settings/Console.h"
#include "settings/Settings.h"

std::recursive_timed_mutex hBotLock;

namespace {

// Said once: without its own UIN the console has nobody to speak as.
constexpr char kConsoleIgnored[] = " Console lines are ignored until then.";
std::atomic<bool> fNoOwnUINSaid{false};
constexpr char kNotEnoughRights[] = "You have not enough rights.";
constexpr char kNotEnoughRightsBotOff[] = "You have not enough rights (chat-bot is off).";
constexpr char kStrangerFormat[] =
    "%s%s\r\nSend:\r\n%s YOUR_NICK\r\nto enter, or:\r\n%s\r\nif you are already registered";
constexpr char kTimePrefixFormat[] = "[%.2d:%.2d:%.2d] ";
constexpr char kNickPrefixFormat[] = "%s: ";

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

bool NeedsModeratorFlag(unsigned nId) {
    const BuiltInCommand* lpRow = FindBuiltInCommand(nId);
    return lpRow && lpRow->fNeedsModerFlag;
}

String StrangerText() {
    String strText;
    if (fEndMessage) {
        String strIn = CommandWord(kCmdIn);
        strText.sprintf(kStrangerFormat, CrLfLines(szBotInfo).c_str(), "", strIn.c_str(),
                        strIn.c_str());
    } else if (szBotInfo[0] != 0) {
        strText = CrLfLines(szBotInfo);
        strText += "\r\n";
    }
    return strText;
}

// A console line while the chat-bot is on: to the scripts, on the console, to the chat.
void ConsoleChatLine(char* szUIN, const String& strText, TCustomWinSocket* lpSocket) {
    if (botHooks.pfnPostLine)
        botHooks.pfnPostLine(lpclList->GetContactName(szUIN).c_str(), strText.c_str());

    String strLine;
    if (fShowTime) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        strLine.sprintf(kTimePrefixFormat, st.wHour, st.wMinute, st.wSecond);
    }
    if (fShowNick) {
        String strNick;
        strNick.sprintf(kNickPrefixFormat, OwnNick().c_str());
        strLine += strNick;
    }
    strLine += strText;
    OutToConsole(strLine, fHist);
    SendMessageToAll(szUIN, strLine, lpSocket);
}

bool NonCommandText(BotCall& call) {
    const String& strCmd = call.words.strCmd;
    if (!strCmd.IsEmpty() && strCmd.c_str()[0] == '/' && !fSndErr) return true;
    if (call.IsConsole()) {
        if (!fBot) return false;
        ConsoleChatLine(call.szUIN, call.strText, call.lpSocket);
        return true;
    }
    if (fBot && !call.fChat) {
        Reply(call, StrangerText());
        return true;
    }
    return false;
}

}  // namespace

// The session keeps the own account; it is written once at start-up, before any thread
// that reads it runs.
String OwnUIN() { return botHooks.pfnOwnUIN ? botHooks.pfnOwnUIN() : String(); }

String OwnNick() { return botHooks.pfnOwnNick ? botHooks.pfnOwnNick() : String(); }

void SetOwnAccount(const String& strUIN, const String& strNick) {
    if (botHooks.pfnSetOwnAccount) botHooks.pfnSetOwnAccount(strUIN, strNick);
}

BotWords SplitWords(const char* szText) {
    BotWords words;
    if (!szText) return words;
    String* lpSlots[] = {&words.strCmd, &words.strArg1, &words.strArg2};
    std::size_t nLength = std::strlen(szText);
    std::size_t nPos = 0;
    int nWord = 0;
    while (true) {
        while (nPos < nLength && szText[nPos] == ' ') ++nPos;
        if (nPos >= nLength) break;
        std::size_t nStart = nPos;
        while (nPos < nLength && szText[nPos] != ' ') ++nPos;
        if (nWord == 3) {
            words.fMore = true;
            break;
        }
        std::size_t nEnd = nPos;
        while (nEnd > nStart && IsLineEnd(szText[nEnd - 1])) --nEnd;
        // The word may be a password: its copy is wiped (String wipes its own buffers).
        WipedString strWord(szText + nStart, nEnd - nStart);
        *lpSlots[nWord] = String(strWord.c_str());
        if (nWord == 1) words.fArg1 = true;
        if (nWord == 2) {
            words.fArg2 = true;
            words.nArg2Offset = nStart;
        }
        ++nWord;
    }
    return words;
}

// No lock: the command table only changes at start-up, and callers may hold any lock.
String MaskPasswordCommand(const String& strText) {
    BotWords words = SplitWords(strText.c_str());
    unsigned nId = lpctCommandsTable ? lpctCommandsTable->GetCommandId(words.strCmd) : 0;
    if (nId != kCmdLogin && nId != kCmdApwd && nId != kCmdMpwd) return strText;
    // Everything after the command word, blanks and line ends kept: a password typed with
    // a blank in it must not show either.
    std::string strMasked(strText.c_str());
    std::size_t nPos = strMasked.find_first_not_of(' ');
    nPos = strMasked.find(' ', nPos);
    for (; nPos != std::string::npos && nPos < strMasked.size(); ++nPos)
        if (strMasked[nPos] != ' ' && !IsLineEnd(strMasked[nPos])) strMasked[nPos] = '*';
    return String(strMasked.c_str());
}

void Reply(BotCall& call, const String& strText) {
    OutFuncResult(const_cast<char*>(""), call.szUIN, strText, call.lpSocket, true, true,
                  call.nMode);
}

void SendToSender(BotCall& call, const String& strText) {
    SendMessageICQ(const_cast<char*>(""), call.szUIN, strText, call.lpSocket, true, true);
}

void ChatMembershipChanged() {
    lpclList->UpdateContacts();
    SetTimeReg();
}

String CommandWord(unsigned nId) { return lpctCommandsTable->GetCommandName(nId); }

String CrLfLines(const char* szText) {
    std::string strOut;
    for (const char* lpChar = szText; lpChar && *lpChar; ++lpChar) {
        if (*lpChar == '\n' && (lpChar == szText || lpChar[-1] != '\r')) strOut += '\r';
        strOut += *lpChar;
    }
    return String(strOut.c_str());
}

bool BotFuncs(char* szUIN, String strText, TCustomWinSocket* lpSocket, int nMode) {
    BotLockGuard lock(hBotLock);

    if (strText.IsEmpty()) return false;
    bool fNoUIN = !szUIN || szUIN[0] == 0;
    if (nMode == kModeICQ && (fNoUIN || !lpSocket)) return false;
    if (nMode == kModeConsole && fNoUIN) {
        if (!fNoOwnUINSaid.exchange(true))
            OutToConsole(MissingAccountText(true, false) + kConsoleIgnored, fHist);
        return false;
    }
    if ((nMode != kModeICQ && nMode != kModeConsole) || !lpclList || !lpctCommandsTable)
        return false;

    if (lpclList->IsBanByUIN(szUIN)) return true;
    if (!lpclList->IsContactInListByUIN(szUIN) && fAutoAuth) AuthContact(String(szUIN), lpSocket);
    AddIncomingContact(szUIN, lpSocket);

    BotWords words = SplitWords(strText.c_str());
    unsigned nId = lpctCommandsTable->GetCommandId(words.strCmd);
    BotCall call{szUIN,
                 strText,
                 lpSocket,
                 nMode,
                 nId,
                 words,
                 lpclList->IsAdminByUIN(szUIN),
                 lpclList->IsModerByUIN(szUIN),
                 lpclList->IsChatByUIN(szUIN)};

    bool fCommand = nId != 0 && nId != kCmdLogin;
    if (!fBot && !call.fAdmin && !call.fModer && fCommand) return !fSendCmdBotOff;
    if (call.fModer && NeedsModeratorFlag(nId) && !lpctCommandsTable->GetModerRights(nId)) {
        if (fSayCmd) Reply(call, String(kNotEnoughRights));
        return true;
    }
    if (!fBot && !fEnableModerBotOff && call.fModer && fCommand) {
        if (fSayCmd) Reply(call, String(kNotEnoughRightsBotOff));
        return true;
    }

    if (nId == 0) return NonCommandText(call);
    const BuiltInCommand* lpRow = FindBuiltInCommand(nId);
    CommandHandler lpHandler = lpRow ? lpRow->lpHandler : nullptr;
    return lpHandler ? lpHandler(call) : true;
}
