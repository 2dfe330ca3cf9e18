// SecretText and the secrets' region: texts live in memory a core dump leaves out, are cut at
// their size, and after ReleaseSecrets the region is gone and every text starts empty again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "runtime/Secret.h"
#include "runtime/String.h"

namespace {

// The VmFlags of the mapping that holds the address ("" when none does).
std::string FlagsAt(const void* lpAddress) {
    std::ifstream in("/proc/self/smaps");
    std::string strLine;
    bool fInside = false;
    auto nAddress = reinterpret_cast<uintptr_t>(lpAddress);
    while (std::getline(in, strLine)) {
        unsigned long long nStart = 0, nEnd = 0;
        if (std::sscanf(strLine.c_str(), "%llx-%llx ", &nStart, &nEnd) == 2 &&
            strLine.find(' ') > strLine.find('-')) {
            fInside = nAddress >= nStart && nAddress < nEnd;
        } else if (fInside && strLine.compare(0, 8, "VmFlags:") == 0) {
            return strLine.substr(8) + " ";
        }
    }
    return "";
}

TEST(SecretText, LivesInLeftOutMemoryAndIsGoneAfterRelease) {
    SecretText first, second;
    first = "first-secret";
    second = String("second-secret");
    EXPECT_STREQ(first.c_str(), "first-secret");
    EXPECT_STREQ(second.c_str(), "second-secret");
    EXPECT_NE(first.Data(), second.Data());
    EXPECT_NE(FlagsAt(first.Data()).find(" dd "), std::string::npos) << FlagsAt(first.Data());

    SecretText copy(first);
    EXPECT_STREQ(copy.c_str(), "first-secret");
    EXPECT_NE(copy.Data(), first.Data());

    // Cut at the size; writing in place as into a char array works too.
    first = std::string(300, 'x').c_str();
    EXPECT_EQ(std::string(first.c_str()), std::string(SecretText::kMaxLength, 'x'));
    second[0] = 'S';
    EXPECT_STREQ(second.c_str(), "Second-secret");

    const void* lpOld = first.Data();
    ReleaseSecrets();
    EXPECT_EQ(FlagsAt(lpOld), "") << "the region is still mapped";
    EXPECT_TRUE(first.IsEmpty());
    EXPECT_TRUE(copy.IsEmpty());
    second = "again";
    EXPECT_STREQ(second.c_str(), "again");
    EXPECT_NE(FlagsAt(second.Data()).find(" dd "), std::string::npos);
    ReleaseSecrets();
}

}  // namespace
