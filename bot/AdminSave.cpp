// Saving what the commands changed (option switches, passwords, bans, the command file)
// while the client keeps running: the plugin's host never types "/exit", so its Unload
// saves through here.
#include "bot/AdminSave.h"

#include "bot/BotLock.h"
#include "shell/Settings.h"

bool SaveChangedSettings()
{
    // Under the bot lock no command changes a setting halfway through the save.
    BotLockGuard lock(hBotLock);
    fBootEnter = false;  // as "/exit" leaves it in the file
    return SaveOpts(0);
}
