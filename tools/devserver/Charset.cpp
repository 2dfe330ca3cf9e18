// CP1251, UCS-2 and UTF-8 conversions for the local OSCAR server, table-driven so the
// server needs no iconv and cannot share a conversion fault with the client.
#include "tools/devserver/Charset.h"

#include <cstdint>

namespace devserver {

namespace {

// Unicode code points of the CP1251 bytes 0x80 to 0xFF. 0x98 has no character; it stands
// for the control U+0098, as Windows' own table has it, so that every byte comes back.
constexpr uint16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

// Appends one code point in 1 to 4 bytes, 6 bits to each continuation byte: U+0410 becomes D0 90
// and U+20AC becomes E2 82 AC. Surrogates are not checked here, so callers must keep them out.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at s[i]; an invalid one advances by a byte and fails.
bool NextUtf8(const std::string& s, size_t& i, uint32_t& cp) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    // The lead byte gives the number of bytes to follow; 4 marks a byte that cannot start a
    // sequence, such as a stray continuation byte.
    size_t extra = b < 0x80             ? 0
                   : (b & 0xE0) == 0xC0 ? 1
                   : (b & 0xF0) == 0xE0 ? 2
                   : (b & 0xF8) == 0xF0 ? 3
                                        : 4;
    if (extra == 0) {
        cp = b;
        ++i;
        return true;
    }
    // Needs i below s.size(). A lead byte that expects one more byte but is the last has extra 1
    // and 1 byte left, and fails here before the loop could read past the end.
    if (extra == 4 || extra >= s.size() - i) {
        ++i;
        return false;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 1, 2 or 3
    // further bytes.
    uint32_t v = b & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        uint8_t c = static_cast<uint8_t>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            // Moves past the lead byte only, so a good character right after a broken sequence is
            // still decoded.
            ++i;
            return false;
        }
        v = (v << 6) | (c & 0x3F);
    }
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below the
    // minimum 0x80 for two bytes, and so fails.
    if (v < kMin[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        ++i;
        return false;
    }
    cp = v;
    i += extra + 1;
    return true;
}

char UnicodeToCp1251(uint32_t cp) {
    if (cp < 0x80) return static_cast<char>(cp);
    // The position in the table gives the byte: U+0410 is at index 64 and becomes 0xC0. What is
    // not found becomes a question mark, so this direction can lose text.
    for (int k = 0; k < 128; ++k)
        if (kCp1251High[k] == cp) return static_cast<char>(0x80 + k);
    return '?';
}

}  // namespace

std::string Cp1251ToUtf8(const std::string& cp1251) {
    std::string out;
    out.reserve(cp1251.size() * 2);
    // The loop variable must be unsigned: as a signed char a high byte would be negative, pass the
    // ASCII test and miss the table.
    for (unsigned char c : cp1251) AppendUtf8(out, c < 0x80 ? c : kCp1251High[c - 0x80]);
    return out;
}

std::string Utf8ToCp1251(const std::string& utf8) {
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t cp = 0;
        // NextUtf8 advances even when it fails, so the loop ends on any input. Each rejected byte
        // gives its own question mark: a lone E2 82 becomes two.
        out += NextUtf8(utf8, i, cp) ? UnicodeToCp1251(cp) : '?';
    }
    return out;
}

std::string Ucs2BeToUtf8(const std::string& ucs2) {
    std::string out;
    // An odd last byte is dropped, as it forms no unit.
    for (size_t i = 0; i + 1 < ucs2.size(); i += 2) {
        uint32_t cp = (uint32_t(static_cast<uint8_t>(ucs2[i])) << 8) |
                      static_cast<uint8_t>(ucs2[i + 1]);
        // UCS-2 has no pairs, so each surrogate is replaced by U+FFFD by itself, and a UTF-16 pair
        // comes out as two of them.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Utf8ToUcs2Be(const std::string& utf8) {
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t cp = 0;
        // Code points above 0xFFFF do not fit one unit: U+1F600 is written as 00 3F, a question
        // mark, like an invalid byte.
        if (!NextUtf8(utf8, i, cp) || cp > 0xFFFF) cp = '?';
        out += static_cast<char>(cp >> 8);
        out += static_cast<char>(cp & 0xFF);
    }
    return out;
}

std::string Ucs2BeToCp1251(const std::string& ucs2) {
    std::string out;
    for (size_t i = 0; i + 1 < ucs2.size(); i += 2) {
        uint32_t cp = (uint32_t(static_cast<uint8_t>(ucs2[i])) << 8) |
                      static_cast<uint8_t>(ucs2[i + 1]);
        // Surrogates need no test here, since none is in the table and they come out as question
        // marks.
        out += UnicodeToCp1251(cp);
    }
    return out;
}

// Stops at the first bad sequence; an empty string is valid.
bool IsValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp = 0;
        if (!NextUtf8(s, i, cp)) return false;
    }
    return true;
}

// Only charset 2 is trusted as declared. Otherwise bytes with high values that form valid UTF-8
// pass unchanged and the rest are read as CP1251: CF F0 E8 fails, as F0 is no continuation byte,
// and is converted from CP1251. Short CP1251 text that happens to be valid UTF-8, such as D0 90,
// is taken as UTF-8.
std::string WireTextToUtf8(unsigned charset, const std::string& bytes) {
    if (charset == 2) return Ucs2BeToUtf8(bytes);
    bool ascii = true;
    for (unsigned char c : bytes)
        if (c >= 0x80) ascii = false;
    if (!ascii && IsValidUtf8(bytes)) return bytes;
    return Cp1251ToUtf8(bytes);
}

}  // namespace devserver
