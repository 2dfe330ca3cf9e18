// FlatIndex: a hash table of ids kept in one array, each place a key's hash and the caller's id
// for it, probed in a row from the hash. The caller keeps the keys and says when an id's key
// is the one sought, so a lookup reads a neighbouring place or two and then one key: far fewer
// cache lines than a chain of separately allocated nodes, which matters once a table of
// hundreds of thousands of keys no longer fits in the processor's caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

class FlatIndex {
public:
    using Id = std::uintptr_t;
    static constexpr Id kNone = ~Id(0);

    static uint32_t Hash(std::string_view text) {
        return static_cast<uint32_t>(std::hash<std::string_view>()(text));
    }

    // The id of the first place with this hash whose id fIs accepts, or kNone.
    template <typename Is>
    Id Find(uint32_t nHash, Is fIs) const {
        if (vSlots.empty()) return kNone;
        std::size_t nMask = vSlots.size() - 1;
        for (std::size_t i = nHash & nMask; vSlots[i].nId != kNone; i = (i + 1) & nMask) {
            if (vSlots[i].nHash == nHash && fIs(vSlots[i].nId)) return vSlots[i].nId;
        }
        return kNone;
    }

    // Adds the id under its key's hash (the caller knows the key is not there yet).
    void Insert(uint32_t nHash, Id nId) {
        if ((nUsed + 1) * 2 > vSlots.size()) Grow(nUsed + 1);
        Place(Slot{nHash, nId});
        ++nUsed;
    }

    // Takes the id out (its key had this hash); the places after it move up so that every
    // run of places stays unbroken.
    void Erase(uint32_t nHash, Id nId) {
        if (vSlots.empty()) return;
        std::size_t nMask = vSlots.size() - 1;
        std::size_t i = nHash & nMask;
        while (vSlots[i].nId != nId) {
            if (vSlots[i].nId == kNone) return;
            i = (i + 1) & nMask;
        }
        vSlots[i].nId = kNone;
        --nUsed;
        for (std::size_t j = (i + 1) & nMask; vSlots[j].nId != kNone; j = (j + 1) & nMask) {
            std::size_t nHome = vSlots[j].nHash & nMask;
            // A place may move back to i only when its home is not in (i, j].
            bool fStays = i < j ? (nHome > i && nHome <= j) : (nHome > i || nHome <= j);
            if (!fStays) {
                vSlots[i] = vSlots[j];
                vSlots[j].nId = kNone;
                i = j;
            }
        }
    }

    // Room for nKeys without growing on the way.
    void Reserve(std::size_t nKeys) {
        if (nKeys * 2 > vSlots.size()) Grow(nKeys);
    }

    void Clear() {
        vSlots.clear();
        nUsed = 0;
    }

private:
    struct Slot {
        uint32_t nHash;
        Id nId;
    };

    // At least twice nKeys places, a power of two: the table is at most half full.
    void Grow(std::size_t nKeys) {
        std::size_t nSize = vSlots.empty() ? 16 : vSlots.size();
        while (nSize < nKeys * 2) nSize *= 2;
        std::vector<Slot> vOld(nSize, Slot{0, kNone});
        vOld.swap(vSlots);
        for (const Slot& slot : vOld) {
            if (slot.nId != kNone) Place(slot);
        }
    }

    void Place(const Slot& slot) {
        std::size_t nMask = vSlots.size() - 1;
        std::size_t i = slot.nHash & nMask;
        while (vSlots[i].nId != kNone) i = (i + 1) & nMask;
        vSlots[i] = slot;
    }

    std::vector<Slot> vSlots;
    std::size_t nUsed = 0;
};
