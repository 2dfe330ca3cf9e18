// Arbitrary SNACs (header and body) through the real dispatcher DGManager::HandleSNAC, with a
// populated roster and list, in the working state and in the set-up state of a connection.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzWorld.h"
#include "oscar/DGManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize) {
    fuzz::SetUpWorld(true);
    if (nSize < 1 || nSize > 0x10000) {
        return 0;
    }
    // The first byte picks the connection state; the rest is the SNAC as a frame carries it.
    fWellCome = (lpData[0] & 1) != 0;
    std::vector<unsigned char> vSnac(lpData + 1, lpData + nSize);
    lpdgManager->HandleSNAC(vSnac.data(), static_cast<unsigned short>(vSnac.size()),
                            fuzz::Socket());
    fuzz::ResetWorld();
    return 0;
}
