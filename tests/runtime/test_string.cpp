// String: the owned, zero-terminated byte string every part of the system passes around.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/String.h"

// A null pointer is accepted as empty text, and c_str() still points at a terminator, so callers
// need no null check.
TEST(String, EmptyStatesReadAsEmptyText) {
    String strDefault;
    String strNull(static_cast<const char*>(nullptr));
    String strBlank("");
    for (const String* lpStr : {&strDefault, &strNull, &strBlank}) {
        ASSERT_NE(lpStr->c_str(), nullptr);
        EXPECT_STREQ(lpStr->c_str(), "");
        EXPECT_EQ(lpStr->Length(), 0u);
        EXPECT_TRUE(lpStr->IsEmpty());
        EXPECT_EQ(lpStr->ToInt(), 0);
    }
}

// Reading stops at the first character that is no decimal digit: "42abc" gives 42, and "0x10"
// gives 0 because it ends at the x.
TEST(String, ToIntFollowsLibcDecimalConversion) {
    struct Row {
        const char* szText;
        int nExpected;
    };
    const Row kRows[] = {
        {"42abc", 42}, {"abc", 0}, {"", 0}, {"  -17", -17}, {"+8", 8}, {"0x10", 0}, {"007", 7},
    };
    for (const Row& row : kRows) {
        EXPECT_EQ(String(row.szText).ToInt(), row.nExpected) << row.szText;
    }
    // The smallest int, written as a subtraction because 2147483648 does not fit in an int. It
    // must survive the way to text and back.
    EXPECT_EQ(String(-2147483647 - 1).ToInt(), -2147483647 - 1);
    EXPECT_STREQ(String(-5).c_str(), "-5");
}

// As a signed char \xC0 would be -64 and sort before "z" (122); as an unsigned byte it is 192 and
// sorts after it.
TEST(String, CompareOrdersBytesAsUnsigned) {
    struct Row {
        const char* szLeft;
        const char* szRight;
        int nSign;
    };
    // clang-format off
    const Row kRows[] = {
        {"B", "a", -1},             // upper case before lower case
        {"z", "\xC0", -1},          // CP1251 letters after all ASCII
        {"\xFF", "\xC0", 1},
        {"abc", "abc", 0},
        {"ab", "abc", -1},
        {"", "a", -1},
        {"Abc", "abc", -1},         // case-sensitive
    };
    // clang-format on
    for (const Row& row : kRows) {
        int nResult = String(row.szLeft).Compare(row.szRight);
        // Only the sign of Compare counts, so it is reduced to -1, 0 or 1: a result of 5 gives 1 -
        // 0 = 1, and -3 gives 0 - 1 = -1.
        int nSign = (nResult > 0) - (nResult < 0);
        EXPECT_EQ(nSign, row.nSign) << row.szLeft << " vs " << row.szRight;
        String strRight(row.szRight);
        EXPECT_EQ(String(row.szLeft) == row.szRight, row.nSign == 0);
        EXPECT_EQ(String(row.szLeft) != strRight, row.nSign != 0);
    }
}

TEST(String, ConcatenationGivesIndependentResults) {
    String strA("ab");
    String strB = strA + "cd";
    String strC = "xy" + strA;
    String strD = strA + strB;
    // Changed after the other three were built: they must keep the old "ab", which shared bytes
    // would not.
    strA += "!";
    EXPECT_STREQ(strA.c_str(), "ab!");
    EXPECT_STREQ(strB.c_str(), "abcd");
    EXPECT_STREQ(strC.c_str(), "xyab");
    EXPECT_STREQ(strD.c_str(), "ababcd");
    EXPECT_EQ(strD.Length(), 6u);

    String strSelf("ha");
    // Source and target are the same buffer, so the old bytes must stay readable until they are
    // copied.
    strSelf += strSelf;
    EXPECT_STREQ(strSelf.c_str(), "haha");
    // The argument points into the string's own buffer, at the second "ha" of "haha"; freeing or
    // clearing that buffer first would lose the text.
    strSelf.SetStr(strSelf.c_str() + 2);
    EXPECT_STREQ(strSelf.c_str(), "ha");

    String strSame("same");
    strSame += "";
    strSame += String();
    EXPECT_STREQ(strSame.c_str(), "same");
    EXPECT_EQ(strSame.Length(), 4u);
}

TEST(String, CopiesOwnTheirBytes) {
    String strOriginal("one");
    String strCopy(strOriginal);
    String strAssigned;
    strAssigned = strOriginal;
    strOriginal = "two";
    EXPECT_STREQ(strCopy.c_str(), "one");
    EXPECT_STREQ(strAssigned.c_str(), "one");
    EXPECT_NE(strCopy.c_str(), strAssigned.c_str());
    // Self-assignment must not drop the bytes before copying them.
    strAssigned = strAssigned;
    EXPECT_STREQ(strAssigned.c_str(), "one");
}

TEST(String, SprintfFormatsAndCutsAtTheScratchSize) {
    String str;
    str.sprintf("%s=%d", "n", 5);
    EXPECT_STREQ(str.c_str(), "n=5");

    std::string strLong(30000, 'x');
    str.sprintf("%s", strLong.c_str());
    // Together with the next check this ties kMaxFormatted to 20479: of the 30000 characters the
    // first 20479 stay and the rest is dropped without an error.
    EXPECT_EQ(str.Length(), String::kMaxFormatted);
    EXPECT_EQ(std::string(str.c_str()), strLong.substr(0, 20479));
}

TEST(String, ThreadsConcatenatingAtOnceGetTheirOwnResults) {
    constexpr int kThreads = 8;
    std::vector<std::thread> vThreads;
    std::vector<char> vOk(kThreads, 0);  // one byte per thread: no shared words
    for (int t = 0; t < kThreads; ++t) {
        vThreads.emplace_back([t, &vOk] {
            bool fOk = true;
            for (int i = 0; i < 2000; ++i) {
                // Makes several temporaries per round, such as "3:" and then "3:17" for t = 3, i =
                // 17. A buffer shared between threads would mix their texts.
                String strResult = String(t) + ":" + String(i);
                std::string strExpected = std::to_string(t) + ":" + std::to_string(i);
                fOk = fOk && strExpected == strResult.c_str();
            }
            vOk[t] = fOk;
        });
    }
    for (std::thread& th : vThreads) {
        th.join();
    }
    // Read only after every join, so no thread is still writing its byte. The checks run here to
    // name the thread that failed.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(vOk[t]) << "thread " << t;
    }
}
