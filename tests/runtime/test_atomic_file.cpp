// The directory flush that makes a rename durable: where it finds the directory, and that a
// directory it cannot flush fails the save rather than passing unseen.
#include <gtest/gtest.h>

#include <cerrno>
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

}  // namespace
