// The chat's code page CP1251 against Unicode, one table for both directions: texts that
// leave as UCS-2 and entities of received HTML go through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The Unicode code point of one CP1251 byte (the one unassigned byte, 0x98, gives U+0098).
char16_t Cp1251ToUnicode(unsigned char bByte);
// The CP1251 byte of a code point; false when CP1251 has no form of it.
bool UnicodeToCp1251(char32_t cCode, unsigned char* lpByte);
// A CP1251 text as UCS-2 big-endian bytes (two per character).
std::string Cp1251ToUcs2BE(std::string_view text);
