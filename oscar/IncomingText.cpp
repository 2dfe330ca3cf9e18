// Reading incoming messages off the wire: the bounds-checked reader, the parse of the
// 0x0004/0x0007 SNAC into its texts, and the text conversions (UCS-2 and UTF-8 Cyrillic to
// CP1251, smiley normalisation). No roster, setting or console is touched here.
#include <algorithm>
#include <cstring>

#include "oscar/DGManager.h"
#include "oscar/HtmlText.h"
#include "oscar/Incoming.h"
#include "oscar/SendMessage.h"
#include "runtime/ByteReader.h"
#include "runtime/Codepage.h"
#include "runtime/Secret.h"

// ---- Text conversions ------------------------------------------------------------------------

namespace {

// The small yo as some older clients wrote it in UCS-2.
constexpr uint32_t kUcs2OldSmallYo = 0x04A1;
// The UTF-8 lead bytes of the Cyrillic block U+0400..U+04FF.
constexpr unsigned char kUtf8Lead0 = 0xD0;
constexpr unsigned char kUtf8Lead1 = 0xD1;
// CP1251 codes of the two letters outside the contiguous block.
constexpr unsigned char kCp1251YoCapital = 0xA8;
constexpr unsigned char kCp1251YoSmall = 0xB8;

bool IsPairLead(unsigned char b) { return b == kUtf8Lead0 || b == kUtf8Lead1 || b == 0x00; }

// A text is one message up to its first zero byte, as everything downstream takes it.
std::string UpToZero(const unsigned char* lpText, std::size_t nLength) {
    const void* lpZero = std::memchr(lpText, 0, nLength);
    std::size_t nTake = lpZero ? static_cast<const unsigned char*>(lpZero) - lpText : nLength;
    return std::string(reinterpret_cast<const char*>(lpText), nTake);
}

struct Smiley {
    std::string_view pattern;
    std::string_view replacement;
};
constexpr Smiley kSmileys[] = {
    {":)", ":-)"},
};

}  // namespace

void UniDecode(unsigned char* lpBuf, unsigned short wLength) {
    if (wLength == 0) return;
    if (std::none_of(lpBuf, lpBuf + wLength, IsPairLead)) return;

    unsigned i = 0, j = 0;
    while (i < wLength && j < wLength) {
        unsigned c;
        bool fYoCapital = false;
        if (IsPairLead(lpBuf[j])) {
            // lpBuf[wLength] is the caller's zero, so j + 1 is always readable.
            fYoCapital = lpBuf[j] == kUtf8Lead0 && lpBuf[j + 1] == 0x81;
            c = lpBuf[j] * 256u + lpBuf[j + 1];
            j += 2;
        } else {
            c = lpBuf[j];
            j += 1;
        }
        if (c > 0xFF) c = (c + 0x3030) & 0xFFFF;  // 0xD090..0xD18F become 0x00C0..0x01BF

        unsigned char bOut;
        if (fYoCapital)
            bOut = kCp1251YoCapital;  // checked first: raised, U+0401 would land on 0xB1
        else if (c <= 0xFE)
            bOut = static_cast<unsigned char>(c);
        else if (c == 0x1C1)
            bOut = kCp1251YoSmall;
        else
            bOut = static_cast<unsigned char>((c & 0xFF) - 0xC0);
        lpBuf[i++] = bOut;
    }
    lpBuf[i] = 0;
}

std::string UniDecode(std::string_view text) {
    std::size_t nLength = std::min<std::size_t>(text.size(), 0xFFFF);
    std::vector<unsigned char, WipingAllocator<unsigned char>> vBuf(text.begin(),
                                                                    text.begin() + nLength);
    vBuf.push_back(0);
    UniDecode(vBuf.data(), static_cast<unsigned short>(nLength));
    return UpToZero(vBuf.data(), nLength);
}

std::string DecodeUcs2(const unsigned char* lpText, std::size_t nLength) {
    WipedString strOut;  // a /login text may arrive as UCS-2 too
    strOut.reserve(nLength / 2);
    for (std::size_t k = 0; k + 1 < nLength; k += 2) {
        uint32_t nCode = static_cast<uint32_t>(lpText[k]) << 8 | lpText[k + 1];
        char cOut = kCp1251Unknown;
        // Older clients sent the small yo as U+04A1; everything else goes through the code
        // page, and what it cannot write becomes '?' instead of an unrelated letter.
        if (nCode == kUcs2OldSmallYo)
            cOut = static_cast<char>(kCp1251YoSmall);
        else
            UnicodeToCp1251(nCode, cOut);
        strOut.push_back(cOut);
    }
    return UpToZero(reinterpret_cast<const unsigned char*>(strOut.data()), strOut.size());
}

std::string NormaliseSmileys(std::string_view text) {
    std::string strOut(text);
    // Scans while the position is before the last character: a pattern needs two.
    for (std::size_t nPos = 0; nPos + 1 < strOut.size();) {
        bool fReplaced = false;
        for (const Smiley& smiley : kSmileys) {
            if (strOut.compare(nPos, smiley.pattern.size(), smiley.pattern) == 0) {
                strOut.replace(nPos, smiley.pattern.size(), smiley.replacement);
                nPos += smiley.replacement.size();
                fReplaced = true;
                break;
            }
        }
        if (!fReplaced) ++nPos;
    }
    return strOut;
}

bool DGManager::Fcktl(unsigned char* lpSource, unsigned char* lpTarget, unsigned short wLength) {
    std::size_t nTarget = std::max<std::size_t>(2u * wLength, 1);
    std::memset(lpTarget, 0, nTarget);
    std::size_t nSource = strnlen(reinterpret_cast<const char*>(lpSource), wLength);
    std::string_view source(reinterpret_cast<const char*>(lpSource), nSource);
    std::string strOut = NormaliseSmileys(source);
    // At most one and a half times the input, so it always fits with its zero.
    std::size_t nCopy = std::min(strOut.size(), nTarget - 1);
    std::memcpy(lpTarget, strOut.data(), nCopy);
    return strOut != source;
}

bool IsValidScreenName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxSenderName &&
           std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string TextFrom7thByte(const std::string& strText) {
    return strText.size() <= 6 ? std::string() : strText.substr(6);
}

// ---- Parsing 0x0004/0x0007 -------------------------------------------------------------------

namespace {

constexpr uint16_t kTlvMessageBlock = 0x0002;
constexpr uint16_t kTlvOldStyleMessage = 0x0005;
constexpr uint16_t kFragmentText = 0x0101;
constexpr uint16_t kCharsetUcs2 = 0x0002;
constexpr std::size_t kTextFragmentHeader = 4;  // character set and subset

// An HTML text becomes what its sender typed; the marked-up copy is wiped (it may hold a
// /login password).
bool RemoveMarkup(std::string& strText) {
    if (!IsHtmlText(strText)) return false;
    std::string strPlain = StripHtml(strText);
    WipeMemory(&strText[0], strText.capacity());
    strText = std::move(strPlain);
    return true;
}

void ReadMessageBlock(const unsigned char* lpValue, uint16_t wLength, IncomingMessage& msg) {
    ByteReader rdBlock(lpValue, wLength);
    unsigned short wIdVersion, wFragmentLength;
    const unsigned char* lpFragment;
    while (rdBlock.ReadWORD(&wIdVersion) && rdBlock.ReadWORD(&wFragmentLength) &&
           rdBlock.ReadBytes(wFragmentLength, &lpFragment)) {
        if (wIdVersion != kFragmentText || wFragmentLength < kTextFragmentHeader) continue;
        uint16_t wCharset = static_cast<uint16_t>((lpFragment[0] << 8) | lpFragment[1]);
        const unsigned char* lpText = lpFragment + kTextFragmentHeader;
        std::size_t nText = wFragmentLength - kTextFragmentHeader;
        std::string strText = wCharset == kCharsetUcs2 ? DecodeUcs2(lpText, nText)
                                                       : UpToZero(lpText, nText);
        msg.fHtml = RemoveMarkup(strText) || msg.fHtml;
        msg.vTexts.push_back(std::move(strText));
    }
}

void ReadChannel1(ByteReader& rd, IncomingMessage& msg) {
    // The sender-information TLVs are walked too: their count is not used on this channel.
    unsigned short wType, wLength;
    const unsigned char* lpValue;
    while (rd.ReadTLV(&wType, &wLength, &lpValue)) {
        if (wType == kTlvMessageBlock) ReadMessageBlock(lpValue, wLength, msg);
    }
}

void ReadChannel4(ByteReader& rd, uint16_t wInfoCount, IncomingMessage& msg) {
    unsigned short wType, wLength;
    const unsigned char* lpValue;
    for (unsigned k = 0; k < std::max<uint16_t>(wInfoCount, 1); ++k) {
        if (!rd.ReadTLV(&wType, &wLength, &lpValue)) return;
    }
    if (!rd.ReadWORD(&wType) || wType != kTlvOldStyleMessage || !rd.ReadWORD(&wLength)) return;
    unsigned int dwUinLE;
    unsigned char bFlags;
    unsigned short wTextLength;
    if (!rd.ReadDWORD(&dwUinLE) || !rd.ReadBYTE(&msg.bType) || !rd.ReadBYTE(&bFlags) ||
        !rd.ReadWORDLE(&wTextLength))
        return;
    msg.fHasBlock = true;
    // A text length that reaches past the end of the SNAC is cut there.
    std::size_t nText = std::min<std::size_t>(wTextLength, rd.Remaining());
    msg.strText = UniDecode(std::string_view(reinterpret_cast<const char*>(rd.Here()), nText));
    if (msg.bType == kMsgPlain) RemoveMarkup(msg.strText);
}

}  // namespace

ParseResult ParseIncomingMessage(const unsigned char* lpData, std::size_t nLength,
                                 IncomingMessage& msg) {
    msg = IncomingMessage();
    ByteReader rd(lpData, nLength);
    unsigned int dwCookieHigh, dwCookieLow;
    unsigned char bNameLength;
    const unsigned char* lpName;
    if (!rd.ReadDWORD(&dwCookieHigh) || !rd.ReadDWORD(&dwCookieLow) ||
        !rd.ReadWORD(&msg.wChannel) || !rd.ReadBYTE(&bNameLength) ||
        !rd.ReadBytes(bNameLength, &lpName))
        return ParseResult::kTruncated;
    std::string_view name(reinterpret_cast<const char*>(lpName), bNameLength);
    if (!IsValidScreenName(name)) return ParseResult::kBadSender;
    msg.strSender.assign(reinterpret_cast<const char*>(lpName), bNameLength);
    msg.fBotMarked = dwCookieHigh == kBotCookieHigh && dwCookieLow == kBotCookieLow;

    unsigned short wWarning, wInfoCount;
    if (!rd.ReadWORD(&wWarning) || !rd.ReadWORD(&wInfoCount))
        return ParseResult::kOk;  // nothing to deliver, but the sender and channel stand
    if (msg.wChannel == 1)
        ReadChannel1(rd, msg);
    else if (msg.wChannel == 4)
        ReadChannel4(rd, wInfoCount, msg);
    return ParseResult::kOk;
}
