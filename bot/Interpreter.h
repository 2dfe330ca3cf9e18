// The chat bot's command interpreter: every text from an ICQ user and every console line
// passes through BotFuncs, which checks the sender's standing, splits the words, applies the
// rights rules and runs the command with that id.
#pragma once

#include <cstddef>

#include "runtime/String.h"

class TCustomWinSocket;

// Modes of BotFuncs and OutFuncResult.
constexpr int kModeICQ = 1;
constexpr int kModeConsole = 3;

// The first three words of a text. A word that is present may still be empty: trailing
// carriage returns and line feeds are cut off, and a word made only of them is empty.
struct BotWords {
    String strCmd;
    String strArg1;
    String strArg2;
    bool fArg1 = false;
    bool fArg2 = false;
    bool fMore = false;           // a word follows the second argument
    std::size_t nArg2Offset = 0;  // where the second argument starts in the text
};

// Splits at blanks (0x20) only; runs of blanks count as one, leading blanks are skipped.
// All state is the caller's: safe on every thread.
BotWords SplitWords(const char* szText);

// The interpreter. Result true: the text was consumed; false: the caller may pass it on as
// chat text. Takes the bot lock (bot/BotLock.h).
bool BotFuncs(char* szUIN, String strText, TCustomWinSocket* lpSocket, int nMode);

// The bot's own account (UIN and nickname) as start-up read it into MasterData: console
// lines are processed and script texts broadcast under this UIN.
String OwnUIN();
String OwnNick();
// Sets MasterData's UIN and nickname (start-up does it from AccList.ini; tests directly).
void SetOwnAccount(const String& strUIN, const String& strNick);

// For display of command texts on the console and in the history: the argument of /login,
// /apwd and /mpwd (their words as the command table has them) becomes one asterisk per
// character; any other text comes back unchanged.
String MaskPasswordCommand(const String& strText);
