// OutToConsole: UTF-8 on standard error, CP1251 lines with "\r\n" in ChatHist.txt.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "settings/Console.h"
#include "support/TempDir.h"

namespace {

// The same word in both encodings: six bytes here, twelve in kGreetingUtf8, since each of these
// letters takes two bytes in UTF-8.
const char kGreeting[] = "\xCF\xF0\xE8\xE2\xE5\xF2";  // CP1251
const char kGreetingUtf8[] = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

}  // namespace

TEST(Console, LinesShownInUtf8AndKeptInCp1251) {
    struct Row {
        const char* szLine;
        bool fHistory;
        std::string strShown;
        std::string strHistory;
    };
    // clang-format off
    const Row kRows[] = {
        {kGreeting, true, std::string(kGreetingUtf8) + "\n", std::string(kGreeting) + "\r\n"},
        {"no history", false, "no history\n", ""},
        {"", true, "\n", "\r\n"},
        // Conversion stops at a byte without an equivalent (0x98 is unassigned in CP1251).
        {"ab\x98" "cd", true, "ab\n", "ab\x98" "cd\r\n"},
    };
    // clang-format on
    for (const Row& row : kRows) {
        // A new directory for each row, so the history file read below holds this row's line
        // alone.
        TempDir dir(true);
        StderrCapture capture;
        OutToConsole(String(row.szLine), row.fHistory);
        EXPECT_EQ(capture.Stop(), row.strShown) << row.szLine;
        // The file is expected even in the row with fHistory false, where it must exist and be
        // empty.
        EXPECT_TRUE(dir.Exists(kHistoryFileName));
        EXPECT_EQ(dir.ReadFile(kHistoryFileName), row.strHistory) << row.szLine;
        EXPECT_EQ(dir.Mode(kHistoryFileName), 0600);
    }
}

TEST(Console, HistoryAppendsAndKeepsOlderLines) {
    TempDir dir(true);
    dir.WriteFile(kHistoryFileName, "old\r\n");
    StderrCapture capture;
    OutToConsole("one", true);
    OutToConsole("skip", false);
    OutToConsole("two", true);
    capture.Stop();
    EXPECT_EQ(dir.ReadFile(kHistoryFileName), "old\r\none\r\ntwo\r\n");
}

TEST(Console, LinesFromManyThreadsStayWhole) {
    // One decimal digit names the thread in each line, so kThreads must stay at 10 or less.
    TempDir dir(true);
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    StderrCapture capture;
    std::vector<std::thread> vThreads;
    for (int t = 0; t < kThreads; ++t) {
        vThreads.emplace_back([t] {
            std::string strLine = "thread-" + std::to_string(t) + "-" + std::string(300, 'a' + t);
            for (int i = 0; i < kLines; ++i) {
                OutToConsole(strLine.c_str(), true);
            }
        });
    }
    // The threads are joined before the capture stops, so the text compared holds everything they
    // wrote.
    for (std::thread& th : vThreads) {
        th.join();
    }
    std::string strShown = capture.Stop();
    // One parser serves both texts: the history ends its lines with "\r\n", the console with "\n",
    // so a "\r" before the line end is dropped.
    for (const std::string& strText : {dir.ReadFile(kHistoryFileName), strShown}) {
        std::vector<int> vCount(kThreads, 0);
        size_t nPos = 0;
        size_t nLines = 0;
        while (nPos < strText.size()) {
            size_t nEnd = strText.find('\n', nPos);
            // Without this stop a last line with no "\n" would set nPos to npos + 1, which is 0,
            // and the loop would start over for ever.
            ASSERT_NE(nEnd, std::string::npos);
            std::string strLine = strText.substr(nPos, nEnd - nPos);
            if (!strLine.empty() && strLine.back() == '\r') {
                strLine.pop_back();
            }
            // "thread-" is seven characters long, so index 7 is the thread's digit; a shorter line
            // gives -1 and is stopped by the range check before t is used as an index.
            int t = strLine.size() > 7 ? strLine[7] - '0' : -1;
            ASSERT_TRUE(t >= 0 && t < kThreads) << strLine;
            EXPECT_EQ(strLine, "thread-" + std::to_string(t) + "-" + std::string(300, 'a' + t));
            ++vCount[t];
            ++nLines;
            nPos = nEnd + 1;
        }
        // 8 threads with 200 lines each: 1600 lines in each text, none lost and none split.
        EXPECT_EQ(nLines, static_cast<size_t>(kThreads * kLines));
    }
}
