// String: the system's own byte-string value type. Text is CP1251 bytes; the buffer is owned
// alone, always zero-terminated and never holds an embedded zero (every setter measures its
// source up to the first zero byte).
#pragma once

#include <cstdint>

class String {
public:
    String() = default;
    String(const char* szText);  // a null pointer gives an empty string
    String(const String& strOther);
    String(String&& strOther) noexcept;
    String(int nValue);  // decimal text, as "%d"
    ~String();

    String& operator=(const char* szText);
    String& operator=(const String& strOther);
    String& operator=(String&& strOther) noexcept;
    void SetStr(const char* szText);
    // Replaces the contents with the printf-style text, cut at kMaxFormatted bytes.
    void sprintf(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

    // Always a zero-terminated text, also for an empty string.
    const char* c_str() const;
    uint32_t Length() const { return nLength; }
    bool IsEmpty() const;
    // libc's decimal conversion (atoi); 0 for an empty string.
    int ToInt() const;
    // Byte-wise as strcmp: negative, zero or positive; case-sensitive.
    int Compare(const String& strOther) const;
    int Compare(const char* szText) const;

    bool operator==(const char* szText) const { return Compare(szText) == 0; }
    bool operator==(const String& strOther) const { return Compare(strOther) == 0; }
    bool operator!=(const char* szText) const { return Compare(szText) != 0; }
    bool operator!=(const String& strOther) const { return Compare(strOther) != 0; }

    String& operator+=(const String& strOther);
    String& operator+=(const char* szText);
    String operator+(const char* szText) const;
    String operator+(char* szText) const { return *this + static_cast<const char*>(szText); }
    String operator+(const String& strOther) const;

    // The largest text sprintf keeps (it formats into a 20480-byte scratch area).
    static constexpr uint32_t kMaxFormatted = 20479;

private:
    void Assign(const char* szText, uint32_t nLen);
    void Append(const char* szText, uint32_t nLen);

    char* lpBuffer = nullptr;  // length + 1 bytes, zero-filled
    uint32_t nLength = 0;
};

String operator+(const char* szText, const String& strOther);
