// The text decoders of received messages: UniDecode (in place, to CP1251) and the smiley
// normalisation DGManager::Fcktl, on arbitrary bytes.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzWorld.h"
#include "oscar/DGManager.h"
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
    return 0;
}
