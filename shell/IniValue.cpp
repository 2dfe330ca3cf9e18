// Quoting of INI values for iniparser: a value in quotes keeps its blanks, ";", "#", "=" and
// brackets; the quote character itself cannot be escaped, hence the choice of quote.
#include "shell/IniValue.h"

#include <cstring>

bool IsIniStorable(const String& strText) {
    if (strText.Length() > kMaxIniValueLength) {
        return false;
    }
    const unsigned char* lpText = reinterpret_cast<const unsigned char*>(strText.c_str());
    bool fDouble = false;
    bool fSingle = false;
    for (std::size_t i = 0; i < strText.Length(); ++i) {
        if (lpText[i] < 0x20) {
            return false;
        }
        fDouble = fDouble || lpText[i] == '"';
        fSingle = fSingle || lpText[i] == '\'';
    }
    return !(fDouble && fSingle);
}

String IniQuote(const String& strText) {
    const char* szQuote = std::strchr(strText.c_str(), '"') ? "'" : "\"";
    return String(szQuote) + strText + szQuote;
}
