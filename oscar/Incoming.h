// Incoming instant messages (SNAC family 0x0004): messages on channels 1 and 4 and the message
// error. Parsing is kept apart from acting on a message, so the wire rules can be checked on
// bytes alone; every read goes through ByteReader (runtime/ByteReader.h) and stays inside the SNAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Secret.h"

class TCustomWinSocket;

// ---- Entry point of the SNAC dispatcher ----------------------------------------------------
// The family-4 branch of DGManager::HandleSNAC: lpSnac is the whole SNAC, header included,
// wLength its total length. Subtypes 0x0001 (message error) and 0x0007 (incoming message) are
// handled, every other subtype is ignored. Runs on the packet thread.
void HandleMessageSNAC(unsigned char* lpSnac, unsigned short wLength, TCustomWinSocket* lpSocket);

// The next incoming message starts unmarked (the server-ready reply calls this).
void ResetMessageState();

// ---- Text helpers --------------------------------------------------------------------------
// Received multi-byte text (UTF-8 Cyrillic pairs, or UCS-2 with a zero high byte) to CP1251,
// in place. lpBuf must hold wLength + 1 bytes with a zero at lpBuf[wLength]. Used on channel-4
// texts and on server-side list names only: never on channel-1 text, which is CP1251 already
// and full of the bytes 0xD0 and 0xD1.
void UniDecode(unsigned char* lpBuf, unsigned short wLength);
// The same on a copy.
std::string UniDecode(std::string_view text);

// A channel-1 UCS-2 (big-endian) text to CP1251; a trailing odd byte is ignored.
std::string DecodeUcs2(const unsigned char* lpText, std::size_t nLength);

// Smiley normalisation of relayed text (":)" becomes ":-)").
std::string NormaliseSmileys(std::string_view text);

// The roster name of a UIN, or an empty text when the roster has none, into szName of nSize
// bytes (always terminated, cut to fit).
constexpr std::size_t kGetNameSize = 64;
void GetName(const char* szUIN, char* szName, std::size_t nSize = kGetNameSize);

// ---- The parsed forms ----------------------------------------------------------------------
// ICQ UINs are shorter; a longer sender name is refused with the message.
constexpr std::size_t kMaxSenderName = 15;
// The longest text of one incoming message that reaches the interpreter, the console and
// the scripts: the ICBM service's usual message limit (its parameters' 8000 bytes). A
// relayed line with its time and nickname prefix still leaves as one message.
constexpr std::size_t kMaxIncomingText = 8000;
// A screen name from the wire that the system takes: 1 to 15 bytes, no control byte.
bool IsValidScreenName(std::string_view name);

constexpr uint16_t kIcbmSubtypeError = 0x0001;
constexpr uint16_t kIcbmSubtypeIncoming = 0x0007;
constexpr uint16_t kIcbmErrorNotLoggedIn = 0x0004;

// Old-style ICQ message types of channel 4.
enum : uint8_t {
    kMsgPlain = 0x01,
    kMsgUrl = 0x04,
    kMsgAuthRequest = 0x06,
    kMsgAuthDenied = 0x07,
    kMsgAuthGranted = 0x08,
    kMsgAdded = 0x0C,
    kMsgAutoAway = 0xE8,
    kMsgAutoBusy = 0xE9,
    kMsgAutoNA = 0xEA,
    kMsgAutoDND = 0xEB,
    kMsgAutoFFC = 0xEC,
};

// One 0x0004/0x0007 message, read from the SNAC data (the bytes after the SNAC header).
struct IncomingMessage {
    bool fBotMarked = false;
    uint16_t wChannel = 0;
    std::string strSender;
    // Channel 1: each text fragment, decoded to CP1251, in order (each one is a message).
    std::vector<std::string> vTexts;
    // Whether a text came HTML-wrapped (its markup is removed in vTexts).
    bool fHtml = false;
    // Channel 4: whether the message block (TLV 0x0005) was found, its type and its text
    // (the whole text, decoded with UniDecode).
    bool fHasBlock = false;
    uint8_t bType = 0;
    std::string strText;

    // A text may carry a password (/login): the buffers are wiped before they are freed.
    IncomingMessage() = default;
    IncomingMessage(const IncomingMessage&) = default;
    IncomingMessage& operator=(const IncomingMessage&) = default;
    ~IncomingMessage() {
        for (std::string& strOne : vTexts) WipeMemory(&strOne[0], strOne.capacity());
        WipeMemory(&strText[0], strText.capacity());
    }
};

enum class ParseResult {
    kOk,
    kTruncated,  // the header fields do not fit the SNAC
    kBadSender,  // an empty sender name or one over kMaxSenderName characters
};

ParseResult ParseIncomingMessage(const unsigned char* lpData, std::size_t nLength,
                                 IncomingMessage& msg);

// The text of a channel-4 message from its 7th byte (empty when it has 6 bytes or fewer).
std::string TextFrom7thByte(const std::string& strText);
