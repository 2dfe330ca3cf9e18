// The host side of the bridge: Load/Unload/AmxLoad/AmxUnload/ProcessTick and the five
// natives. Delivery takes the pending messages out of the hand-off queue under its lock and
// only then runs the scripts, so a slow script never holds up the packet thread.
#include "plugin/IcqPlug.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "bot/AdminSave.h"
#include "bot/Contacts.h"
#include "plugin/ChatView.h"
#include "plugin/ClientHooks.h"
#include "plugin/HandOff.h"
#include "plugin/ScriptCells.h"
#include "plugin/ScriptSends.h"
#include "plugin/Worker.h"
#include "settings/Console.h"

VORBEL_TICK_FLAGS void** pAMXFunctions = nullptr;
logprintf_t logprintf = nullptr;
std::vector<AMX*> pAmx;

const AMX_NATIVE_INFO PluginNatives[] = {
    {"icqconnect", GuardedNative<n_icqconnect>},
    {"icqdisconnect", GuardedNative<n_icqdisconnect>},
    {"icqsendmessage", GuardedNative<n_icqsendmessage>},
    {"icqsendtoname", GuardedNative<n_icqsendtoname>},
    {"icqsendonuin", GuardedNative<n_icqsendonuin>},
    {"icqmembercount", GuardedNative<n_icqmembercount>},
    {"icqgetmember", GuardedNative<n_icqgetmember>},
    {nullptr, nullptr},
};

const char* NativeName(AMX_NATIVE fnNative) {
    for (const AMX_NATIVE_INFO* lpNative = PluginNatives; lpNative->name != nullptr; ++lpNative) {
        if (lpNative->func == fnNative) return lpNative->name;
    }
    return "a native";
}

namespace {

template <typename Func>
Func Amx(AmxFunctionSlot nSlot) {
    return pAMXFunctions ? reinterpret_cast<Func>(pAMXFunctions[nSlot]) : nullptr;
}

// The host's log always gets the text as the argument of a fixed format.
void Log(const char* szLine) {
    if (logprintf) {
        logprintf("%s", szLine);
    }
}

// Argument nArg (from 1) of a send native as narrow text, into the buffer of the queue's slot
// for the text (fText) or for the contact's name or UIN (the slot's texts start empty, and stay
// so when the argument is missing, cannot be resolved or read, or has no characters).
VORBEL_TICK_CODE void ReadArg(AMX* amx, cell* params, int nArg, ScriptSendSlot& slot, bool fText) {
    if (!params || params[0] < 0 ||
        static_cast<size_t>(params[0]) / sizeof(cell) < static_cast<size_t>(nArg)) {
        return;
    }
    auto pGetAddr = Amx<amx_GetAddr_t>(kAmxGetAddr);
    auto pStrLen = Amx<amx_StrLen_t>(kAmxStrLen);
    auto pGetString = Amx<amx_GetString_t>(kAmxGetString);
    if (!pGetAddr || !pStrLen || !pGetString) {
        return;
    }
    cell* lpAddr = nullptr;
    if (pGetAddr(amx, params[nArg], &lpAddr) != AMX_ERR_NONE || !lpAddr) {
        return;
    }
    int nLength = 0;
    pStrLen(lpAddr, &nLength);
    if (nLength <= 0) {
        return;
    }
    const std::size_t nBytes = static_cast<std::size_t>(nLength) + 1;
    char* lpText = fText ? slot.TextBuffer(nBytes) : slot.TargetBuffer(nBytes);
    if (pGetString(lpText, lpAddr, 0, nBytes) != AMX_ERR_NONE) {
        lpText[0] = '\0';
        return;
    }
    lpText[nBytes - 1] = '\0';
}

// A send native's arguments, read straight into the send queue's slot.
struct NativeArgs {
    AMX* amx;
    cell* params;
};

// icqsendmessage(text[])
VORBEL_TICK_CODE void FillText(ScriptSendSlot& slot, void* lpContext) {
    const NativeArgs& args = *static_cast<const NativeArgs*>(lpContext);
    ReadArg(args.amx, args.params, 1, slot, true);
}

// icqsendtoname(name[], text[]), icqsendonuin(uin[], text[])
VORBEL_TICK_CODE void FillTargetAndText(ScriptSendSlot& slot, void* lpContext) {
    const NativeArgs& args = *static_cast<const NativeArgs*>(lpContext);
    ReadArg(args.amx, args.params, 1, slot, false);
    ReadArg(args.amx, args.params, 2, slot, true);
}

// The console's line for a send native called with no client to send through.
__attribute__((noinline)) void ReportNoClient(const char* szNative) {
    std::string strLine =
        std::string("icq_plug: ") + szNative +
        (IsClientStarted() ? ", the client is still starting; text dropped"
                           : ", the client is not running (call icqconnect first); text dropped");
    OutToConsole(strLine.c_str(), false);
}

// The natives that send need a client to send through.
VORBEL_TICK_CODE bool ClientReady(const char* szNative) {
    if (IsClientBuilt()) {
        return true;
    }
    ReportNoClient(szNative);
    return false;
}

// The public each kind of entry calls.
const char* PublicOf(const ICQMessage& msg) {
    switch (msg.nKind) {
    case kEventJoin: return kOnICQJoin;
    case kEventLeave: return kOnICQLeave;
    default: return kOnICQMessage;
    }
}

// Pushes the public's arguments last-first, so it gets the name first. *lpFirst is the
// first text pushed: releasing there frees every text of the call.
bool PushArguments(AMX* amx, const ICQMessage& msg, cell* lpFirst) {
    if (msg.nKind == kEventMessage) {
        cell addrFrom = 0;
        return PushCells(amx, msg.szICQMessage, lpFirst) &&
               PushCells(amx, msg.szICQFrom, &addrFrom);
    }
    if (msg.nKind == kEventLeave && !PushValue(amx, msg.nReason)) {
        return false;
    }
    cell addrFrom = 0;
    return PushCells(amx, msg.szICQUIN, lpFirst) && PushCells(amx, msg.szICQFrom, &addrFrom);
}

void DeliverToScript(AMX* amx, const ICQMessage& msg) {
    auto pFindPublic = Amx<amx_FindPublic_t>(kAmxFindPublic);
    auto pExec = Amx<amx_Exec_t>(kAmxExec);
    auto pRelease = Amx<amx_Release_t>(kAmxRelease);
    if (!pFindPublic || !pExec || !pRelease) {
        return;
    }
    int nIndex = 0;
    if (pFindPublic(amx, PublicOf(msg), &nIndex) != AMX_ERR_NONE) {
        return;
    }
    cell addrFirst = -1;
    if (PushArguments(amx, msg, &addrFirst)) {
        cell nResult = 0;
        pExec(amx, &nResult, nIndex);
    }
    if (addrFirst != -1) {
        pRelease(amx, addrFirst);
    }
}

// The host's log line of an entry, into strLine (whose buffer is reused).
void LogLineOf(const ICQMessage& msg, std::string& strLine) {
    // By LeaveReason.
    static const char* const kLeaveWords[] = {"left the chat", "was kicked from the chat",
                                              "was banned from the chat",
                                              "went off-line and left the chat"};
    strLine.assign(msg.szICQFrom);
    if (msg.nKind == kEventMessage) {
        strLine += " ";
        strLine += msg.szICQMessage;
    } else {
        bool fKnown = msg.nReason >= kLeaveLeft && msg.nReason <= kLeaveOffline;
        strLine += " (";
        strLine += msg.szICQUIN;
        strLine += ") ";
        strLine += msg.nKind == kEventJoin ? "joined the chat"
                                           : kLeaveWords[fKnown ? msg.nReason : kLeaveLeft];
    }
    if (strLine.size() > kLogLineMax) {
        strLine.resize(kLogLineMax);
    }
}

}  // namespace

unsigned PluginSupports() { return kSupportsFlags; }

bool PluginLoad(void** ppData) {
    if (ppData) {
        pAMXFunctions = static_cast<void**>(ppData[kPluginDataAmxExports]);
        logprintf = reinterpret_cast<logprintf_t>(ppData[kPluginDataLogprintf]);
    }
    Log(kBannerDashes);
    Log(kBannerLoaded);
    Log(kBannerDashes);
    return true;
}

void PluginUnload() {
    Log(kBannerUnloaded);
    bool fClient = IsClientBuilt();
    ClientOnUnload();
    // The host never types "/exit": what commands changed is saved here, once the client's
    // threads have stopped.
    if (fClient) {
        Log(SaveChangedSettings(kUnloadSaveWaitMs) ? kUnloadSaved : kUnloadNotSaved);
        ClientReleaseAfterUnload();
    }
}

int PluginAmxLoad(AMX* amx) {
    pAmx.push_back(amx);
    hoICQMessages.Clear();
    auto pRegister = Amx<amx_Register_t>(kAmxRegister);
    return pRegister ? pRegister(amx, PluginNatives, -1) : 0;
}

int PluginAmxUnload(AMX* amx) {
    CancelWorker();
    auto it = std::find(pAmx.begin(), pAmx.end(), amx);
    if (it != pAmx.end()) {
        pAmx.erase(it);
    }
    return 0;
}

namespace {

// Out of line, so that a tick with nothing pending sets up no frame for it.
__attribute__((noinline)) void DeliverPending() {
    // Reused between ticks (main thread only), so taking the messages never allocates.
    static std::vector<ICQMessage> vTaken;
    static std::string strLogLine;
    static std::vector<AMX*> vScripts;
    if (vTaken.capacity() < kHandOffCapacity) {
        vTaken.reserve(kHandOffCapacity);
    }
    hoICQMessages.TakeAll(vTaken);
    for (ICQMessage& msg : vTaken) {
        LogLineOf(msg, strLogLine);
        Log(strLogLine.c_str());
        // A script may unload another from its callback; walk a copy of the list.
        vScripts.assign(pAmx.begin(), pAmx.end());
        for (AMX* amx : vScripts) {
            DeliverToScript(amx, msg);
        }
        // Wiped as far as the texts go: the hand-off pads them with zeros to the end.
        std::memset(msg.szICQMessage, 0, strnlen(msg.szICQMessage, sizeof msg.szICQMessage));
        std::memset(msg.szICQFrom, 0, strnlen(msg.szICQFrom, sizeof msg.szICQFrom));
        std::fill(strLogLine.begin(), strLogLine.end(), '\0');
    }
    vTaken.clear();
}

}  // namespace

void PluginProcessTick() {
    if (hoICQMessages.HasPending()) {
        DeliverPending();
    }
}

cell n_icqconnect(AMX* amx, cell* params) {
    StartWorker();
    return 1;
}

cell n_icqdisconnect(AMX* amx, cell* params) {
    CancelWorker();
    return 1;
}

template <>
VORBEL_TICK_CODE __attribute__((flatten)) cell GuardedNative<n_icqsendmessage>(AMX* amx,
                                                                               cell* params) {
    return CallGuarded<n_icqsendmessage>(amx, params);
}

template <>
VORBEL_TICK_CODE __attribute__((flatten)) cell GuardedNative<n_icqsendtoname>(AMX* amx,
                                                                              cell* params) {
    return CallGuarded<n_icqsendtoname>(amx, params);
}

template <>
VORBEL_TICK_CODE __attribute__((flatten)) cell GuardedNative<n_icqsendonuin>(AMX* amx,
                                                                             cell* params) {
    return CallGuarded<n_icqsendonuin>(amx, params);
}

cell n_icqsendmessage(AMX* amx, cell* params) {
    NativeArgs args{amx, params};
    if (ClientReady("icqsendmessage")) {
        QueueScriptSend(ScriptSendKind::kToAll, FillText, &args);
    }
    return 1;
}

cell n_icqsendtoname(AMX* amx, cell* params) {
    NativeArgs args{amx, params};
    if (ClientReady("icqsendtoname")) {
        QueueScriptSend(ScriptSendKind::kToName, FillTargetAndText, &args);
    }
    return 1;
}

cell n_icqsendonuin(AMX* amx, cell* params) {
    NativeArgs args{amx, params};
    if (ClientReady("icqsendonuin")) {
        QueueScriptSend(ScriptSendKind::kOnUIN, FillTargetAndText, &args);
    }
    return 1;
}

cell n_icqmembercount(AMX* amx, cell* params) { return static_cast<cell>(mvChatMembers.Count()); }

cell n_icqgetmember(AMX* amx, cell* params) {
    // index, name[], uin[], size: four argument cells.
    if (!params || params[0] < static_cast<cell>(4 * sizeof(cell)) || params[1] < 0) {
        return 0;
    }
    MemberView::Member member;
    if (!mvChatMembers.Get(static_cast<std::size_t>(params[1]), member)) {
        return 0;
    }
    bool fName = WriteCells(amx, params[2], member.strName.c_str(), params[4]);
    bool fUIN = WriteCells(amx, params[3], member.strUIN.c_str(), params[4]);
    return fName && fUIN ? 1 : 0;
}
