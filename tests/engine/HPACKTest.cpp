// HPACK: the examples of RFC 7541 Appendix C octet for octet, every split of a block, the decoder's
// errors and limits, and the encoder's choice of representation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTP2TestSupport.h"
#include "jovHTTP2_Classes.h"
#include "jovHTTP2_HPACK.h"

using namespace jov;
using namespace jov::test;

namespace {

std::vector<uint8_t> Hex(std::string_view aHex) {
    return FromHex(aHex);
}
std::string ToHex(const std::vector<uint8_t>& aBytes) {
    return HexText(aBytes);
}

using TFields = std::vector<std::pair<std::string, std::string>>;

// Drops Sensitive, so comparisons made through it cover names, values and order only; tests that
// care about the mark check it separately.
TFields Pairs(const TjovHTTP2_HeaderList& aList) {
    TFields out;
    for (const auto& e : aList)
        out.emplace_back(e.Name, e.Value);
    return out;
}

// Every field starts as not sensitive; a test that needs the mark sets it on the result.
TjovHTTP2_HeaderList List(const TFields& aFields) {
    TjovHTTP2_HeaderList out;
    for (const auto& [n, v] : aFields)
        out.push_back({n, v, false});
    return out;
}

// The blocks of an example belong to one connection and run in order, because later ones index
// entries added by earlier ones.
struct TExample {
    const char* Name;
    size_t TableSize;
    TjovHPackHuffmanStrategy Huffman;
    std::vector<std::pair<std::string, TFields>> Blocks;
    // Counted as HPACK does, name plus value plus 32 per entry. For C.3 that is :authority
    // 10+15+32 = 57, cache-control 13+8+32 = 53 and custom-key 10+12+32 = 54, together 164.
    size_t UsedAfter;
};

// The first three fields are full matches in the static table (82, 86, 84), so only :authority
// enters the dynamic table, where the next request finds it as index 62 (be).
const TFields kReq1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const TFields kReq2 = {{":method", "GET"},
                       {":scheme", "http"},
                       {":path", "/"},
                       {":authority", "www.example.com"},
                       {"cache-control", "no-cache"}};
const TFields kReq3 = {{":method", "GET"},
                       {":scheme", "https"},
                       {":path", "/index.html"},
                       {":authority", "www.example.com"},
                       {"custom-key", "custom-value"}};
const TFields kResp1 = {{":status", "302"},
                        {"cache-control", "private"},
                        {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                        {"location", "https://www.example.com"}};
// Only the status differs from kResp1, whose four entries take 222 octets. The new status entry
// needs 42, and 264 is over the limit of 256, so the oldest entry, status 302, is evicted.
const TFields kResp2 = {{":status", "307"},
                        {"cache-control", "private"},
                        {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                        {"location", "https://www.example.com"}};
// Status 200 is static and adds nothing. The new date evicts cache-control, content-encoding
// evicts the old date, and set-cookie (98 octets) evicts both location and status 307. What stays
// is 65 + 52 + 98 = 215.
const TFields kResp3 = {{":status", "200"},
                        {"cache-control", "private"},
                        {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                        {"location", "https://www.example.com"},
                        {"content-encoding", "gzip"},
                        {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

// C.4 and C.6 carry the fields of C.3 and C.5 in Huffman code. Entry sizes count the decoded
// texts, so UsedAfter is the same within each pair. ABlockDecodesTheSameAtEverySplit takes C.6 by
// its position, so the order matters.
const std::vector<TExample> kExamples = {
    {"C.3",
     4096,
     h2huNever,
     {{"828684410f7777772e6578616d706c652e636f6d", kReq1},
      {"828684be58086e6f2d6361636865", kReq2},
      {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kReq3}},
     164},
    {"C.4",
     4096,
     h2huAlways,
     {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", kReq1},
      {"828684be5886a8eb10649cbf", kReq2},
      {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kReq3}},
     164},
    {"C.5",
     256,
     h2huNever,
     {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e17687474"
       "70733a2f2f7777772e6578616d706c652e636f6d",
       kResp1},
      {"4803333037c1c0bf", kResp2},
      {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d415344"
       "4a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31",
       kResp3}},
     215},
    {"C.6",
     256,
     h2huAlways,
     {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae"
       "82ae43d3",
       kResp1},
      {"4883640effc1c0bf", kResp2},
      {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960"
       "d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
       kResp3}},
     215},
};

} // namespace

TEST(HPACK, AppendixCDecodesAndEncodesOctetForOctet) {
    for (const TExample& ex : kExamples) {
        SCOPED_TRACE(ex.Name);
        TjovHTTP2_HPACK decoder, encoder;
        // The size is set on the tables themselves, not through SetDynamicTableSize, which would
        // make the encoder open its first block with a size update that the examples don't have.
        decoder.Table().SetMaxDynamicTableSize(ex.TableSize);
        encoder.Table().SetMaxDynamicTableSize(ex.TableSize);
        encoder.HuffmanStrategy = ex.Huffman;
        for (const auto& [hex, fields] : ex.Blocks) {
            std::vector<uint8_t> block = Hex(hex);
            TjovHTTP2_HeaderList decoded;
            decoder.Decode(block.data(), 0, block.size(), decoded);
            EXPECT_EQ(Pairs(decoded), fields);
            std::vector<uint8_t> encoded;
            encoder.Encode(encoded, List(fields));
            EXPECT_EQ(ToHex(encoded), hex);
        }
        EXPECT_EQ(decoder.DynamicTableUsedSize(), ex.UsedAfter);
        EXPECT_EQ(encoder.DynamicTableUsedSize(), ex.UsedAfter);
        EXPECT_EQ(decoder.DynamicTableLength(), 3u);
    }
}

TEST(HPACK, ABlockDecodesTheSameAtEverySplit) {
    // The three responses of C.6 in one decoder, each block cut into two and three pieces everywhere.
    const TExample& ex = kExamples[3];
    // The longest block has 79 octets and so 80 places to cut, including both ends; 200 rounds
    // visit each place at least twice, with different second cuts.
    for (size_t cut = 0; cut < 200; cut++) {
        TjovHTTP2_HPACK decoder;
        decoder.Table().SetMaxDynamicTableSize(256);
        for (const auto& [hex, fields] : ex.Blocks) {
            std::vector<uint8_t> block = Hex(hex);
            // For cut 100 and the block of 79 octets, a = 100 % 81 ...
            size_t a = std::min(cut % (block.size() + 1), block.size());
            // Below cut 7 the middle piece is empty, and when a is the block's size so is the last
            // one, which still has to end the block properly.
            size_t b = std::min(a + cut / 7, block.size());
            TjovHTTP2_HeaderList out;
            // Fields are appended to out across the three calls. A cut may fall inside an integer,
            // a string or a Huffman code, so the decoder has to carry the unfinished part over to
            // the next call; only the last call says that the block ends.
            decoder.DecodeFragment(block.data(), a, false, out);
            decoder.DecodeFragment(block.data() + a, b - a, false, out);
            decoder.DecodeFragment(block.data() + b, block.size() - b, true, out);
            ASSERT_EQ(Pairs(out), fields) << "cut " << cut;
        }
    }
    // One octet at a time.
    TjovHTTP2_HPACK decoder;
    decoder.Table().SetMaxDynamicTableSize(256);
    for (const auto& [hex, fields] : ex.Blocks) {
        std::vector<uint8_t> block = Hex(hex);
        TjovHTTP2_HeaderList out;
        for (size_t i = 0; i < block.size(); i++)
            decoder.DecodeFragment(&block[i], 1, i + 1 == block.size(), out);
        EXPECT_EQ(Pairs(out), fields);
    }
}

TEST(HPACK, StaticEntriesAndEncoderChoices) {
    TjovHTTP2_HeaderTable table;
    // Indexes count from 1 and the static table ends at 61. Index 62 is the newest dynamic entry,
    // so it gives null here while nothing has been added.
    EXPECT_EQ(table.GetItem(48)->Name, "proxy-authenticate");
    EXPECT_EQ(table.GetItem(2)->Name, ":method");
    EXPECT_EQ(table.GetItem(2)->Value, "GET");
    EXPECT_EQ(table.GetItem(61)->Name, "www-authenticate");
    EXPECT_EQ(table.GetItem(0), nullptr);
    EXPECT_EQ(table.GetItem(62), nullptr);

    TjovHTTP2_HPACK enc;
    std::vector<uint8_t> out;
    enc.Encode(out, List({{":method", "GET"}}));
    // A full match is sent as its index with the top bit set: 0x80 | 2.
    EXPECT_EQ(ToHex(out), "82");
    out.clear();
    enc.HuffmanStrategy = h2huNever;
    enc.Encode(out, List({{":status", "201"}}));
    // Only the name matches, at static index 8, so this is a literal that is also added to the
    // table: 0x40 | 8, length 3, then "201" in plain octets.
    EXPECT_EQ(ToHex(out), "4803323031");
    EXPECT_EQ(enc.Table().GetItem(62)->Value, "201");
    // Now a full match in the dynamic table.
    out.clear();
    enc.Encode(out, List({{":status", "201"}}));
    // The pair added by the previous block is now index 62: 0x80 | 62.
    EXPECT_EQ(ToHex(out), "be");

    // IfSmaller: "302" is shorter in Huffman (2 octets), a string of equal length stays plain.
    enc.HuffmanStrategy = h2huIfSmaller;
    // '3' takes 6 bits, '0' and '2' take 5 each: 16 bits.
    EXPECT_EQ(HPACKHuffmanEncodedLength("302"), 2u);
    std::string equal = "&&&&&&&&"; // '&' has 8 bits
    EXPECT_EQ(HPACKHuffmanEncodedLength(equal), equal.size());
    out.clear();
    enc.Encode(out, List({{"x-equal", equal}}));
    TjovHTTP2_HPACK dec;
    TjovHTTP2_HeaderList got;
    // 0x40, name string, then the value's length octet: plain (no 0x80).
    size_t valuePos = 1 + 1 + HPACKHuffmanEncodedLength("x-equal");
    // The name takes 42 bits in Huffman code, 6 octets against 7 plain, so it is sent coded and
    // the value's length octet is at position 8.
    EXPECT_EQ(out[valuePos], equal.size());
}

TEST(HPACK, CredentialsAndShortCookiesAreNeverIndexed) {
    TjovHTTP2_HPACK enc, dec;
    enc.HuffmanStrategy = h2huNever;
    TFields fields = {{"authorization", "Bearer abc"},
                      {"cookie", "id=1"},
                      {"cookie", "session=0123456789abcdefghij"},
                      {"x-secret", "s"}};
    TjovHTTP2_HeaderList list = List(fields);
    // Neither the name nor the length makes this field special to the encoder; only the caller's
    // mark keeps it out of the table.
    list[3].Sensitive = true;
    std::vector<uint8_t> out;
    enc.Encode(out, list);
    // Only the long cookie enters the table.
    EXPECT_EQ(enc.DynamicTableLength(), 1u);
    // 23 doesn't fit in the 4-bit prefix, so the prefix is filled with 15 and the remaining 8
    // follows in the next octet.
    EXPECT_EQ(out[0], 0x10 | 15); // authorization: name index 23 over a 4-bit prefix
    TjovHTTP2_HeaderList got;
    dec.Decode(out.data(), 0, out.size(), got);
    EXPECT_EQ(Pairs(got), fields);
    EXPECT_TRUE(got[0].Sensitive);
    EXPECT_TRUE(got[1].Sensitive);
    EXPECT_FALSE(got[2].Sensitive);
    EXPECT_TRUE(got[3].Sensitive);
    // The decoder also has to keep never-indexed fields out of its table; otherwise the two tables
    // would differ and later indexes would name the wrong entries.
    EXPECT_EQ(dec.DynamicTableLength(), 1u);
}

TEST(HPACK, OctetsRoundTripUnchanged) {
    // UTF-8, obs-text and every octet value a field value may carry survive both Huffman and plain.
    std::string value = "caf\xc3\xa9 \xe2\x82\xac \x80\xff\x01";
    // Together with the text above the value has 237 octets, more than the 7-bit length prefix can
    // hold, so the longer form of the length is covered too.
    for (int c = 0x20; c < 256; c++)
        value += char(c);
    for (auto strategy : {h2huNever, h2huAlways, h2huIfSmaller}) {
        TjovHTTP2_HPACK enc, dec;
        enc.HuffmanStrategy = strategy;
        std::vector<uint8_t> out;
        // The second copy matches the entry made by the first, so it comes back from the decoder's
        // table and checks that the octets are stored unchanged as well.
        enc.Encode(out, List({{"x-bytes", value}, {"x-bytes", value}}));
        TjovHTTP2_HeaderList got;
        dec.Decode(out.data(), 0, out.size(), got);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].Value, value);
        EXPECT_EQ(got[1].Value, value);
    }
}

TEST(HPACK, TableSizeUpdatesAndEviction) {
    TjovHTTP2_HPACK enc, dec;
    enc.HuffmanStrategy = h2huNever;
    std::vector<uint8_t> out;
    // Each entry counts 1 + 100 + 32 = 133 octets, so both fit in the default 4096.
    enc.Encode(out, List({{"a", std::string(100, 'x')}, {"b", std::string(100, 'y')}}));
    EXPECT_EQ(enc.DynamicTableLength(), 2u);
    // Shrink below one entry and grow again: both updates lead the next block, the smallest first.
    enc.SetDynamicTableSize(100);
    enc.SetDynamicTableSize(2000);
    EXPECT_EQ(enc.DynamicTableLength(), 0u);
    std::vector<uint8_t> out2;
    enc.Encode(out2, List({{"c", "1"}}));
    EXPECT_EQ(ToHex(std::vector<uint8_t>(out2.begin(), out2.begin() + 2)), "3f45"); // 100 = 31 + 69
    TjovHTTP2_HeaderList got;
    dec.Decode(out.data(), 0, out.size(), got);
    EXPECT_EQ(dec.DynamicTableLength(), 2u);
    // Decode replaces what got held from the first block, unlike DecodeFragment, which appends.
    dec.Decode(out2.data(), 0, out2.size(), got);
    EXPECT_EQ(Pairs(got), (TFields{{"c", "1"}}));
    EXPECT_EQ(dec.Table().MaxDynamicTableSize(), 2000u);
    EXPECT_EQ(dec.DynamicTableLength(), 1u);

    // An entry larger than the table empties it and is not added (RFC 7541 section 4.4).
    TjovHTTP2_DynamicTable table;
    table.SetMaxTableSize(200);
    table.AddItem("k", "v");
    // "k" takes 34 octets and "big" 3 + 300 + 32 = 335, over the 200 allowed, so "k" is lost
    // without "big" being stored.
    table.AddItem("big", std::string(300, 'z'));
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.UsedSize(), 0u);
    // The peer's setting is followed up to our own limit.
    TjovHTTP2_HPACK follower;
    follower.SetPeerHeaderTableSize(65536);
    EXPECT_EQ(follower.DynamicTableSize(), 4096u);
    follower.SetPeerHeaderTableSize(0);
    std::vector<uint8_t> out3;
    follower.Encode(out3, List({{"x", "y"}}));
    // A size update to 0 is the bare pattern 0x20. The peer's new limit has to be acknowledged
    // this way before any field of the next block.
    EXPECT_EQ(out3[0], 0x20);
    EXPECT_EQ(follower.DynamicTableLength(), 0u);
}

TEST(HPACK, DecoderErrors) {
    // Each block breaks one rule. "80" is index 0 and "be" is index 62 with an empty dynamic
    // table; "823f" puts a size update after a field; "ff8080808008" encodes 127 + 8 * 2^28;
    // "417f8080ff03" announces a value of 8372351 octets, of which none follow.
    struct TCase {
        const char* Hex;
        Th2ErrorCodes Code;
        const char* Message;
    } cases[] = {
        {"80", h2erCOMPRESSION_ERROR, "Table Header item not found."},
        {"be", h2erCOMPRESSION_ERROR, "Table Header item not found."},
        {"823f", h2erCOMPRESSION_ERROR, "Table update is not allowed."},
        {"3fe13f", h2erCOMPRESSION_ERROR, "Table size limit exceeded"}, // 8192
        {"ff8080808008", h2erCOMPRESSION_ERROR, "Invalid Integer."},
        {"ffffffffff0f", h2erCOMPRESSION_ERROR, "Invalid Integer."},
        {"400001", h2erCOMPRESSION_ERROR, "HPACK: field name cannot be empty."},
        {"4003", h2erCOMPRESSION_ERROR, "HPACK: field name cannot be empty."}, // block ends in a field
        {"418100", h2erCOMPRESSION_ERROR, "Invalid padding"}, // "0" and three 0 bits of padding
        {"4182ffff", h2erCOMPRESSION_ERROR, "Padding exceeds 7 bits"},
        {"4184ffffffff", h2erCOMPRESSION_ERROR, "Encountered EOS in huffman code"},
        {"417f8080ff03", h2erCOMPRESSION_ERROR, "Maximum string length exceeded"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Hex);
        // A fresh decoder for each case, since a failed block leaves the state of the previous one
        // unusable. All cases expect h2errGO_AWAY: once a block can't be decoded, the tables of
        // the two ends may differ for the whole connection.
        TjovHTTP2_HPACK dec;
        dec.MaxStringLength = 1000;
        std::vector<uint8_t> block = Hex(c.Hex);
        TjovHTTP2_HeaderList got;
        ExpectHTTP2Error([&] { dec.Decode(block.data(), 0, block.size(), got); }, c.Code, h2errGO_AWAY,
                         c.Message);
    }
}

TEST(HPACK, HeaderListOverTheLimitIsRefusedBeforeItIsHeld) {
    TjovHTTP2_HPACK enc, dec;
    // Names and values alone come to 3590 octets, which would fit. With the 32 octets that HPACK
    // adds per field the list is 4870, and it passes 4096 at the 34th field, so the test also
    // shows that this overhead is counted.
    dec.MaxHeaderListSize = 4096;
    TjovHTTP2_HeaderList fields;
    for (int i = 0; i < 40; i++)
        fields.push_back({"x-field-" + std::to_string(i), std::string(80, 'v'), false});
    std::vector<uint8_t> out;
    enc.Encode(out, fields);
    TjovHTTP2_HeaderList got;
    try {
        dec.Decode(out.data(), 0, out.size(), got);
        FAIL();
    } catch (const TjovHTTP2Exception& e) {
        EXPECT_EQ(e.ErrorCode, h2erENHANCE_YOUR_CALM);
        EXPECT_LE(got.size(), 40u);
    }
    // One string announced larger than the list may be is refused from its length alone.
    std::vector<uint8_t> huge = {0x40, 0x01, 'a', 0x7F, 0xFF, 0xFF, 0x03};
    TjovHTTP2_HPACK dec2;
    // The length decodes to 127 + 65535 = 65662 while no octet of the value is there yet, and the
    // fragment isn't the last, so the refusal can't come from a block that ended too early.
    EXPECT_THROW(dec2.DecodeFragment(huge.data(), huge.size(), false, got), TjovHTTP2Exception);
}

TEST(HPACK, HeaderLinesBecomeLowerCaseTrimmedEntries) {
    // The colon that starts a pseudo-header belongs to its name, so the split is at the next one.
    // Later colons stay in the value, as "a=b:c" below shows, and only the name is put in lower
    // case.
    auto e = TjovHTTP2_HPACK::HeaderLineToEntry(":status: 200");
    EXPECT_EQ(e.Name, ":status");
    EXPECT_EQ(e.Value, "200");
    e = TjovHTTP2_HPACK::HeaderLineToEntry("Content-Type:  text/html; a=b:c ");
    EXPECT_EQ(e.Name, "content-type");
    EXPECT_EQ(e.Value, "text/html; a=b:c");
    TStringList lines;
    lines.Add(":method: GET");
    lines.Add("server:Ravelnet 4.4.8");
    TjovHTTP2_HPACK enc, dec;
    auto block = enc.EncodeHeaderBlock(&lines);
    TjovHTTP2_HeaderList got;
    dec.Decode(block.data(), 0, block.size(), got);
    EXPECT_EQ(Pairs(got), (TFields{{":method", "GET"}, {"server", "Ravelnet 4.4.8"}}));
}

// The encoder's lookup against a plain walk over the entries, newest first, through adds, evictions,
// size changes and deletions; the texts include pairs of the same length, start and end, which share
// their hashes and so must be told apart by their texts.
TEST(HPACK, DynamicLookupFindsWhatAWalkOverTheEntriesFinds) {
    // Gives strings of 17 characters that differ only in the ninth.
    auto twin = [&](char c) { return std::string(8, 'a') + c + std::string(8, 'b'); };
    const std::vector<std::string> names = {"date", "server", "x-a", twin('1'), twin('2'), "set-cookie"};
    const std::vector<std::string> values = {"", "1", "2", twin('3'), twin('4'), std::string(200, 'v')};
    // The reference answer. Index 0 is the newest entry; a full match wins even when a newer entry
    // has the same name, otherwise the newest name match is returned, or -1 when there is none.
    auto walk = [](const TjovHTTP2_DynamicTable& t, const TjovHTTP2_TableEntry& f, bool& full) {
        full = false;
        int name = -1;
        for (size_t i = 0; i < t.Count(); i++) {
            const TjovHTTP2_TableEntry* e = t.GetItem(i);
            if (e->Name == f.Name && e->Value == f.Value) {
                full = true;
                return int(i);
            }
            if (name < 0 && e->Name == f.Name) name = int(i);
        }
        return name;
    };
    uint32_t seed = 12345;
    auto pick = [&](size_t n) {
        // Unsigned overflow wraps, so the sequence is the same everywhere. The low 8 bits are
        // dropped because in such a generator they repeat after short periods. n must not be 0,
        // which is why a deletion is tried only when the table has entries.
        seed = seed * 1103515245u + 12345u;
        return size_t((seed >> 8) % n);
    };
    TjovHTTP2_DynamicTable table;
    int fullSeen = 0, nameSeen = 0, noneSeen = 0;
    for (int step = 0; step < 20000; step++) {
        // Of 100 steps about 45 add, one changes the size, one deletes and the rest look up. A
        // size of 0 keeps the table empty until the next change, which yields many of the lookups
        // that find nothing.
        const size_t op = pick(100);
        if (op < 45)
            table.AddItem(names[pick(names.size())], values[pick(values.size())]);
        else if (op == 45)
            table.SetMaxTableSize(std::vector<size_t>{0, 64, 300, 1000, 4096}[pick(5)]);
        else if (op == 46 && table.Count() > 0)
            table.DeleteItem(pick(table.Count()));
        else {
            const TjovHTTP2_TableEntry field{names[pick(names.size())], values[pick(values.size())], false};
            bool full = false, expectedFull = false;
            const int found = table.GetBestMatchingIndex(field, full);
            const int expected = walk(table, field, expectedFull);
            // The seed is fixed, so the reported step is reached again with the same table in
            // every run.
            ASSERT_EQ(found, expected) << "step " << step;
            ASSERT_EQ(full, expectedFull) << "step " << step;
            (expected < 0 ? noneSeen : expectedFull ? fullSeen : nameSeen)++;
        }
    }
    // Every kind of answer came up many times.
    EXPECT_GT(fullSeen, 500);
    EXPECT_GT(nameSeen, 500);
    EXPECT_GT(noneSeen, 500);
}
