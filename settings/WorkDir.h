// The working directory that holds the bot's files (options.dat, AccList.ini, ...). The
// plugin uses the host's current directory; the vorbel tool and the tests point it elsewhere.
#pragma once

#include "runtime/String.h"

// "" (the current directory) until set. Set it before any thread reads the files.
void SetWorkDir(const String& strDir);
String GetWorkDir();
// The path of a file of the working directory.
String WorkPath(const char* szFileName);
