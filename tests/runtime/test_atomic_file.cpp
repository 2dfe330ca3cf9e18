// The directory flush that makes a rename durable: where it finds the directory, that a flush
// that failed fails the save rather than passing unseen, and that a directory which cannot be
// flushed here does not turn a save that happened into a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "runtime/AtomicFile.h"
#include "support/TempDir.h"

namespace {

TEST(AtomicFile, TheDirectoryOfTheFileIsFlushedOrTheFailureReported) {
    TempDir dir(true);
    dir.WriteFile("plain", "x");
    struct Row {
        std::string strPath;
        int nError;  // 0: the flush succeeds
    } const kRows[] = {
        {dir.File("options.dat"), 0},
        {"options.dat", 0},  // no directory part: the working directory
        {"/options.dat", 0},
        {dir.File("missing/options.dat"), ENOENT},
        {dir.File("plain/options.dat"), ENOTDIR},
    };
    for (const Row& row : kRows) {
        errno = 0;
        bool fSynced = SyncDirectoryOf(String(row.strPath.c_str()));
        EXPECT_EQ(fSynced, row.nError == 0) << row.strPath;
        if (row.nError != 0) {
            EXPECT_EQ(errno, row.nError) << row.strPath;
        }
    }
}

// The errors the directory's open and flush give instead of their own (0: none).
int nOpenError = 0;
int nFsyncError = 0;
int FailingOpen(const char* szPath, int nFlags) {
    if (nOpenError == 0) return open(szPath, nFlags);
    errno = nOpenError;
    return -1;
}
int FailingFsync(int hFile) {
    if (nFsyncError == 0) return fsync(hFile);
    errno = nFsyncError;
    return -1;
}

TEST(AtomicFile, ADirectoryThatCannotBeFlushedHereStillSavesARealFlushErrorFails) {
    TempDir dir(true);
    String strFile(dir.File("options.dat").c_str());
    SetDirectorySyncCalls({FailingOpen, FailingFsync});
    struct Row {
        const char* szName;
        int nOpenError;
        int nFsyncError;
        bool fSaved;
    } const kRows[] = {
        {"a directory it may write into but not read", EACCES, 0, true},
        {"an open the system forbids", EPERM, 0, true},
        {"a file system that flushes no directory", 0, EINVAL, true},
        {"a directory flush not supported", 0, ENOTSUP, true},
        {"a read-only directory", 0, EROFS, true},
        {"an I/O error", 0, EIO, false},
        {"a full disk", 0, ENOSPC, false},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szName);
        nOpenError = row.nOpenError;
        nFsyncError = row.nFsyncError;
        const std::string strContents = row.szName;
        EXPECT_EQ(WriteFileAtomic(strFile, strContents.data(), strContents.size(), 0), row.fSaved);
        if (!row.fSaved) {
            EXPECT_EQ(errno, row.nFsyncError);
        }
        // Renamed in place either way.
        EXPECT_EQ(dir.ReadFile("options.dat"), strContents);
    }
    nOpenError = 0;
    nFsyncError = 0;
    SetDirectorySyncCalls({nullptr, nullptr});
}

}  // namespace
