// Markup removal for received messages. One pass, linear in the text whatever it holds: an
// unclosed tag ends the tag scanning, so a text of '<' bytes cannot make it quadratic.
#include "oscar/HtmlText.h"

#include <algorithm>
#include <cctype>

#include "runtime/Codepage.h"

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kHtmlHead = "<HTML><BODY>";
constexpr std::string_view kHtmlTail = "</BODY></HTML>";
// The longest entity read: "&#x10FFFF;" and the named ones all fit.
constexpr std::size_t kMaxEntity = 10;

struct NamedEntity {
    std::string_view name;
    char value;
};
constexpr NamedEntity kNamedEntities[] = {
    {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '},
};

// Tags whose place becomes a line break.
constexpr std::string_view kBreakTags[] = {"BR", "/P"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        if (std::toupper(static_cast<unsigned char>(text[k])) != prefix[k]) return false;
    }
    return true;
}

// The tag's name with a leading '/', upper case: "<br/>" gives "BR", "</p >" gives "/P".
std::string TagName(std::string_view tag) {
    std::string strName;
    std::size_t k = 0;
    if (k < tag.size() && tag[k] == '/') strName.push_back(tag[k++]);
    while (k < tag.size() && std::isalnum(static_cast<unsigned char>(tag[k])))
        strName.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(tag[k++]))));
    return strName;
}

// The end of the tag that starts at nOpen ('<'): the index of its '>', outside quoted
// attribute values; npos when the text ends first.
std::size_t TagEnd(std::string_view text, std::size_t nOpen) {
    char cQuote = 0;
    for (std::size_t k = nOpen + 1; k < text.size(); ++k) {
        char c = text[k];
        if (cQuote != 0) {
            if (c == cQuote) cQuote = 0;
        } else if (c == '"' || c == '\'') {
            cQuote = c;
        } else if (c == '>') {
            return k;
        }
    }
    return std::string_view::npos;
}

bool ParseNumber(std::string_view digits, int nBase, char32_t* lpCode) {
    if (digits.empty()) return false;
    char32_t cCode = 0;
    for (char c : digits) {
        int nDigit;
        if (c >= '0' && c <= '9')
            nDigit = c - '0';
        else if (nBase == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            nDigit = std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        else
            return false;
        cCode = cCode * nBase + nDigit;
        if (cCode > 0x10FFFF) return false;
    }
    *lpCode = cCode;
    return true;
}

// The byte an entity body (between '&' and ';') stands for; false when it is unknown or
// has no CP1251 form.
bool DecodeEntity(std::string_view body, char* lpOut) {
    if (!body.empty() && body[0] == '#') {
        bool fHex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
        char32_t cCode;
        return ParseNumber(body.substr(fHex ? 2 : 1), fHex ? 16 : 10, &cCode) && cCode != 0 &&
               UnicodeToCp1251(cCode, *lpOut);
    }
    for (const NamedEntity& entity : kNamedEntities) {
        if (body.size() == entity.name.size() &&
            std::equal(body.begin(), body.end(), entity.name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            *lpOut = entity.value;
            return true;
        }
    }
    return false;
}

}  // namespace

bool IsHtmlText(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size() && IsBlank(text[k])) ++k;
    text.remove_prefix(k);
    return StartsWithNoCase(text, "<HTML") || StartsWithNoCase(text, "<BODY");
}

std::string StripHtml(std::string_view text) {
    std::string strOut;
    strOut.reserve(text.size());
    bool fTags = true;
    std::size_t k = 0;
    while (k < text.size() && IsBlank(text[k])) ++k;
    while (k < text.size()) {
        char c = text[k];
        if (c == '<' && fTags) {
            std::size_t nEnd = TagEnd(text, k);
            if (nEnd == std::string_view::npos) {
                fTags = false;
                continue;
            }
            std::string strName = TagName(text.substr(k + 1, nEnd - k - 1));
            for (std::string_view breakTag : kBreakTags) {
                if (strName == breakTag) strOut.append(kLineBreak);
            }
            k = nEnd + 1;
            continue;
        }
        if (c == '&') {
            // Only a short run is searched, so a text of '&' bytes stays linear.
            std::size_t nSemicolon = text.substr(k + 1, kMaxEntity).find(';');
            char cDecoded;
            if (nSemicolon != std::string_view::npos &&
                DecodeEntity(text.substr(k + 1, nSemicolon), &cDecoded)) {
                strOut.push_back(cDecoded);
                k += nSemicolon + 2;
                continue;
            }
        }
        strOut.push_back(c);
        ++k;
    }
    return strOut;
}

std::string PlainText(std::string_view text) {
    return IsHtmlText(text) ? StripHtml(text) : std::string(text);
}

std::string WrapHtml(std::string_view text) {
    std::string strOut(kHtmlHead);
    for (std::size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        if (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n')
            continue;  // the LF that follows gives the break
        switch (c) {
        case '<': strOut += "&lt;"; break;
        case '>': strOut += "&gt;"; break;
        case '&': strOut += "&amp;"; break;
        case '"': strOut += "&quot;"; break;
        case '\n': strOut += "<BR>"; break;
        default: strOut.push_back(c);
        }
    }
    strOut += kHtmlTail;
    return strOut;
}
