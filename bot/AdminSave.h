// Saving the settings that administration commands change, without tearing the client down.
#pragma once

// options.dat, the bot texts, banfile.txt and Commands.ini, written the way "/exit" writes
// them (fBootEnter cleared). True when every file was written.
bool SaveChangedSettings();
