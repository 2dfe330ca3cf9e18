// Quoting of INI values for iniparser: a value in quotes keeps its blanks, ";", "#", "=" and
// brackets; the quote character itself cannot be escaped, hence the choice of quote.
#include "runtime/IniValue.h"

#include <cstring>

#include "runtime/IniFile.h"
#include "runtime/LogSink.h"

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

namespace {

// Binary garbage is hundreds of bad lines: the first few are named, the rest counted.
constexpr std::size_t kDamagedLinesNamed = 5;

}  // namespace

void ReportDamagedLines(const TMemIniFile& ini, const char* szFileName) {
    const std::vector<IniDamagedLine>& vDamaged = ini.DamagedLines();
    for (std::size_t i = 0; i < vDamaged.size() && i < kDamagedLinesNamed; ++i) {
        String strLine;
        strLine.sprintf("%s, line %u: %s; the line is skipped and kept in the file", szFileName,
                        static_cast<unsigned>(vDamaged[i].nLine), vDamaged[i].szReason);
        RuntimeLogLine(strLine.c_str(), false);
    }
    if (vDamaged.size() > kDamagedLinesNamed) {
        String strLine;
        strLine.sprintf("%s: %u more lines cannot be read; they are skipped and kept in the file",
                        szFileName, static_cast<unsigned>(vDamaged.size() - kDamagedLinesNamed));
        RuntimeLogLine(strLine.c_str(), false);
    }
}
