// The bot's two ways out: OutFuncResult answers where a command came from (by ICQ in mode 1,
// on the console in mode 3); SendMessageToAll sends one chat line to every chat member but
// its sender and the bot's own account.
#pragma once

#include "runtime/String.h"

class TCustomWinSocket;

void OutFuncResult(char* szFrom, char* szTo, String strText, TCustomWinSocket* lpSocket,
                   bool fDirect, bool fBotMark, int nMode);
void OutFuncResult(char* szFrom, char* szTo, char* szText, TCustomWinSocket* lpSocket, bool fDirect,
                   bool fBotMark, int nMode);

// Broadcast in the name of a chat member; the socket may be null (the main connection).
// Takes the bot lock (bot/BotLock.h) for the walk of the roster.
void SendMessageToAll(char* szFrom, String strLine, TCustomWinSocket* lpSocket);
void SendMessageToAllUIN(char* szFrom, String strLine, void* lpSocket);
// A script's text: the broadcast in the name of the bot's own account, on the main connection.
void SendMessageToAll(char* szText);
