// CP1251 <-> Unicode through the code page's own table; UTF-8 encoded and decoded here.
// Nothing is shared between calls, so any thread may convert at any time.
#include "runtime/Codepage.h"

namespace {

// Handles code points up to U+FFFF only, in one to three bytes. That is enough here because its
// one caller passes values from Cp1251ToUnicode, the largest of which is 0x2122. U+0410 becomes D0
// 90, and U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& strOut, uint32_t nCodePoint) {
    if (nCodePoint < 0x80) {
        strOut += static_cast<char>(nCodePoint);
    } else if (nCodePoint < 0x800) {
        strOut += static_cast<char>(0xC0 | (nCodePoint >> 6));
        strOut += static_cast<char>(0x80 | (nCodePoint & 0x3F));
    } else {
        strOut += static_cast<char>(0xE0 | (nCodePoint >> 12));
        strOut += static_cast<char>(0x80 | ((nCodePoint >> 6) & 0x3F));
        strOut += static_cast<char>(0x80 | (nCodePoint & 0x3F));
    }
}

// One UTF-8 sequence at strText[nAt]: its code point and length, or false (nLength 1) for
// a byte that starts no valid sequence (overlong forms and surrogates included).
bool NextUtf8(const std::string& strText, std::size_t nAt, uint32_t& nCodePoint,
              std::size_t& nLength) {
    unsigned char bLead = static_cast<unsigned char>(strText[nAt]);
    nLength = 1;
    if (bLead < 0x80) {
        nCodePoint = bLead;
        return true;
    }
    // The lead byte's high bits give the number of continuation bytes. Zero means a stray
    // continuation byte or a lead of 0xF8 and above.
    std::size_t nExtra = (bLead & 0xE0) == 0xC0   ? 1
                         : (bLead & 0xF0) == 0xE0 ? 2
                         : (bLead & 0xF8) == 0xF0 ? 3
                                                  : 0;
    // nAt must lie inside the text, or the subtraction would wrap. The remainder counts the lead
    // byte too, so a sequence cut off by the end of the text fails here before anything past it is
    // read.
    if (nExtra == 0 || strText.size() - nAt <= nExtra) return false;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    uint32_t nValue = bLead & (0x3F >> nExtra);
    for (std::size_t i = 1; i <= nExtra; ++i) {
        unsigned char bNext = static_cast<unsigned char>(strText[nAt + i]);
        // nLength is still 1 here, so the caller resumes at the very next byte: E2 82 41 yields
        // two replacements and then "A".
        if ((bNext & 0xC0) != 0x80) return false;
        nValue = (nValue << 6) | (bNext & 0x3F);
    }
    // Indexed by nExtra: the smallest value that needs that many continuation bytes. C0 80 decodes
    // to 0, below 0x80, and is refused.
    constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (nValue < kSmallest[nExtra] || nValue > 0x10FFFF || (nValue >= 0xD800 && nValue <= 0xDFFF))
        return false;
    nCodePoint = nValue;
    nLength = nExtra + 1;
    return true;
}

}  // namespace

// Entry i belongs to byte 0x80 + i, and both directions rely on that position, so the order must
// not change.
const uint16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 0x88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 0x98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 0xA0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 0xA8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 0xB8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 0xC0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 0xC8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 0xD0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 0xD8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // 0xE0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // 0xE8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // 0xF0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // 0xF8
};

uint32_t Cp1251ToUnicode(unsigned char bByte) {
    return bByte < 0x80 ? bByte : kCp1251High[bByte - 0x80];
}

// A linear search of the table inverts it, and cOut is left untouched on failure.
bool UnicodeToCp1251(uint32_t nCodePoint, char& cOut) {
    if (nCodePoint < 0x80) {
        cOut = static_cast<char>(nCodePoint);
        return true;
    }
    for (unsigned i = 0; i < 128; ++i) {
        if (kCp1251High[i] == nCodePoint) {
            cOut = static_cast<char>(0x80 + i);
            return true;
        }
    }
    return false;
}

std::string Cp1251ToUtf8(const char* szText) {
    std::string strOut;
    if (!szText) return strOut;
    for (const char* lpChar = szText; *lpChar; ++lpChar) {
        // Where char is signed, 0x98 would be negative and never equal the constant below without
        // this cast.
        unsigned char bByte = static_cast<unsigned char>(*lpChar);
        // A byte without a character ends the text: what came before it is shown.
        if (bByte == kCp1251NoCharacter) break;
        AppendUtf8(strOut, Cp1251ToUnicode(bByte));
    }
    return strOut;
}

std::string Utf8ToCp1251(const std::string& strUtf8, std::size_t* lpnReplaced) {
    std::string strOut;
    // Each pass consumes at least one byte and appends exactly one, so the result never outgrows
    // the input.
    strOut.reserve(strUtf8.size());
    std::size_t nReplaced = 0;
    std::size_t nAt = 0;
    while (nAt < strUtf8.size()) {
        uint32_t nCodePoint = 0;
        std::size_t nLength = 1;
        char cByte = kCp1251Unknown;
        // A valid character missing from the code page is skipped whole: a four-byte emoji costs
        // one '?' and counts once.
        if (!NextUtf8(strUtf8, nAt, nCodePoint, nLength) || !UnicodeToCp1251(nCodePoint, cByte)) {
            cByte = kCp1251Unknown;
            ++nReplaced;
        }
        strOut += cByte;
        nAt += nLength;
    }
    if (lpnReplaced) *lpnReplaced = nReplaced;
    return strOut;
}

// The view's length sets the end, so zero bytes and 0x98 are converted like the rest. Byte 0xC0
// gives 04 10.
std::string Cp1251ToUcs2BE(std::string_view text) {
    std::string strOut;
    strOut.reserve(text.size() * 2);
    for (char c : text) {
        uint32_t nCode = Cp1251ToUnicode(static_cast<unsigned char>(c));
        strOut.push_back(static_cast<char>(nCode >> 8));
        strOut.push_back(static_cast<char>(nCode & 0xFF));
    }
    return strOut;
}
