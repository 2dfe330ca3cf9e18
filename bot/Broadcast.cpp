// Replies and the chat broadcast. A reply goes back where the command came from; a chat
// line goes to every member but its writer and the bot's own account, one queued message
// per member, under the bot lock so that no other roster walk moves the cursor meanwhile.
#include "bot/Broadcast.h"

#include "bot/BotLock.h"
#include "bot/Contacts.h"
#include "bot/Interpreter.h"
#include "oscar/SendMessage.h"
#include "settings/Console.h"
#include "settings/Settings.h"

void OutFuncResult(char* szFrom, char* szTo, String strText, TCustomWinSocket* lpSocket,
                   bool fDirect, bool fBotMark, int nMode) {
    if (nMode == kModeICQ)
        SendMessageICQ(szFrom, szTo, strText, lpSocket, fDirect, fBotMark);
    else if (nMode == kModeConsole)
        OutToConsole(strText, fHist);
}

void OutFuncResult(char* szFrom, char* szTo, char* szText, TCustomWinSocket* lpSocket, bool fDirect,
                   bool fBotMark, int nMode) {
    OutFuncResult(szFrom, szTo, String(szText), lpSocket, fDirect, fBotMark, nMode);
}

void SendMessageToAll(char* szFrom, String strLine, TCustomWinSocket* lpSocket) {
    BotLockGuard lock(hBotLock);
    if (!lpclList || !szFrom || !lpclList->IsChatByUIN(szFrom)) return;
    String strOwnUIN = OwnUIN();
    String strUIN, strName;
    ContactParams params;
    ContactCursor cursor;
    lpclList->ResetSearchWhere(cursor, &ContactData::fChat);
    while (lpclList->GetContact(cursor, strUIN, strName, params)) {
        if (!params.fChat || strUIN == szFrom || strUIN == strOwnUIN.c_str()) continue;
        SendMessageICQ(szFrom, const_cast<char*>(strUIN.c_str()), strLine, lpSocket, false, true);
    }
}

void SendMessageToAllUIN(char* szFrom, String strLine, void* lpSocket) {
    SendMessageToAll(szFrom, strLine, static_cast<TCustomWinSocket*>(lpSocket));
}

void SendMessageToAll(char* szText) {
    String strOwnUIN = OwnUIN();
    SendMessageToAll(const_cast<char*>(strOwnUIN.c_str()), String(szText), nullptr);
}
