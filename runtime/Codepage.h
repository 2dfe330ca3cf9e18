// The chat's single-byte code page CP1251 and Unicode: one 128-entry table for the bytes
// 0x80 to 0xFF, read in both directions, so no conversion needs iconv or glibc's gconv
// modules (which minimal and 32-bit compatibility installs lack).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The Unicode code point of every CP1251 byte 0x80 to 0xFF; 0x98 has none (0xFFFD here).
extern const uint16_t kCp1251High[128];
// The replacement byte for characters that CP1251 cannot write.
constexpr char kCp1251Unknown = '?';

// The code point of one CP1251 byte (0xFFFD for 0x98).
uint32_t Cp1251ToUnicode(unsigned char bByte);
// The CP1251 byte of a code point; false when CP1251 has none.
bool UnicodeToCp1251(uint32_t nCodePoint, char& cOut);

// CP1251 to UTF-8 for everything shown on the console. It stops at the one byte without a
// character (0x98) and keeps what came before it; a null text gives an empty result.
std::string Cp1251ToUtf8(const char* szText);
// UTF-8 (the locale's encoding of what the operator types) to CP1251. Each character that
// CP1251 cannot write, and each byte that is not UTF-8, becomes '?' and is counted in
// *lpnReplaced when given.
std::string Utf8ToCp1251(const std::string& strUtf8, std::size_t* lpnReplaced = nullptr);
