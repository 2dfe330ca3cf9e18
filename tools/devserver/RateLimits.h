// Rate classes of the local OSCAR server: the profiles it announces in 0x0001/0x0007
// and the per-session enforcement with the OSCAR level formula
//   level = min(max, (level * (W - 1) + elapsed_ms) / W).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

struct RateClass {
    uint16_t id = 0;
    uint32_t window = 0;
    uint32_t clear = 0;
    uint32_t alert = 0;
    uint32_t limit = 0;
    uint32_t disconnect = 0;
    uint32_t max = 0;
    std::vector<std::pair<uint16_t, uint16_t>> members;  // (family, subtype)
};

struct RateProfile {
    std::string name;
    std::vector<RateClass> classes;

    // The class id of a SNAC, 0 when no class lists it (such SNACs are not limited).
    uint16_t ClassOf(uint16_t family, uint16_t subtype) const;
    const RateClass* Find(uint16_t id) const;

    // The numbers one public server re-implementation sends, message sends in class 3.
    static RateProfile Default();
    // The same without class 3: message sends fall into class 1.
    static RateProfile WithoutClass3();
    // Built-in profiles by name ("default", "no-class3"), else a profile file:
    //   class ID WINDOW CLEAR ALERT LIMIT DISCONNECT MAX
    //   member ID FAMILY/SUBTYPE [FAMILY/SUBTYPE ...]      (numbers decimal or 0x hex)
    // '#' starts a comment line.
    static bool Load(const std::string& nameOrPath, RateProfile& out, std::string& error);
    static bool Parse(const std::string& text, RateProfile& out, std::string& error);
};

enum class RateEvent {
    kNone,        // the SNAC passes
    kWarning,     // the level fell below the alert level: warn, the SNAC passes
    kLimited,     // the level fell below the limit level: notice, the SNAC is dropped
    kDropped,     // still limited: the SNAC is dropped without a new notice
    kCleared,     // the level rose above the clear level again: notice, the SNAC passes
    kDisconnect,  // the level fell below the disconnect level: sign the session off
};

enum RateNoticeCode : uint16_t {
    kRateChanged = 0x0001,
    kRateWarning = 0x0002,
    kRateLimit = 0x0003,
    kRateClear = 0x0004,
};

// One session's level in one class.
struct RateState {
    uint32_t level = 0;
    uint64_t lastMs = 0;
    bool alerted = false;
    bool limited = false;

    void Reset(const RateClass& c, uint64_t nowMs);
    // Applies one received SNAC of the class at nowMs and says what follows.
    RateEvent OnSnac(const RateClass& c, uint64_t nowMs);
    // The state byte of a class record: 0 clear, 1 alert, 2 limited.
    uint8_t StateByte() const { return limited ? 2 : alerted ? 1 : 0; }
};

// The formula alone, for tests and for the server: 64-bit arithmetic, result capped.
uint32_t NextLevel(uint32_t level, uint32_t window, uint64_t elapsedMs, uint32_t max);

}  // namespace devserver
