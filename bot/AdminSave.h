// Saving the settings that administration commands change, without tearing the client down.
#pragma once

// How long the host's Unload waits for a command still running before it gives up saving.
constexpr unsigned kUnloadSaveWaitMs = 2000;

// options.dat, the bot texts, banfile.txt and Commands.ini, written the way "/exit" writes
// them (fBootEnter cleared). Waits at most nWaitMs for the bot lock. True when every file
// was written; false when there is no client or the lock stayed taken.
bool SaveChangedSettings(unsigned nWaitMs);
