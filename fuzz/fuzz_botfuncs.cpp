// The interpreter BotFuncs on arbitrary texts from senders of every standing, as ICQ
// messages (mode 1) and as console lines (mode 3), with the chat-bot on and off.
#include <cstdint>
#include <string>

#include "bot/Interpreter.h"
#include "fuzz/FuzzWorld.h"
#include "settings/Settings.h"

namespace {

// The own account, a member, a moderator, an administrator, a banned contact, a known
// contact outside the chat, a stranger, and a sender no roster can hold.
const char* const kSenders[] = {fuzz::kOwnUIN, "100001", "100002", "100003",
                                "100004",      "100005", "123456", "99999999999"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize) {
    fuzz::SetUpWorld(true);
    if (nSize < 1 || nSize > 4096) {
        return 0;
    }
    // First byte: sender (bits 0-2), console mode (bit 3), chat-bot off (bit 4), pseudo
    // commands off (bit 5), notices off (bit 6). The rest is the text.
    uint8_t bControl = lpData[0];
    fBot = (bControl & 0x10) == 0;
    fSndErr = (bControl & 0x20) == 0;
    fSayCmd = (bControl & 0x40) == 0;
    int nMode = (bControl & 0x08) ? kModeConsole : kModeICQ;
    std::string strSender = nMode == kModeConsole ? fuzz::kOwnUIN : kSenders[bControl & 7];
    String strText(std::string(reinterpret_cast<const char*>(lpData + 1), nSize - 1).c_str());
    BotFuncs(&strSender[0], strText, fuzz::Socket(), nMode);
    fuzz::ResetWorld();
    return 0;
}
