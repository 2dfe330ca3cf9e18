// CP1251 to UTF-8 through iconv. Each call opens its own conversion descriptor, so calls on
// different threads never share state.
#include "runtime/Codepage.h"

#include <iconv.h>

#include <cstring>
#include <vector>

std::string Cp1251ToUtf8(const char* szText) {
    if (!szText || !*szText) {
        return std::string();
    }
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::string();
    }
    size_t nIn = std::strlen(szText);
    // Every CP1251 byte becomes at most three UTF-8 bytes.
    std::vector<char> vOut(nIn * 3 + 1, '\0');
    char* lpIn = const_cast<char*>(szText);
    char* lpOut = vOut.data();
    size_t nOutLeft = vOut.size() - 1;
    iconv(cd, &lpIn, &nIn, &lpOut, &nOutLeft);
    iconv_close(cd);
    return std::string(vOut.data(), static_cast<size_t>(lpOut - vOut.data()));
}
