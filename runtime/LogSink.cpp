/*
 * Routes the runtime's operator lines to an installed hook or, with none set, to standard error.
 * RuntimeLogLine makes that choice, while ReportLine and ReportErrno bypass the hook. The standard
 * error paths meet in WriteToStandardError, which holds SIGPIPE back around its write and returns
 * no result.
 */
#include "runtime/LogSink.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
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
    WriteToStandardError(strShown.data(), strShown.size());
}

void WriteToStandardError(const char* lpData, std::size_t nLength) {
    // SIGPIPE is blocked for the write; the one this write raised is taken back, one already
    // pending stays for its owner.
    sigset_t sPipe, sOld, sPending;
    sigemptyset(&sPipe);
    sigaddset(&sPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sPipe, &sOld);
    sigemptyset(&sPending);
    sigpending(&sPending);
    bool fWasPending = sigismember(&sPending, SIGPIPE) == 1;
    ssize_t nWritten = write(STDERR_FILENO, lpData, nLength);
    // A pending SIGPIPE is not queued twice, so it is taken back just when none was pending
    // before. Left in place, it would be delivered as soon as the old mask returns.
    if (nWritten < 0 && errno == EPIPE && !fWasPending) {
        const timespec tsNow = {0, 0};
        while (sigtimedwait(&sPipe, nullptr, &tsNow) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &sOld, nullptr);
}

void ReportLine(const char* szFormat, ...) {
    char szLine[1024];
    va_list args;
    va_start(args, szFormat);
    int n = std::vsnprintf(szLine, sizeof szLine, szFormat, args);
    va_end(args);
    if (n <= 0) return;
    // vsnprintf returns the untruncated length: a 2000-byte line is cut to the 1023 bytes held.
    std::size_t nLength = static_cast<std::size_t>(n) < sizeof szLine ? static_cast<std::size_t>(n)
                                                                      : sizeof szLine - 1;
    WriteToStandardError(szLine, nLength);
}

void ReportErrno(const char* szWhat) {
    int nError = errno;
    if (szWhat != nullptr && *szWhat != '\0')
        ReportLine("%s: %s\n", szWhat, std::strerror(nError));
    else
        ReportLine("%s\n", std::strerror(nError));
}
