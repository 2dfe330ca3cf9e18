// Files, clock and message box: POSIX behind the Windows-style calls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/MyWinFuncs.h"
#include "support/TempDir.h"

namespace {

std::vector<std::string> Lines(const std::string& strText) {
    std::vector<std::string> vLines;
    std::string strLine;
    std::istringstream in(strText);
    // getline adds no entry after a final newline: "a\n\n" gives "a" and "", not three lines.
    while (std::getline(in, strLine)) {
        vLines.push_back(strLine);
    }
    return vLines;
}

}  // namespace

TEST(Files, CreateFileOpensCreatesAndReports) {
    TempDir dir;
    // The mask is fixed so that the mode check below does not depend on the caller's setting. It
    // belongs to the whole process, so the old one is put back at the end.
    mode_t nOldMask = umask(022);
    std::string strMissing = dir.File("missing.txt");
    {
        StderrCapture capture;
        EXPECT_EQ(
            CreateFile(strMissing.c_str(), kFileReadOnly, 0, nullptr, kOpenExisting, 0, nullptr),
            INVALID_HANDLE_VALUE);
        EXPECT_NE(capture.Stop().find("MyWinFuncs: CreateFile, open "), std::string::npos);
    }
    // The path that kOpenExisting has just refused is created by kOpenAlways. 0x180 is 0600 in
    // octal, the mode checked next.
    int hFile = CreateFile(strMissing.c_str(), kFileWriteOnly, 0, nullptr, kOpenAlways, 0x180,
                           nullptr);
    ASSERT_GE(hFile, 0);
    EXPECT_EQ(dir.Mode("missing.txt"), 0600);

    // The counts start at values no correct call here would give, so a call that forgets to store
    // its result is noticed.
    unsigned nWritten = 99;
    ASSERT_TRUE(WriteFile(hFile, "hello", 5, &nWritten, nullptr));
    EXPECT_EQ(nWritten, 5u);
    EXPECT_TRUE(WriteFile(hFile, "!", 1, nullptr, nullptr));
    unsigned nHigh = 7;
    EXPECT_EQ(GetFileSize(hFile, &nHigh), 6);
    EXPECT_EQ(nHigh, 0u);
    EXPECT_TRUE(CloseHandle(hFile));

    hFile = CreateFile(String(strMissing.c_str()), kFileReadOnly, 0, nullptr, kOpenExisting, 0,
                       nullptr);
    ASSERT_GE(hFile, 0);
    // The three origins are traced on "hello!": the end is 6, one from the start is 1, and two
    // further on is 3, which leaves "lo!" to read.
    EXPECT_EQ(SetFilePointer(hFile, 0, nullptr, FILE_END), 6);
    EXPECT_EQ(SetFilePointer(hFile, 1, nullptr, FILE_BEGIN), 1);
    EXPECT_EQ(SetFilePointer(hFile, 2, nullptr, FILE_CURRENT), 3);
    // The zero fill ends the text after the three bytes read, which the string comparison below
    // needs.
    char szBuf[8] = {};
    unsigned nRead = 99;
    ASSERT_TRUE(ReadFile(hFile, szBuf, sizeof szBuf, &nRead, nullptr));
    EXPECT_EQ(nRead, 3u);
    EXPECT_STREQ(szBuf, "lo!");
    // Reading at the end of the file succeeds with a count of 0; callers must look at the count to
    // notice the end.
    ASSERT_TRUE(ReadFile(hFile, szBuf, sizeof szBuf, &nRead, nullptr));
    EXPECT_EQ(nRead, 0u);
    // From position 6 this would land before the start of the file, so the move is refused with
    // -1.
    EXPECT_EQ(SetFilePointer(hFile, -100, nullptr, FILE_CURRENT), -1);
    CloseHandle(hFile);

    nRead = 42;
    EXPECT_FALSE(ReadFile(hFile, szBuf, 1, &nRead, nullptr));
    EXPECT_EQ(nRead, 42u);  // untouched on failure
    EXPECT_FALSE(WriteFile(-1, "x", 1, &nRead, nullptr));
    EXPECT_EQ(GetFileSize(-1, nullptr), -1);
    umask(nOldMask);
}

TEST(Files, EmptyFileHasSizeZero) {
    TempDir dir;
    dir.WriteFile("empty", "");
    int hFile = CreateFile(dir.File("empty").c_str(), kFileReadOnly, 0, nullptr, kOpenExisting, 0,
                           nullptr);
    ASSERT_GE(hFile, 0);
    unsigned nHigh = 5;
    // An empty file answers 0, which is a valid size; failure is -1, so callers must not treat the
    // two alike.
    EXPECT_EQ(GetFileSize(hFile, &nHigh), 0);
    EXPECT_EQ(nHigh, 0u);
    EXPECT_EQ(SetFilePointer(hFile, 0, nullptr, FILE_END), 0);
    CloseHandle(hFile);
}

TEST(Clock, GetLocalTimeGivesTheLocalBreakdown) {
    const char* szOldTz = std::getenv("TZ");
    // The text is copied because setenv may invalidate what getenv returned. The pointer is used
    // afterwards only to tell an unset TZ from an empty one.
    std::string strOldTz = szOldTz ? szOldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // The fields start out of range, so one left unwritten would spoil the result.
    SYSTEMTIME st{-1, -1, -1};
    time_t tBefore = time(nullptr);
    GetLocalTime(&st);
    time_t tAfter = time(nullptr);
    struct tm tmBefore;
    struct tm tmAfter;
    gmtime_r(&tBefore, &tmBefore);
    gmtime_r(&tAfter, &tmAfter);
    int nSeconds = st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    int nBefore = tmBefore.tm_hour * 3600 + tmBefore.tm_min * 60 + tmBefore.tm_sec;
    int nAfter = tmAfter.tm_hour * 3600 + tmAfter.tm_min * 60 + tmAfter.tm_sec;
    // The time must equal one of the two readings around the call, since the second may turn in
    // between. A range check would fail at midnight, where the readings could be 86399 and 0.
    EXPECT_TRUE(nSeconds == nBefore || nSeconds == nAfter) << st.wHour << ":" << st.wMinute;
    EXPECT_GE(st.wHour, 0);
    EXPECT_LT(st.wHour, 24);
    if (szOldTz) {
        setenv("TZ", strOldTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(MessageBoxOutput, WritesNineFramedLines) {
    StderrCapture capture;
    EXPECT_EQ(MessageBox(nullptr, "Input UIN and PASSWORD.", "Connection is unavailable", 0), 0);
    std::string strText = capture.Stop();
    const std::string kDashes(39, '-');
    std::vector<std::string> vExpected = {
        "",      kDashes, "x - _\t\tConnection is unavailable",
        kDashes, "",      "Input UIN and PASSWORD.",
        "",      kDashes, "",
    };
    EXPECT_EQ(Lines(strText), vExpected);
    EXPECT_EQ(strText, "\n" + kDashes + "\nx - _\t\tConnection is unavailable\n" + kDashes +
                           "\n\nInput UIN and PASSWORD.\n\n" + kDashes + "\n\n");
}

TEST(MessageBoxOutput, ConvertsCp1251AndShowsUnconvertibleAsEmpty) {
    StderrCapture capture;
    MessageBox(nullptr, "\xCF\xF0\xE8\xE2\xE5\xF2", "\x98", 0);
    std::vector<std::string> vLines = Lines(capture.Stop());
    // The count is asserted first because the indexing below would otherwise run past a shorter
    // vector. An unconvertible title still leaves its line and the frame in place.
    ASSERT_EQ(vLines.size(), 9u);
    EXPECT_EQ(vLines[2], "x - _\t\t");
    EXPECT_EQ(vLines[5], "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");  // Привет
}
