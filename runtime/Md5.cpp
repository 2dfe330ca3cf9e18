// MD5 as RFC 1321 gives it: 64-byte blocks, four rounds of sixteen steps.
#include "runtime/Md5.h"

#include <algorithm>
#include <cstring>

namespace {

// The same barrier as WipeMemory (runtime/Secret.h); repeated here because the local server
// builds this file without the rest of the runtime.
void Wipe(void* lpData, std::size_t nBytes) {
    std::memset(lpData, 0, nBytes);
    // The asm claims to read the memory, so the compiler cannot drop the memset as a dead store on
    // a buffer about to go out of scope.
    asm volatile("" : : "r"(lpData) : "memory");
}

constexpr uint32_t kInit[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// The sine-derived constants, step by step.
constexpr uint32_t kSine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// The rotation of each step, four per round.
constexpr unsigned kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 to 31, since a shift by 32 is undefined; the values in kShift run from 4 to
// 23.
uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Md5::Md5() { std::memcpy(adwState, kInit, sizeof adwState); }

Md5::~Md5() { Wipe(abBuffer, sizeof abBuffer); }

// Folds one 64-byte block into adwState. The words are assembled byte by byte, low byte first, so
// bytes 01 02 03 04 give 0x04030201 on a host of either byte order.
void Md5::Block(const unsigned char* lpBlock) {
    uint32_t m[16];
    for (unsigned i = 0; i < 16; ++i)
        m[i] = uint32_t(lpBlock[4 * i]) | uint32_t(lpBlock[4 * i + 1]) << 8 |
               uint32_t(lpBlock[4 * i + 2]) << 16 | uint32_t(lpBlock[4 * i + 3]) << 24;
    uint32_t a = adwState[0], b = adwState[1], c = adwState[2], d = adwState[3];
    for (unsigned i = 0; i < 64; ++i) {
        unsigned nRound = i / 16;
        uint32_t f;
        unsigned g;
        // Each round has its own mixing function f and its own order g of reading the sixteen
        // words. Round 1 starts at word 1 (5 * 16 + 1 = 81, 81 % 16) and goes on to 6; round 2
        // starts 5, 8; round 3 starts 0, 7.
        switch (nRound) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        // The four variables shift roles at each step. The old d is kept in t because d is
        // overwritten before it becomes the new a, and b is updated last since c needs its old
        // value.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + f + kSine[i] + m[g], kShift[nRound][i % 4]);
        a = t;
    }
    // The block's result is added to the earlier state, not stored over it, which chains each
    // block to those before it.
    adwState[0] += a;
    adwState[1] += b;
    adwState[2] += c;
    adwState[3] += d;
    // m is a plain copy of the input block, so it is wiped like the buffer.
    Wipe(m, sizeof m);
}

void Md5::Update(const void* lpData, std::size_t nLength) {
    const unsigned char* lpIn = static_cast<const unsigned char*>(lpData);
    // The fill of abBuffer is not stored but derived from the byte count, so it must be read
    // before nLength is added. With 10 bytes held, 70 more fill the block with 54, run it, and
    // leave 16 buffered.
    std::size_t nHave = qwBytes % 64;
    qwBytes += nLength;
    while (nLength > 0) {
        std::size_t nTake = std::min<std::size_t>(64 - nHave, nLength);
        std::memcpy(abBuffer + nHave, lpIn, nTake);
        nHave += nTake;
        lpIn += nTake;
        nLength -= nTake;
        if (nHave == 64) {
            Block(abBuffer);
            nHave = 0;
        }
    }
}

// Padding and length go through Update, which also advances qwBytes and adwState, so the object
// cannot carry on with the same message afterwards.
Md5::Digest Md5::Final() {
    // Taken before the padding, which would otherwise be counted in the message length.
    uint64_t qwBits = qwBytes * 8;
    static const unsigned char kPad[64] = {0x80};
    std::size_t nHave = qwBytes % 64;
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. With 3 bytes held it adds
    // 53; with 60 it adds 60 and spills into another block. The most is 64, at 56 held, which is
    // all kPad has.
    Update(kPad, nHave < 56 ? 56 - nHave : 120 - nHave);
    unsigned char abLength[8];
    for (unsigned i = 0; i < 8; ++i) abLength[i] = static_cast<unsigned char>(qwBits >> (8 * i));
    // These 8 bytes complete the block, so Update runs Block on it and leaves nothing buffered.
    Update(abLength, sizeof abLength);
    Digest digest;
    for (unsigned i = 0; i < 16; ++i)
        digest[i] = static_cast<unsigned char>(adwState[i / 4] >> (8 * (i % 4)));
    return digest;
}

Md5::Digest Md5::Of(std::string_view text) {
    Md5 md5;
    md5.Update(text);
    return md5.Final();
}

Md5::Digest OscarMd5Login(std::string_view key, std::string_view password) {
    // The password enters as its 16 raw digest bytes, not as hex text.
    Md5::Digest passwordDigest = Md5::Of(password);
    Md5 md5;
    md5.Update(key);
    md5.Update(passwordDigest.data(), passwordDigest.size());
    md5.Update(kMd5LoginSuffix);
    // Update has already taken the bytes in, so the local copy can be wiped before Final.
    Wipe(passwordDigest.data(), passwordDigest.size());
    return md5.Final();
}
