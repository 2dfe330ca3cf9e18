// The administrators' option switches and the option report. Each switch is one row: the
// command id, the setting, the value it takes and its notice.
#include "bot/Commands.h"
#include "bot/Handlers.h"
#include "settings/Settings.h"

namespace {

struct SwitchRow {
    unsigned nId;
    std::atomic<bool>* lpSetting;
    bool fValue;
    const char* szNotice;  // null: no notice
    bool fWithOutWord;     // the notice ends with the word of /out and a blank
};

const SwitchRow kSwitches[] = {
    {kCmdHistOn, &fHist, true, "Saving history is enabled.", false},
    {kCmdHistOff, &fHist, false, "Saving history is disabled.", false},
    {kCmdSysOn, &fSysHist, true, "Saving system history is enabled.", false},
    {kCmdSysOff, &fSysHist, false, "Saving system history is disabled.", false},
    {kCmdSayOn, &fSayOut, true, "User is noticed about leaving after command: ", true},
    {kCmdSayOff, &fSayOut, false, "User is not noticed about leaving after command: ", true},
    {kCmdPsevOn, &fSndErr, true, "Pseudo commands are enabled.", false},
    {kCmdPsevOff, &fSndErr, false, "Pseudo commands are disabled.", false},
    {kCmdAdmOn, &fSayCmd, true, "To notise ADMIN is enabled.", false},
    {kCmdAdmOff, &fSayCmd, false, nullptr, false},
    {kCmdOn, &fBot, true, "Chat-bot is on.", false},
    {kCmdOff, &fBot, false, "Chat-bot is off.", false},
};

// The option report: one line per flag that has a label in the flag table, in table order.
constexpr char kOptionsHeader[] = "***options***";

const char* OnOff(bool fValue) { return fValue ? "OK" : "NO"; }

}  // namespace

bool CmdSwitch(BotCall& call) {
    if (!IsAdminOrModerator(call)) return true;
    for (const SwitchRow& row : kSwitches) {
        if (row.nId != call.nId) continue;
        *row.lpSetting = row.fValue;
        if (fSayCmd && row.szNotice) {
            String strNotice(row.szNotice);
            if (row.fWithOutWord) {
                strNotice += CommandWord(kCmdOut);
                strNotice += " ";
            }
            Reply(call, strNotice);
        }
        break;
    }
    return true;
}

bool CmdOptions(BotCall& call) {
    if (!IsAdminOrModerator(call)) return true;
    String strReport(kOptionsHeader);
    for (std::size_t i = 0; i < kOptionFlagCount; ++i) {
        const OptionFlag& flag = kOptionFlags[i];
        if (!flag.szLabel) continue;
        strReport += "\r\n";
        strReport += flag.szLabel;
        strReport += ": ";
        strReport += OnOff(flag.lpFlag->load());
    }
    Reply(call, strReport);
    return true;
}
