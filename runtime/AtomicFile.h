// Saves that never leave a torn file: the new contents go to a temporary file in the same
// directory, which is flushed and renamed over the old file, and the directory is flushed
// after the rename, so a crash, a power loss, a full disk or a failed write leaves either the
// old file or the new one, never a mix. Plus bounded reads.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/String.h"

class TMemIniFile;

// Mode of files that hold passwords (AccList.ini, options.dat).
constexpr unsigned kSecretFileMode = 0600;
// Mode of a new file that holds nothing secret; an existing file keeps its own mode.
constexpr unsigned kPlainFileMode = 0644;

// Replaces the file's contents with the bytes. nMode: the mode of the result; 0 keeps the
// old file's mode (kPlainFileMode for a new file). False, with the old file untouched and no
// temporary file left behind, when anything failed; also false when the new file is in place
// but flushing its directory after the rename failed (SyncDirectoryOf).
bool WriteFileAtomic(const String& strPath, const void* lpData, std::size_t nBytes, unsigned nMode);

// Flushes the directory that holds strPath (the directory part of the path, "." without
// one) to disk, so that a rename into it survives a power loss. False, with errno, when the
// directory is not there or its flush failed (EIO, ENOSPC...). A directory that cannot be
// flushed here counts as flushed (one console line says so, once): one the process may
// write into but not open (EACCES, EPERM), or a file system that flushes no directory
// (EINVAL, ENOTSUP, EROFS): the file is replaced all the same, and a save is not failed for
// what no retry can change.
bool SyncDirectoryOf(const String& strPath);

// The calls the directory flush makes; tests put failing ones in place (null: the system's).
struct DirectorySyncCalls {
    int (*pfnOpen)(const char* szPath, int nFlags);
    int (*pfnFsync)(int hFile);
};
void SetDirectorySyncCalls(const DirectorySyncCalls& calls);

// Reads at most nLimit bytes of the file into strOut. False when it cannot be opened.
bool ReadFileBounded(const String& strPath, std::size_t nLimit, std::string& strOut);

// How a whole read went: the file is missing, read to its end, or could not be read whole
// (a read error, not enough memory); strOut then holds what was read.
enum class WholeRead { kMissing, kRead, kFailed };
// Reads the whole file into strOut, however large, so that a save writes back all of it.
WholeRead ReadFileWhole(const String& strPath, std::string& strOut);

// Removes what a save that was cut short (the process ended between the temporary file and
// the rename) left beside the file: its name, ".tmp" and mkstemp's six characters.
void RemoveLeftoverTemporaries(const String& strPath);

// Edits an INI file through TMemIniFile without ever truncating it: the store is loaded
// from a private copy, the edit runs on it, and the rewritten copy replaces the file.
// A missing file is edited as an empty one (the result is an empty file, since keys are
// written only into sections the file has); a file that exists but cannot be parsed is
// left untouched and the call fails. nMode as for WriteFileAtomic. False when the file could not be replaced.
bool UpdateIniAtomic(const String& strPath, unsigned nMode,
                     void (*lpEdit)(TMemIniFile& ini, void* lpContext), void* lpContext);
