// Temporary directories and standard-error capture for the tests.
#include "support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <ftw.h>

namespace {

// Called by nftw for each entry; std::remove handles files and empty directories alike, and a
// non-zero result stops the walk, leaving the rest on disk.
int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*) {
    return std::remove(szPath);
}

std::string ReadWhole(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TempDir::TempDir(bool fChdir) {
    const char* szBase = std::getenv("TMPDIR");
    std::string strTemplate = std::string(szBase && *szBase ? szBase : "/tmp") + "/vorbel-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> vName(strTemplate.begin(), strTemplate.end());
    vName.push_back('\0');
    if (mkdtemp(vName.data())) {
        strPath = vName.data();
    }
    if (fChdir && !strPath.empty()) {
        char szCwd[4096];
        if (getcwd(szCwd, sizeof szCwd)) {
            strOldCwd = szCwd;
        }
        if (chdir(strPath.c_str()) != 0) {
            // The directory never changed, so the destructor must have nothing to go back to.
            strOldCwd.clear();
        }
    }
}

TempDir::~TempDir() {
    // Step out of the directory before it is deleted.
    if (!strOldCwd.empty() && chdir(strOldCwd.c_str()) != 0) {
        std::perror("TempDir: chdir back");
    }
    if (!strPath.empty()) {
        // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
        // FTW_PHYS removes symbolic links themselves without following them to outside files.
        nftw(strPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

void TempDir::WriteFile(const std::string& strName, const std::string& strContents) const {
    std::ofstream out(File(strName), std::ios::binary | std::ios::trunc);
    out << strContents;
}

std::string TempDir::ReadFile(const std::string& strName) const { return ReadWhole(File(strName)); }

bool TempDir::Exists(const std::string& strName) const {
    struct stat st;
    return stat(File(strName).c_str(), &st) == 0;
}

int TempDir::Mode(const std::string& strName) const {
    struct stat st;
    if (stat(File(strName).c_str(), &st) != 0) {
        return -1;
    }
    // The mask drops the file-type bits: 0100600 becomes 0600.
    return static_cast<int>(st.st_mode & 07777);
}

StderrCapture::StderrCapture() {
    char szName[] = "/tmp/vorbel-stderr-XXXXXX";
    fdFile = mkstemp(szName);
    if (fdFile < 0) {
        return;
    }
    strFile = szName;
    // Flush first, so that text buffered earlier still goes to the old standard error.
    std::fflush(stderr);
    fdSaved = dup(STDERR_FILENO);
    dup2(fdFile, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    Stop();
    if (!strFile.empty()) {
        unlink(strFile.c_str());
    }
}

std::string StderrCapture::Text() const {
    std::fflush(stderr);
    return strFile.empty() ? std::string() : ReadWhole(strFile);
}

std::string StderrCapture::Stop() {
    // Read before restoring: the flush in Text() must run while descriptor 2 still points at the
    // file.
    std::string strText = Text();
    if (fdSaved >= 0) {
        dup2(fdSaved, STDERR_FILENO);
        close(fdSaved);
        // With both descriptors reset to -1, a second Stop(), as from the destructor, only rereads
        // the file.
        fdSaved = -1;
    }
    if (fdFile >= 0) {
        close(fdFile);
        fdFile = -1;
    }
    return strText;
}
