// MD5 (RFC 1321) for the OSCAR MD5 login, where the protocol fixes the hash: not for
// anything that needs a secure digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Md5 {
public:
    using Digest = std::array<unsigned char, 16>;

    Md5();
    ~Md5();  // the buffered input may be a password: wiped
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Update(const void* lpData, std::size_t nLength);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    Digest Final();

    static Digest Of(std::string_view text);

private:
    void Block(const unsigned char* lpBlock);

    uint32_t adwState[4];
    uint64_t qwBytes = 0;
    unsigned char abBuffer[64];
};

// The suffix every MD5 login digest ends with (a protocol constant).
constexpr std::string_view kMd5LoginSuffix = "AOL Instant Messenger (SM)";

// The digest of the MD5 login: MD5(key, MD5(password), the protocol's fixed suffix).
Md5::Digest OscarMd5Login(std::string_view key, std::string_view password);
