// Text conversions of the local OSCAR server: CP1251 (the chat's code page), UCS-2
// big-endian (charset 0x0002 on the wire) and UTF-8 (what the server's log shows).
#pragma once

#include <string>

namespace devserver {

std::string Cp1251ToUtf8(const std::string& cp1251);
// Characters without a CP1251 code become '?'.
std::string Utf8ToCp1251(const std::string& utf8);
std::string Ucs2BeToUtf8(const std::string& ucs2);  // a trailing odd byte is ignored
std::string Utf8ToUcs2Be(const std::string& utf8);  // characters above U+FFFF become '?'
std::string Ucs2BeToCp1251(const std::string& ucs2);
bool IsValidUtf8(const std::string& s);
// The text of a message fragment for a log line: UCS-2 for charset 2, otherwise UTF-8
// as it stands when it is valid UTF-8 with non-ASCII bytes, else CP1251.
std::string WireTextToUtf8(unsigned charset, const std::string& bytes);

}  // namespace devserver
