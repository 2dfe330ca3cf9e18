// Memory for secrets: the passwords the bot must keep live in one page-aligned region that a
// core dump leaves out (MADV_DONTDUMP) and that is locked in RAM where the system permits;
// every transient copy is wiped with WipeMemory, which the compiler cannot remove.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class String;

// Zeroes the bytes; never optimised away as a dead store.
void WipeMemory(void* lpData, std::size_t nBytes);
// Zeroes a stretch of the calling thread's stack below the caller's frame, where the
// functions it called before (file readers, parsers) left their lines and buffers.
void WipeStack();
// Wipes the whole region and gives it back to the system (Unload, once every thread of the
// client has ended). Every SecretText is then empty; the next use maps a fresh region.
void ReleaseSecrets();

// A zero-terminated text of at most kMaxLength bytes held in the region. It takes its slot on
// first use and wipes it when it ends. Reads and writes of one text are the caller's to
// serialise (as for the char arrays it replaces).
class SecretText {
public:
    static constexpr std::size_t kMaxLength = 127;

    constexpr SecretText() = default;
    ~SecretText();
    // A copy is a slot of its own with the same text.
    SecretText(const SecretText& other) { *this = other.c_str(); }
    SecretText& operator=(const SecretText& other) {
        if (this != &other) *this = other.c_str();
        return *this;
    }

    // The text's own bytes (kMaxLength + 1 of them), to read or to write in place.
    operator char*() const { return Data(); }
    char* Data() const;
    const char* c_str() const { return Data(); }
    bool IsEmpty() const { return Data()[0] == '\0'; }
    // Copies the text, cut at kMaxLength bytes; the rest of the slot is zeroed.
    SecretText& operator=(const char* szText);
    SecretText& operator=(const String& strText);
    void Clear();
    bool operator==(const std::string& strText) const { return strText == c_str(); }
    bool operator!=(const std::string& strText) const { return strText != c_str(); }

private:
    mutable char* lpSlot = nullptr;
    mutable unsigned nGeneration = 0;
};

// An allocator that wipes what it frees, for standard containers that carry secrets
// (a file's bytes, a packet being built).
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* lpData, std::size_t n) {
        WipeMemory(lpData, n * sizeof(T));
        std::allocator<T>().deallocate(lpData, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const WipingAllocator<U>&) const {
        return false;
    }
};

// A byte string whose every buffer is wiped when it is freed or outgrown. Its short-string
// buffer lives inside the object: call Wipe() before a local one ends.
class WipedString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
public:
    using std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>::basic_string;
    ~WipedString() { Wipe(); }
    void Wipe() {
        WipeMemory(&(*this)[0], capacity());
        clear();
    }
};
