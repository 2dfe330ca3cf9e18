// A bounds-checked reader over bytes from the network: every read says whether the bytes
// were there, and nothing is ever read past the end, whatever a peer sends. Numbers are
// big-endian unless the name says LE.
#pragma once

#include <cstddef>
#include <cstring>

class WireReader {
public:
    WireReader(const unsigned char* lpData, std::size_t nSize)
        : lpBytes(lpData), nLength(lpData != nullptr ? nSize : 0) {}

    std::size_t Offset() const { return nOffset; }
    std::size_t Remaining() const { return nLength - nOffset; }
    bool AtEnd() const { return nOffset >= nLength; }
    const unsigned char* Here() const { return lpBytes + nOffset; }

    bool Skip(std::size_t nCount) {
        if (nCount > Remaining()) return false;
        nOffset += nCount;
        return true;
    }
    bool ReadBYTE(unsigned char* lpValue) {
        if (Remaining() < 1) return false;
        *lpValue = lpBytes[nOffset++];
        return true;
    }
    bool ReadWORD(unsigned short* lpValue) {
        if (Remaining() < 2) return false;
        *lpValue = static_cast<unsigned short>((lpBytes[nOffset] << 8) | lpBytes[nOffset + 1]);
        nOffset += 2;
        return true;
    }
    bool ReadDWORD(unsigned int* lpValue) {
        if (Remaining() < 4) return false;
        const unsigned char* p = lpBytes + nOffset;
        *lpValue = (static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16) |
                   (static_cast<unsigned int>(p[2]) << 8) | p[3];
        nOffset += 4;
        return true;
    }
    bool ReadWORDLE(unsigned short* lpValue) {
        if (Remaining() < 2) return false;
        *lpValue = static_cast<unsigned short>(lpBytes[nOffset] | (lpBytes[nOffset + 1] << 8));
        nOffset += 2;
        return true;
    }
    bool ReadDWORDLE(unsigned int* lpValue) {
        if (Remaining() < 4) return false;
        const unsigned char* p = lpBytes + nOffset;
        *lpValue = p[0] | (static_cast<unsigned int>(p[1]) << 8) |
                   (static_cast<unsigned int>(p[2]) << 16) | (static_cast<unsigned int>(p[3]) << 24);
        nOffset += 4;
        return true;
    }
    // Points lppOut at the next nCount bytes (no copy).
    bool ReadBytes(std::size_t nCount, const unsigned char** lppOut) {
        if (nCount > Remaining()) return false;
        *lppOut = lpBytes + nOffset;
        nOffset += nCount;
        return true;
    }
    // Copies the next nCount bytes into lpOut, which holds at least nCount bytes.
    bool CopyBytes(std::size_t nCount, void* lpOut) {
        if (nCount > Remaining()) return false;
        if (nCount > 0) memcpy(lpOut, lpBytes + nOffset, nCount);
        nOffset += nCount;
        return true;
    }
    // A TLV: type, length, then a view of exactly length bytes of value.
    bool ReadTLV(unsigned short* lpType, unsigned short* lpLength, const unsigned char** lppValue) {
        std::size_t nStart = nOffset;
        if (ReadWORD(lpType) && ReadWORD(lpLength) && ReadBytes(*lpLength, lppValue)) return true;
        nOffset = nStart;
        return false;
    }

private:
    const unsigned char* lpBytes;
    std::size_t nLength;
    std::size_t nOffset = 0;
};
