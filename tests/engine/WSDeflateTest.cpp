// Message compression of the extensions: known vectors, window sizes, context takeover, large and
// empty messages, and several connections' extension objects at once.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Streams.h"
#include "jovWebSocket_Classes.h"
#include "jovWebSocket_Extensions.h"

namespace jov {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> AList) {
    Bytes out;
    for (int v : AList)
        out.push_back(uint8_t(v));
    return out;
}

Bytes B(std::string_view AText) {
    return Bytes(AText.begin(), AText.end());
}

Bytes Content(TMemoryStream& AStream) {
    const auto* p = static_cast<const uint8_t*>(AStream.Memory());
    return Bytes(p, p + AStream.Size());
}

// A negotiated connection end: a container that read the other side's text.
TOwned<TjovWSExtensions> End(TwsApplicationMode AMode, std::string_view APeerText, bool APerMessage = true) {
    auto x = MakeOwned<TjovWSExtensions>();
    x->SetMode(AMode);
    x->PerMessage_Deflate()->Enabled = APerMessage;
    x->DeflateFrame()->Enabled = !APerMessage;
    x->DecodeExtensions(APeerText);
    EXPECT_TRUE(x->ExtensionNegotiated()) << APeerText;
    return x;
}

// A client and a server that agreed on APeerOffer (the server's answer is what the client reads).
struct Pair {
    TOwned<TjovWSExtensions> server, client;
    explicit Pair(std::string_view AOffer, bool APerMessage = true) {
        server = End(appServer, AOffer, APerMessage);
        TStringList answer;
        server->WriteHeader(answer);
        const std::string line = answer.Strings(0);
        client = End(appClient, line.substr(line.find(':') + 2), APerMessage);
    }
};

Bytes Compress(TjovWSExtensions& AFrom, const Bytes& AMessage) {
    TBytesStream s{TBytes(AMessage)};
    AFrom.WriteStream(s);
    EXPECT_EQ(s.Position(), 0);
    return Content(s);
}

Bytes Decompress(TjovWSExtensions& ATo, const Bytes& APayload, bool ARSV1 = true) {
    TBytesStream s{TBytes(APayload)};
    ATo.DecodeHeader(ARSV1 ? 0xC1 : 0x81);
    ATo.ReadStream(s);
    return Content(s);
}

// zlib on its own, as an independent reader: one raw inflate stream with the given window.
struct PlainInflater {
    TZStreamRec z{};
    explicit PlainInflater(int AWindowBits) { DCheck(InflateInit2(z, -AWindowBits)); }
    ~PlainInflater() { InflateEnd(z); }
    // Inflates one message with the 00 00 FF FF put back; False when zlib refuses the data.
    bool Message(const Bytes& APayload, Bytes& AOut) {
        Bytes in = APayload;
        in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
        AOut.assign(in.size() * 8 + 1024, 0);
        size_t used = 0;
        z.next_in = in.data();
        z.avail_in = uInt(in.size());
        while (z.avail_in > 0) {
            if (AOut.size() - used < 1024) AOut.resize(AOut.size() * 2);
            z.next_out = AOut.data() + used;
            z.avail_out = uInt(AOut.size() - used);
            const int rc = Inflate(z, Z_SYNC_FLUSH);
            used = AOut.size() - z.avail_out;
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            if (rc == Z_BUF_ERROR && z.avail_out != 0) return false;
        }
        AOut.resize(used);
        return true;
    }
};

// Text that compresses but not to nothing: words from a small vocabulary in a random order.
Bytes Words(size_t ASize, unsigned ASeed) {
    static const char* words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf ",
                                  "hotel ", "india ", "juliet ",  "kilo ",  "lima ", "mike ",    "november "};
    std::mt19937 rng(ASeed);
    Bytes out;
    out.reserve(ASize + 16);
    while (out.size() < ASize) {
        const char* w = words[rng() % 14];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng() % 7 == 0) out.push_back(uint8_t('0' + rng() % 10));
    }
    out.resize(ASize);
    return out;
}

Bytes Noise(size_t ASize, unsigned ASeed) {
    std::mt19937 rng(ASeed);
    Bytes out(ASize);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

TEST(WSDeflate, HelloVectors) {
    Pair p("permessage-deflate");
    // A message compressed without history, then the same text again with context takeover.
    EXPECT_EQ(Compress(*p.server, B("Hello")), B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
    EXPECT_EQ(Compress(*p.server, B("Hello")), B({0xf2, 0x00, 0x11, 0x00, 0x00}));

    // Both forms read back, in order, by the other side.
    EXPECT_EQ(Decompress(*p.client, B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})), B("Hello"));
    EXPECT_EQ(Decompress(*p.client, B({0xf2, 0x00, 0x11, 0x00, 0x00})), B("Hello"));
}

TEST(WSDeflate, HelloVectorsOtherBlockForms) {
    struct Case {
        const char* name;
        Bytes payload;
    };
    const Case cases[] = {
        {"stored block", B({0x00, 0x05, 0x00, 0xfa, 0xff, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x00})},
        {"final block", B({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})},
        {"final block and padding", B({0xf3, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x00})},
        {"two blocks", B({0xf2, 0x48, 0x05, 0x00, 0x00, 0x00, 0xff, 0xff, 0xca, 0xc9, 0xc9, 0x07, 0x00})},
    };
    for (const Case& k : cases) {
        auto client = End(appClient, "permessage-deflate");
        EXPECT_EQ(Decompress(*client, k.payload), B("Hello")) << k.name;
        // The stream goes on after each form: the next message refers back to "Hello".
        EXPECT_EQ(Decompress(*client, B({0xf2, 0x00, 0x11, 0x00, 0x00})), B("Hello")) << k.name;
    }
}

TEST(WSDeflate, NoContextTakeoverRepeatsTheFirstForm) {
    Pair p("permessage-deflate; server_no_context_takeover; client_no_context_takeover");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Compress(*p.server, B("Hello")), B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
        EXPECT_EQ(Compress(*p.client, B("Hello")), B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00}));
    }
    // The server that does not keep the client's history reads each message on its own.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Decompress(*p.server, B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00})), B("Hello"));
}

TEST(WSDeflate, ContextTakeoverShrinksRepeatsAndEachSideKeepsItsOwn) {
    struct Case {
        const char* offer;
        bool serverKeeps, clientKeeps;
    };
    const Case cases[] = {
        {"permessage-deflate", true, true},
        {"permessage-deflate; server_no_context_takeover", false, true},
        {"permessage-deflate; client_no_context_takeover", true, false},
        {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", false, false},
    };
    const Bytes message = Words(3000, 7);
    for (const Case& k : cases) {
        Pair p(k.offer);
        const Bytes s1 = Compress(*p.server, message), s2 = Compress(*p.server, message);
        const Bytes c1 = Compress(*p.client, message), c2 = Compress(*p.client, message);
        EXPECT_EQ(s2.size() < s1.size() / 4, k.serverKeeps) << k.offer;
        EXPECT_EQ(s1 == s2, !k.serverKeeps) << k.offer;
        EXPECT_EQ(c2.size() < c1.size() / 4, k.clientKeeps) << k.offer;
        EXPECT_EQ(Decompress(*p.client, s1), message) << k.offer;
        EXPECT_EQ(Decompress(*p.client, s2), message) << k.offer;
        EXPECT_EQ(Decompress(*p.server, c1), message) << k.offer;
        EXPECT_EQ(Decompress(*p.server, c2), message) << k.offer;
        // A plain zlib stream that resets between messages reads the second message only when the
        // sender dropped its history.
        PlainInflater fresh(15);
        Bytes out;
        ASSERT_TRUE(fresh.Message(s1, out));
        InflateReset(fresh.z);
        EXPECT_EQ(fresh.Message(s2, out) && out == message, !k.serverKeeps) << k.offer;
    }
}

// Every window size both ways: the sender's window is never larger than agreed (a plain reader
// with exactly that window reads it), and the round trip holds.
TEST(WSDeflate, EveryWindowSize) {
    // Repeats at distances from 256 octets to 64 KiB, so a too-large window would be used.
    Bytes message;
    for (size_t block = 256; block <= 65536; block *= 2) {
        const Bytes piece = Noise(block, unsigned(block));
        message.insert(message.end(), piece.begin(), piece.end());
        message.insert(message.end(), piece.begin(), piece.end());
    }
    for (int bits = 9; bits <= 15; ++bits) {
        const std::string offer = "permessage-deflate; client_max_window_bits=" + std::to_string(bits) +
                                  "; server_max_window_bits=" + std::to_string(bits);
        Pair p(offer);
        ASSERT_EQ(p.client->PerMessage_Deflate()->ClientMaxWindowBits(), bits);
        ASSERT_EQ(p.client->PerMessage_Deflate()->ServerMaxWindowBits(), bits);
        for (TjovWSExtensions* from : {p.server.get(), p.client.get()}) {
            TjovWSExtensions* to = from == p.server.get() ? p.client.get() : p.server.get();
            const Bytes first = Compress(*from, message), second = Compress(*from, message);
            PlainInflater plain(bits);
            Bytes out;
            ASSERT_TRUE(plain.Message(first, out)) << bits;
            EXPECT_EQ(out, message) << bits;
            ASSERT_TRUE(plain.Message(second, out)) << bits;
            EXPECT_EQ(out, message) << bits;
            EXPECT_EQ(Decompress(*to, first), message) << bits;
            EXPECT_EQ(Decompress(*to, second), message) << bits;
        }
    }
}

TEST(WSDeflate, EmptyMessageIsAnEmptyNonFinalBlock) {
    Pair p("permessage-deflate");
    const Bytes before = Words(500, 1), after = Words(700, 2);
    const Bytes m1 = Compress(*p.client, before);
    const Bytes m2 = Compress(*p.client, {});
    const Bytes m3 = Compress(*p.client, after);
    EXPECT_EQ(m2, B({0x00}));
    // One continuous inflate stream (as a peer keeps it) reads all three.
    PlainInflater plain(15);
    Bytes out;
    ASSERT_TRUE(plain.Message(m1, out));
    EXPECT_EQ(out, before);
    ASSERT_TRUE(plain.Message(m2, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(plain.Message(m3, out));
    EXPECT_EQ(out, after);
    EXPECT_EQ(Decompress(*p.server, m1), before);
    EXPECT_TRUE(Decompress(*p.server, m2).empty());
    EXPECT_EQ(Decompress(*p.server, m3), after);
    // The final empty block older senders write for an empty message reads as empty too.
    EXPECT_TRUE(Decompress(*p.server, B({0x03, 0x00})).empty());
    EXPECT_EQ(Decompress(*p.server, Compress(*p.client, before)), before);
}

TEST(WSDeflate, MessageWithoutRSV1PassesUnchanged) {
    Pair p("permessage-deflate");
    const Bytes raw = B({0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00});
    EXPECT_EQ(Decompress(*p.client, raw, false), raw);
    // And it left the inflate stream alone.
    EXPECT_EQ(Decompress(*p.client, raw, true), B("Hello"));
}

TEST(WSDeflate, LargeMessagesRoundTrip) {
    Pair p("permessage-deflate");
    const size_t size = size_t(16) << 20;
    const Bytes text = Words(size, 3);
    const Bytes noise = Noise(size, 4);
    for (const Bytes* m : {&text, &noise, &text}) {
        const Bytes c = Compress(*p.client, *m);
        if (m == &text) {
            EXPECT_LT(c.size(), m->size() / 2);
        }
        EXPECT_EQ(Decompress(*p.server, c), *m);
        const Bytes s = Compress(*p.server, *m);
        EXPECT_EQ(Decompress(*p.client, s), *m);
    }
}

TEST(WSDeflate, DeflateFrameRoundTrip) {
    Pair p("x-webkit-deflate-frame", false);
    ASSERT_TRUE(p.client->DeflateFrame()->Active);
    const Bytes message = Words(3000, 5);
    const Bytes first = Compress(*p.client, message), second = Compress(*p.client, message);
    // deflate-frame always keeps its history.
    EXPECT_LT(second.size(), first.size() / 4);
    EXPECT_EQ(Decompress(*p.server, first), message);
    EXPECT_EQ(Decompress(*p.server, second), message);
    EXPECT_TRUE(Decompress(*p.server, Compress(*p.client, {})).empty());
}

TEST(WSDeflate, CorruptDataFailsAsDeflatingError) {
    Pair p("permessage-deflate");
    try {
        Decompress(*p.server, B({0xff, 0xff, 0xff, 0xff, 0x00}));
        ADD_FAILURE() << "corrupt data accepted";
    } catch (const TjovWSException& e) {
        EXPECT_EQ(e.Message(), "Error Deflating Frame.");
    }
}

TEST(WSDeflate, InflatedSizeIsLimited) {
    Pair p("permessage-deflate; client_no_context_takeover");
    const Bytes zeros(size_t(8) << 20, 0);
    const Bytes bomb = Compress(*p.client, zeros);
    ASSERT_LT(bomb.size(), size_t(64) << 10);
    p.server->SetMaxInflatedSize(size_t(1) << 20);
    EXPECT_THROW(Decompress(*p.server, bomb), EDecompressionLimitError);
    // Exactly at the limit is fine.
    const Bytes atLimit(size_t(1) << 20, 'a');
    EXPECT_EQ(Decompress(*p.server, Compress(*p.client, atLimit)), atLimit);
    p.server->SetMaxInflatedSize(-1);
    EXPECT_EQ(Decompress(*p.server, Compress(*p.client, zeros)), zeros);
}

// Two connections handled by one thread, their messages interleaved: nothing of one may leak into
// the other's streams.
TEST(WSDeflate, TwoConnectionsOnOneThread) {
    Pair a("permessage-deflate"),
        b("permessage-deflate; client_max_window_bits=10; server_max_window_bits=11");
    for (int i = 0; i < 40; ++i) {
        const Bytes ma = Words(size_t(1000 + 997 * i), unsigned(i)),
                    mb = Words(size_t(50 + 13 * i), unsigned(100 + i));
        const Bytes ca = Compress(*a.client, ma);
        const Bytes cb = Compress(*b.client, mb);
        const Bytes sb = Compress(*b.server, mb);
        const Bytes sa = Compress(*a.server, ma);
        ASSERT_EQ(Decompress(*b.server, cb), mb) << i;
        ASSERT_EQ(Decompress(*a.server, ca), ma) << i;
        ASSERT_EQ(Decompress(*a.client, sa), ma) << i;
        ASSERT_EQ(Decompress(*b.client, sb), mb) << i;
    }
}

// A connection's writing thread compresses while its reading thread inflates, on one extension
// object.
TEST(WSDeflate, ConcurrentReadAndWriteOnOneConnection) {
    Pair p("permessage-deflate");
    std::vector<Bytes> messages, incoming;
    for (int i = 0; i < 60; ++i)
        messages.push_back(Words(size_t(2000 + 301 * i), unsigned(i)));
    for (const Bytes& m : messages)
        incoming.push_back(Compress(*p.client, m));
    std::vector<Bytes> sent;
    std::thread writer([&] {
        for (const Bytes& m : messages)
            sent.push_back(Compress(*p.server, m));
    });
    std::vector<Bytes> read;
    for (const Bytes& c : incoming)
        read.push_back(Decompress(*p.server, c));
    writer.join();
    EXPECT_EQ(read, messages);
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(Decompress(*p.client, sent[i]), messages[i]) << i;
}

} // namespace
} // namespace jov
