// The chat's single-byte code page CP1251 and Unicode: one 128-entry table for the bytes
// 0x80 to 0xFF, read in both directions, so no conversion needs iconv or glibc's gconv
// modules (which minimal and 32-bit compatibility installs lack).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The Unicode code point of every CP1251 byte 0x80 to 0xFF. 0x98 has no character: it stands
// for the control U+0098, as Windows' own table has it, so every byte survives UCS-2.
extern const uint16_t kCp1251High[128];
// The one byte without a character; the console shows a text up to it.
constexpr unsigned char kCp1251NoCharacter = 0x98;
// The replacement byte for characters that CP1251 cannot write.
constexpr char kCp1251Unknown = '?';

// The code point of one CP1251 byte.
uint32_t Cp1251ToUnicode(unsigned char bByte);
// The CP1251 byte of a code point; false when CP1251 has none.
bool UnicodeToCp1251(uint32_t nCodePoint, char& cOut);
// A CP1251 text as UCS-2 big-endian bytes (two per character), as texts leave in charset 2.
std::string Cp1251ToUcs2BE(std::string_view text);

// CP1251 to UTF-8 for everything shown on the console. It stops at the one byte without a
// character (0x98) and keeps what came before it; a null text gives an empty result.
std::string Cp1251ToUtf8(const char* szText);
// UTF-8 (the locale's encoding of what the operator types) to CP1251. Each character that
// CP1251 cannot write, and each byte that is not UTF-8, becomes '?' and is counted in
// *lpnReplaced when given.
std::string Utf8ToCp1251(const std::string& strUtf8, std::size_t* lpnReplaced = nullptr);
