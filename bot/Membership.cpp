// The chat membership commands that every user meets: entering and leaving the chat, the
// member list, private messages, the help list and the engine version, and the
// administrators' list of online contacts.
#include <cstdio>
#include <string>

#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/Handlers.h"
#include "settings/Console.h"
#include "settings/Settings.h"
#include "settings/WorkDir.h"

namespace {

// Handlers here follow one pattern: each checks the call's mode or the sender's standing, then
// reads or changes the shared roster lpclList, and answers through SendToSender, Reply,
// OutToConsole or OutFuncResult. Entering and leaving set the chat flag in the roster and then
// report the change through ChatMembershipChanged. The chat and online lists share one walk over
// the roster, ListContacts, which picks contacts by a flag of ContactParams. Help text comes from
// the command table, so its words, parameters and descriptions follow that table.
constexpr char kNotForConsole[] = "This command is not for console";
constexpr char kNotInConsole[] = "You can not run this command in console";
constexpr char kChatFull[] = "You can not enter (chat is full)";
constexpr char kUsageNick[] = "Usage: %s NICK";
constexpr char kNickNotFree[] = "This NICK is not free.\r\nTry another NICK.";
constexpr char kEnteredAs[] = "You have entered the chat as: ";
constexpr char kToLeave[] = " - to leave the chat\r\n";
constexpr char kCommandList[] = " - a list of available commands";
constexpr char kLeft[] = "You have left the chat.";
constexpr char kOnlineHeader[] = "***online***";
constexpr char kNoNickOrMessage[] = "Error: no NICK or empty message";
constexpr char kEmptyMessage[] = "Error: empty message was not sent";
constexpr char kPrivatePrefix[] = "[\xEF\xEC] ";  // "[пм] " in CP1251
constexpr char kNotInChatBefore[] = "Contact [";
constexpr char kNotInChatAfter[] = "] is not in chat";
constexpr char kEngine[] = "Engine: ";
constexpr char kUrl[] = "\r\nURL: ";

// Joins two independent parts: the configured greeting, and the block with the nickname and two
// command hints that fEndHello turns on. With no greeting and fEndHello off the result is empty,
// which CmdIn takes as a sign to send nothing.
String Welcome(const char* szUIN) {
    String strText;
    if (szBotHelo[0] != 0) {
        strText = CrLfLines(szBotHelo);
        if (fEndHello) strText += "\r\n";
    }
    if (fEndHello) {
        strText += kEnteredAs;
        strText += lpclList->GetContactName(szUIN);
        strText += "\r\n";
        strText += CommandWord(kCmdOut);
        strText += kToLeave;
        strText += CommandWord(kCmdHelp);
        strText += kCommandList;
    }
    return strText;
}

// One line of the help list: word, blank and hint when there is one, " - ", description.
String HelpEntry(unsigned nId) {
    String strEntry = lpctCommandsTable->GetCommandName(nId);
    String strParam = lpctCommandsTable->GetCommandParam(nId);
    if (!strParam.IsEmpty()) {
        strEntry += " ";
        strEntry += strParam;
    }
    strEntry += " - ";
    strEntry += lpctCommandsTable->GetCommandAbout(nId);
    return strEntry;
}

}  // namespace

const char ansiProgVers[] = "DERV v1.20";

// Returns false for a console line only; refusals and usage replies count as handled and return
// true. Every refusal returns before ChatMembershipChanged, so that call follows an actual entry.
bool CmdIn(BotCall& call) {
    if (call.IsConsole()) {
        OutToConsole(String(kNotForConsole), fHist);
        return false;
    }
    if (call.fChat) return true;
    // Moderators and administrators pass even when the chat is full. With a limit of 50, an
    // ordinary user gets in while the count is 49 and is refused at 50.
    if (!call.fModer && !call.fAdmin && lpclList->GetUserCount() >= nUserLimit) {
        SendToSender(call, String(kChatFull));
        return true;
    }
    // Without a nickname the sender can only come back under the one already in the roster; when
    // the flag cannot be set, the usage line asks for a nickname.
    if (!call.words.fArg1) {
        if (!lpclList->SetChatByUIN(call.szUIN, true)) {
            String strUsage;
            strUsage.sprintf(kUsageNick, call.words.strCmd.c_str());
            SendToSender(call, strUsage);
            return true;
        }
    } else {
        const String& strNick = call.words.strArg1;
        String strOwner = lpclList->GetContactUIN(strNick);
        // A nickname the sender already holds is no conflict, so repeating one's own name still
        // enters the chat.
        if (!strOwner.IsEmpty() && strOwner != String(call.szUIN)) {
            SendToSender(call, String(kNickNotFree));
            return true;
        }
        int nAdded = lpclList->AddContact(call.szUIN, strNick);
        // A sender already in the roster is renamed instead of added. A bad name from such a
        // sender is not refused below: the entry goes on under the existing nickname.
        if (nAdded == kAddUINTaken) {
            lpclList->RenameContact(call.szUIN, strNick);
        } else if (nAdded == kAddBadName && !lpclList->IsContactInListByUIN(call.szUIN)) {
            // A nickname the roster cannot keep (empty, control bytes): no welcome into a
            // chat the sender did not enter.
            String strUsage;
            strUsage.sprintf(kUsageNick, call.words.strCmd.c_str());
            SendToSender(call, strUsage);
            return true;
        }
        lpclList->SaveListToIni(false);
        lpclList->SetChatByUIN(call.szUIN, true);
        lpclList->SortList();
    }
    String strWelcome = Welcome(call.szUIN);
    if (!strWelcome.IsEmpty()) SendToSender(call, strWelcome);
    ChatMembershipChanged();
    return true;
}

bool CmdOut(BotCall& call) {
    if (call.IsConsole()) {
        OutToConsole(String(kNotInConsole), fHist);
        return false;
    }
    if (!call.fChat) return true;
    lpclList->SetChatByUIN(call.szUIN, false);
    ChatMembershipChanged();
    if (fSayOut) SendToSender(call, String(kLeft));
    return true;
}

// Members see nicknames only. Administrators always see UINs too, moderators only when the command
// table gives them the right to this command.
bool CmdChat(BotCall& call) {
    if (!call.fChat && !call.fAdmin && !call.fModer) return true;
    lpclList->SortList();
    bool fShowUIN = call.fAdmin || (call.fModer && lpctCommandsTable->GetModerRights(kCmdChat));
    Reply(call, ListContacts(kOnlineHeader, &ContactParams::fChat, "\r\n", fShowUIN));
    return true;
}

bool CmdOnline(BotCall& call) {
    if (!call.fAdmin && !call.fModer) return true;
    Reply(call, ListContacts(kOnlineHeader, &ContactParams::fOnLine, "\r\n", true));
    return true;
}

// The break goes before each entry, so the text never ends with one and an empty selection gives
// the header alone. With "\r\n" and UINs shown, a single match reads "***online***", then "100001
// - Ann" on the next line.
String ListContacts(const char* szHeader, bool ContactParams::*pmFlag, const char* szBreak,
                    bool fShowUIN) {
    String strList(szHeader);
    String strUIN, strName;
    ContactParams params;
    ContactCursor cursor;
    lpclList->ResetSearch(cursor);
    while (lpclList->GetContact(cursor, strUIN, strName, params)) {
        if (!(params.*pmFlag)) continue;
        strList += szBreak;
        if (fShowUIN) {
            strList += strUIN;
            strList += " - ";
        }
        strList += strName;
    }
    return strList;
}

bool CmdHelp(BotCall& call) {
    // Ordinary users get help only while the bot is on and they are in the chat; administrators
    // and moderators get it regardless.
    if (!call.fAdmin && !call.fModer && !(fBot && call.fChat)) return true;
    unsigned nCount = lpctCommandsTable->GetCmdCount();
    String strList;
    for (unsigned nId = 1; nId <= nCount; ++nId) {
        // Help's own entry is left out of the loop and appended after it, so it closes the list
        // whatever its id and appears once.
        if (nId == kCmdHelp) continue;
        bool fListed = call.fAdmin || lpctCommandsTable->GetAllRights(nId) ||
                       (call.fModer && lpctCommandsTable->GetModerRights(nId));
        if (!fListed) continue;
        strList += HelpEntry(nId);
        if (nId < nCount) strList += "\r\n";
    }
    strList += "\r\n";
    strList += HelpEntry(kCmdHelp);
    Reply(call, strList);
    return true;
}

bool CmdPrivate(BotCall& call) {
    if (!call.fChat) return true;
    if (!call.words.fArg1) {
        Reply(call, String(kNoNickOrMessage));
        return true;
    }
    if (!call.words.fArg2) {
        Reply(call, String(kEmptyMessage));
        return true;
    }
    // The words after the nickname as typed, without the line end a client may add at the
    // end of the whole text.
    String strPrivate = call.words.fMore ? String(call.strText.c_str() + call.words.nArg2Offset)
                                         : call.words.strArg2;
    std::string strTyped(strPrivate.c_str());
    while (!strTyped.empty() && (strTyped.back() == '\r' || strTyped.back() == '\n'))
        strTyped.pop_back();
    strPrivate = String(strTyped.c_str());
    const String& strNick = call.words.strArg1;
    if (!lpclList->IsChatByName(strNick)) {
        String strText(kNotInChatBefore);
        strText += strNick;
        strText += kNotInChatAfter;
        Reply(call, strText);
        return true;
    }
    String strTo = lpclList->GetContactUIN(strNick);
    String strText(kPrivatePrefix);
    strText += lpclList->GetContactName(call.szUIN);
    strText += ": ";
    strText += strPrivate;
    // The recipient is passed as a raw pointer into strTo, so that string must outlive the call.
    OutFuncResult(const_cast<char*>(""), const_cast<char*>(strTo.c_str()), strText, call.lpSocket,
                  true, true, call.nMode);
    return true;
}

// Gives the first line of the file, cut at kMaxAboutUrlLength bytes, or an empty string when the
// file cannot be opened or starts with a line break.
String AboutUrl() {
    // One byte more than is ever read, so the terminator written at nLength fits even when the
    // line fills the whole limit.
    char szLine[kMaxAboutUrlLength + 1] = {};
    std::FILE* lpFile = std::fopen(WorkPath(kAboutUrlFileName).c_str(), "rb");
    if (!lpFile) return String();
    std::size_t nRead = std::fread(szLine, 1, kMaxAboutUrlLength, lpFile);
    std::fclose(lpFile);
    std::size_t nLength = 0;
    // The file is opened in binary mode, so a carriage return has to end the line as well as a
    // line feed.
    while (nLength < nRead && szLine[nLength] != '\r' && szLine[nLength] != '\n' &&
           szLine[nLength] != 0)
        ++nLength;
    szLine[nLength] = 0;
    return String(szLine);
}

bool CmdAbout(BotCall& call) {
    String strText(kEngine);
    strText += ansiProgVers;
    strText += kUrl;
    strText += AboutUrl();
    Reply(call, strText);
    return true;
}
