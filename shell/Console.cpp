// OutToConsole: operator lines on standard error (UTF-8) and in ChatHist.txt (CP1251, "\r\n").
// Usable before the application object exists; every line is a single write, every history
// line a single append, so lines from several threads never mix.
#include "shell/Console.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/MyWinFuncs.h"
#include "shell/WorkDir.h"

void WriteToHistory(const char* szLine, bool fHistory) {
    // The history holds private chat: the file is its owner's alone.
    int hFile = CreateFile(WorkPath(kHistoryFileName), kFileWriteOnly, 0, nullptr, kOpenAppend, kMode0600,
                           nullptr);
    if (hFile < 0) {
        return;
    }
    if (fHistory) {
        std::string strLine = szLine ? szLine : "";
        strLine += "\r\n";
        unsigned nWritten = 0;
        WriteFile(hFile, strLine.data(), static_cast<unsigned>(strLine.size()), &nWritten, nullptr);
    }
    CloseHandle(hFile);
}

void OutToConsole(const char* szLine, bool fHistory) {
    std::string strShown = Cp1251ToUtf8(szLine);
    strShown += "\n";
    ssize_t nIgnored = write(STDERR_FILENO, strShown.data(), strShown.size());
    (void)nIgnored;
    WriteToHistory(szLine, fHistory);
}

void OutToConsole(const String& strLine, bool fHistory) { OutToConsole(strLine.c_str(), fHistory); }
