// Reading response bodies: a raw python3 peer on loopback writes responses to a client connected to it;
// the test reads status line and headers and then the body with ReadResult. Chunked bodies with
// extensions and trailers, sized, multipart and until-close bodies, gzip and deflate through a zlib
// compressor of the test's own, bodies cut short, bad chunk sizes, the caps, HEAD/204/304, charsets from
// HTML meta tags and XML detection; two clients on one thread and a 64 MiB chunked body. The compressor
// base's framing work is tested on its own as well.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "NetProxyPeers.h"
#include "NetPythonPeer.h"
#include "NetZLibTestCompressor.h"
#include "Streams.h"
#include "jovNetExceptionCore.h"
#include "jovNetHTTP.h"
#include "jovNetIOHandler.h"
#include "jovNetZLibCompressorBase.h"

namespace jov::testing {
namespace {

// Copies by iterator and not through a C string, so zero bytes inside the text survive; Text below
// does the same in the other direction.
TBytes Bytes(const std::string& AText) {
    return TBytes(AText.begin(), AText.end());
}
std::string Text(const TBytes& ABytes) {
    return std::string(ABytes.begin(), ABytes.end());
}
// The peer's commands are lines split at blanks, so CR, LF and zero bytes can only travel as hex
// digits: CR LF becomes "0d0a", which the script turns back with bytes.fromhex.
std::string Hex(const std::string& AData) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(AData.size() * 2);
    // The unsigned loop variable matters: a plain char of 0x80 or more may be negative, and the
    // shift would then index before the digit table.
    for (unsigned char c : AData) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
// Seven times i alone would repeat after 256 bytes. The i / 1000 term shifts the cycle by one
// every thousand bytes: position 999 adds 0 and position 1000 adds 1, giving 7001 & 0xFF = 89
// instead of 88. Data from a wrong offset is therefore likely to show in a comparison.
std::string Pattern(size_t ASize) {
    std::string s(ASize, '\0');
    for (size_t i = 0; i < ASize; ++i)
        s[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
    return s;
}

// A gzip member with the optional header fields the flags ask for.
std::string GZip(const std::string& AData, uint8_t AFlags) {
    // The ten fixed bytes of a gzip header: two magic bytes, method 8 for deflate, the flags, four
    // time bytes, the extra flags and the system. The optional fields must follow in the order of
    // the lines below, which is not the numeric order of their flag bits.
    std::string out = {'\x1f', '\x8b', '\x08', static_cast<char>(AFlags), 1, 2, 3, 4, 0, 3};
    // The extra field starts with its length in two bytes, low byte first: 5, then the five
    // letters. The literal is split because the hex escape would otherwise take the "e" as another
    // digit, and the count 7 keeps the zero byte.
    if (AFlags & 0x04)
        out += std::string("\x05\x00"
                           "extra",
                           7);
    // Name and comment end in a zero byte, which the explicit count includes: eight letters and
    // the terminator make 9.
    if (AFlags & 0x08) out += std::string("name.txt\0", 9);
    if (AFlags & 0x10) out += std::string("a comment\0", 10);
    // Two fixed bytes stand where the header checksum goes; they are not computed, so the tests
    // that set this flag need a decoder that steps over the field without comparing it.
    if (AFlags & 0x02) out += "\xAB\xCD";
    // Negative window bits make zlib write bare deflate data. Its own header and checksum must not
    // appear here, as the gzip header and trailer take their place.
    out += Text(Deflate(Bytes(AData), -15));
    // Checksum and size in the trailer describe the data before compression, not the deflated
    // bytes.
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(AData.data()), static_cast<uInt>(AData.size()));
    const uint32_t size = static_cast<uint32_t>(AData.size());
    // Both values go out low byte first, whatever the byte order of the machine: a size of 300000
    // is 0x000493E0 and is written as E0 93 04 00.
    for (uint32_t v : {crc, size})
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

TEST(ZLibCompressorBase, GZipHeadersWithEveryOptionalFieldDecode) {
    const std::string data = Pattern(300000);
    // One run without optional fields, one for each single field, and 0x1E, which is 0x02, 0x04,
    // 0x08 and 0x10 together, so that skipping one field must leave the reader exactly at the
    // next.
    for (uint8_t flags : {0x00, 0x02, 0x04, 0x08, 0x10, 0x1E}) {
        auto c = MakeOwned<TTestCompressor>();
        auto in = MakeOwned<TBytesStream>(Bytes(GZip(data, flags)));
        auto out = MakeOwned<TBytesStream>();
        c->DecompressGZipStream(in.get(), out.get());
        // The cast makes a failure print a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(Text(out->Bytes()), data) << int(flags);
    }
}

TEST(ZLibCompressorBase, ATruncatedGZipHeaderIsAnErrorNotAnOverrun) {
    const std::string whole = GZip("abc", 0x1C);
    // With flags 0x1C the header is 10 fixed bytes, then the extra field up to 17, the name up to
    // 26 and the comment up to 36. The cuts at 2 and 5 fall in the fixed part, 11 between the two
    // length bytes, 20 in the name and 30 in the comment. A new field in GZip would move these
    // places.
    for (size_t cut : {size_t(2), size_t(5), size_t(11), size_t(20), size_t(30)}) {
        auto c = MakeOwned<TTestCompressor>();
        auto in = MakeOwned<TBytesStream>(Bytes(whole.substr(0, cut)));
        auto out = MakeOwned<TBytesStream>();
        EXPECT_THROW(c->DecompressGZipStream(in.get(), out.get()), Exception) << cut;
    }
}

TEST(ZLibCompressorBase, DeflateIsInflatedFramedOrRawByItsHeader) {
    const std::string data = Pattern(100000);
    // The sign chooses between zlib framing and bare deflate, the number is the window size as a
    // power of two. The small window gives a framed stream whose first byte is not 0x78, so
    // testing for that one value would not be enough to recognise the framing.
    for (int bits : {15, -15, 9, -9}) {
        auto c = MakeOwned<TTestCompressor>();
        auto in = MakeOwned<TBytesStream>(Deflate(Bytes(data), bits));
        auto out = MakeOwned<TBytesStream>();
        c->DecompressDeflateStream(in.get(), out.get());
        EXPECT_EQ(Text(out->Bytes()), data) << bits;
    }
}

TEST(ZLibCompressorBase, HTTPDeflateChecksTheZLibHeader) {
    auto c = MakeOwned<TTestCompressor>();
    auto good = MakeOwned<TBytesStream>(Deflate(Bytes("hello"), 15));
    // Guards the premise of the test: deflate with a 32 KiB window has to start with this byte. If
    // it does not, the test stops here instead of blaming the decoder.
    ASSERT_EQ(good->Bytes()[0], 0x78);
    auto out = MakeOwned<TBytesStream>();
    c->DecompressHTTPDeflate(good.get(), out.get());
    EXPECT_EQ(Text(out->Bytes()), "hello");
    // The source has to stand at its start after the call, although its data was decoded.
    EXPECT_EQ(good->Position(), 0);
    // The first byte is a valid one, but a zlib header read as a big-endian number must be
    // divisible by 31, and 0x7800 = 30720 leaves 30. The error must come from this check, before
    // the three bytes behind it are taken for data.
    auto bad = MakeOwned<TBytesStream>(TBytes{0x78, 0x00, 1, 2, 3});
    try {
        c->DecompressHTTPDeflate(bad.get(), out.get());
        FAIL() << "no error";
    } catch (const ENetException& e) {
        // The wording is compared exactly, so changing the message in the compressor base breaks
        // this test.
        EXPECT_EQ(e.Message(), "Error - invalid header");
    }
}

// ---- the raw peer ------------------------------------------------------------------------------------

// Commands on standard input, each answered on standard output:
//   accept ID            takes the next connection                  -> "accepted ID"
//   send ID HEX          writes the bytes                           -> "sent ID"
//   close ID             closes the connection                      -> "closed ID"
//   chunked ID N SIZES   writes N pattern bytes (i % 251) as a chunked body with the chunk sizes
//                        (comma-separated, in turn) from a thread   -> "done ID" when written
constexpr const char* RawPeerScript = R"PY(
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(16)
print(s.getsockname()[1])
conns = {}
lock = threading.Lock()
def say(t):
    with lock: print(t)
def chunked(cid, c, total, sizes):
    data = (bytes(i % 251 for i in range(251)) * (total // 251 + 1))[:total]
    out = bytearray(); i = 0; k = 0
    while i < total:
        n = min(sizes[k % len(sizes)], total - i); k += 1
        out += b"%x;n=%d\r\n" % (n, k) + data[i:i + n] + b"\r\n"; i += n
        if len(out) > (1 << 20): c.sendall(out); out = bytearray()
    out += b"0\r\nX-Done: yes\r\n\r\n"
    c.sendall(out)
    say("done " + cid)
for line in sys.stdin:
    w = line.split()
    if not w: continue
    if w[0] == "accept":
        c, _ = s.accept(); conns[w[1]] = c; say("accepted " + w[1])
    elif w[0] == "send":
        conns[w[1]].sendall(bytes.fromhex(w[2]) if len(w) > 2 else b""); say("sent " + w[1])
    elif w[0] == "close":
        conns[w[1]].close(); say("closed " + w[1])
    elif w[0] == "chunked":
        threading.Thread(target=chunked, args=(w[1], conns[w[1]], int(w[2]), [int(x) for x in w[3].split(",")]), daemon=True).start()
)PY";

// What ReadBody makes of a call to ReadResult, so that a table of cases can name the expected
// ending as a value instead of an exception type.
enum TOutcome { okBody, errIncomplete, errBadChunk, errTooLarge };

// Each test gets its own peer process and port. Commands are answered on one output stream, so a
// test must read each answer before it expects the next one; Connect, Send and Close do this
// themselves, while the chunked command leaves its "done" line to the test.
class ResponseBody : public ::testing::Test {
protected:
    TPythonPeer Peer{RawPeerScript};
    // Must stay declared after Peer: members are initialised in order of declaration, and the port
    // is the first line the script prints, before it reads any command.
    int PeerPort = Peer.ReadPort();
    // Key of a connection in the script's table. Counting up keeps two open connections of one
    // test from sharing an entry.
    int NextId = 0;

    struct TConn {
        TOwned<TNetHTTP> HTTP;
        std::string Id;
    };

    // The client can connect before the script calls accept because the listening socket queues
    // it. As no other connection is pending at that moment, the one accepted under this id is the
    // one just made.
    TConn Connect() {
        TConn c{MakeOwned<TNetHTTP>(), std::to_string(NextId++)};
        c.HTTP->Connect("127.0.0.1", static_cast<uint16_t>(PeerPort));
        c.HTTP->IOHandler()->ReadTimeout = 20000;
        Peer.WriteLine("accept " + c.Id);
        EXPECT_EQ(Peer.ReadLine(), "accepted " + c.Id);
        return c;
    }
    // Waits until the peer has written everything, while this thread does not read from the
    // client. The data must therefore fit in the socket buffers, or both sides would wait for each
    // other; multi-megabyte bodies go through the chunked command, which writes from a thread.
    // Empty data is allowed, as the script treats a missing hex word as no bytes.
    void Send(const TConn& AConn, const std::string& AData) {
        Peer.WriteLine("send " + AConn.Id + " " + Hex(AData));
        EXPECT_EQ(Peer.ReadLine(), "sent " + AConn.Id);
    }
    // What was sent before stays readable on the client's side, which meets the end of the stream
    // only behind it. Closing before the client reads makes the cut cases independent of timing.
    void Close(const TConn& AConn) {
        Peer.WriteLine("close " + AConn.Id);
        EXPECT_EQ(Peer.ReadLine(), "closed " + AConn.Id);
    }
    // Status line and headers, read as the client's request loop would before it asks for the body.
    static void ReadHead(TNetHTTP* AHTTP, const std::string& AMethod = "GET") {
        // No request is sent; the peer's bytes arrive unasked. The method is still set on the
        // request, because ReadResult is given that request and a response to HEAD has no body
        // whatever its headers say.
        TNetHTTPResponse* r = AHTTP->Response();
        r->Clear();
        AHTTP->Request()->Method = AMethod;
        TNetIOHandler* io = AHTTP->IOHandler();
        r->SetResponseText(io->ReadLn());
        // The empty line that ends the headers is consumed here, so the next byte on the
        // connection is the first of the body.
        for (std::string line = io->ReadLn(); !line.empty(); line = io->ReadLn())
            r->RawHeaders().Add(line);
        // Until this runs the headers are only raw lines; it has to come before ReadBody.
        r->ParseRawHeaders();
    }
    // Handlers are tried in order, so the general ENetException comes last. A graceful close is
    // reported as okBody with a text in AError, so a caller that must tell it from a real end has
    // to pass AError and check that it stayed empty. Exceptions of other families pass through to
    // the test.
    static TOutcome ReadBody(TNetHTTP* AHTTP, std::string* AError = nullptr) {
        try {
            AHTTP->ReadResult(AHTTP->Request(), AHTTP->Response());
            return okBody;
        } catch (const ENetConnClosedGracefully& e) {
            // A close must never pass for the end of a body that knows its end.
            if (AError) *AError = "graceful close escaped: " + e.Message();
            return okBody;
        } catch (const ENetIOHandlerMaxDataSizeExceeded&) {
            return errTooLarge;
        } catch (const ENetException& e) {
            if (AError) *AError = e.Message();
            // A malformed chunk and a body cut short are told apart by the message alone: the word
            // "chunk" has to appear in the first kind and must not appear in the second.
            return e.Message().find("chunk") != std::string::npos ? errBadChunk : errIncomplete;
        }
    }
};

// Content is compared only when the outcome is okBody. An empty Left means that nothing is checked
// about the connection afterwards, not that it must be drained.
struct TBodyCase {
    const char* Name;
    std::string Head;
    std::string Body;
    bool CloseAfter;
    TOutcome Outcome;
    std::string Content;
    // Bytes that must still be waiting on the connection afterwards.
    std::string Left;
    std::string Method = "GET";
    TNetHTTPOptions Options{};
};

TEST_F(ResponseBody, TheBodyFormsEndWhereTheyShould) {
    const std::string body26 = "abcdefghijklmnopqrstuvwxyz";
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Sizes are hex: "1a" is 26, " A " is 10 and "10" is 16, of which three bytes arrive.
    // "10000000000000000" is 2 to the 64th, one more than 64 bits hold. In "2, abc" the letter c
    // stands where the line end of the chunk belongs. "NEXT" plays the start of a following
    // response, which a reader that goes too far would swallow.
    const TBodyCase cases[] = {
        {"chunked with extension and trailer", ok + "Transfer-Encoding: chunked\r\n\r\n",
         "1a;ext=1\r\n" + body26 + "\r\n0\r\nX-T: 1\r\n\r\n", false, okBody, body26, ""},
        {"chunked in pieces, upper-case hex and blanks", ok + "Transfer-Encoding: Chunked\r\n\r\n",
         " A \r\n0123456789\r\n1;a=b;c\r\nX\r\n00\r\n\r\nNEXT", false, okBody, "0123456789X", "NEXT"},
        {"chunk size that is not hex", ok + "Transfer-Encoding: chunked\r\n\r\n", "zz\r\nabc\r\n0\r\n\r\n",
         false, errBadChunk, "", ""},
        {"empty chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n", "\r\nabc\r\n0\r\n\r\n", false,
         errBadChunk, "", ""},
        {"chunk size overflowing", ok + "Transfer-Encoding: chunked\r\n\r\n", "10000000000000000\r\n", false,
         errBadChunk, "", ""},
        {"chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n", "2\r\nabc\r\n0\r\n\r\n",
         false, errBadChunk, "", ""},
        {"chunk cut short by a close", ok + "Transfer-Encoding: chunked\r\n\r\n", "10\r\nabc", true,
         errIncomplete, "", ""},
        {"chunked without the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n", true,
         errIncomplete, "", ""},
        {"chunked cut in the trailers", ok + "Transfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n0\r\nX-A: 1\r\n", true, errIncomplete, "", ""},
        {"fixed length", ok + "Content-Length: 5\r\n\r\n", "helloNEXT", false, okBody, "hello", "NEXT"},
        {"fixed length cut short", ok + "Content-Length: 10\r\n\r\n", "abc", true, errIncomplete, "", ""},
        {"length 0 reads nothing", ok + "Content-Length: 0\r\n\r\n", "NEXT", false, okBody, "", "NEXT"},
        {"until close", ok + "\r\n", "all of it", true, okBody, "all of it", ""},
        {"multipart up to the closing boundary",
         ok + "Content-Type: multipart/byteranges; boundary=XYZ\r\n\r\n",
         "--XYZ\r\nContent-Range: bytes 0-1/9\r\n\r\nab\r\n--XYZ--\r\nNEXT", false, okBody,
         "--XYZ\r\nContent-Range: bytes 0-1/9\r\n\r\nab\r\n--XYZ--", "NEXT"},
        {"multipart closed right after the delimiter",
         ok + "Content-Type: multipart/mixed; boundary=XYZ\r\n\r\n", "--XYZ\r\nab\r\n--XYZ--", true, okBody,
         "--XYZ\r\nab\r\n--XYZ--", ""},
        {"multipart cut short", ok + "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n",
         "--XYZ\r\nab\r\n", true, errIncomplete, "", ""},
        {"chunked left alone with hoNoReadChunked", ok + "Transfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n",
         false, okBody, "", "3\r\nabc\r\n", "GET", TNetHTTPOptions{hoNoReadChunked}},
        {"multipart left alone with hoNoReadMultipartMIME",
         ok + "Content-Type: multipart/mixed; boundary=B\r\n\r\n", "--B--\r\n", false, okBody, "",
         "--B--\r\n", "GET", TNetHTTPOptions{hoNoReadMultipartMIME}},
        {"HEAD reads no body", ok + "Content-Length: 4\r\n\r\n", "NEXT", false, okBody, "", "NEXT", "HEAD"},
        {"204 leaves a stray body", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n", "NEXT", false,
         okBody, "", "NEXT"},
        {"304 leaves a stray body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\n", "NEXT", false,
         okBody, "", "NEXT"},
        {"204 stray body read when waited for", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n",
         "DATANEXT", false, okBody, "DATA", "NEXT", "GET", TNetHTTPOptions{hoWaitForUnexpectedData}},
        {"302 with a body that is there", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 4\r\n\r\n",
         "movdNEXT", false, okBody, "movd", "NEXT"},
    };
    for (const TBodyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new connection for each case, so bytes left by one cannot be read by the next.
        TConn conn = Connect();
        conn.HTTP->HTTPOptions = c.Options;
        // Head and body go out in one write, so body bytes may already be in the client's buffer
        // when the headers are read; ReadResult has to start from there.
        Send(conn, c.Head + c.Body);
        if (c.CloseAfter) Close(conn);
        ReadHead(conn.HTTP.get(), c.Method);
        auto content = MakeOwned<TBytesStream>();
        conn.HTTP->Response()->ContentStream = content.get();
        std::string error;
        EXPECT_EQ(ReadBody(conn.HTTP.get(), &error), c.Outcome) << error;
        if (c.Outcome == okBody) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(Text(content->Bytes()), c.Content);
        }
        // Read through the same handler as the body, so it also finds bytes that were buffered in
        // advance but not used.
        if (!c.Left.empty()) {
            EXPECT_EQ(conn.HTTP->IOHandler()->ReadString(static_cast<int>(c.Left.size())), c.Left);
        }
    }
}

TEST_F(ResponseBody, TrailersJoinTheRawHeaders) {
    TConn conn = Connect();
    Send(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
               "chunked\r\n\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: "
               "1\r\nX-U: two\r\n\r\n");
    ReadHead(conn.HTTP.get());
    auto content = MakeOwned<TBytesStream>();
    conn.HTTP->Response()->ContentStream = content.get();
    ASSERT_EQ(ReadBody(conn.HTTP.get()), okBody);
    EXPECT_EQ(content->Size(), 26);
    // Trailers are looked up exactly like headers that came before the body.
    EXPECT_EQ(conn.HTTP->Response()->RawHeaders().Values("X-T"), "1");
    EXPECT_EQ(conn.HTTP->Response()->RawHeaders().Values("X-U"), "two");
}

TEST_F(ResponseBody, ARedirectWithoutDataWithinFiveSecondsHasNoBody) {
    TConn conn = Connect();
    // Neither a length nor chunking, and the peer keeps the connection open, so reading until
    // close would not end. The reader has to give up waiting by itself, which makes this test take
    // some seconds.
    Send(conn, "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n");
    ReadHead(conn.HTTP.get());
    auto content = MakeOwned<TBytesStream>();
    conn.HTTP->Response()->ContentStream = content.get();
    EXPECT_EQ(ReadBody(conn.HTTP.get()), okBody);
    EXPECT_EQ(content->Size(), 0);
    // Finding no body must not cost the connection, which could still carry the redirected
    // request.
    EXPECT_TRUE(conn.HTTP->Connected());
}

TEST_F(ResponseBody, BodiesWithoutASizeAreCapped) {
    // Twice the cap set below. In the chunked case it is announced as 30d40, which is 200000 in
    // hex.
    const std::string big(200000, 'q');
    struct {
        const char* Name;
        std::string Head;
        std::string Body;
    } cases[] = {
        {"until close", "HTTP/1.1 200 OK\r\n\r\n", big},
        {"multipart", "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n",
         big + "--B--\r\n"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "30d40\r\n" + big + "\r\n0\r\n\r\n"},
        {"one huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "fffffffffffff\r\nabc"},
    };
    for (const auto& c : cases) {
        // The second round has no stream to write to, so the cap must count the bytes read and not
        // the size of the stream.
        for (bool discard : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (discard ? " discarded" : ""));
            TConn conn = Connect();
            // The last case announces a well-formed size far above this limit but sends three
            // bytes. It has to be refused for the size alone; reading on would meet the close and
            // give errIncomplete instead.
            conn.HTTP->MaxResponseBodySize = 100000;
            Send(conn, c.Head + c.Body);
            Close(conn);
            ReadHead(conn.HTTP.get());
            auto content = MakeOwned<TBytesStream>();
            conn.HTTP->Response()->ContentStream = discard ? nullptr : content.get();
            // The handler does nothing, but having one makes the chunked cases run with the chunk
            // event in use.
            conn.HTTP->OnChunkReceived = [](TObject*, TNetBytes&) {};
            EXPECT_EQ(ReadBody(conn.HTTP.get()), errTooLarge);
            EXPECT_LE(content->Size(), 100000);
            // The rest of the refused body is unread and would be taken for the next response, so
            // the connection has to go.
            EXPECT_FALSE(conn.HTTP->Connected());
        }
    }
}

TEST_F(ResponseBody, CompressedBodiesAreDecodedOnlyWithAReadyCompressor) {
    const std::string data = Pattern(1 << 20);
    const std::string gz = GZip(data, 0x08);
    const std::string zl = Text(Deflate(Bytes(data), 15));
    const std::string raw = Text(Deflate(Bytes(data), -15));
    // Encoding names are matched without regard to case, and "x-gzip" is not treated as gzip.
    // Where decoding is not possible, the compressed bytes must arrive unchanged and not as an
    // error.
    struct {
        const char* Name;
        std::string Encoding;
        std::string Body;
        bool WithCompressor;
        bool Ready;
        std::string Want;
    } cases[] = {
        {"gzip", "gzip", gz, true, true, data},
        {"GZIP", "GZIP", gz, true, true, data},
        {"x-gzip stays", "x-gzip", gz, true, true, gz},
        {"gzip without compressor stays", "gzip", gz, false, true, gz},
        {"gzip with a compressor not ready stays", "gzip", gz, true, false, gz},
        {"deflate zlib-framed", "deflate", zl, true, true, data},
        {"deflate raw", "deflate", raw, true, true, data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TConn conn = Connect();
        auto compressor = MakeOwned<TTestCompressor>();
        compressor->Ready = c.Ready;
        if (c.WithCompressor) conn.HTTP->SetCompressor(compressor.get());
        // Content-Length counts the compressed bytes. NEXT behind them shows that the decoder is
        // fed only the body and does not run into what follows.
        Send(conn, "HTTP/1.1 200 OK\r\nContent-Encoding: " + c.Encoding +
                       "\r\nContent-Length: " + std::to_string(c.Body.size()) + "\r\n\r\n" + c.Body + "NEXT");
        ReadHead(conn.HTTP.get());
        auto content = MakeOwned<TBytesStream>();
        conn.HTTP->Response()->ContentStream = content.get();
        ASSERT_EQ(ReadBody(conn.HTTP.get()), okBody);
        // A plain comparison inside EXPECT_TRUE keeps a failure from printing a megabyte of binary
        // data; the size is shown instead.
        EXPECT_TRUE(Text(content->Bytes()) == c.Want) << content->Size();
        EXPECT_EQ(conn.HTTP->IOHandler()->ReadString(4), "NEXT");
        // The compressor is declared after the connection and so destroyed before it; the client
        // must not hold on to it by then.
        conn.HTTP->SetCompressor(nullptr);
    }
}

TEST_F(ResponseBody, WhatACompressedBodyDecodesToIsCapped) {
    // A small body that inflates far beyond the cap.
    const std::string bomb = GZip(std::string(8 << 20, '\0'), 0);
    TConn conn = Connect();
    auto compressor = MakeOwned<TTestCompressor>();
    conn.HTTP->SetCompressor(compressor.get());
    conn.HTTP->MaxResponseBodySize = 1 << 20;
    Send(conn, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                   "\r\n\r\n" + bomb);
    ReadHead(conn.HTTP.get());
    auto content = MakeOwned<TBytesStream>();
    conn.HTTP->Response()->ContentStream = content.get();
    EXPECT_EQ(ReadBody(conn.HTTP.get()), errTooLarge);
    // The limit has to act before the excess is written, so the stream never holds more than the
    // cap.
    EXPECT_LE(content->Size(), 1 << 20);
    conn.HTTP->SetCompressor(nullptr);
}

// EBCDIC (code page 037) for the characters of an XML declaration.
std::string ToEBCDIC(const std::string& AText) {
    // The letters lie in three runs with gaps between them, a to i, j to r and s to z, so one
    // offset will not do: i becomes 0x89 but j becomes 0x91.
    std::string out;
    for (char ch : AText) {
        // 0x40 is the blank, and also what a character without a branch below turns into. Double
        // quotes and slashes have none, so declarations passed here must use single quotes.
        uint8_t e = 0x40;
        if (ch >= 'a' && ch <= 'i')
            e = 0x81 + (ch - 'a');
        else if (ch >= 'j' && ch <= 'r')
            e = 0x91 + (ch - 'j');
        else if (ch >= 's' && ch <= 'z')
            e = 0xA2 + (ch - 's');
        else if (ch >= 'A' && ch <= 'I')
            e = 0xC1 + (ch - 'A');
        else if (ch >= 'J' && ch <= 'R')
            e = 0xD1 + (ch - 'J');
        else if (ch >= 'S' && ch <= 'Z')
            e = 0xE2 + (ch - 'S');
        else if (ch >= '0' && ch <= '9')
            e = 0xF0 + (ch - '0');
        else if (ch == '<')
            e = 0x4C;
        else if (ch == '?')
            e = 0x6F;
        else if (ch == '>')
            e = 0x6E;
        else if (ch == '=')
            e = 0x7E;
        else if (ch == '\'')
            e = 0x7D;
        else if (ch == '.')
            e = 0x4B;
        else if (ch == '-')
            e = 0x60;
        out += static_cast<char>(e);
    }
    return out;
}

// Widens each ASCII character to AUnit bytes with the character at index ALowAt and zeros
// elsewhere. For "<", units of 2 with index 1 give 00 3C, big-endian; index 0 gives 3C 00,
// little-endian; 4 and 3 give 00 00 00 3C.
std::string Wide(const std::string& AText, int AUnit, int ALowAt) {
    std::string out;
    for (char ch : AText)
        for (int i = 0; i < AUnit; ++i)
            out += i == ALowAt ? ch : '\0';
    return out;
}

TEST_F(ResponseBody, TheCharsetComesFromMetaTagsAndXMLDetection) {
    const std::string decl = "<?xml version='1.0' encoding='ISO-8859-1'?><a/>";
    // Bodies with zero bytes carry an explicit length, as the literal would otherwise end at the
    // first one. The made-up name "UCS-4X" shows that the declaration's own text is used and not a
    // name derived from the width of the characters. The same declaration is ignored for text/xml,
    // which keeps its default, and with detection switched off the charset stays empty.
    struct {
        const char* Name;
        std::string ContentType;
        std::string Body;
        std::string Charset;
        TNetHTTPOptions Options{};
    } cases[] = {
        {"xml UTF-16LE mark", "application/xml", std::string("\xFF\xFE<\0a\0/\0>\0", 10), "UTF-16LE"},
        {"xml UTF-16BE mark", "application/xml", std::string("\xFE\xFF\0<\0a", 6), "UTF-16BE"},
        {"xml UCS-4BE mark", "application/xml", std::string("\0\0\xFE\xFF\0\0\0<", 8), "UCS-4BE"},
        {"xml UTF-8 mark", "application/xml", "\xEF\xBB\xBF<a/>", "UTF-8"},
        {"xml declaration in single quotes", "application/xml", decl, "ISO-8859-1"},
        {"xml declaration with blanks", "application/atom+xml",
         "<?xml version=\"1.0\" encoding  =  \" windows-1250 \" ?><feed/>", "windows-1250"},
        {"xml without declaration", "application/xml", "<a/>", "UTF-8"},
        {"xml declaration in UTF-16BE", "image/svg+xml",
         Wide("<?xml version='1.0' encoding='UTF-16BE'?><svg/>", 2, 1), "UTF-16BE"},
        {"xml declaration in UTF-16LE", "application/xml-dtd", Wide("<?xml encoding='UTF-16LE'?>", 2, 0),
         "UTF-16LE"},
        {"xml declaration in UCS-4", "application/xml", Wide("<?xml encoding='UCS-4X'?>", 4, 3), "UCS-4X"},
        {"xml declaration in EBCDIC", "application/xml", ToEBCDIC("<?xml version='1.0' encoding='IBM037'?>"),
         "IBM037"},
        {"text/xml is not examined", "text/xml", decl, "us-ascii"},
        {"xml detection switched off", "application/xml", decl, "", TNetHTTPOptions{hoNoParseXmlCharset}},
        {"html meta content type", "text/html",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"></head>"
         "<body>x</body></html>",
         "windows-1252"},
        {"html meta charset", "application/xhtml+xml", "<html><head><meta charset=\"koi8-r\"></head></html>",
         "koi8-r"},
        {"html meta switched off", "text/html",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"></head>",
         "ISO-8859-1", TNetHTTPOptions{hoNoParseMetaHTTPEquiv}},
    };
    for (const auto& c : cases) {
        // The body goes to a memory stream and, through a copy, to a file stream.
        for (bool toFile : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (toFile ? " (file)" : ""));
            // Declared before the stream, so the stream is destroyed first and its file is closed
            // when the folder goes.
            TTempFolder temp;
            TConn conn = Connect();
            conn.HTTP->HTTPOptions = c.Options;
            Send(conn, "HTTP/1.1 200 OK\r\nContent-Type: " + c.ContentType +
                           "\r\nContent-Length: " + std::to_string(c.Body.size()) + "\r\n\r\n" + c.Body);
            ReadHead(conn.HTTP.get());
            // Both branches are cast because the conditional operator needs one common type for
            // the two stream classes.
            TOwned<TStream> content(toFile
                                        ? static_cast<TStream*>(New<TFileStream>(temp.File("body"), fmCreate))
                                        : static_cast<TStream*>(New<TBytesStream>()));
            conn.HTTP->Response()->ContentStream = content.get();
            ASSERT_EQ(ReadBody(conn.HTTP.get()), okBody);
            EXPECT_EQ(conn.HTTP->Response()->CharSet, c.Charset);
            // Looking for the charset has to leave the body whole: same size, same bytes, with no
            // mark removed and nothing converted. The stream is rewound first because its position
            // after ReadResult is not part of the check.
            EXPECT_EQ(content->Size(), static_cast<int64_t>(c.Body.size()));
            content->Seek(0, soBeginning);
            std::string got(static_cast<size_t>(content->Size()), '\0');
            content->ReadBuffer(got.data(), static_cast<int64_t>(got.size()));
            EXPECT_TRUE(got == c.Body);
        }
    }
}

TEST_F(ResponseBody, AMetaContentTypeReplacesTheResponseHeader) {
    TConn conn = Connect();
    const std::string html =
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
        "</head><body>x</body></html>";
    // The header names no charset and gives no length, so the body runs until the close and the
    // charset can only come from the meta tag.
    Send(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + html);
    Close(conn);
    ReadHead(conn.HTTP.get());
    auto content = MakeOwned<TBytesStream>();
    conn.HTTP->Response()->ContentStream = content.get();
    ASSERT_EQ(ReadBody(conn.HTTP.get()), okBody);
    EXPECT_EQ(conn.HTTP->Response()->CharSet, "windows-1252");
    // The whole header value is replaced, not just the charset, so code that reads the raw headers
    // later sees the type the page claims for itself.
    EXPECT_EQ(conn.HTTP->Response()->RawHeaders().Values("Content-Type"), "text/html; charset=windows-1252");
    EXPECT_EQ(Text(content->Bytes()), html);
}

TEST_F(ResponseBody, OnChunkReceivedMayChangeEachChunk) {
    TConn conn = Connect();
    Send(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    ReadHead(conn.HTTP.get());
    auto content = MakeOwned<TBytesStream>();
    conn.HTTP->Response()->ContentStream = content.get();
    std::vector<std::string> seen;
    // The chunk is passed by reference, and what the handler leaves in it is written to the
    // stream. It may change length: "abc" comes in as 3 bytes and goes out as the 4 bytes "ABC.",
    // without disturbing the framing, which goes by the size received.
    conn.HTTP->OnChunkReceived = [&](TObject* ASender, TNetBytes& AChunk) {
        EXPECT_EQ(ASender, conn.HTTP.get());
        seen.push_back(Text(AChunk));
        for (auto& b : AChunk)
            b = static_cast<uint8_t>(toupper(b));
        AChunk.push_back('.');
    };
    ASSERT_EQ(ReadBody(conn.HTTP.get()), okBody);
    // Two entries and no third: the closing chunk of size 0 raises no event.
    EXPECT_EQ(seen, (std::vector<std::string>{"abc", "de"}));
    EXPECT_EQ(Text(content->Bytes()), "ABC.DE.");
}

TEST_F(ResponseBody, TheDiscardFormSwallowsACloseAndKeepsTheStream) {
    TConn conn = Connect();
    Send(conn, "HTTP/1.1 200 OK\r\n\r\nuntil the end");
    Close(conn);
    ReadHead(conn.HTTP.get());
    auto content = MakeOwned<TBytesStream>();
    conn.HTTP->Response()->ContentStream = content.get();
    conn.HTTP->ReadAndDiscardResult(conn.HTTP->Request(), conn.HTTP->Response());
    // Nothing may reach the caller's stream, and the response must still point to it after the
    // call.
    EXPECT_EQ(content->Size(), 0);
    EXPECT_EQ(conn.HTTP->Response()->ContentStream, content.get());

    // A discarded body cut short reaches nobody; the connection goes, as it cannot carry another response.
    TConn cut = Connect();
    Send(cut, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    Close(cut);
    ReadHead(cut.HTTP.get());
    EXPECT_NO_THROW(cut.HTTP->ReadAndDiscardResult(cut.HTTP->Request(), cut.HTTP->Response()));
    EXPECT_FALSE(cut.HTTP->Connected());

    // Any other error still propagates, after the disconnect.
    TConn bad = Connect();
    // "xyz" is not a hex size. The peer does not close this connection, so the disconnect checked
    // below is the client's own doing.
    Send(bad, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n");
    ReadHead(bad.HTTP.get());
    EXPECT_THROW(bad.HTTP->ReadAndDiscardResult(bad.HTTP->Request(), bad.HTTP->Response()), ENetException);
    EXPECT_FALSE(bad.HTTP->Connected());
}

void ExpectPattern(const TBytesStream* AStream, size_t ASize) {
    // ASSERT leaves this function when the sizes differ, which keeps the loop below within the
    // data. It does not end the test that called it.
    ASSERT_EQ(AStream->Bytes().size(), ASize);
    const TBytes& b = AStream->Bytes();
    // Holds the index of the first wrong byte plus one, so that 0 can mean none: a wrong byte at
    // index 0 gives 1. One check after the loop replaces an expectation for each of up to 64
    // million bytes.
    size_t bad = 0;
    for (size_t i = 0; i < ASize; ++i)
        if (b[i] != i % 251) {
            bad = i + 1;
            break;
        }
    EXPECT_EQ(bad, 0u) << "first wrong byte at " << bad - 1;
}

TEST_F(ResponseBody, TwoClientsOnOneThreadReadInterleaved) {
    // B's whole body is read from inside A's first chunk event: two readers of one thread, one in the
    // middle of its body.
    TConn a = Connect();
    TConn b = Connect();
    // The odd 5 and 3 bytes keep the totals off round block sizes.
    const size_t sizeA = 6 * 1024 * 1024 + 5, sizeB = 5 * 1024 * 1024 + 3;
    // The heads are sent and acknowledged before the chunked commands start their threads, so each
    // head is sure to precede its body.
    Send(a, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    Send(b, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ReadHead(a.HTTP.get());
    ReadHead(b.HTTP.get());
    // The answer is not awaited here. It comes only when the whole body is written, which needs
    // the client to read, so waiting now would block both sides.
    Peer.WriteLine("chunked " + a.Id + " " + std::to_string(sizeA) + " 1,65536,4093,300000");
    Peer.WriteLine("chunked " + b.Id + " " + std::to_string(sizeB) + " 70001,3,1048576");
    auto contentA = MakeOwned<TBytesStream>();
    auto contentB = MakeOwned<TBytesStream>();
    a.HTTP->Response()->ContentStream = contentA.get();
    b.HTTP->Response()->ContentStream = contentB.get();
    bool bRead = false;
    a.HTTP->OnChunkReceived = [&](TObject*, TNetBytes&) {
        // The event fires for every chunk of A, but B has just one body. The flag is set before B
        // is read, so B is read once only.
        if (bRead) return;
        bRead = true;
        EXPECT_EQ(ReadBody(b.HTTP.get()), okBody);
    };
    ASSERT_EQ(ReadBody(a.HTTP.get()), okBody);
    EXPECT_TRUE(bRead);
    ExpectPattern(contentA.get(), sizeA);
    ExpectPattern(contentB.get(), sizeB);
    // Each client must have taken the trailers from its own connection, though one was read inside
    // the other.
    EXPECT_EQ(a.HTTP->Response()->RawHeaders().Values("X-Done"), "yes");
    EXPECT_EQ(b.HTTP->Response()->RawHeaders().Values("X-Done"), "yes");
    // The two writer threads finish in no fixed order, so either sequence of the lines is
    // accepted.
    std::string l1 = Peer.ReadLine(), l2 = Peer.ReadLine();
    EXPECT_TRUE((l1 == "done " + a.Id && l2 == "done " + b.Id) ||
                (l2 == "done " + a.Id && l1 == "done " + b.Id));
}

TEST_F(ResponseBody, A64MiBChunkedBody) {
    TConn conn = Connect();
    const size_t size = 64u * 1024 * 1024;
    Send(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ReadHead(conn.HTTP.get());
    // The sizes are used in turn and add up to 5114126 a round. After 13 rounds 625226 bytes
    // remain, less than the next size, so the last chunk is cut to that.
    Peer.WriteLine("chunked " + conn.Id + " " + std::to_string(size) + " 1048573,65536,17,4000000");
    auto content = MakeOwned<TBytesStream>();
    conn.HTTP->Response()->ContentStream = content.get();
    ASSERT_EQ(ReadBody(conn.HTTP.get()), okBody);
    ExpectPattern(content.get(), size);
    // The writer prints this only after its last write, so it also shows that the peer could send
    // everything.
    EXPECT_EQ(Peer.ReadLine(60000), "done " + conn.Id);
    // The body ended by its closing chunk and trailers, not by a close, so the connection must
    // remain usable.
    EXPECT_TRUE(conn.HTTP->Connected());
}

} // namespace
} // namespace jov::testing
