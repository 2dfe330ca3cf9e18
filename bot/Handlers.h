// What the interpreter hands to each command: the call's sender, words, socket and mode,
// and the small helpers the commands share. One handler per command id; the command table
// (bot/Commands.cpp) maps ids to them.
#pragma once

#include <cstddef>

#include "bot/Broadcast.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/Interpreter.h"
#include "runtime/String.h"

struct BotCall {
    char* szUIN;
    const String& strText;
    TCustomWinSocket* lpSocket;
    int nMode;
    unsigned nId;
    const BotWords& words;
    bool fAdmin;
    bool fModer;
    bool fChat;

    bool IsConsole() const { return nMode == kModeConsole; }
};

// The gate of the administration commands.
inline bool IsAdminOrModerator(const BotCall& call) { return call.fAdmin || call.fModer; }

// Replies to the sender through OutFuncResult (by ICQ, or on the console).
void Reply(BotCall& call, const String& strText);
// Sends to the sender by ICQ whatever the mode (used where the console is refused).
void SendToSender(BotCall& call, const String& strText);
// After a change of chat membership: the roster's notification, then the speed regime.
void ChatMembershipChanged();
// A header followed by one line per roster contact whose flag is set, each after
// szBreak: "UIN - nick" with fShowUIN, else the nick alone (/chat, /online, /banlist).
String ListContacts(const char* szHeader, bool ContactParams::*pmFlag, const char* szBreak,
                    bool fShowUIN);
// The text with every line end as CR LF: the operator's texts (BotInfo.txt, BotHello.txt)
// may come from an editor that ends lines with LF alone, and every text the bot sends
// ends its lines the one way ICQ clients expect.
String CrLfLines(const char* szText);
// The word of a command id as the command table has it now.
String CommandWord(unsigned nId);
// The engine version that /about shows.
extern const char ansiProgVers[];
// The project address that /about shows: the first line of BotUrl.txt in the working
// directory, empty when the file is missing (there is no built-in address).
String AboutUrl();
constexpr const char* kAboutUrlFileName = "BotUrl.txt";
constexpr std::size_t kMaxAboutUrlLength = 255;

// Chat membership (bot/Membership*.cpp).
bool CmdIn(BotCall&);
bool CmdOut(BotCall&);
bool CmdChat(BotCall&);
bool CmdLogin(BotCall&);
bool CmdLogout(BotCall&);
bool CmdOnline(BotCall&);
bool CmdHelp(BotCall&);
bool CmdPrivate(BotCall&);
bool CmdAbout(BotCall&);

// Administration (bot/Admin*.cpp).
bool CmdSwitch(BotCall&);
bool CmdOptions(BotCall&);
bool CmdAdd(BotCall&);
bool CmdSub(BotCall&);
bool CmdKick(BotCall&);
bool CmdBan(BotCall&);
bool CmdUnban(BotCall&);
bool CmdBanList(BotCall&);
bool CmdModerPassword(BotCall&);
bool CmdAdminPassword(BotCall&);
