// The worker's and the natives' calls into the client. The application object, the settings
// and the interpreter are wired in here as they become available.
#include "plugin/ClientHooks.h"

#include "oscar/SendMessage.h"
#include "plugin/Worker.h"
#include "runtime/Sinhro.h"
#include "shell/Console.h"

void ShowStarting() { OutToConsole(kChatStarting, false); }

void BuildClient() { InitSinhro(); }

void SetUpOwnAccount() {}

void ArmConnect() {}

void ConsoleLineToBot(const char* szLine) {}

void ExitClient() { DoneSinhro(); }

void ScriptSendToAll(char* szText) {}

void ScriptSendToName(char* szName, char* szText) { SendToName(szName, szText); }

void ScriptSendOnUIN(char* szUIN, char* szText) { SendOnUIN(szUIN, szText); }
