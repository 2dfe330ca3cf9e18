// The whole load and save of the bot's files: the settings' own (options.dat, the bot texts,
// the login host) with the bot's (the ban list into the roster, the command table's
// Commands.ini, the roster's AccList.ini).
#pragma once

// Start-up's load, in this order: fNightFormula set; leftovers of a save cut short removed;
// the ban list into the roster lpclList; options.dat; the speed flags' fix-up; the bot
// texts; the command overrides of Commands.ini into lpctCommandsTable; the login host.
// Missing or damaged files give defaults. (The connection's phase, the engine's pace
// intervals and its level type are set by the caller of start-up: see SpeedLevelType.)
void LoadOpts();
// banfile.txt into the roster: every UIN banned, unknown ones added under the file's nick.
void LoadBanList();

// Writes the window block into options.dat and the command table into Commands.ini.
bool OnSaveOpts(int nQuiet);
// Writes everything: OnSaveOpts, then options.dat, the bot texts, banfile.txt and the
// roster. Every file is written whole to a temporary file beside it and renamed over the
// old one, so a failed write leaves the old file as it was; options.dat and AccList.ini keep
// mode 0600. A missing options.dat is created with the defaults in every field not written.
// With nQuiet 0, failures are shown by message box. True when every file was written.
bool SaveOpts(int nQuiet);
// The roster's banned contacts into banfile.txt, "UIN - nick" a line.
bool SaveBanList(int nQuiet);
