// The chat's single-byte code page CP1251 to UTF-8, for everything shown on the console.
#pragma once

#include <string>

// Converts through iconv; stops at the first byte without a UTF-8 equivalent and keeps what
// was converted before it. A null text gives an empty result.
std::string Cp1251ToUtf8(const char* szText);
