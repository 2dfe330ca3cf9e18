// Logging in as administrator or moderator by password, and out again. Wrong passwords
// count towards a ban for contacts in the roster and towards a lock-out for strangers
// (bot/LoginGuard.h), so nobody can guess a password without limit.
#include <cstdio>
#include <cstring>

#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "bot/Handlers.h"
#include "bot/LoginGuard.h"
#include "settings/Console.h"
#include "settings/Settings.h"

namespace {

constexpr char kUsagePassword[] = "Usage: %s PASSWORD";
constexpr char kEnteredAsAdmin[] = "You have entered as ADMIN. List of available commands: %s";
constexpr char kEnteredAsModer[] = "You have entered as MODERATOR. List of available commands: %s";
constexpr char kWrongPassword[] = "Wrong password.";
constexpr char kNotEnoughRights[] = "You have not enough rights.";
constexpr char kLeftControlPanel[] = "You have left control panel.";
constexpr char kStrangerLocked[] =
    "Login: %s used up its password attempts; its /login is ignored until restart";

// Numbered nickname candidates after the role's name: Admin01 ... Admin99.
constexpr int kLastNickNumber = 99;

struct Role {
    const char* szPassword;
    const char* szNick;
    const char* szEntered;
    void (ContactsList::*lpSetRight)(const String&, bool);
};

bool PasswordMatches(const char* szPassword, const String& strGiven) {
    return szPassword[0] != 0 && std::strcmp(szPassword, strGiven.c_str()) == 0;
}

// Puts a stranger into the roster under the first free candidate nickname. False when the
// roster cannot hold the UIN or every candidate is taken.
bool AddUnderRoleNick(char* szUIN, const char* szNick) {
    String strNick(szNick);
    for (int nNumber = 0; nNumber <= kLastNickNumber; ++nNumber) {
        if (nNumber > 0) {
            char szCandidate[16];
            std::snprintf(szCandidate, sizeof szCandidate, "%s%.2d", szNick, nNumber);
            strNick = szCandidate;
        }
        int nResult = lpclList->AddContact(szUIN, strNick);
        if (nResult != kAddNameTaken) return lpclList->IsContactInListByUIN(szUIN);
    }
    return false;
}

void GrantRole(BotCall& call, const Role& role) {
    lgStrangers.Forget(call.szUIN);
    if (!lpclList->IsContactInListByUIN(call.szUIN) && !AddUnderRoleNick(call.szUIN, role.szNick))
        return;  // a UIN the roster cannot hold gets no rights
    (lpclList->*role.lpSetRight)(String(call.szUIN), true);
    String strReply;
    strReply.sprintf(role.szEntered, CommandWord(kCmdHelp).c_str());
    Reply(call, strReply);
}

}  // namespace

bool CmdLogin(BotCall& call) {
    bool fStranger = !lpclList->IsContactInListByUIN(call.szUIN);
    if (fStranger && fAutoBan && lgStrangers.IsLocked(call.szUIN)) return true;
    if (!call.words.fArg1) {
        String strUsage;
        strUsage.sprintf(kUsagePassword, call.words.strCmd.c_str());
        Reply(call, strUsage);
        return true;
    }
    const Role kRoles[] = {
        {szAdminPassword, "Admin", kEnteredAsAdmin, &ContactsList::SetAdminByUIN},
        {szModerPassword, "Moder", kEnteredAsModer, &ContactsList::SetModerByUIN},
    };
    for (const Role& role : kRoles) {
        if (PasswordMatches(role.szPassword, call.words.strArg1)) {
            GrantRole(call, role);
            return true;
        }
    }
    Reply(call, String(kWrongPassword));
    if (!fAutoBan) return true;
    if (fStranger) {
        if (lgStrangers.CountFailure(call.szUIN, lpclList->GetLoginLimit())) {
            String strLine;
            strLine.sprintf(kStrangerLocked, call.szUIN);
            OutToConsole(strLine, fSysHist);
        }
    } else if (lpclList->IncLoginCounterByUIN(call.szUIN)) {
        lpclList->SetChatByUIN(call.szUIN, false);
        ChatMembershipChanged();
    }
    return true;
}

bool CmdLogout(BotCall& call) {
    if (!call.fAdmin && !call.fModer) return true;
    if (call.fModer && !fModerExitEnable && !lpctCommandsTable->GetModerRights(kCmdLogout)) {
        if (fSayCmd) Reply(call, String(kNotEnoughRights));
        return true;
    }
    lpclList->SetAdminByUIN(call.szUIN, false);
    lpclList->SetModerByUIN(call.szUIN, false);
    if (fSayCmd) Reply(call, String(kLeftControlPanel));
    return true;
}
