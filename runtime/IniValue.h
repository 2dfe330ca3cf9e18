// How a text is written as an INI value so that iniparser reads back exactly the same bytes:
// unquoted values lose leading and trailing blanks and everything from ";" or "#" on, so
// every text value is written in quotes.
#pragma once

#include <cstddef>

#include "runtime/String.h"

class TMemIniFile;

// The longest value that fits on one line of an INI file (the reader skips lines of more than
// kIniLineLimit bytes, as iniparser could not read them).
constexpr std::size_t kMaxIniValueLength = 960;

// True when the text survives a write and a read unchanged: no byte below 0x20, not both
// kinds of quote, at most kMaxIniValueLength bytes. (Empty texts survive too.)
bool IsIniStorable(const String& strText);
// The text in double quotes, or in single quotes when it holds a double quote.
String IniQuote(const String& strText);

// Tells the console which lines of the file (named as the operator knows it) could not be
// read and were skipped: one line each for the first few, one line for the rest.
void ReportDamagedLines(const TMemIniFile& ini, const char* szFileName);
