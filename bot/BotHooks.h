// The bot's calls into the layers above it (the connection's session, the scripts' bridge).
// The bot includes nothing of theirs: each layer above fills in its own entries when the
// library is loaded, next to what they reach, so that a program that links that layer has
// them and one that links the bot alone (its unit tests) finds them empty. An empty entry
// is a safe no-op: no line reaches the scripts, the own account is empty.
#pragma once

#include "runtime/String.h"

class ContactsList;

struct BotHooks {
    // The bot's own account as start-up read it (the session's MasterData): its UIN and
    // nickname, and setting both.
    String (*pfnOwnUIN)();
    String (*pfnOwnNick)();
    void (*pfnSetOwnAccount)(const String& strUIN, const String& strNick);
    // A chat line for the scripts: the sender's roster name and the text (the hand-off).
    void (*pfnPostLine)(const char* szFrom, const char* szText);
    // The roster's membership changed: its recorded joins and leaves go to the scripts.
    void (*pfnChatChanged)(ContactsList& list);
};

// The one instance; all entries null until a layer above sets them.
extern BotHooks botHooks;
