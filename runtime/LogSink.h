// Where the runtime's own lines for the operator go. The runtime knows no console sink and
// no setting: the layer that owns them sets the sink when the library is loaded. Unset (a
// program of the runtime alone), a line goes to standard error, CP1251 shown as UTF-8.
#pragma once

#include <cstddef>

struct RuntimeLogHooks {
    // One line (CP1251). fSystemEvent: a system event, which the history file takes too
    // when the operator asked for that.
    void (*pfnLine)(const char* szLine, bool fSystemEvent);
};

// The one instance; null until set.
extern RuntimeLogHooks runtimeLogHooks;

void RuntimeLogLine(const char* szLine, bool fSystemEvent);

// Writes the bytes to standard error in one write. With its reader gone (a closed pipe) the
// write fails here; it never raises SIGPIPE, which at its default would end the host's
// process from whichever of its threads wrote the line (a native, Load, Unload).
void WriteToStandardError(const char* lpData, std::size_t nLength);
// The same for a formatted line (the newline is the format's; at most 1 KiB) and for perror's
// line (szWhat, ": ", the text of errno, a newline).
void ReportLine(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void ReportErrno(const char* szWhat);
