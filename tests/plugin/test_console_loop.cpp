// The worker's console loop: lines of at most 127 characters, exact keywords.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "plugin/Worker.h"
#include "support/TempDir.h"

namespace {

// Feeds text to RunConsoleLoop through a pipe and compares the calls it makes with an expected
// list. The recorder functions take no context argument, so they append to this one shared vector,
// which RunOver clears before each run and copies out afterwards. The tests cover exact keyword
// matching, the splitting of long lines and the conversion of typed UTF-8.
std::vector<std::string> vEvents;

void RecordExit() { vEvents.push_back("EXIT"); }
void RecordEnter() { vEvents.push_back("ENTER"); }
void RecordLine(const char* szLine) { vEvents.push_back(std::string("line:") + szLine); }

const ConsoleActions kRecording = {RecordExit, RecordEnter, RecordLine};

// Runs the loop over the given input; its result and what it did.
bool RunOver(const std::string& strInput, std::vector<std::string>& vOut) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        size_t nDone = 0;
        while (nDone < strInput.size()) {
            ssize_t n = write(fds[1], strInput.data() + nDone, strInput.size() - nDone);
            if (n <= 0) break;
            nDone += static_cast<size_t>(n);
        }
        // Closing the write end gives the loop its end of input; without it, a run that meets no
        // "/exit" would wait for more.
        close(fds[1]);
    });
    vEvents.clear();
    bool fExited = RunConsoleLoop(fds[0], kRecording);
    // The read end stays open until the writer is done, so a write after an early exit cannot
    // raise SIGPIPE.
    writer.join();
    close(fds[0]);
    vOut = vEvents;
    return fExited;
}

}  // namespace

TEST(ConsoleLoop, KeywordsMatchOnlyExactly) {
    struct Row {
        std::string strInput;
        bool fExited;
        std::vector<std::string> vExpected;
    };
    // "/exit" drops what follows it, "/enter" is also delivered as a line, and a last line without
    // a newline still counts.
    const Row kRows[] = {
        {"/exit\nafter\n", true, {"EXIT"}},
        {"/exit \n/EXIT\n/exit\r\n", false, {"line:/exit ", "line:/EXIT", "line:/exit\r"}},
        {"/enter\nhello\n", false, {"ENTER", "line:/enter", "line:hello"}},
        {"/enter \n", false, {"line:/enter "}},
        {"\n\n", false, {"line:", "line:"}},
        {"no newline at the end", false, {"line:no newline at the end"}},
        {"", false, {}},
    };
    for (const Row& row : kRows) {
        std::vector<std::string> vGot;
        EXPECT_EQ(RunOver(row.strInput, vGot), row.fExited) << row.strInput;
        EXPECT_EQ(vGot, row.vExpected) << row.strInput;
    }
}

TEST(ConsoleLoop, LongLinesArriveIn127CharacterPieces) {
    std::string strLine;
    for (int i = 0; i < 300; ++i) {
        strLine += static_cast<char>('a' + i % 26);
    }
    std::vector<std::string> vGot;
    RunOver(strLine + "\n", vGot);
    // 300 characters split as 127 + 127 + 46, and the final newline adds no empty line.
    std::vector<std::string> vExpected = {"line:" + strLine.substr(0, 127),
                                          "line:" + strLine.substr(127, 127),
                                          "line:" + strLine.substr(254)};
    EXPECT_EQ(vGot, vExpected);
}

// The operator types UTF-8; the bot sees CP1251, and a line still holds 127 characters.
TEST(ConsoleLoop, TypedUtf8ArrivesAsCp1251) {
    std::string strPrivet = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // привет
    std::string strLong;
    for (int i = 0; i < 150; ++i) strLong += "\xD0\xB6";  // ж
    std::vector<std::string> vGot;
    StderrCapture capture;
    RunOver(strPrivet + "\n" + strPrivet + " \xE6\x97\xA5\xE6\x9C\xAC\n" + strLong + "\n", vGot);
    std::string strErr = capture.Stop();
    // The limit counts converted characters, not typed bytes: 150 two-byte letters arrive as 127 +
    // 23. Each three-byte character without a CP1251 form becomes a single "?".
    std::vector<std::string> vExpected = {
        "line:\xEF\xF0\xE8\xE2\xE5\xF2", "line:\xEF\xF0\xE8\xE2\xE5\xF2 ??",
        "line:" + std::string(127, '\xE6'), "line:" + std::string(23, '\xE6')};
    EXPECT_EQ(vGot, vExpected);
    EXPECT_NE(strErr.find("2 typed characters without a CP1251 form became \"?\""),
              std::string::npos)
        << strErr;
}
