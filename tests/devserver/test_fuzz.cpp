// Thousands of random and mutated frames from clients, before and after sign-on: the
// server neither crashes nor hangs, and afterwards it still serves a normal session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "devserver/Eventually.h"
#include "support/LocalServer.h"
#include "support/LoopbackPeer.h"
#include "support/ScriptedUser.h"
#include "tools/devserver/Codec.h"

using devserver::EncodeFrame;
using devserver::EncodeSnac;
using devserver::Writer;
using vorbel::test::ConnectLoopback;
using vorbel::test::LocalServer;
using vorbel::test::ScriptedUser;

namespace {

constexpr int kWait = 5000;

class Fuzz {
public:
    explicit Fuzz(uint32_t seed) : rng_(seed) {}
    uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    std::string Bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(Below(256));
        return s;
    }
    // Flips, inserts, deletes or overwrites a few bytes of a valid message.
    std::string Mutate(std::string s) {
        int edits = 1 + static_cast<int>(Below(4));
        for (int i = 0; i < edits; ++i) {
            size_t at = s.empty() ? 0 : Below(static_cast<uint32_t>(s.size()));
            switch (Below(4)) {
            case 0:
                if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << Below(8)));
                break;
            case 1: s.insert(at, Bytes(1 + Below(8))); break;
            case 2:
                if (!s.empty()) s.erase(at, 1 + Below(8));
                break;
            default:
                if (!s.empty()) s[at] = static_cast<char>(Below(2) ? 0xFF : 0x00);
            }
        }
        return s;
    }

private:
    std::mt19937 rng_;
};

// Valid SNAC bodies of every kind the server handles, to mutate.
std::vector<std::pair<std::pair<uint16_t, uint16_t>, std::string>> Seeds() {
    Writer item;
    item.U16(6).Bytes("100003").U16(0).U16(300).U16(0).U16(10).Tlv(0x0131, "Fuzzy!");
    Writer block;
    block.U8(5).U8(1).U16(1).U8(1).U8(1).U8(1).U16(9).U16(0).U16(0).Bytes("hello");
    Writer msg;
    msg.Bytes("COOKIE!!").U16(1).U8(6).Bytes("100003").Tlv(0x0002, block.str()).Tlv(0x0003, "");
    Writer old;
    old.U32LE(100002).U8(1).U8(0).U16LE(3).Bytes("abc");
    Writer msg4;
    msg4.Bytes("COOKIE44").U16(4).U8(6).Bytes("100003").Tlv(0x0005, old.str());
    Writer auth;
    auth.U8(6).Bytes("100003").U16(3).Bytes("why").U16(0);
    Writer reply;
    reply.U8(6).Bytes("100003").U8(1).U16(0);
    Writer versions;
    versions.U16(1).U16(3).U16(2).U16(1).U16(0x13).U16(4);
    return {{{0x0001, 0x0017}, versions.str()},
            {{0x0001, 0x0006}, ""},
            {{0x0001, 0x001E}, Writer().TlvU32(6, 0x10000020).Take()},
            {{0x0001, 0x0002}, versions.str()},
            {{0x0002, 0x0002}, ""},
            {{0x0003, 0x0002}, ""},
            {{0x0004, 0x0004}, ""},
            {{0x0004, 0x0006}, msg.str()},
            {{0x0004, 0x0006}, msg4.str()},
            {{0x0009, 0x0002}, ""},
            {{0x0013, 0x0002}, ""},
            {{0x0013, 0x0004}, ""},
            {{0x0013, 0x0007}, ""},
            {{0x0013, 0x0008}, item.str()},
            {{0x0013, 0x0009}, item.str()},
            {{0x0013, 0x000A}, item.str()},
            {{0x0013, 0x0018}, auth.str()},
            {{0x0013, 0x001A}, reply.str()},
            {{0x7777, 0x0001}, "unknown family"}};
}

TEST(DevserverFuzz, RandomAndMutatedFramesNeverBreakTheServer) {
    LocalServer::Options o;
    o.rateEnforcement = false;  // the fuzzing session must not be signed off for its pace
    LocalServer server(o);
    server.AddAccount("100002", "annpass", "Ann");
    server.AddAccount("100003", "bobpass", "Bob");
    ASSERT_TRUE(server.Start());
    Fuzz fuzz(20261218);

    // Before sign-on: random bytes, random frames and mutated login requests on both services.
    Writer login;
    login.U32(1).Tlv(1, "100002").Tlv(2, devserver::Roast("annpass")).Tlv(3, "DEVI");
    for (int conn = 0; conn < 300; ++conn) {
        uint16_t port = conn % 2 ? server.BosPort() : server.LoginPort();
        int fd = ConnectLoopback(port);
        ASSERT_GE(fd, 0) << "connection " << conn;
        std::string out;
        for (int i = 0; i < 12; ++i) {
            switch (fuzz.Below(3)) {
            case 0: out += fuzz.Bytes(fuzz.Below(64)); break;
            case 1:
                out += EncodeFrame(static_cast<uint8_t>(fuzz.Below(8)), 0,
                                   fuzz.Bytes(fuzz.Below(300)));
                break;
            default: out += EncodeFrame(1, 0, fuzz.Mutate(login.str()));
            }
        }
        ssize_t ignored = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        (void)ignored;
        close(fd);
    }

    // After sign-on: mutated and random SNACs through the real dispatcher.
    ScriptedUser ann("100002", "annpass"), bob("100003", "bobpass");
    ASSERT_TRUE(ann.Login(server));
    ASSERT_TRUE(bob.Login(server));
    auto seeds = Seeds();
    int frames = 0;
    for (int i = 0; i < 20000; ++i, ++frames) {
        const auto& seed = seeds[fuzz.Below(static_cast<uint32_t>(seeds.size()))];
        std::string body = fuzz.Below(4) ? fuzz.Mutate(seed.second) : fuzz.Bytes(fuzz.Below(100));
        std::string snac = EncodeSnac(seed.first.first, seed.first.second, fuzz.Below(1u << 31),
                                      body);
        if (fuzz.Below(20) == 0) snac.resize(fuzz.Below(10));  // shorter than a header
        // Any channel but 4, which would end the session the fuzzing goes through.
        static const uint8_t kChannels[] = {0, 1, 3, 5, 6, 7, 0x2A, 0xFF};
        uint8_t channel = fuzz.Below(10) ? 2 : kChannels[fuzz.Below(8)];
        ann.SendRaw(EncodeFrame(channel, 0, snac));
    }
    EXPECT_EQ(frames, 20000);
    // 0x0001/0x0011 is in no seed: once it is recorded, every frame before it was handled.
    ann.SendSnac(0x0001, 0x0011, 1, Writer().U32(0).Take());
    EXPECT_TRUE(server.WaitForSnac("100002", 0x0001, 0x0011, 20000));
    EXPECT_TRUE(ann.Connected());

    // With rate enforcement on, a flood of mutated SNACs ends in the rate sign-off.
    server.SetRateEnforcement(true);
    ScriptedUser carol("100002", "annpass");  // a second session of the UIN: ann is signed off
    ASSERT_TRUE(carol.Login(server));
    for (int i = 0; i < 3000 && carol.Connected(); ++i) {
        const auto& seed = seeds[fuzz.Below(static_cast<uint32_t>(seeds.size()))];
        carol.SendSnac(seed.first.first, seed.first.second, i, fuzz.Mutate(seed.second));
    }
    auto end = carol.WaitSignOff(kWait);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 2);
    EXPECT_EQ(server.GetCounters("100002").rateDisconnects, 1u);
    server.SetRateEnforcement(false);
    ASSERT_TRUE(ann.Login(server));

    // A mangled start marker at the end gets the session signed off, nothing worse.
    ann.SendRaw(fuzz.Bytes(3).replace(0, 1, "\x01"));
    EXPECT_TRUE(ann.WaitClosed(kWait));

    // The server still serves normal sessions.
    ScriptedUser fresh("100002", "annpass");
    ASSERT_TRUE(fresh.Login(server));
    fresh.SendText("100003", "still alive");
    EXPECT_TRUE(bob.WaitMessage("still alive", kWait));
    EXPECT_TRUE(server.Running());
}

}  // namespace
