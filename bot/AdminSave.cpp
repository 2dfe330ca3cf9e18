// Saving what the commands changed (option switches, passwords, bans, the command file)
// while the client's objects still exist: the plugin's host never types "/exit", so its
// Unload saves through here.
#include "bot/AdminSave.h"

#include <chrono>
#include <mutex>

#include "bot/BotFiles.h"
#include "bot/BotLock.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "settings/Settings.h"

bool SaveChangedSettings(unsigned nWaitMs) {
    // Under the bot lock no command changes a setting halfway through the save.
    std::unique_lock<std::recursive_timed_mutex> lock(hBotLock, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(nWaitMs))) return false;
    if (!lpclList || !lpctCommandsTable) return false;
    fBootEnter = false;  // as "/exit" leaves it in the file
    return SaveOpts(0);
}
