// The loaders of the working directory's files on arbitrary contents: options.dat, the ban
// list, the two bot texts, AccList.ini (the roster) and Commands.ini (the command table).
#include <cstdint>

#include "bot/BotFiles.h"
#include "bot/Commands.h"
#include "bot/Contacts.h"
#include "fuzz/FuzzWorld.h"
#include "settings/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* lpData, size_t nSize) {
    fuzz::SetUpWorld(true);
    if (nSize < 1 || nSize > 0x10000) {
        return 0;
    }
    // The first byte picks the file; the rest is its contents.
    const uint8_t* lpFile = lpData + 1;
    std::size_t nFile = nSize - 1;
    switch (lpData[0] % 5) {
    case 0:
        fuzz::WriteWorkFile(kOptionsFileName, lpFile, nFile);
        LoadOptionsFile();
        ClampTimes();
        break;
    case 1:
        fuzz::WriteWorkFile(kBanFileName, lpFile, nFile);
        LoadBanList();
        break;
    case 2:
        fuzz::WriteWorkFile(kBotInfoFileName, lpFile, nFile);
        fuzz::WriteWorkFile(kBotHelloFileName, lpFile, nFile);
        LoadBotTexts();
        LoadLoginHost();
        break;
    case 3: {
        fuzz::WriteWorkFile(kContactsFileName, lpFile, nFile);
        ContactsList list(true);
        String strUIN, strNick;
        ReadOwnAccount(strUIN, strNick);
        LoadLoginHost();
        break;
    }
    default: {
        fuzz::WriteWorkFile(kCommandsFileName, lpFile, nFile);
        CmdTable table;
        table.AddBuiltInCommands();
        table.ReadCommandsIni();
        break;
    }
    }
    fuzz::ResetWorld();
    return 0;
}
