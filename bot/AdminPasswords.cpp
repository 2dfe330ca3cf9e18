// Setting the moderator and administrator passwords. The new password is never shown: the
// notice has one asterisk per character.
#include <cstring>
#include <string>

#include "bot/Handlers.h"
#include "settings/Settings.h"

namespace {

// Replaces one of the two stored passwords with the command's first argument. Both handlers check
// the sender's rights first, then pass their own settings buffer and notice text to the shared
// SetPassword.
constexpr char kUsagePassword[] = " PASSWORD";
constexpr char kNewModerator[] = "New moderator password: ";
constexpr char kNewAdministrator[] = "New administrator password: ";

// szSetting must hold kMaxPasswordLength + 1 bytes.
bool SetPassword(BotCall& call, char* szSetting, const char* szNotice) {
    if (!call.words.fArg1) {
        String strUsage("Usage: ");
        strUsage += call.words.strCmd;
        strUsage += kUsagePassword;
        Reply(call, strUsage);
        return true;
    }
    const String& strPassword = call.words.strArg1;
    std::size_t nLength = strPassword.Length();
    // A longer password is cut, not refused, and the asterisks count the kept characters.
    if (nLength > kMaxPasswordLength) nLength = kMaxPasswordLength;
    // Clearing the whole buffer removes the old password's tail and leaves the terminating zero
    // after the copy.
    std::memset(szSetting, 0, kMaxPasswordLength + 1);
    std::memcpy(szSetting, strPassword.c_str(), nLength);
    if (fSayCmd) {
        String strNotice(szNotice);
        strNotice += String(std::string(nLength, '*').c_str());
        Reply(call, strNotice);
    }
    return true;
}

}  // namespace

bool CmdModerPassword(BotCall& call) {
    if (!IsAdminOrModerator(call)) return true;
    return SetPassword(call, szModerPassword, kNewModerator);
}

bool CmdAdminPassword(BotCall& call) {
    // Moderators are turned away here without a reply.
    if (!call.fAdmin) return true;
    return SetPassword(call, szAdminPassword, kNewAdministrator);
}
