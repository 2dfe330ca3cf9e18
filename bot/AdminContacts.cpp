// The administrators' commands on contacts: put into the chat or take out, kick, ban,
// unban, and the list of bans. Changes live in memory until the options are saved.
#include "bot/Contacts.h"
#include "bot/Handlers.h"
#include "settings/Settings.h"

namespace {

constexpr char kUsageAdd[] = "Usage: %s UIN\r\nor: %s UIN NICK";
constexpr char kUsageUIN[] = " UIN";
constexpr char kNoSuchContact[] = "No such contact: ";
constexpr char kAdded[] = "Contact is added to chat: %s - %s";
constexpr char kDeleted[] = "Contact is deleted from chat: %s - %s";
constexpr char kKicked[] = "Contact is kicked: %s - %s";
constexpr char kKickedNotice[] = "You were kicked by administrator";
constexpr char kBanned[] = "Contact is banned: %s - %s";
constexpr char kUnbanned[] = "Contact is unbanned: %s - %s";
constexpr char kImpossible[] = "It's imposible to do! Believe me.";
constexpr char kBansHeader[] = "***bans***";
constexpr char kNotToAdministrator[] = "A moderator can not do this to an administrator.";

// True (after the one-line reply) when the sender may not do this to the UIN: the bot's own
// account never leaves its chat or gets banned, and a moderator ranks below administrators.
bool RefusedTarget(BotCall& call) {
    const String& strUIN = call.words.strArg1;
    if (strUIN == OwnUIN().c_str()) {
        Reply(call, String(kImpossible));
        return true;
    }
    if (call.fModer && !call.fAdmin && lpclList->IsAdminByUIN(strUIN)) {
        Reply(call, String(kNotToAdministrator));
        return true;
    }
    return false;
}

// The usage reply of the commands that need a UIN; sent whatever the notices say.
bool MissingUIN(BotCall& call) {
    if (call.words.fArg1) return false;
    String strUsage("Usage: ");
    strUsage += call.words.strCmd;
    strUsage += kUsageUIN;
    Reply(call, strUsage);
    return true;
}

// The notice after a change: the format with UIN and nickname, or "No such contact: ".
void Notice(BotCall& call, bool fDone, const char* szFormat) {
    if (!fSayCmd) return;
    const String& strUIN = call.words.strArg1;
    String strText;
    if (fDone) {
        strText.sprintf(szFormat, strUIN.c_str(), lpclList->GetContactName(strUIN).c_str());
    } else {
        strText = kNoSuchContact;
        strText += strUIN;
    }
    Reply(call, strText);
}

}  // namespace

bool CmdAdd(BotCall& call) {
    if (!IsAdminOrModerator(call)) return true;
    if (!call.words.fArg1) {
        String strUsage;
        strUsage.sprintf(kUsageAdd, call.words.strCmd.c_str(), call.words.strCmd.c_str());
        Reply(call, strUsage);
        return true;
    }
    const String& strUIN = call.words.strArg1;
    if (call.words.fArg2 && lpclList->AddContact(strUIN, call.words.strArg2) == kAddUINTaken)
        lpclList->RenameContact(strUIN, call.words.strArg2);
    bool fDone = lpclList->SetChatByUIN(strUIN, true);
    ChatMembershipChanged();
    Notice(call, fDone, kAdded);
    return true;
}

bool CmdSub(BotCall& call) {
    if (!IsAdminOrModerator(call) || MissingUIN(call) || RefusedTarget(call)) return true;
    bool fDone = lpclList->SetChatByUIN(call.words.strArg1, false, kLeaveKicked);
    if (fDone) ChatMembershipChanged();
    Notice(call, fDone, kDeleted);
    return true;
}

bool CmdKick(BotCall& call) {
    if (!IsAdminOrModerator(call) || MissingUIN(call) || RefusedTarget(call)) return true;
    const String& strUIN = call.words.strArg1;
    lpclList->SetAdminByUIN(strUIN, false);
    lpclList->SetModerByUIN(strUIN, false);
    bool fDone = lpclList->SetChatByUIN(strUIN, false, kLeaveKicked);
    if (fDone) ChatMembershipChanged();
    Notice(call, fDone, kKicked);
    if (fDone && fSayCmd)
        OutFuncResult(const_cast<char*>(""), const_cast<char*>(strUIN.c_str()),
                      String(kKickedNotice), call.lpSocket, true, true, call.nMode);
    return true;
}

bool CmdBan(BotCall& call) {
    if (!IsAdminOrModerator(call) || MissingUIN(call) || RefusedTarget(call)) return true;
    bool fKnown = lpclList->SetBanByUIN(call.words.strArg1, true);
    if (fKnown) ChatMembershipChanged();
    Notice(call, fKnown, kBanned);
    return true;
}

bool CmdUnban(BotCall& call) {
    if (!IsAdminOrModerator(call) || MissingUIN(call)) return true;
    bool fKnown = lpclList->SetBanByUIN(call.words.strArg1, false);
    Notice(call, fKnown, kUnbanned);
    return true;
}

bool CmdBanList(BotCall& call) {
    if (!IsAdminOrModerator(call)) return true;
    Reply(call, ListContacts(kBansHeader, &ContactParams::fBan, "\r\n", true));
    return true;
}
