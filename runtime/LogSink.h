// Where the runtime's own lines for the operator go. The runtime knows no console sink and
// no setting: the layer that owns them sets the sink when the library is loaded. Unset (a
// program of the runtime alone), a line goes to standard error, CP1251 shown as UTF-8.
#pragma once

struct RuntimeLogHooks {
    // One line (CP1251). fSystemEvent: a system event, which the history file takes too
    // when the operator asked for that.
    void (*pfnLine)(const char* szLine, bool fSystemEvent);
};

// The one instance; null until set.
extern RuntimeLogHooks runtimeLogHooks;

void RuntimeLogLine(const char* szLine, bool fSystemEvent);
