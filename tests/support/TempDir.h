// Test fixtures for files and standard error: a temporary directory (mkdtemp) removed with
// its contents afterwards, optionally made the working directory for its lifetime, and a
// capture of everything written to file descriptor 2.
#pragma once

#include <string>

class TempDir {
public:
    // With fChdir the process's working directory is the new directory until destruction.
    explicit TempDir(bool fChdir = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return strPath; }
    std::string File(const std::string& strName) const { return strPath + "/" + strName; }
    // Whole-file helpers; ReadFile gives "" for a missing file.
    void WriteFile(const std::string& strName, const std::string& strContents) const;
    std::string ReadFile(const std::string& strName) const;
    bool Exists(const std::string& strName) const;
    // Permission bits of a file (-1 when missing).
    int Mode(const std::string& strName) const;

private:
    std::string strPath;
    std::string strOldCwd;
};

// Redirects file descriptor 2 into a temporary file until Stop() or destruction.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What was written so far (capture goes on).
    std::string Text() const;
    // Restores standard error and returns everything captured.
    std::string Stop();

private:
    int fdSaved = -1;
    int fdFile = -1;
    std::string strFile;
};
