// The worker's and the natives' calls into the client: building it, the own account, the
// console input, the exit sequence and the scripts' sends. One place, so that the bridge
// stays independent of how the application object and the engine are put together.
#pragma once

#include "runtime/String.h"

// Start-up step 3: "Chat starting..." on the console, into the history when fSysHist is set.
void ShowStarting();
// The engine hands every relayed chat line to the scripts' hand-off queue (its hook; the
// session plugs in the others).
void HookScriptsIntoEngine();
// Start-up step 4: the application object in Form1 and its FormCreate, which creates the
// locks, the frame queue, the engine, the roster, the server-side list, the command table
// and loads the settings.
void BuildClient();
// Steps 5 and 6: the own account's password from AccList.ini [User] Pass into MasterData;
// administrator right and chat membership for the own UIN.
void SetUpOwnAccount();
// Sets fBootEnter: the connect timer starts the connection on its next tick.
void ArmConnect();
// One console line to the interpreter as the own account (mode 3).
void ConsoleLineToBot(const char* szLine);
// "/exit": fBootEnter cleared, options saved, the client released, Form1 destroyed.
void ExitClient();

// Unload: stops the client's timers and socket and waits (bounded) until no thread of the
// library runs, so the host can unmap it safely. Nothing when no client was built.
void ClientOnUnload();
// After Unload's save: frees the client's objects, as "/exit" does, once every thread of the
// client has ended (the host may unmap the library next; nothing is left allocated).
void ClientReleaseAfterUnload();

// The scripts' sends (natives); each copies what it keeps.
void ScriptSendToAll(char* szText);
void ScriptSendToName(char* szName, char* szText);
void ScriptSendOnUIN(char* szUIN, char* szText);
