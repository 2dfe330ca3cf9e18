// One client connection of the local OSCAR server (private to the server's sources).
#pragma once

#include <deque>
#include <map>
#include <string>

#include "tools/devserver/Server.h"

namespace devserver {

// The families the BOS service offers in 0x0001/0x0003.
constexpr uint16_t kBosFamilies[] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0009, 0x0013, 0x0015};

constexpr uint16_t kTlvSignOffCode = 0x0009;
constexpr uint16_t kSignOffElsewhere = 0x0001;
constexpr uint16_t kSignOffRate = 0x0002;
constexpr uint16_t kSignOffBadData = 0x0003;
constexpr uint16_t kSignOffBadCookie = 0x0000;

struct Server::Outgoing {
    uint64_t notBefore = 0;  // monotonic ms
    std::string bytes;
};

struct Server::Conn {
    int fd = -1;
    Service service = Service::kLogin;
    uint64_t id = 0;
    std::string peer;
    FrameSplitter in;
    std::deque<Outgoing> pending;  // waiting for their time (delay and split faults)
    size_t pendingBytes = 0;
    std::string out;  // ready for the socket
    uint16_t sequence = 0;
    uint64_t openedMs = 0;  // monotonic; a connection that never signs on is closed in time
    bool dead = false;
    bool closeAfterFlush = false;  // the last frame is queued: close once it is out
    bool lingering = false;        // half-closed after that frame, closing soon
    uint64_t lingerUntil = 0;
    bool ended = false;  // session effects (presence, on-line flag) are done
    std::string closeReason;
    bool stalled = false;   // a stage fault: reads and answers nothing from now on
    bool holdOpen = false;  // a stage fault: not closed after the login reply

    std::string uin;
    std::string md5Key;     // login: the key of the last MD5 key request
    bool signedOn = false;  // BOS: the cookie was accepted
    bool ready = false;     // BOS: client ready received, the user is on-line
    bool replaced = false;  // signed off because the UIN signed on elsewhere
    bool listActive = false;
    uint32_t status = 0;
    uint32_t signOnTime = 0;  // seconds since the epoch
    RateProfile profile;
    std::map<uint16_t, RateState> rates;
};

}  // namespace devserver
