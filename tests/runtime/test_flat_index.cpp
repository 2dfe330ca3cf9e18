// FlatIndex against a plain map: the same answers after any mix of inserts and erases, with
// keys that share a hash, runs of places that wrap around the table's end, and growth.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "runtime/FlatIndex.h"

namespace {

// Keys are small numbers; the hash folds them onto few values so that runs form and collide.
struct Model {
    uint32_t nHashes;
    FlatIndex index;
    std::map<FlatIndex::Id, bool> mIn;

    uint32_t HashOf(FlatIndex::Id nKey) const {
        // The high values land at the table's last places, so runs wrap past its end.
        return static_cast<uint32_t>(0xFFFFFFF0u + nKey % nHashes);
    }
    bool Has(FlatIndex::Id nKey) const {
        return index.Find(HashOf(nKey), [&](FlatIndex::Id nId) { return nId == nKey; }) == nKey;
    }
    void Insert(FlatIndex::Id nKey) {
        if (mIn[nKey]) return;
        index.Insert(HashOf(nKey), nKey);
        mIn[nKey] = true;
    }
    void Erase(FlatIndex::Id nKey) {
        index.Erase(HashOf(nKey), nKey);
        mIn[nKey] = false;
    }
};

TEST(FlatIndex, AnswersAsAMapDoesThroughInsertsErasesAndGrowth) {
    struct Case {
        uint32_t nHashes;  // distinct hash values among the keys
        int nKeys;         // keys drawn from 0 .. nKeys-1
        int nSteps;
    } kCases[] = {
        {1, 12, 400},     // every key the same hash: one run
        {3, 40, 2000},    // a few long runs that meet
        {16, 200, 5000},  // runs across the wrap at every size the table grows to
        {1000, 3000, 20000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE("hashes " + std::to_string(c.nHashes) + ", keys " + std::to_string(c.nKeys));
        Model model{c.nHashes, {}, {}};
        std::mt19937 random(c.nHashes * 7919u + static_cast<uint32_t>(c.nKeys));
        for (int nStep = 0; nStep < c.nSteps; ++nStep) {
            FlatIndex::Id nKey = random() % static_cast<uint32_t>(c.nKeys);
            if (random() % 3 == 0) {
                model.Erase(nKey);
            } else {
                model.Insert(nKey);
            }
            if (nStep % 97 == 0 || nStep == c.nSteps - 1) {
                for (FlatIndex::Id nCheck = 0; nCheck < static_cast<FlatIndex::Id>(c.nKeys);
                     ++nCheck) {
                    ASSERT_EQ(model.Has(nCheck), model.mIn[nCheck])
                        << "key " << nCheck << " at step " << nStep;
                }
            }
        }
    }
}

TEST(FlatIndex, AnEmptyOrClearedIndexFindsNothingAndErasesNothing) {
    FlatIndex index;
    auto any = [](FlatIndex::Id) { return true; };
    EXPECT_EQ(index.Find(5, any), FlatIndex::kNone);
    index.Erase(5, 1);
    index.Reserve(100);
    EXPECT_EQ(index.Find(5, any), FlatIndex::kNone);
    index.Insert(5, 1);
    EXPECT_EQ(index.Find(5, any), 1u);
    index.Clear();
    EXPECT_EQ(index.Find(5, any), FlatIndex::kNone);
}

}  // namespace
