// The text decoders of received messages: UniDecode (in place, to CP1251), the smiley
// normalisation DGManager::Fcktl and the markup removal, on arbitrary bytes; the HTML that
// the bot sends must give its text back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzWorld.h"
#include "oscar/DGManager.h"
#include "oscar/HtmlText.h"
#include "oscar/Incoming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize) {
    fuzz::SetUpWorld(true);
    if (nSize > 0xFFFF) {
        return 0;
    }
    unsigned short wLength = static_cast<unsigned short>(nSize);
    // Both need the terminating zero after the text, as their callers give it.
    std::vector<unsigned char> vText(lpData, lpData + nSize);
    vText.push_back(0);
    UniDecode(vText.data(), wLength);
    std::vector<unsigned char> vSource(lpData, lpData + nSize);
    vSource.push_back(0);
    std::vector<unsigned char> vTarget(2u * nSize + 1);
    lpdgManager->Fcktl(vSource.data(), vTarget.data(), wLength);

    std::string_view text(reinterpret_cast<const char*>(lpData), nSize);
    if (StripHtml(text).size() > text.size()) __builtin_trap();  // removal never adds
    std::string strExpected;                                     // a lone LF comes back as CR LF
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\n' && (k == 0 || text[k - 1] != '\r')) strExpected += '\r';
        strExpected += text[k];
    }
    if (PlainText(WrapHtml(text)) != strExpected) __builtin_trap();
    return 0;
}
