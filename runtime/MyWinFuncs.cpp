// Files, clock and message box on POSIX. Thin by design: results are the system calls'
// results in Windows shapes; only CreateFile reports on standard error.
#include "runtime/MyWinFuncs.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/Codepage.h"
#include "runtime/LogSink.h"
#include "runtime/Sinhro.h"

// The share mode, security attributes and template are accepted for the call's shape and ignored.
int CreateFile(const char* lpFileName, unsigned dwAccess, unsigned dwShareMode,
               void* lpSecurityAttributes, unsigned dwCreation, unsigned dwMode,
               void* hTemplateFile) {
    // A null name becomes the empty path, which open refuses, so it ends in the error branch.
    // O_CLOEXEC keeps the descriptor from passing to a program started by exec.
    int hFile = open(lpFileName ? lpFileName : "",
                     static_cast<int>(dwCreation | dwAccess) | O_CLOEXEC,
                     static_cast<mode_t>(dwMode));
    if (hFile < 0) {
        ReportErrno("MyWinFuncs: CreateFile, open ");
        return INVALID_HANDLE_VALUE;
    }
    return hFile;
}

// End of file is a success with a count of 0, so a reading loop must test the count as well as the
// result.
bool ReadFile(int hFile, void* lpBuffer, unsigned nBytes, unsigned* lpBytesRead,
              void* lpOverlapped) {
    ssize_t nDone = read(hFile, lpBuffer, nBytes);
    if (nDone < 0) {
        return false;
    }
    if (lpBytesRead) {
        *lpBytesRead = static_cast<unsigned>(nDone);
    }
    return true;
}

// True can come with fewer bytes written than asked; the caller has to compare the count with
// nBytes.
bool WriteFile(int hFile, const void* lpBuffer, unsigned nBytes, unsigned* lpBytesWritten,
               void* lpOverlapped) {
    ssize_t nDone = write(hFile, lpBuffer, nBytes);
    if (nDone < 0) {
        return false;
    }
    if (lpBytesWritten) {
        *lpBytesWritten = static_cast<unsigned>(nDone);
    }
    return true;
}

long GetFileSize(int hFile, unsigned* lpFileSizeHigh) {
    if (lpFileSizeHigh) {
        *lpFileSizeHigh = 0;
    }
    struct stat st;
    if (fstat(hFile, &st) != 0) {
        return -1;
    }
    return static_cast<long>(st.st_size);
}

long SetFilePointer(int hFile, long lDistance, long* lpDistanceHigh, unsigned dwMethod) {
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // Guards the table index below; kWhence is ordered to match FILE_BEGIN, FILE_CURRENT and
    // FILE_END.
    if (dwMethod > FILE_END) {
        return -1;
    }
    off_t nPos = lseek(hFile, static_cast<off_t>(lDistance), kWhence[dwMethod]);
    return nPos < 0 ? -1 : static_cast<long>(nPos);
}

bool CloseHandle(int hFile) {
    // Semaphore handles are plain ints too, so they are sorted out before close, which might
    // otherwise hit a descriptor of the same number. For them the call reports success and
    // releases nothing here.
    if (IsSemaphoreHandle(hFile)) {
        return true;
    }
    return hFile >= 0 && close(hFile) == 0;
}

void GetLocalTime(SYSTEMTIME* lpTime) {
    if (!lpTime) {
        return;
    }
    // Zeroed first, so a failed conversion leaves 00:00:00 instead of stale values.
    lpTime->wHour = lpTime->wMinute = lpTime->wSecond = 0;
    time_t tNow = time(nullptr);
    struct tm tmLocal;
    // localtime_r fills the caller's own struct, where localtime would share one static result
    // between threads.
    if (localtime_r(&tNow, &tmLocal)) {
        lpTime->wHour = tmLocal.tm_hour;
        lpTime->wMinute = tmLocal.tm_min;
        lpTime->wSecond = tmLocal.tm_sec;
    }
}

// The owner and type are ignored and the result is 0 in every case, so it carries no answer from
// the operator.
int MessageBox(void* hOwner, const char* lpText, const char* lpCaption, unsigned uType) {
    static const std::string kDashes(39, '-');
    // One write for the whole block, so alerts from several threads never mix.
    std::string strBlock = "\n" + kDashes + "\n";
    strBlock += "x - _\t\t" + Cp1251ToUtf8(lpCaption) + "\n";
    strBlock += kDashes + "\n\n";
    strBlock += Cp1251ToUtf8(lpText) + "\n\n";
    strBlock += kDashes + "\n\n";
    WriteToStandardError(strBlock.data(), strBlock.size());
    return 0;
}
