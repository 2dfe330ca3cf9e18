#include "runtime/LogSink.h"

#include <unistd.h>

#include <string>

#include "runtime/Codepage.h"

RuntimeLogHooks runtimeLogHooks = {};

void RuntimeLogLine(const char* szLine, bool fSystemEvent) {
    if (runtimeLogHooks.pfnLine != nullptr) {
        runtimeLogHooks.pfnLine(szLine, fSystemEvent);
        return;
    }
    std::string strShown = Cp1251ToUtf8(szLine ? szLine : "");
    strShown += "\n";
    ssize_t nIgnored = write(STDERR_FILENO, strShown.data(), strShown.size());
    (void)nIgnored;
}
