// Files, the wall clock and alerts with Windows-style names on POSIX: a file handle is a
// file descriptor, flag arguments are POSIX open flags, and a message box is a framed block
// of text on standard error that never waits for anyone.
#pragma once

#include <fcntl.h>

#include "runtime/String.h"

constexpr int INVALID_HANDLE_VALUE = -1;

// Access, creation and permission values callers pass to CreateFile (POSIX values).
constexpr unsigned kFileReadOnly = O_RDONLY;
constexpr unsigned kFileWriteOnly = O_WRONLY;
constexpr unsigned kFileReadWrite = O_RDWR;
constexpr unsigned kOpenExisting = 0;
constexpr unsigned kOpenAlways = O_CREAT;
constexpr unsigned kOpenTruncate = O_CREAT | O_TRUNC;
constexpr unsigned kOpenAppend = O_CREAT | O_APPEND;
constexpr unsigned kMode0600 = 0600;  // files that may hold secrets or private chat

// SetFilePointer methods.
constexpr unsigned FILE_BEGIN = 0;
constexpr unsigned FILE_CURRENT = 1;
constexpr unsigned FILE_END = 2;

struct SYSTEMTIME {
    int wHour;
    int wMinute;
    int wSecond;
};

// Opens lpFileName with the open flags dwCreation | dwAccess and, for a new file, the
// permission bits dwMode. The descriptor, or -1 after a report on standard error.
int CreateFile(const char* lpFileName, unsigned dwAccess, unsigned dwShareMode,
               void* lpSecurityAttributes, unsigned dwCreation, unsigned dwMode,
               void* hTemplateFile);
inline int CreateFile(const String& strFileName, unsigned dwAccess, unsigned dwShareMode,
                      void* lpSecurityAttributes, unsigned dwCreation, unsigned dwMode,
                      void* hTemplateFile) {
    return CreateFile(strFileName.c_str(), dwAccess, dwShareMode, lpSecurityAttributes, dwCreation,
                      dwMode, hTemplateFile);
}
// One read/write each; false on failure (the out count untouched), else true with the count
// stored. A short transfer is not repeated.
bool ReadFile(int hFile, void* lpBuffer, unsigned nBytes, unsigned* lpBytesRead,
              void* lpOverlapped);
bool WriteFile(int hFile, const void* lpBuffer, unsigned nBytes, unsigned* lpBytesWritten,
               void* lpOverlapped);
// The size in bytes (the high word is set to 0), -1 when it cannot be read.
long GetFileSize(int hFile, unsigned* lpFileSizeHigh);
// Moves the position from the start, the current position or the end; the new position,
// or -1 on failure.
long SetFilePointer(int hFile, long lDistance, long* lpDistanceHigh, unsigned dwMethod);
bool CloseHandle(int hFile);

// Hour, minute and second of the local time; safe on any thread.
void GetLocalTime(SYSTEMTIME* lpTime);

// Writes the alert (CP1251, shown as UTF-8) framed on standard error and returns at once.
int MessageBox(void* hOwner, const char* lpText, const char* lpCaption, unsigned uType);
inline int MessageBox(void* hOwner, const String& strText, const String& strCaption,
                      unsigned uType) {
    return MessageBox(hOwner, strText.c_str(), strCaption.c_str(), uType);
}
