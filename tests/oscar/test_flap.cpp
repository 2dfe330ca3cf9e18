// FLAP framing: the builder's exact bytes and its bounds, the received-frame queue, and the
// reader of one frame against a loopback peer that sends in pieces, cuts off or garbles.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oscar/Flap.h"
#include "runtime/ByteReader.h"
#include "runtime/Sinhro.h"
#include "tests/oscar/EngineFixture.h"

using vorbel::test::Connection;
using vorbel::test::EngineTest;

namespace {

using Bytes = std::vector<uint8_t>;

// Each swap comes in two forms: called with a value it returns the swapped number, called with a
// pointer it changes the variable itself and the result is read back from there.
TEST(ByteOrder, SwapsWordsAndDoubleWordsInPlaceAndByValue) {
    EXPECT_EQ(SwapWORD(static_cast<unsigned short>(0x1234)), 0x3412);
    EXPECT_EQ(SwapDWORD(0x12345678u), 0x78563412u);
    unsigned short w = 0xA1B2;
    SwapWORD(&w);
    EXPECT_EQ(w, 0xB2A1);
    unsigned int dw = 0x01020304u;
    SwapDWORD(&dw);
    EXPECT_EQ(dw, 0x04030201u);
}

// The header takes ten bytes: family, subtype and flags of two bytes each, then a four-byte
// request id, all big-endian on the wire. Nine bytes of the same array are therefore one short and
// must be refused, not half parsed.
TEST(SnacHeader, ParsesInHostOrderAndRefusesShortInput) {
    const unsigned char aSnac[] = {0x00, 0x04, 0x00, 0x07, 0x80, 0x01, 0x11, 0x22, 0x33, 0x44};
    SnacHead head;
    ASSERT_TRUE(GetSnacHead(aSnac, sizeof(aSnac), &head));
    EXPECT_EQ(head.wFamily, 4);
    EXPECT_EQ(head.wSubtype, 7);
    EXPECT_EQ(head.wFlags, 0x8001);
    EXPECT_EQ(head.dwRequestId, 0x11223344u);
    EXPECT_FALSE(GetSnacHead(aSnac, 9, &head));
}

// A failed read must leave the offset where it was. The TLV claims five value bytes but three
// follow, so ReadTLV fails and the next ReadDWORD starts again at byte 0, giving the same type and
// length as 0x00030005. The second ReadDWORD finds three bytes left and also moves nothing, which
// is why Skip(3) lands exactly on the end.
TEST(WireReaderBounds, NeverReadsPastTheEnd) {
    const unsigned char aBytes[] = {0x00, 0x03, 0x00, 0x05, 'D', 'E', 'V'};
    ByteReader reader(aBytes, sizeof(aBytes));
    unsigned short wType, wLength;
    const unsigned char* lpValue = nullptr;
    EXPECT_FALSE(reader.ReadTLV(&wType, &wLength, &lpValue));  // claims 5, holds 3
    EXPECT_EQ(reader.Offset(), 0u);
    unsigned int dw;
    EXPECT_TRUE(reader.ReadDWORD(&dw));
    EXPECT_EQ(dw, 0x00030005u);
    EXPECT_FALSE(reader.ReadDWORD(&dw));
    EXPECT_TRUE(reader.Skip(3));
    EXPECT_TRUE(reader.AtEnd());
}

// Little-endian reads take the lowest byte first: 01 02 becomes 0x0201, and after Seek(1) the
// bytes 02 03 04 05 become 0x05040302. Failed() is sticky, so a caller can do a run of reads and
// check once at the end; neither Seek nor a later good read resets it.
TEST(WireReaderBounds, ReadsBothByteOrdersAndAFailedReadStaysSeen) {
    const unsigned char aBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    ByteReader reader(aBytes, sizeof(aBytes));
    unsigned short w = 0;
    unsigned int dw = 0;
    EXPECT_TRUE(reader.ReadWORDLE(&w));
    EXPECT_EQ(w, 0x0201);
    EXPECT_TRUE(reader.Seek(1));
    EXPECT_TRUE(reader.ReadDWORDLE(&dw));
    EXPECT_EQ(dw, 0x05040302u);
    EXPECT_FALSE(reader.Failed());
    EXPECT_FALSE(reader.ReadWORDLE(&w));  // nothing left
    EXPECT_TRUE(reader.Failed());
    EXPECT_TRUE(reader.Seek(0));
    EXPECT_TRUE(reader.ReadWORD(&w));
    EXPECT_EQ(w, 0x0102);
    EXPECT_TRUE(reader.Failed()) << "a later good read does not clear the failure";
    // Moving past the end fails and leaves the place as it was.
    ByteReader other(aBytes, sizeof(aBytes));
    EXPECT_TRUE(other.Seek(sizeof(aBytes)));
    EXPECT_TRUE(other.AtEnd());
    EXPECT_FALSE(other.Seek(sizeof(aBytes) + 1));
    EXPECT_EQ(other.Offset(), sizeof(aBytes));
    EXPECT_TRUE(other.Failed());
}

// The INI files are split into lines by the same reader: each line keeps its newline, the last
// may have none, and a zero byte or a lone CR stays inside the line that holds it.
TEST(WireReaderBounds, SplitsTextIntoLinesWithoutLosingAByte) {
    struct Case {
        std::string strText;
        std::vector<std::string> vLines;
    };
    // The case with a zero byte passes its length of 6 explicitly, because a std::string built
    // from a bare literal would stop at the zero and the case would no longer test it.
    const std::vector<Case> vCases = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a\n"}},
        {"a\r\nb", {"a\r\n", "b"}},
        {"\n\n", {"\n", "\n"}},
        {std::string("x\0y\rz\n", 6) + "w", {std::string("x\0y\rz\n", 6), "w"}},
    };
    for (const Case& c : vCases) {
        ByteReader reader(reinterpret_cast<const unsigned char*>(c.strText.data()),
                          c.strText.size());
        std::vector<std::string> vGot;
        const unsigned char* lpLine = nullptr;
        std::size_t nLength = 0;
        // Empty text yields no line at all, not one empty line, so the loop body does not run for
        // the first case. Lines are copied by pointer and length since they may hold zero bytes.
        while (reader.ReadLine(&lpLine, &nLength))
            vGot.emplace_back(reinterpret_cast<const char*>(lpLine), nLength);
        EXPECT_EQ(vGot, c.vLines) << c.strText;
        EXPECT_TRUE(reader.AtEnd());
    }
}

class BuilderTest : public EngineTest {
protected:
    // Copies the packet still open in the builder, FLAP header included, so it has to be called
    // before SendPacket or DiscardPacket ends that packet.
    Bytes Built() {
        const unsigned char* p = lpdgManager->PacketBytes();
        return Bytes(p, p + lpdgManager->PacketLength());
    }
};

// The length field counts what follows the six-byte FLAP header: ten bytes of SNAC header plus one
// word make 0x0C. The sequence bytes are still zero while the packet is being built.
TEST_F(BuilderTest, ChannelTwoPacketHasTheExactBytes) {
    ASSERT_TRUE(lpdgManager->CreatePacket(2));
    lpdgManager->AddSNAC(1, 0x17, 0);
    lpdgManager->AddWORD(1);
    EXPECT_EQ(Built(), (Bytes{0x2A, 0x02, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x17, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
    lpdgManager->DiscardPacket();
}

TEST_F(BuilderTest, AppendsAreBigEndianAndTlvsCarryTheirLength) {
    ASSERT_TRUE(lpdgManager->CreatePacket(1));
    lpdgManager->AddDWORD(1);
    lpdgManager->AddTLVSTR(3, 4, "DEVI");
    lpdgManager->AddTLVBYTE(0x10, 0xAB);
    lpdgManager->AddTLVWORD(0x16, 0x010A);
    lpdgManager->AddTLVDWORD(0x14, 0x01020304);
    lpdgManager->AddBYTE(0xFE);
    // The length 0x20 is the sum of the appends: 4 for the double word, 8, 5, 6 and 8 for the four
    // TLVs with their four-byte heads, and 1 for the last byte, 32 in all. It is already right
    // before the packet is sent.
    EXPECT_EQ(Built(), (Bytes{0x2A, 0x01, 0x00, 0x00, 0x00, 0x20,             //
                              0x00, 0x00, 0x00, 0x01,                         //
                              0x00, 0x03, 0x00, 0x04, 'D',  'E',  'V',  'I',  //
                              0x00, 0x10, 0x00, 0x01, 0xAB,                   //
                              0x00, 0x16, 0x00, 0x02, 0x01, 0x0A,             //
                              0x00, 0x14, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0xFE}));
    lpdgManager->DiscardPacket();
}

// SendPacket closes the open packet, so the second call has nothing to send: it writes its one
// complaint and must leave the queue at a single entry. With a null socket the packet simply stays
// queued, where Queue() can read it back.
TEST_F(BuilderTest, SendPacketQueuesACopyAndASecondCallOnlyComplains) {
    ASSERT_TRUE(lpdgManager->CreatePacket(2));
    lpdgManager->AddSNAC(2, 2, 0);
    lpdgManager->SendPacket(nullptr, false);
    EXPECT_FALSE(lpdgManager->IsPacketOpen());
    testing::internal::CaptureStderr();
    lpdgManager->SendPacket(nullptr, false);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(strErr, "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0! "
                      "\xD0\x9F\xD0\xBE\xD0\xBF\xD1\x8B\xD1\x82\xD0\xBA\xD0\xB0 "
                      "\xD0\xBE\xD1\x82\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xB8\xD1\x82\xD1\x8C "
                      "\xD0\xBF\xD1\x83\xD1\x81\xD1\x82\xD0\xBE\xD0\xB9 "
                      "\xD0\xBF\xD0\xB0\xD0\xBA\xD0\xB5\xD1\x82!\n");
    std::vector<QueuedPacket> vQueue = Queue();
    ASSERT_EQ(vQueue.size(), 1u);
    EXPECT_EQ(vQueue[0].vBytes, (Bytes{0x2A, 0x02, 0, 0, 0, 10, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0}));
    // The builder was given back: a second packet can be started at once.
    ASSERT_TRUE(lpdgManager->CreatePacket(2));
    lpdgManager->DiscardPacket();
}

TEST_F(BuilderTest, APacketThatWouldOverrunTheBufferIsRefusedWithOneLine) {
    ASSERT_TRUE(lpdgManager->CreatePacket(2));
    lpdgManager->AddSNAC(4, 6, 0);
    // The filler is the buffer size less both headers, so that the packet ends on the buffer's
    // last byte. This pins the limit from both sides: exactly full is accepted, one byte more is
    // not.
    std::vector<char> vBig(kBuildBufferSize - kFlapHeaderSize - kSnacHeaderSize, 'x');
    lpdgManager->AddSTR(static_cast<unsigned short>(vBig.size()), vBig.data());  // exactly full
    EXPECT_FALSE(lpdgManager->IsPacketSpoilt());
    EXPECT_EQ(lpdgManager->PacketLength(), kBuildBufferSize);
    testing::internal::CaptureStderr();
    // The first append past the end writes the complaint; the two after it stay silent, hence one
    // newline for three refused calls. None of them changes the length, so no partial TLV is left
    // behind.
    lpdgManager->AddBYTE(1);
    lpdgManager->AddTLVSTR(2, 100, vBig.data());
    lpdgManager->AddWORD(1);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(strErr.begin(), strErr.end(), '\n'), 1) << strErr;
    EXPECT_EQ(lpdgManager->PacketLength(), kBuildBufferSize);
    // A spoilt packet is dropped by SendPacket instead of being queued cut short, and the next
    // CreatePacket starts with the mark cleared.
    lpdgManager->SendPacket(nullptr, false);
    EXPECT_EQ(lpdgManager->QueueLength(), 0u);
    ASSERT_TRUE(lpdgManager->CreatePacket(2));
    EXPECT_FALSE(lpdgManager->IsPacketSpoilt());
    lpdgManager->DiscardPacket();
}

// Builds a frame as it comes off the wire: sequence and length are stored byte-swapped, and
// DataLength() gives the length back in host order. The data block is allocated even for an empty
// frame, so delete[] fits in either case; the memcpy is skipped then because an empty vector's
// data() may be null.
FlapPack MakePack(unsigned char bChannel, const Bytes& vData) {
    FlapPack fp;
    fp.bStart = kFlapStart;
    fp.bChannel = bChannel;
    fp.wSequence = SwapWORD(static_cast<unsigned short>(7));
    fp.wLength = SwapWORD(static_cast<unsigned short>(vData.size()));
    fp.lpData = new unsigned char[vData.size()];
    if (!vData.empty()) memcpy(fp.lpData, vData.data(), vData.size());
    return fp;
}

TEST(FrameQueue, HandsFramesOutInOrderEachWithItsOwnCopy) {
    FlapQueue queue;
    EXPECT_TRUE(queue.Add(MakePack(1, {1, 2, 3})));
    EXPECT_TRUE(queue.Add(MakePack(1, {})));
    EXPECT_TRUE(queue.Add(MakePack(4, {9})));
    // Taken before Get removes the frame, and later compared as an address without being read
    // through. Get must hand out a separate block, which the caller releases with delete[].
    const unsigned char* lpQueuedData = queue.GetFirst()->fpPack.lpData;

    FlapPack fp;
    ASSERT_TRUE(queue.Get(&fp));
    EXPECT_EQ(fp.bChannel, 1);
    EXPECT_EQ(fp.DataLength(), 3);
    const unsigned char* lpCopy = fp.lpData;  // a packed member: read it by value
    EXPECT_NE(lpCopy, lpQueuedData);
    EXPECT_EQ(Bytes(lpCopy, lpCopy + 3), (Bytes{1, 2, 3}));
    delete[] fp.lpData;

    ASSERT_TRUE(queue.Get(&fp));
    EXPECT_EQ(fp.bChannel, 1);
    EXPECT_EQ(fp.DataLength(), 0);
    delete[] fp.lpData;
    // Removes the remaining channel-4 frame without handing it out, after which Get reports an
    // empty queue by returning false and a null target is refused as well.
    queue.DeletePacket();
    EXPECT_EQ(queue.GetFirst(), nullptr);
    EXPECT_FALSE(queue.Get(&fp));
    EXPECT_FALSE(queue.Get(nullptr));
}

TEST(FrameQueue, NoFrameIsLostWhileOthersHoldTheQueue) {
    FlapQueue queue;
    // Producers and a consumer contend for the queue's semaphore all the time; a producer
    // that finds it taken must wait, never drop its frame.
    std::atomic<bool> fProducing{true};
    // Atomic because the consumer thread counts while the producers run and this thread goes on
    // counting afterwards.
    std::atomic<int> nTaken{0};
    std::thread tConsumer([&] {
        FlapPack fp;
        while (fProducing) {
            if (queue.Get(&fp)) {
                ++nTaken;
                delete[] fp.lpData;
            }
        }
    });
    std::vector<std::thread> vProducers;
    // Eight producers with 25 frames each make the 200 expected below. The index is captured by
    // value, since the loop goes on changing it while the threads run.
    for (int i = 0; i < 8; ++i)
        vProducers.emplace_back([&queue, i] {
            for (int j = 0; j < 25; ++j)
                EXPECT_TRUE(queue.Add(MakePack(2, {static_cast<uint8_t>(i)})));
        });
    for (std::thread& t : vProducers) t.join();
    // Cleared once all producers are joined. The consumer may then leave its loop with frames
    // still queued, so the rest is drained here after the join; without that the count could fall
    // short though nothing was lost.
    fProducing = false;
    tConsumer.join();
    FlapPack fp;
    while (queue.Get(&fp)) {
        ++nTaken;
        delete[] fp.lpData;
    }
    EXPECT_EQ(nTaken, 200);
}

// The reader against a real connection.
class ReaderTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        lpConnection.reset(new Connection);
        ASSERT_TRUE(lpConnection->Accepted());
    }
    // The reverse of SetUp: the connection goes first, so its socket closes while the engine's
    // manager and hooks are still in place.
    void TearDown() override {
        lpConnection.reset();
        EngineTest::TearDown();
    }
    // Makes a single reader call on the test's own thread, into the fixture's queue and not the
    // global fqFQ.
    int Read() { return ReadOneFrame(lpConnection->Socket(), &queue); }
    void PeerSends(const Bytes& v) { ASSERT_TRUE(lpConnection->peer.Send(v)); }

    std::unique_ptr<Connection> lpConnection;
    FlapQueue queue;
};

// The pauses fall once inside the six-byte header and once inside the body, so both reads have to
// carry on from a partial result. The peer needs its own thread because Read() holds this one
// until the frame is complete.
TEST_F(ReaderTest, FramesArrivingInPiecesAreAssembled) {
    std::thread tPeer([this] {
        lpConnection->peer.Send(Bytes{0x2A, 0x02});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lpConnection->peer.Send(Bytes{0x00, 0x05, 0x00, 0x06, 'a', 'b'});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lpConnection->peer.Send(Bytes{'c', 'd', 'e', 'f'});
    });
    EXPECT_EQ(Read(), kReadFrameQueued);
    // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a
    // thread that is still joinable would end the whole process.
    tPeer.join();
    ASSERT_NE(queue.GetFirst(), nullptr);
    const FlapPack& fp = queue.GetFirst()->fpPack;
    EXPECT_EQ(fp.bChannel, 2);
    EXPECT_EQ(SwapWORD(fp.wSequence), 5);
    EXPECT_EQ(Bytes(fp.lpData, fp.lpData + fp.DataLength()), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
}

// A length of zero is a valid frame: the reader must queue it without waiting for body bytes that
// will not come.
TEST_F(ReaderTest, AnEmptyFrameIsQueuedWithNoData) {
    PeerSends(Bytes{0x2A, 0x05, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(Read(), kReadFrameQueued);
    ASSERT_NE(queue.GetFirst(), nullptr);
    EXPECT_EQ(queue.GetFirst()->fpPack.DataLength(), 0);
}

// (family, subtype) of a SNAC frame's data, for the queue's order.
FlapPack SnacPack(unsigned short wFamily, unsigned short wSubtype, unsigned char bTag) {
    // The tag sits in the last byte of the request id, index 9 of the ten-byte SNAC header, where
    // it does not affect how the frame is classed.
    return MakePack(2,
                    {static_cast<unsigned char>(wFamily >> 8), static_cast<unsigned char>(wFamily),
                     static_cast<unsigned char>(wSubtype >> 8),
                     static_cast<unsigned char>(wSubtype), 0, 0, 0, 0, 0, bTag});
}

// Data shorter than a SNAC header carries no tag and gives 0xFF, which stands for the empty
// sign-off frame in the order test; the real tags must stay below that value.
unsigned char TagOf(const FlapPack& fp) { return fp.DataLength() >= 10 ? fp.lpData[9] : 0xFF; }

// Get returns control frames first and keeps the order of arrival within both groups. For these
// rows the expected tags are 2 to 7, then 0xFF for the sign-off, then 0, 1 and 8. Family alone
// does not decide: 0x0004/0x0001 is control while 0x0004/0x0007 is traffic.
TEST(FrameQueue, FramesThatControlTheSessionComeOutBeforeWaitingChatTraffic) {
    struct Row {
        unsigned short wFamily, wSubtype;
        bool fControl;
    };
    const Row kRows[] = {
        {0x0004, 0x0007, false}, {0x0003, 0x000B, false}, {0x0001, 0x000A, true},
        {0x0001, 0x000B, true},  {0x0002, 0x0003, true},  {0x0004, 0x0001, true},
        {0x0013, 0x0006, true},  {0x0013, 0x000E, true},  {0x0013, 0x0019, false},
    };
    FlapQueue queue;
    std::vector<unsigned char> vControl, vTraffic;
    for (std::size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
        ASSERT_TRUE(queue.Add(
            SnacPack(kRows[i].wFamily, kRows[i].wSubtype, static_cast<unsigned char>(i))));
        (kRows[i].fControl ? vControl : vTraffic).push_back(static_cast<unsigned char>(i));
    }
    // Added last and still expected ahead of the traffic, which shows that the channel is enough
    // to make a frame control, without any SNAC data.
    ASSERT_TRUE(queue.Add(MakePack(4, {})));  // a sign-off: control too
    vControl.push_back(0xFF);
    std::vector<unsigned char> vExpected = vControl;
    vExpected.insert(vExpected.end(), vTraffic.begin(), vTraffic.end());
    std::vector<unsigned char> vOut;
    FlapPack fp;
    while (queue.Get(&fp)) {
        vOut.push_back(TagOf(fp));
        delete[] fp.lpData;
    }
    EXPECT_EQ(vOut, vExpected);
}

// The limit counts traffic and not the control frame. With two more than the limit added, tags 0
// and 1 are dropped and Add still returns true; once the control frame and tag 2 are taken, the
// limit less one remains. The tags wrap at 200 to fit a byte and stay clear of 0xFF.
TEST(FrameQueue, ChatTrafficBeyondTheBoundDropsTheOldestButNeverAControlFrame) {
    FlapQueue queue;
    ASSERT_TRUE(queue.Add(SnacPack(0x0001, 0x000A, 1)));
    for (unsigned i = 0; i < kFrameQueueLimit + 2; ++i)
        ASSERT_TRUE(queue.Add(SnacPack(0x0004, 0x0007, static_cast<unsigned char>(i % 200))));
    EXPECT_EQ(queue.DroppedFrames(), 2u);
    FlapPack fp;
    ASSERT_TRUE(queue.Get(&fp));
    EXPECT_EQ(TagOf(fp), 1);  // the rate notice
    delete[] fp.lpData;
    ASSERT_TRUE(queue.Get(&fp));
    EXPECT_EQ(TagOf(fp), 2);  // traffic 0 and 1 went
    delete[] fp.lpData;
    unsigned nLeft = 0;
    while (queue.Get(&fp)) {
        ++nLeft;
        delete[] fp.lpData;
    }
    EXPECT_EQ(nLeft, kFrameQueueLimit - 1);
}

// The header promises ten bytes and four arrive before the close, so nothing may reach the queue,
// not even the part received.
TEST_F(ReaderTest, ABodyCutOffByThePeerIsDroppedAndEndsTheReader) {
    PeerSends(Bytes{0x2A, 0x02, 0x00, 0x01, 0x00, 0x0A, 1, 2, 3, 4});
    lpConnection->peer.CloseConnection();
    // Counted as a frame, a cut login reply would pass for the login server's normal close.
    EXPECT_EQ(Read(), kReadFrameClosed);
    EXPECT_EQ(queue.GetFirst(), nullptr);
}

TEST_F(ReaderTest, OneReadEventTakesEveryWholeFrameTheSocketHoldsUpToItsBound) {
    struct Row {
        unsigned nWhole;     // complete frames the peer sends
        bool fHalf;          // then half of one more
        unsigned nExpected;  // frames one event takes
    };
    // In the second row the trailing piece is a header claiming four bytes followed by one, and it
    // must be left in the socket, not waited for. In the third, six whole frames stay behind for a
    // later event.
    const Row kRows[] = {
        {1, false, 1}, {3, true, 3}, {kFramesPerReadEvent + 6, false, kFramesPerReadEvent}};
    for (const Row& row : kRows) {
        Bytes vStream;
        for (unsigned i = 0; i < row.nWhole; ++i)
            vStream.insert(vStream.end(), {0x2A, 0x02, 0x00, 0x01, 0x00, 0x02, 'o', 'k'});
        if (row.fHalf) vStream.insert(vStream.end(), {0x2A, 0x02, 0x00, 0x01, 0x00, 0x04, 'h'});
        PeerSends(vStream);
        // ReadHeldFrames takes what the socket already holds, so the whole stream has to have
        // arrived first; otherwise the number of frames would depend on timing.
        ASSERT_TRUE(vorbel::test::WaitFor(
            [&] {
                return SocketAvailable(lpConnection->Socket()) >= static_cast<int>(vStream.size());
            },
            5000));
        unsigned nFrames = 0;
        EXPECT_EQ(ReadHeldFrames(lpConnection->Socket(), &queue, &nFrames), kReadFrameQueued);
        EXPECT_EQ(nFrames, row.nExpected) << row.nWhole;
        FlapPack fp;
        while (queue.Get(&fp)) delete[] fp.lpData;
        // Whatever the event left (the rest beyond the bound, half a frame) is the next one's.
        int nLeft = SocketAvailable(lpConnection->Socket());
        // The rows share one connection. Unless the leftover bytes are drained, the next row would
        // start in the middle of a frame, or with frames it did not send.
        std::vector<unsigned char> vDrain(nLeft > 0 ? nLeft : 0);
        if (nLeft > 0) SocketRecvBuf(lpConnection->Socket(), vDrain.data(), nLeft);
    }
}

TEST_F(ReaderTest, AConnectionEndingInsideAHeaderEndsTheReader) {
    PeerSends(Bytes{0x2A, 0x02, 0x00});
    lpConnection->peer.CloseConnection();
    EXPECT_EQ(Read(), kReadFrameClosed);
    EXPECT_EQ(queue.GetFirst(), nullptr);
    EXPECT_EQ(Read(), kReadFrameClosed);  // and again at once, no data, no spinning
}

// The reader gives the same result as for a closed connection although the peer is still there:
// without a valid start marker it cannot tell where the next frame begins.
TEST_F(ReaderTest, ABadStartMarkerQueuesNothingAndWritesExactlyTwoLines) {
    PeerSends(Bytes{0x2B, 0x02, 0x00, 0x01, 0x00, 0x02, 7, 7});
    testing::internal::CaptureStderr();
    int nResult = Read();
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nResult, kReadFrameClosed);
    EXPECT_EQ(strErr, "Error: wrong start byte of the package\nPackage lost is available\n");
    EXPECT_EQ(queue.GetFirst(), nullptr);
}

TEST_F(ReaderTest, ThreadReadSocketQueuesIntoTheFrameQueueAndFreesTheReaderLock) {
    FlapQueue frames;
    fqFQ = &frames;
    PeerSends(Bytes{0x2A, 0x02, 0x00, 0x01, 0x00, 0x01, 0x42});
    // ThreadReadSocket expects its starter to hold this semaphore and gives it back when done, so
    // the test takes it first and then checks that it is free. The function is called directly,
    // without a new thread, which makes its result available at once.
    WaitForSingleObject(hSemThreadHandler, INFINITE);
    ReadSocketArgs* lpArgs = new ReadSocketArgs{nullptr, lpConnection->Socket()};
    void* lpResult = ThreadReadSocket(lpArgs);
    // The thread function returns its result code in the pointer itself, so it is converted back
    // to a number and not dereferenced.
    EXPECT_EQ(reinterpret_cast<long>(lpResult), kReadFrameQueued);
    EXPECT_FALSE(hSemThreadHandler.IsTaken());
    ASSERT_NE(frames.GetFirst(), nullptr);
    EXPECT_EQ(frames.GetFirst()->fpPack.lpData[0], 0x42);
    fqFQ = nullptr;
}

TEST_F(EngineTest, RandomBytesFromAPeerEndTheReaderWithoutHarm) {
    // A fixed seed makes the same garbage come up in each run, so a failing round named by the
    // trace can be repeated.
    std::mt19937 rng(20261218);
    for (int nRound = 0; nRound < 40; ++nRound) {
        SCOPED_TRACE(nRound);
        Connection connection;
        ASSERT_TRUE(connection.Accepted());
        Bytes vGarbage(rng() % 80);
        for (uint8_t& b : vGarbage) b = static_cast<uint8_t>(rng());
        // Some rounds start like a frame, so that the header and body paths are taken too.
        if (nRound % 8 == 0 && vGarbage.size() > 6) vGarbage[0] = kFlapStart;
        ASSERT_TRUE(connection.peer.Send(vGarbage));
        connection.peer.CloseConnection();
        FlapQueue queue;
        testing::internal::CaptureStderr();
        int nCalls = 0;
        // The garbage is at most 79 bytes and a frame takes at least six, so no more than 13
        // frames can come out. Reaching 20 calls would mean the reader keeps reporting frames
        // after the data has ended.
        while (nCalls < 20 && ReadOneFrame(connection.Socket(), &queue) == kReadFrameQueued)
            ++nCalls;
        testing::internal::GetCapturedStderr();
        EXPECT_LT(nCalls, 20);
        // Walks the nodes in place, leaving them to the queue, to check that whatever was accepted
        // from the garbage did begin with the start marker.
        for (const FlapQueue::Node* lpNode = queue.GetFirst(); lpNode; lpNode = lpNode->lpNext)
            EXPECT_EQ(lpNode->fpPack.bStart, kFlapStart);
    }
}

}  // namespace
