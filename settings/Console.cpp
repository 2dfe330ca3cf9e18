// OutToConsole: operator lines on standard error (UTF-8) and in ChatHist.txt (CP1251, "\r\n").
// Usable before the application object exists; every line is a single write, every history
// line a single append, so lines from several threads never mix.
#include "settings/Console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/LogSink.h"
#include "runtime/MyWinFuncs.h"
#include "settings/WorkDir.h"

namespace {

// One append at a time: an append that fails part-way is cut back off the file, which must
// not cut off another thread's line.
std::mutex mtxHistory;
// A full disk fails every line: the operator is told once, when the appends start failing.
bool fHistoryFailing = false;

// Appends the whole line or, restoring the file's old end, nothing: a torn record would run
// into the next line. False with errno set when the line could not be appended.
bool AppendWhole(int hFile, const std::string& strLine) {
    off_t nEnd = lseek(hFile, 0, SEEK_END);
    std::size_t nDone = 0;
    while (nDone < strLine.size()) {
        unsigned nWritten = 0;
        if (!WriteFile(hFile, strLine.data() + nDone, static_cast<unsigned>(strLine.size() - nDone),
                       &nWritten, nullptr)) {
            break;
        }
        if (nWritten == 0) {
            errno = ENOSPC;
            break;
        }
        nDone += nWritten;
    }
    if (nDone == strLine.size()) {
        return true;
    }
    int nError = errno;
    if (nEnd >= 0 && ftruncate(hFile, nEnd) != 0) {
        nError = errno;
    }
    errno = nError;
    return false;
}

}  // namespace

void WriteToHistory(const char* szLine, bool fHistory) {
    std::string strFailure;
    {
        std::lock_guard<std::mutex> guard(mtxHistory);
        // The history holds private chat: the file is its owner's alone.
        int hFile = CreateFile(WorkPath(kHistoryFileName), kFileWriteOnly, 0, nullptr, kOpenAppend,
                               kMode0600, nullptr);
        if (!fHistory) {
            if (hFile >= 0) {
                CloseHandle(hFile);
            }
            return;
        }
        std::string strLine = szLine ? szLine : "";
        strLine += "\r\n";
        bool fSaved = hFile >= 0 && AppendWhole(hFile, strLine);
        int nError = errno;
        if (hFile >= 0 && !CloseHandle(hFile) && fSaved) {
            fSaved = false;
            nError = errno;
        }
        if (!fSaved && !fHistoryFailing) {
            strFailure = std::string("Unable to save the history. The ") + kHistoryFileName +
                         " file is unavailable: " + std::strerror(nError);
        }
        fHistoryFailing = !fSaved;
    }
    if (!strFailure.empty()) {
        ShowOnConsole(strFailure.c_str());
    }
}

void ShowOnConsole(const char* szLine) {
    std::string strShown = Cp1251ToUtf8(szLine ? szLine : "");
    strShown += "\n";
    WriteToStandardError(strShown.data(), strShown.size());
}

void OutToConsole(const char* szLine, bool fHistory) {
    ShowOnConsole(szLine);
    WriteToHistory(szLine, fHistory);
}

void OutToConsole(const String& strLine, bool fHistory) { OutToConsole(strLine.c_str(), fHistory); }
