// Sending instant messages: every reply of the interpreter, every relayed chat line and
// every script text becomes an ICBM send (0x0004/0x0006, channel 1) in the outgoing queue.
// Relayed lines waiting for the same member are joined into one packet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "oscar/DGManager.h"

#include "runtime/String.h"

class TCustomWinSocket;

// SNAC request id of every message; advanced once per message queued as a new packet.
// Touched only under hSemSndMessage.
extern unsigned int dwMesNum;

// The two message cookies, as two 32-bit halves: the bot-mark cookie on everything the bot
// says itself (replies, relayed lines), so that another bot of this kind never interprets
// it; the plain cookie on script texts.
constexpr unsigned int kBotCookieHigh = 0x766F7262;    // "vorb"
constexpr unsigned int kBotCookieLow = 0x656C4254;     // "elBT"
constexpr unsigned int kPlainCookieHigh = 0x766F7262;  // "vorb"
constexpr unsigned int kPlainCookieLow = 0x656C4D53;   // "elMS"

// Most wire bytes of joined text (waiting line, CR LF, new line) in one relayed packet.
constexpr std::size_t kJoinLimit = 212;
// FLAP header, SNAC header and the fixed ICBM fields around the recipient and the text.
constexpr std::size_t kIcbmOverhead = 44;

// A CP1251 text as it goes on the wire to a recipient: pure ASCII (and every text under
// [User] Charset=cp1251) as its own bytes with charset 0; any other as UCS-2 big-endian
// with charset 2, which every client decodes whatever its own default encoding. To a
// recipient whose client sends HTML (oscar/HtmlPeers.h) the text goes as HTML first.
constexpr unsigned short kCharsetAscii = 0x0000;
constexpr unsigned short kCharsetUcs2 = 0x0002;
struct WireText {
    unsigned short wCharset = kCharsetAscii;
    std::string strBytes;
};
WireText ToWireText(std::string_view text, std::string_view recipient = {});
// The number of bytes ToWireText gives.
std::size_t WireTextLength(std::string_view text, std::string_view recipient = {});

// Most wire bytes of text one message of a recipient of nRecipientLength characters can
// carry; longer texts leave as several messages, in order.
std::size_t MaxMessageText(std::size_t nRecipientLength);

// szFrom: sender UIN (relays only), szTo: recipient UIN, lpSocket null: the main connection.
// fDirect: queue as an ordinary packet (replies, scripts); off: a relayed chat line, joined
// with a waiting one when possible. fBotMark: the bot-mark cookie instead of the plain one.
void SendMessageICQ(char* szFrom, char* szTo, String strText, TCustomWinSocket* lpSocket,
                    bool fDirect, bool fBotMark);
void SendMessageICQ(char* szFrom, char* szTo, String strText, void* lpSocket, bool fDirect,
                    bool fBotMark);
void SendMessageICQ(char* szFrom, char* szTo, char* szText, void* lpSocket, bool fDirect,
                    bool fBotMark);

// While the bot is not in session (connecting, setting up, or between a loss and the
// reconnect) every message waits in the outage queue, and so do the messages a lost
// session's outgoing queue still held; they leave in order once the next session is set up.
// At most kOutageLimit wait; beyond that the oldest is dropped and the console says so.
constexpr std::size_t kOutageLimit = 1024;
// Takes back the messages of a cleared outgoing queue (DGManager::EmptyQueue's hand-back).
void KeepUnsentMessages(std::vector<QueuedPacket>&& vMessages);
// Sends what waits, in order (called once the session is set up).
void SendOutageQueue();
// Messages waiting, and dropped because the outage queue was full (since start-up).
std::size_t OutageQueueLength();
unsigned long OutageDropped();
void ClearOutageQueue();

// The script natives' sends: by roster name, and by UIN text (plain cookie, direct).
void SendToName(char* szName, char* szText);
void SendOnUIN(char* szUIN, char* szText);
void SendOnUIN(char* szUIN, String strText);
