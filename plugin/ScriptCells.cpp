// The plugin's own cell writing for texts handed to scripts.
#include "plugin/ScriptCells.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

template <typename Func>
Func AmxCall(AmxFunctionSlot nSlot) {
    return pAMXFunctions ? reinterpret_cast<Func>(pAMXFunctions[nSlot]) : nullptr;
}

// The byte as an unsigned value: plain char is signed on x86.
cell CellOf(char c) { return static_cast<cell>(static_cast<unsigned char>(c)); }

}  // namespace

bool PushCells(AMX* amx, const char* szText, cell* lpAddr) {
    auto pPushArray = AmxCall<amx_PushArray_t>(kAmxPushArray);
    if (!pPushArray) {
        return false;
    }
    std::size_t nLength = szText ? std::strlen(szText) : 0;
    // Pushes run on the host's main thread only: the buffer stays, so a line allocates nothing.
    static std::vector<cell> vCells;
    vCells.assign(nLength + 1, 0);
    for (std::size_t i = 0; i < nLength; ++i) {
        vCells[i] = CellOf(szText[i]);
    }
    cell addr = 0;
    bool fPushed = pPushArray(amx, &addr, nullptr, vCells.data(),
                              static_cast<int>(vCells.size())) == AMX_ERR_NONE;
    // The line stays in the script's memory only.
    std::fill(vCells.begin(), vCells.end(), 0);
    if (!fPushed) {
        return false;
    }
    if (lpAddr) {
        *lpAddr = addr;
    }
    return true;
}

bool PushValue(AMX* amx, cell nValue) {
    auto pPush = AmxCall<amx_Push_t>(kAmxPush);
    return pPush && pPush(amx, nValue) == AMX_ERR_NONE;
}

bool WriteCells(AMX* amx, cell addrDest, const char* szText, cell nSize) {
    auto pGetAddr = AmxCall<amx_GetAddr_t>(kAmxGetAddr);
    cell* lpDest = nullptr;
    if (nSize < 1 || !pGetAddr || pGetAddr(amx, addrDest, &lpDest) != AMX_ERR_NONE || !lpDest) {
        return false;
    }
    std::size_t nLength = szText ? std::strlen(szText) : 0;
    if (nLength > static_cast<std::size_t>(nSize - 1)) {
        nLength = static_cast<std::size_t>(nSize - 1);
    }
    for (std::size_t i = 0; i < nLength; ++i) {
        lpDest[i] = CellOf(szText[i]);
    }
    lpDest[nLength] = 0;
    return true;
}
