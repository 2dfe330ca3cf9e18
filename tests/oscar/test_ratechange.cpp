// Rate change notices (0x0001/0x000A) and the generous estimate of the message class: it ends
// at the first warning about message sends, whichever code the server warns with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/Settings.h"
#include "tests/oscar/EngineFixture.h"

using vorbel::test::EngineTest;

namespace {

std::vector<unsigned char> RateChange(unsigned short wCode, unsigned short wClass) {
    std::vector<unsigned char> v = {0x00, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto word = [&](unsigned w) {
        v.push_back(static_cast<unsigned char>(w >> 8));
        v.push_back(static_cast<unsigned char>(w));
    };
    auto dword = [&](unsigned d) {
        word(d >> 16);
        word(d & 0xFFFF);
    };
    word(wCode);
    if (wCode == 8) v.insert(v.end(), 10, 0);  // code 8 carries its record at offset 12
    word(wClass);
    for (unsigned d : {20u, 5100u, 5000u, 4000u, 3000u, 4900u, 6000u, 0u}) dword(d);
    v.push_back(1);  // state
    return v;
}

class RateChangeTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        lpdgManager->SetLimitLevels(1, 80, 2500, 2000, 1500, 800, 6000, 6000, 0, 0);
        lpdgManager->SetLimitLevels(3, 20, 5100, 5000, 4000, 3000, 6000, 6000, 0, 0);
        lpdgManager->AddRateClass(0x0001, 0x0006, 1);
        lpdgManager->AddRateClass(0x0004, 0x0006, 3);
    }
};

TEST_F(RateChangeTest, TheFirstWarningAboutMessageSendsEndsTheGenerousEstimate) {
    struct Case {
        unsigned short wCode;
        unsigned short wClass;
        bool fExtrimOn;
        bool fNightAfter;
    };
    // clang-format off
    const Case aCases[] = {
        {2, 3, false, false},  // a warning, as servers send it, about the message class
        {8, 3, false, false},
        {2, 1, false, true},   // another class
        {4, 3, false, true},   // cleared, not a warning
        {1, 3, false, true},   // class parameters changed
        {2, 3, true, true},    // fExtrim does not use the model
    };
    // clang-format on
    for (const Case& c : aCases) {
        SCOPED_TRACE("code " + std::to_string(c.wCode) + ", class " + std::to_string(c.wClass) +
                     (c.fExtrimOn ? ", fExtrim" : ""));
        fNightFormula = true;
        fExtrim = c.fExtrimOn;
        std::vector<unsigned char> v = RateChange(c.wCode, c.wClass);
        EXPECT_TRUE(
            lpdgManager->HandleSNAC(v.data(), static_cast<unsigned short>(v.size()), nullptr));
        EXPECT_EQ(fNightFormula.load(), c.fNightAfter);
    }
    fExtrim = false;
}

TEST_F(RateChangeTest, AWarningTakesTheServersLevelIntoTheModel) {
    std::vector<unsigned char> v = RateChange(2, 3);
    ASSERT_TRUE(lpdgManager->HandleSNAC(v.data(), static_cast<unsigned short>(v.size()), nullptr));
    EXPECT_EQ(lpdgManager->GetRateLevel(3), 4900u);
}

}  // namespace
