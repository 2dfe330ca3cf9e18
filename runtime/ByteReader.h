// A bounds-checked reader over bytes from outside (the network, options.dat, INI files): every read says
// whether the bytes were there, and nothing is ever read past the end, whatever a peer or a
// damaged file holds. Numbers are big-endian unless the name says LE. A read that fails also
// sets a sticky flag (Failed), so a run of reads can be checked once at its end.
#pragma once

#include <cstddef>
#include <cstring>

class ByteReader {
public:
    ByteReader(const unsigned char* lpData, std::size_t nSize)
        : lpBytes(lpData), nLength(lpData != nullptr ? nSize : 0) {}

    std::size_t Offset() const { return nOffset; }
    std::size_t Remaining() const { return nLength - nOffset; }
    bool AtEnd() const { return nOffset >= nLength; }
    // Whether any read or move so far asked for bytes that were not there.
    bool Failed() const { return fFailed; }
    const unsigned char* Here() const { return lpBytes + nOffset; }

    // Moves to nPosition counted from the start (at most the end).
    bool Seek(std::size_t nPosition) {
        if (nPosition > nLength) return Fail();
        nOffset = nPosition;
        return true;
    }
    bool Skip(std::size_t nCount) {
        if (nCount > Remaining()) return Fail();
        nOffset += nCount;
        return true;
    }
    bool ReadBYTE(unsigned char* lpValue) {
        if (Remaining() < 1) return Fail();
        *lpValue = lpBytes[nOffset++];
        return true;
    }
    bool ReadWORD(unsigned short* lpValue) {
        if (Remaining() < 2) return Fail();
        *lpValue = static_cast<unsigned short>((lpBytes[nOffset] << 8) | lpBytes[nOffset + 1]);
        nOffset += 2;
        return true;
    }
    bool ReadDWORD(unsigned int* lpValue) {
        if (Remaining() < 4) return Fail();
        const unsigned char* p = lpBytes + nOffset;
        *lpValue = (static_cast<unsigned int>(p[0]) << 24) |
                   (static_cast<unsigned int>(p[1]) << 16) |
                   (static_cast<unsigned int>(p[2]) << 8) | p[3];
        nOffset += 4;
        return true;
    }
    bool ReadWORDLE(unsigned short* lpValue) {
        if (Remaining() < 2) return Fail();
        *lpValue = static_cast<unsigned short>(lpBytes[nOffset] | (lpBytes[nOffset + 1] << 8));
        nOffset += 2;
        return true;
    }
    bool ReadDWORDLE(unsigned int* lpValue) {
        if (Remaining() < 4) return Fail();
        const unsigned char* p = lpBytes + nOffset;
        *lpValue = p[0] | (static_cast<unsigned int>(p[1]) << 8) |
                   (static_cast<unsigned int>(p[2]) << 16) |
                   (static_cast<unsigned int>(p[3]) << 24);
        nOffset += 4;
        return true;
    }
    // Points lppOut at the next nCount bytes (no copy).
    bool ReadBytes(std::size_t nCount, const unsigned char** lppOut) {
        if (nCount > Remaining()) return Fail();
        *lppOut = lpBytes + nOffset;
        nOffset += nCount;
        return true;
    }
    // Copies the next nCount bytes into lpOut, which holds at least nCount bytes.
    bool CopyBytes(std::size_t nCount, void* lpOut) {
        if (nCount > Remaining()) return Fail();
        if (nCount > 0) memcpy(lpOut, lpBytes + nOffset, nCount);
        nOffset += nCount;
        return true;
    }
    // A line of text: a view of the bytes up to and including the next newline, or of the rest
    // when no newline follows. Fails only at the end.
    bool ReadLine(const unsigned char** lppLine, std::size_t* lpLength) {
        if (AtEnd()) return Fail();
        const void* lpNewline = std::memchr(lpBytes + nOffset, '\n', Remaining());
        std::size_t nCount = lpNewline == nullptr
                                 ? Remaining()
                                 : static_cast<const unsigned char*>(lpNewline) - Here() + 1;
        return ReadBytes(nCount, lppLine) && (*lpLength = nCount, true);
    }
    // A TLV: type, length, then a view of exactly length bytes of value.
    bool ReadTLV(unsigned short* lpType, unsigned short* lpLength, const unsigned char** lppValue) {
        std::size_t nStart = nOffset;
        if (ReadWORD(lpType) && ReadWORD(lpLength) && ReadBytes(*lpLength, lppValue)) return true;
        nOffset = nStart;
        return false;
    }

private:
    bool Fail() {
        fFailed = true;
        return false;
    }

    const unsigned char* lpBytes;
    std::size_t nLength;
    std::size_t nOffset = 0;
    bool fFailed = false;
};
