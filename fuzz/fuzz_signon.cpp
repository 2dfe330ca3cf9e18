// Arbitrary TLV chains through DGManager::HandleTLV as the login server (sign-on reply) and
// the session server (sign-off) send them.
#include <cstdint>
#include <vector>

#include "fuzz/FuzzWorld.h"
#include "oscar/DGManager.h"
#include "session/Interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize) {
    fuzz::SetUpWorld(true);
    if (nSize < 1 || nSize > 0x10000) {
        return 0;
    }
    // The first byte: on the login connection or on the session connection (the set-up phase).
    EnterPhase((lpData[0] & 1) != 0 ? ConnectionPhase::kSetup : ConnectionPhase::kLogin);
    std::vector<unsigned char> vTlvs(lpData + 1, lpData + nSize);
    lpdgManager->HandleTLV(vTlvs.data(), static_cast<unsigned short>(vTlvs.size()), nullptr,
                           fuzz::Socket());
    EnterPhase(ConnectionPhase::kIdle);
    fuzz::ResetWorld();
    return 0;
}
