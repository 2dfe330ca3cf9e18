// The benchmarks' control: a plugin that does nothing of its own, loaded by the host stand-in
// as the real one is. Its ProcessTick with nothing pending is one acquire load and a return
// (the same shape as the real tick's); a line the benchmark posts through BenchControlPost is
// delivered on the next tick the plainest way (the host's log, the two strings pushed,
// OnICQMessage run, the heap released), and its send natives do what any native that takes a
// text must: read it through the host's amx_GetAddr / amx_StrLen / amx_GetString into a
// buffer of their own, and nothing more. Whatever a host with this plugin pays is the host's
// and the script's own. bench_nothing is the native that reads nothing (the floor of a call).
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

#include "plugin/Amx.h"

#define CONTROL_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef VORBEL_CONTROL_FAR_DATA
// The variant whose data lies as far from its code as a large plugin's does: the flag's page
// then needs an address translation of its own after every sleep of the host.
__attribute__((used)) char aFarData[640 * 1024] = {1};
#endif

namespace {

void** pFunctions = nullptr;
logprintf_t pLog = nullptr;
std::vector<AMX*> vScripts;

std::atomic<bool> fPending{false};
char szFrom[64];
char szText[2048];

template <typename Func>
Func Slot(AmxFunctionSlot nSlot) {
    return reinterpret_cast<Func>(pFunctions[nSlot]);
}

cell Nothing(AMX*, cell*) { return 1; }

// The send natives' argument, read and kept (main thread only).
char szSent[2048];

// Reads every text argument as a real send native must, and keeps the last.
cell ReadTexts(AMX* amx, cell* params) {
    const int nArgs = params[0] / static_cast<cell>(sizeof(cell));
    for (int i = 1; i <= nArgs; ++i) {
        cell* lpAddr = nullptr;
        if (Slot<amx_GetAddr_t>(kAmxGetAddr)(amx, params[i], &lpAddr) != AMX_ERR_NONE || lpAddr == nullptr) return 0;
        int nLength = 0;
        Slot<amx_StrLen_t>(kAmxStrLen)(lpAddr, &nLength);
        if (nLength < 0 || static_cast<std::size_t>(nLength) >= sizeof szSent) nLength = sizeof szSent - 1;
        Slot<amx_GetString_t>(kAmxGetString)(szSent, lpAddr, 0, static_cast<std::size_t>(nLength) + 1);
    }
    return 1;
}

const AMX_NATIVE_INFO kNatives[] = {
    {"icqconnect", Nothing},      {"icqdisconnect", Nothing},  {"icqsendmessage", ReadTexts},
    {"icqsendtoname", ReadTexts}, {"icqsendonuin", ReadTexts}, {"bench_nothing", Nothing},
    {nullptr, nullptr},
};

__attribute__((noinline)) void Deliver() {
    if (pLog != nullptr) pLog("%s %s", szFrom, szText);
    for (AMX* amx : std::vector<AMX*>(vScripts)) {
        int nIndex = 0;
        if (Slot<amx_FindPublic_t>(kAmxFindPublic)(amx, "OnICQMessage", &nIndex) != AMX_ERR_NONE) continue;
        cell addrText = 0, addrFrom = 0;
        if (Slot<amx_PushString_t>(kAmxPushString)(amx, &addrText, nullptr, szText, 0, 0) != AMX_ERR_NONE) continue;
        if (Slot<amx_PushString_t>(kAmxPushString)(amx, &addrFrom, nullptr, szFrom, 0, 0) == AMX_ERR_NONE) {
            cell nResult = 0;
            Slot<amx_Exec_t>(kAmxExec)(amx, &nResult, nIndex);
        }
        Slot<amx_Release_t>(kAmxRelease)(amx, addrText);
    }
    fPending.store(false, std::memory_order_release);
}

}  // namespace

CONTROL_EXPORT unsigned Supports() { return kSupportsFlags; }

CONTROL_EXPORT bool Load(void** ppData) {
    pFunctions = static_cast<void**>(ppData[kPluginDataAmxExports]);
    pLog = reinterpret_cast<logprintf_t>(ppData[kPluginDataLogprintf]);
    return true;
}

CONTROL_EXPORT void Unload() {}

CONTROL_EXPORT int AmxLoad(AMX* amx) {
    vScripts.push_back(amx);
    return Slot<amx_Register_t>(kAmxRegister)(amx, kNatives, -1);
}

CONTROL_EXPORT int AmxUnload(AMX* amx) {
    for (auto it = vScripts.begin(); it != vScripts.end(); ++it)
        if (*it == amx) {
            vScripts.erase(it);
            break;
        }
    return 0;
}

CONTROL_EXPORT void ProcessTick() {
    if (fPending.load(std::memory_order_acquire)) Deliver();
}

CONTROL_EXPORT int enter() { return 0; }

// The benchmark's stand-in for a line arriving: delivered on the next tick (main thread only).
CONTROL_EXPORT void BenchControlPost(const char* szName, const char* szLine) {
    std::strncpy(szFrom, szName, sizeof szFrom - 1);
    std::strncpy(szText, szLine, sizeof szText - 1);
    fPending.store(true, std::memory_order_release);
}
