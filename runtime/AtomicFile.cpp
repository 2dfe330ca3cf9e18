// Temporary-file-and-rename saves and bounded reads for the files of the working directory.
#include "runtime/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/IniFile.h"
#include "runtime/LogSink.h"

namespace {

// A temporary file beside strPath, removed again unless Commit succeeds.
class TempFile {
public:
    explicit TempFile(const String& strPath) : strTarget(ResolveLink(strPath)) {
        strName = strTarget + ".tmpXXXXXX";
        hFile = mkstemp(const_cast<char*>(strName.c_str()));
    }
    ~TempFile() {
        if (hFile >= 0) {
            close(hFile);
        }
        if (!fCommitted) {
            unlink(strName.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool IsOpen() const { return hFile >= 0; }
    const String& Name() const { return strName; }

    bool WriteAll(const void* lpData, std::size_t nBytes) {
        const char* lpBytes = static_cast<const char*>(lpData);
        while (nBytes > 0) {
            ssize_t nDone = write(hFile, lpBytes, nBytes);
            if (nDone < 0 && errno == EINTR) {
                continue;
            }
            if (nDone <= 0) {
                return false;
            }
            lpBytes += nDone;
            nBytes -= static_cast<std::size_t>(nDone);
        }
        return true;
    }

    // Closes the descriptor (the file stays, for writers that reopen it by name).
    bool CloseDescriptor() {
        int hOld = hFile;
        hFile = -1;
        return close(hOld) == 0;
    }

    // Gives the file its mode, flushes it to disk and renames it over the target.
    bool Commit(unsigned nMode) {
        int hSync = hFile >= 0 ? hFile : open(strName.c_str(), O_RDONLY);
        if (hSync < 0) {
            return false;
        }
        bool fOk = fchmod(hSync, ResultMode(nMode)) == 0 && fsync(hSync) == 0;
        if (hSync != hFile) {
            close(hSync);
        }
        if (!fOk || rename(strName.c_str(), strTarget.c_str()) != 0) {
            return false;
        }
        fCommitted = true;
        // The rename lives in the directory: until the directory is on disk too, a power
        // loss may bring back the old file, or none. The new contents are in place either
        // way, but after a failed flush the save is not safe yet, so it counts as failed.
        return SyncDirectoryOf(strTarget);
    }

private:
    // A file that is a symbolic link is replaced where the link points, so the link stays.
    static String ResolveLink(const String& strPath) {
        struct stat st;
        if (lstat(strPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return strPath;
        }
        char* szReal = realpath(strPath.c_str(), nullptr);
        if (!szReal) {
            return strPath;
        }
        String strReal = szReal;
        std::free(szReal);
        return strReal;
    }

    unsigned ResultMode(unsigned nMode) const {
        if (nMode != 0) {
            return nMode;
        }
        struct stat st;
        if (stat(strTarget.c_str(), &st) == 0) {
            return st.st_mode & 07777;
        }
        return kPlainFileMode;
    }

    String strTarget;
    String strName;
    int hFile = -1;
    bool fCommitted = false;
};

bool CopyInto(const String& strSource, TempFile& temp, bool& fSourceExists) {
    int hSource = open(strSource.c_str(), O_RDONLY);
    if (hSource < 0) {
        fSourceExists = false;
        return errno == ENOENT;
    }
    fSourceExists = true;
    char abBuffer[8192];
    bool fOk = true;
    for (;;) {
        ssize_t nRead = read(hSource, abBuffer, sizeof abBuffer);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead < 0) {
            fOk = false;
        }
        if (nRead <= 0) {
            break;
        }
        if (!temp.WriteAll(abBuffer, static_cast<std::size_t>(nRead))) {
            fOk = false;
            break;
        }
    }
    close(hSource);
    return fOk;
}

// A directory that cannot be flushed here, by what failed: a directory the process may
// write into but not open, or a file system that flushes no directory.
constexpr int kUnopenable[] = {EACCES, EPERM, 0};
constexpr int kUnflushable[] = {EINVAL, ENOTSUP, EROFS, 0};

std::atomic<bool> fNotFlushedSaid{false};

// True (said once) when nError is one of aErrors; otherwise false with errno nError.
bool CannotFlushHere(const int* aErrors, const std::string& strDirectory, int nError) {
    bool fKnown = false;
    for (const int* lpError = aErrors; *lpError != 0; ++lpError) fKnown |= *lpError == nError;
    if (!fKnown) {
        errno = nError;
        return false;
    }
    if (!fNotFlushedSaid.exchange(true)) {
        std::string strLine = "The directory " + strDirectory + " cannot be flushed here (" +
                              std::strerror(nError) +
                              "); saves there are not flushed after renaming";
        RuntimeLogLine(strLine.c_str(), true);
    }
    return true;
}

int OpenDirectory(const char* szPath, int nFlags) { return open(szPath, nFlags); }

std::mutex mtxSyncCalls;
DirectorySyncCalls syncCalls{nullptr, nullptr};  // guarded by mtxSyncCalls

DirectorySyncCalls CurrentSyncCalls() {
    std::lock_guard<std::mutex> guard(mtxSyncCalls);
    DirectorySyncCalls calls = syncCalls;
    if (calls.pfnOpen == nullptr) calls.pfnOpen = OpenDirectory;
    if (calls.pfnFsync == nullptr) calls.pfnFsync = fsync;
    return calls;
}

}  // namespace

bool SyncDirectoryOf(const String& strPath) {
    std::string strDirectory = strPath.c_str();
    std::size_t nSlash = strDirectory.rfind('/');
    if (nSlash == std::string::npos) {
        strDirectory = ".";
    } else {
        strDirectory.resize(nSlash == 0 ? 1 : nSlash);
    }
    DirectorySyncCalls calls = CurrentSyncCalls();
    int hDirectory = calls.pfnOpen(strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (hDirectory < 0) {
        return CannotFlushHere(kUnopenable, strDirectory, errno);
    }
    int nResult;
    do {
        nResult = calls.pfnFsync(hDirectory);
    } while (nResult != 0 && errno == EINTR);
    int nError = errno;
    close(hDirectory);
    errno = nError;
    return nResult == 0 || CannotFlushHere(kUnflushable, strDirectory, nError);
}

void SetDirectorySyncCalls(const DirectorySyncCalls& calls) {
    std::lock_guard<std::mutex> guard(mtxSyncCalls);
    syncCalls = calls;
}

bool WriteFileAtomic(const String& strPath, const void* lpData, std::size_t nBytes,
                     unsigned nMode) {
    TempFile temp(strPath);
    return temp.IsOpen() && temp.WriteAll(lpData, nBytes) && temp.Commit(nMode);
}

bool ReadFileBounded(const String& strPath, std::size_t nLimit, std::string& strOut) {
    strOut.clear();
    int hFile = open(strPath.c_str(), O_RDONLY);
    if (hFile < 0) {
        return false;
    }
    char abBuffer[8192];
    while (strOut.size() < nLimit) {
        std::size_t nWant = nLimit - strOut.size();
        if (nWant > sizeof abBuffer) {
            nWant = sizeof abBuffer;
        }
        ssize_t nRead = read(hFile, abBuffer, nWant);
        if (nRead < 0 && errno == EINTR) {
            continue;
        }
        if (nRead <= 0) {
            break;
        }
        strOut.append(abBuffer, static_cast<std::size_t>(nRead));
    }
    close(hFile);
    return true;
}

void RemoveLeftoverTemporaries(const String& strPath) {
    std::string strFull = strPath.c_str();
    std::size_t nSlash = strFull.rfind('/');
    std::string strDir = nSlash == std::string::npos ? std::string(".")
                                                     : strFull.substr(0, nSlash + 1);
    std::string strPrefix = (nSlash == std::string::npos ? strFull : strFull.substr(nSlash + 1)) +
                            ".tmp";
    DIR* lpDir = opendir(strDir.c_str());
    if (!lpDir) {
        return;
    }
    while (dirent* lpEntry = readdir(lpDir)) {
        std::string strName = lpEntry->d_name;
        if (strName.size() == strPrefix.size() + 6 &&
            strName.compare(0, strPrefix.size(), strPrefix) == 0) {
            unlink((nSlash == std::string::npos ? strName : strDir + strName).c_str());
        }
    }
    closedir(lpDir);
}

WholeRead ReadFileWhole(const String& strPath, std::string& strOut) {
    strOut.clear();
    int hFile = open(strPath.c_str(), O_RDONLY);
    if (hFile < 0) {
        return errno == ENOENT ? WholeRead::kMissing : WholeRead::kFailed;
    }
    WholeRead eResult = WholeRead::kRead;
    try {
        // Straight into a result sized for the whole file: options.dat holds passwords, and
        // no copy of its bytes may stay behind on the stack or in an outgrown buffer.
        struct stat st;
        std::size_t nSize = fstat(hFile, &st) == 0 && st.st_size > 0
                                ? static_cast<std::size_t>(st.st_size)
                                : 0;
        strOut.resize(nSize + 4096);
        std::size_t nDone = 0;
        for (;;) {
            if (nDone == strOut.size()) {
                strOut.resize(strOut.size() * 2);  // the file grew while it was read
            }
            ssize_t nRead = read(hFile, &strOut[nDone], strOut.size() - nDone);
            if (nRead < 0 && errno == EINTR) {
                continue;
            }
            if (nRead < 0) {
                eResult = WholeRead::kFailed;
            }
            if (nRead <= 0) {
                break;
            }
            nDone += static_cast<std::size_t>(nRead);
        }
        strOut.resize(nDone);
    } catch (const std::bad_alloc&) {
        eResult = WholeRead::kFailed;
        errno = ENOMEM;
    }
    int nError = errno;
    close(hFile);
    errno = nError;  // what failed the read, for the caller's line
    return eResult;
}

bool UpdateIniAtomic(const String& strPath, unsigned nMode,
                     void (*lpEdit)(TMemIniFile& ini, void* lpContext), void* lpContext) {
    TempFile temp(strPath);
    if (!temp.IsOpen()) {
        return false;
    }
    bool fExists = false;
    if (!CopyInto(strPath, temp, fExists) || !temp.CloseDescriptor()) {
        return false;
    }
    // A missing file leaves the copy empty: the store then has no sections, and the save
    // writes an empty file, as TMemIniFile on a missing file does.
    bool fWritten;
    {
        TMemIniFile ini(temp.Name());
        // A file that exists but does not parse (a syntax error, a line too long) would be
        // written back empty: it is left as it is instead.
        if (fExists && !ini.IsLoaded()) {
            return false;
        }
        lpEdit(ini, lpContext);
        fWritten = ini.UpdateFileChecked();
    }
    return fWritten && temp.Commit(nMode);
}
