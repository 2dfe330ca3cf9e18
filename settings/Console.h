// Operator output: every line the bot reports goes to standard error converted from CP1251
// to UTF-8 and, when asked, is appended unconverted to ChatHist.txt. Safe on any thread:
// each console line is one write, each history line one append.
#pragma once

#include "runtime/Codepage.h"
#include "runtime/String.h"

constexpr const char* kHistoryFileName = "ChatHist.txt";

// Shows the line and, when fHistory is true, appends it to the history.
void OutToConsole(const String& strLine, bool fHistory);
void OutToConsole(const char* szLine, bool fHistory);

// The console part alone: the line on standard error; the history file is not touched.
void ShowOnConsole(const char* szLine);

// The history part alone: opens (creating when missing, mode 0600) ChatHist.txt in the
// working directory and, when fHistory is true, appends the line and "\r\n".
void WriteToHistory(const char* szLine, bool fHistory);
