// String: owned, zero-terminated byte strings (CP1251 text). No storage is shared between
// objects or between calls, so distinct strings may be used on different threads at once.
// Every buffer is wiped before it is freed: texts pass passwords around (/login lines, the
// account's password read from its file), and a freed buffer would keep them in memory.
#include "runtime/String.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/Secret.h"

namespace {

uint32_t Measure(const char* szText) {
    return szText ? static_cast<uint32_t>(std::strlen(szText)) : 0;
}

// A buffer of nLength bytes and its terminating zero.
void FreeBuffer(char* lpBuffer, uint32_t nLength) {
    if (lpBuffer == nullptr) return;
    WipeMemory(lpBuffer, nLength + 1u);
    delete[] lpBuffer;
}

}  // namespace

String::String(const char* szText) { Assign(szText, Measure(szText)); }

String::String(const String& strOther) { Assign(strOther.lpBuffer, strOther.nLength); }

String::String(String&& strOther) noexcept
    : lpBuffer(std::exchange(strOther.lpBuffer, nullptr)),
      nLength(std::exchange(strOther.nLength, 0)) {}

String::String(int nValue) {
    char szDigits[16];
    std::snprintf(szDigits, sizeof szDigits, "%d", nValue);
    Assign(szDigits, Measure(szDigits));
}

String::~String() { FreeBuffer(lpBuffer, nLength); }

String& String::operator=(const char* szText) {
    SetStr(szText);
    return *this;
}

String& String::operator=(const String& strOther) {
    if (this != &strOther) {
        Assign(strOther.lpBuffer, strOther.nLength);
    }
    return *this;
}

String& String::operator=(String&& strOther) noexcept {
    if (this != &strOther) {
        FreeBuffer(lpBuffer, nLength);
        lpBuffer = std::exchange(strOther.lpBuffer, nullptr);
        nLength = std::exchange(strOther.nLength, 0);
    }
    return *this;
}

void String::SetStr(const char* szText) {
    // The source may be this string's own buffer: copy before freeing.
    String strCopy(szText);
    *this = std::move(strCopy);
}

void String::sprintf(const char* szFormat, ...) {
    // Most texts are short: they are formatted on the stack, and only a longer one pays for
    // a buffer of its own size (a roster save formats two keys per contact).
    char szShort[256];
    va_list vaArgs;
    va_start(vaArgs, szFormat);
    va_list vaAgain;
    va_copy(vaAgain, vaArgs);
    int nWanted = std::vsnprintf(szShort, sizeof szShort, szFormat, vaArgs);
    va_end(vaArgs);
    if (nWanted < static_cast<int>(sizeof szShort)) {
        va_end(vaAgain);
        if (nWanted < 0) szShort[0] = '\0';
        uint32_t nFormatted = Measure(szShort);
        Assign(szShort, nFormatted);
        WipeMemory(szShort, sizeof szShort);
        return;
    }
    WipeMemory(szShort, sizeof szShort);
    uint32_t nScratch = static_cast<uint32_t>(nWanted) < kMaxFormatted
                            ? static_cast<uint32_t>(nWanted)
                            : kMaxFormatted;
    std::vector<char> vScratch(nScratch + 1, '\0');
    std::vsnprintf(vScratch.data(), vScratch.size(), szFormat, vaAgain);
    va_end(vaAgain);
    uint32_t nFormatted = Measure(vScratch.data());
    Assign(vScratch.data(), nFormatted);
    WipeMemory(vScratch.data(), vScratch.size());
}

const char* String::c_str() const { return lpBuffer ? lpBuffer : ""; }

bool String::IsEmpty() const { return nLength == 0 || !lpBuffer || lpBuffer[0] == '\0'; }

int String::ToInt() const { return IsEmpty() ? 0 : std::atoi(lpBuffer); }

int String::Compare(const String& strOther) const { return std::strcmp(c_str(), strOther.c_str()); }

int String::Compare(const char* szText) const { return std::strcmp(c_str(), szText ? szText : ""); }

String& String::operator+=(const String& strOther) {
    Append(strOther.c_str(), strOther.nLength);
    return *this;
}

String& String::operator+=(const char* szText) {
    Append(szText, Measure(szText));
    return *this;
}

String String::operator+(const char* szText) const {
    String strResult(*this);
    strResult += szText;
    return strResult;
}

String String::operator+(const String& strOther) const {
    String strResult(*this);
    strResult += strOther;
    return strResult;
}

String operator+(const char* szText, const String& strOther) {
    String strResult(szText);
    strResult += strOther;
    return strResult;
}

void String::Assign(const char* szText, uint32_t nLen) {
    char* lpNew = new char[nLen + 1]();
    if (nLen) {
        std::memcpy(lpNew, szText, nLen);
    }
    FreeBuffer(lpBuffer, nLength);
    lpBuffer = lpNew;
    nLength = nLen;
}

void String::Append(const char* szText, uint32_t nLen) {
    if (nLen == 0) {
        return;
    }
    char* lpNew = new char[nLength + nLen + 1]();
    if (nLength) {
        std::memcpy(lpNew, lpBuffer, nLength);
    }
    std::memcpy(lpNew + nLength, szText, nLen);
    FreeBuffer(lpBuffer, nLength);
    lpBuffer = lpNew;
    nLength += nLen;
}
