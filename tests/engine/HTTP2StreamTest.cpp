// Stream states, the receive windows given back as data arrives, the send queue under the peer's
// windows, and stream records that end with their streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTP2TestSupport.h"

using namespace jov;
using namespace jov::test;

namespace {

TOctets Pattern(size_t n, uint32_t seed) {
    TOctets out(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        out[i] = uint8_t(seed >> 16);
    }
    return out;
}

// Counts the DATA octets a writer hands out.
struct TDataCounter {
    size_t Octets = 0;
    bool Ended = false;
    void Attach(TjovHTTP2_Frame& aWriter) {
        aWriter.OnWriteBytes = [this](TjovHTTP2_Frame*, const uint8_t* b, size_t n) {
            for (size_t pos = 0; pos + 9 <= n;) {
                size_t len = (size_t(b[pos]) << 16) | (size_t(b[pos + 1]) << 8) | b[pos + 2];
                if (b[pos + 3] == h2ftDATA) {
                    Octets += len;
                    Ended = Ended || (b[pos + 4] & h2flEND_STREAM);
                }
                pos += 9 + len;
            }
        };
    }
};

} // namespace

TEST(HTTP2Stream, StatesFollowTheFrames) {
    TjovHTTP2_Frame reader(h2frServerRead);
    TjovHTTP2_HPACK coder;
    reader.ReadBytes(H2Frame(h2ftHEADERS, h2flEND_HEADERS, 1, RequestBlock(coder, RequestHeaders())));
    ASSERT_NE(reader.GetStreamResponse(1), nullptr);
    EXPECT_EQ(reader.GetStreamResponse(1)->StreamState, h2ssOpen);
    reader.ReadBytes(H2Frame(h2ftDATA, h2flEND_STREAM, 1, {'x'}));
    EXPECT_EQ(reader.GetStreamResponse(1)->StreamState, h2ssHalfClosedRemote);
    // PRIORITY and WINDOW_UPDATE still reach a half-closed stream.
    reader.ReadBytes(H2Frame(h2ftPRIORITY, 0, 1, Cat({U32(0), {1}})));
    reader.ReadBytes(H2Frame(h2ftWINDOW_UPDATE, 0, 1, U32(10)));
    // A reset forgets the stream; frames that were on their way are stream errors, late updates nothing.
    reader.ReadBytes(H2Frame(h2ftRST_STREAM, 0, 1, U32(8)));
    EXPECT_EQ(reader.GetStreamResponse(1), nullptr);
    EXPECT_TRUE(reader.IsClosedStream(1));
    EXPECT_FALSE(reader.IsClosedStream(3));
    reader.ReadBytes(H2Frame(h2ftWINDOW_UPDATE, 0, 1, U32(10)));
    reader.ReadBytes(H2Frame(h2ftRST_STREAM, 0, 1, U32(8)));

    // Promised streams: the client's read side takes them reserved, then the pushed response.
    TjovHTTP2_Frame client(h2frClientRead);
    client.AddStreamRequest(1, nullptr);
    TjovHTTP2_HPACK server;
    client.ReadBytes(H2Frame(h2ftPUSH_PROMISE, h2flEND_HEADERS, 1,
                             Cat({U32(2), RequestBlock(server, RequestHeaders("/p"))})));
    ASSERT_NE(client.GetStreamResponse(2), nullptr);
    EXPECT_EQ(client.GetStreamResponse(2)->StreamState, h2ssReservedRemote);
    EXPECT_EQ(client.Frame_PushPromise()->Headers[2].Value, "/p");
    client.ReadBytes(H2Frame(h2ftHEADERS, h2flEND_HEADERS, 2, RequestBlock(server, {{":status", "200"}})));
    EXPECT_EQ(client.GetStreamResponse(2)->StreamState, h2ssHalfClosedLocal);
    EXPECT_THROW(client.ReadBytes(H2Frame(h2ftPUSH_PROMISE, h2flEND_HEADERS, 1,
                                          Cat({U32(3), RequestBlock(server, RequestHeaders())}))),
                 TjovHTTP2Exception);
}

TEST(HTTP2Stream, NewIdentifiers) {
    TjovHTTP2_StreamIdentifierCounter read(h2frServerRead), write(h2frServerWrite);
    EXPECT_EQ(read.GetNewIdentifier(), 2u);
    EXPECT_EQ(read.GetNewIdentifier(), 4u);
    EXPECT_EQ(read.GetNewIdentifier(), 6u);
    EXPECT_EQ(write.GetNewIdentifier(), 1u);
    EXPECT_EQ(write.GetNewIdentifier(), 3u);
}

TEST(HTTP2Stream, ResponseWaitsForBothWindows) {
    TjovHTTP2_Frame writer(h2frServerWrite);
    TDataCounter sent;
    sent.Attach(writer);
    TOctets body(100000, 'r');
    writer.QueueDataFrame(1, body.data(), body.size(), true);
    EXPECT_EQ(sent.Octets, 65535u);
    // The connection window alone is not enough while the stream's is spent.
    writer.SetWriteDataFramesWindowSize(0, 100000);
    EXPECT_EQ(sent.Octets, 65535u);
    writer.SetWriteDataFramesWindowSize(1, 100000);
    EXPECT_EQ(sent.Octets, 100000u);
    EXPECT_TRUE(sent.Ended);
    EXPECT_EQ(writer.WriteDataFrames().Count(), 0u);
    EXPECT_EQ(writer.WriteDataFrames().TrackedStreams(), 0u);
}

TEST(HTTP2Stream, OneStalledStreamDoesNotHoldBackTheOthers) {
    TjovHTTP2_Frame writer(h2frServerWrite);
    TDataCounter sent;
    sent.Attach(writer);
    TOctets body(70000, 'r');
    writer.SetWriteDataFramesWindowSize(0, 1000000);
    writer.QueueDataFrame(1, body.data(), body.size(), true); // stops at its stream window
    writer.QueueDataFrame(3, body.data(), 1000, true);
    EXPECT_EQ(sent.Octets, 65535u + 1000u);
}

TEST(HTTP2Stream, WindowRulesOfTheSendQueue) {
    TjovHTTP2_Frame writer(h2frServerWrite);
    TDataCounter sent;
    sent.Attach(writer);
    writer.SetWriteDataFramesWindowSize(0, 1000000);
    // An update that comes before the stream's DATA is kept.
    writer.SetWriteDataFramesWindowSize(5, 34465);
    TOctets body(100000, 'w');
    writer.QueueDataFrame(5, body.data(), body.size(), true);
    EXPECT_EQ(sent.Octets, 100000u);

    // A smaller INITIAL_WINDOW_SIZE moves open streams by the difference, below zero included.
    TjovHTTP2_Frame w2(h2frServerWrite);
    TDataCounter sent2;
    sent2.Attach(w2);
    w2.SetWriteDataFramesWindowSize(0, 1000000);
    w2.QueueDataFrame(1, body.data(), 60000, true);
    EXPECT_EQ(sent2.Octets, 60000u);
    w2.QueueDataFrame(3, body.data(), 60000, true);
    w2.SetWriteDataFramesInitialWindowSize(16384);
    w2.QueueDataFrame(7, body.data(), 50000, true);
    EXPECT_EQ(w2.WriteDataFrames().StreamWindowSize(7), 0);
    EXPECT_EQ(sent2.Octets, 60000u + 60000u + 16384u);
    // Stream 7 owes 16384 - 50000 ... stream 3 had 5535 left and now -43616.
    w2.SetWriteDataFramesInitialWindowSize(65535);
    EXPECT_EQ(sent2.Octets, 60000u + 60000u + 50000u);
    EXPECT_EQ(w2.WriteDataFrames().StreamWindowSize(3), 65535); // unused, forgotten with the stream

    // Past 2^31-1: a stream window is a stream error, the connection's a connection error.
    TjovHTTP2_Frame w3(h2frServerWrite);
    w3.QueueDataFrame(9, body.data(), 1, false);
    ExpectHTTP2Error([&] { w3.SetWriteDataFramesWindowSize(9, 0x7FFFFFFF); }, h2erFLOW_CONTROL_ERROR,
                     h2errRST_STREAM, "", 9);
    ExpectHTTP2Error([&] { w3.SetWriteDataFramesWindowSize(0, 0x7FFFFFFF); }, h2erFLOW_CONTROL_ERROR,
                     h2errGO_AWAY);
    // RST_STREAM purges the stream's queued DATA.
    TjovHTTP2_Frame w4(h2frServerWrite);
    TDataCounter sent4;
    sent4.Attach(w4);
    w4.QueueDataFrame(1, body.data(), body.size(), true);
    w4.WriteRSTStream(1, h2erCANCEL);
    EXPECT_EQ(w4.WriteDataFrames().Count(), 0u);
    w4.SetWriteDataFramesWindowSize(0, 100000);
    w4.SetWriteDataFramesWindowSize(1, 100000);
    EXPECT_EQ(sent4.Octets, 65535u);
}

TEST(HTTP2Stream, AStreamsPiecesShareItsWindowWhetherQueuedOrSentAtOnce) {
    TjovHTTP2_Frame writer(h2frServerWrite);
    TDataCounter sent;
    sent.Attach(writer);
    writer.SetWriteDataFramesWindowSize(0, 1000000);
    TOctets body(100000, 'p');
    // Sent whole while nothing waits; what the stream has left is kept for its next piece.
    writer.QueueDataFrame(1, body.data(), 60000, false);
    EXPECT_EQ(sent.Octets, 60000u);
    EXPECT_EQ(writer.WriteDataFrames().StreamWindowSize(1), 5535);
    EXPECT_EQ(writer.WriteDataFrames().TrackedStreams(), 1u);
    writer.QueueDataFrame(1, body.data(), 10000, true);
    EXPECT_EQ(sent.Octets, 65535u);
    EXPECT_FALSE(sent.Ended);
    // Another stream's piece waits behind nothing of stream 1 and goes at once; stream 1's rest follows
    // its own update, in order.
    writer.QueueDataFrame(3, body.data(), 100, true);
    EXPECT_EQ(sent.Octets, 65635u);
    writer.SetWriteDataFramesWindowSize(1, 4465);
    EXPECT_EQ(sent.Octets, 70100u);
    EXPECT_TRUE(sent.Ended);
    EXPECT_EQ(writer.WriteDataFrames().Count(), 0u);
    EXPECT_EQ(writer.WriteDataFrames().TrackedStreams(), 0u);
    // A late update of a finished stream is dropped, and an empty last piece costs no window.
    writer.SetWriteDataFramesWindowSize(3, 10);
    EXPECT_EQ(writer.WriteDataFrames().TrackedStreams(), 0u);
    writer.QueueDataFrame(5, nullptr, 0, true);
    EXPECT_EQ(writer.WriteDataFrames().TrackedStreams(), 0u);
    EXPECT_EQ(writer.WriteDataFrames().Count(), 0u);
}

TEST(HTTP2Stream, ConcurrentUploadsAndDownloadsDoNotStall) {
    // Two connections on one thread, each with three streams of 300000 octets both ways, at once.
    TH2Link links[2];
    std::vector<TOctets> bodies;
    for (int i = 0; i < 3; i++)
        bodies.push_back(Pattern(300000 + size_t(i) * 7, uint32_t(i + 1)));
    std::vector<std::vector<std::pair<uint32_t, TOctets>>> received(2);
    for (int l = 0; l < 2; l++) {
        TH2Link& link = links[l];
        link.ServerRead.MaxConcurrentStreams = 100;
        link.ServerRead.OnReadStreamResponse = [&, l](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
            received[l].push_back({s->StreamIdentifier, s->Data});
            // The answer echoes the upload.
            links[l].ServerWrite.WriteHeaders(s->StreamIdentifier, {{":status", "200"}}, false);
            links[l].ServerWrite.QueueDataFrame(s->StreamIdentifier, s->Data.data(), s->Data.size(), true);
            links[l].ServerRead.DeleteStreamRequest(s->StreamIdentifier);
        };
    }
    // The three uploads are queued before any of them can finish: they share the connection window.
    for (int i = 0; i < 3; i++)
        for (int l = 0; l < 2; l++)
            links[l].Request(RequestHeaders("/up" + std::to_string(i), "POST"), bodies[size_t(i)]);
    for (int l = 0; l < 2; l++) {
        ASSERT_EQ(received[l].size(), 3u) << "link " << l;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(received[l][size_t(i)].second, bodies[size_t(i)]);
        EXPECT_EQ(links[l].ClientLog.size(), 3u);
        EXPECT_EQ(links[l].ServerRead.Streams().Count(), 0u);
        EXPECT_EQ(links[l].ServerWrite.WriteDataFrames().Count(), 0u);
        EXPECT_EQ(links[l].ClientWrite.WriteDataFrames().Count(), 0u);
    }
}

TEST(HTTP2Stream, ClosedStreamsAreForgotten) {
    // A thousand requests, never more than 10 at once: no record stays and the limit is never hit.
    TH2Link link;
    link.ServerRead.MaxConcurrentStreams = 10;
    int answered = 0;
    link.ServerRead.OnReadStreamResponse = [&](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
        link.ServerWrite.WriteHeaders(s->StreamIdentifier, {{":status", "204"}}, true);
        link.ServerRead.DeleteStreamRequest(s->StreamIdentifier);
        answered++;
    };
    link.ClientRead.OnReadStreamResponse = [&](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
        link.ClientRead.DeleteStreamRequest(s->StreamIdentifier);
    };
    for (int i = 0; i < 1000; i++)
        link.Request(RequestHeaders("/" + std::to_string(i)), i % 3 ? TOctets{} : TOctets(100, 'b'));
    EXPECT_EQ(answered, 1000);
    EXPECT_EQ(link.ServerRead.Streams().Count(), 0u);
    EXPECT_EQ(link.ClientRead.Streams().Count(), 0u);
    EXPECT_LE(link.ServerWrite.WriteDataFrames().TrackedStreams(), 0u);
    EXPECT_LE(link.ClientWrite.WriteDataFrames().TrackedStreams(), 0u);
}

TEST(HTTP2Stream, ContentLengthIsCheckedForRequestsOnly) {
    TjovHTTP2_Frame client(h2frClientRead);
    TjovHTTP2_HPACK coder;
    client.AddStreamRequest(1, nullptr)->Request()->Method = h2meHead;
    int done = 0;
    client.OnReadStreamResponse = [&](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse*) { done++; };
    // A reply to HEAD announces the length it does not carry.
    client.ReadBytes(H2Frame(h2ftHEADERS, h2flEND_HEADERS | h2flEND_STREAM, 1,
                             RequestBlock(coder, {{":status", "200"}, {"content-length", "1234"}})));
    EXPECT_EQ(done, 1);
    TjovHTTP2_Frame server(h2frServerRead);
    TjovHTTP2_HeaderList h = RequestHeaders("/", "POST");
    h.push_back({"content-length", "3"});
    server.ReadBytes(Cat({H2Frame(h2ftHEADERS, h2flEND_HEADERS, 1, RequestBlock(coder, h)),
                          H2Frame(h2ftDATA, h2flEND_STREAM, 1, {'a', 'b', 'c'})}));
    EXPECT_EQ(server.GetStreamResponse(1)->Data.size(), 3u);
}
