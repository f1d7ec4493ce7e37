// HPACK against python3-hpack in both directions: a thousand generated header lists with random names,
// values (any octet) and sizes, Huffman on and off, table-size updates, eviction and never-indexed
// fields.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>
#include <string>
#include <vector>

#include "HTTP2TestSupport.h"
#include "NetPythonPeer.h"
#include "jovHTTP2_Classes.h"
#include "jovHTTP2_HPACK.h"

using namespace jov;
using namespace jov::test;

namespace {

// Lines of "<block> <fields>"; a field is name-hex ":" value-hex, with ":n" when never indexed, and a
// block begins with "s<size>/" when the encoder changed its table size before it.
const char* kScript = R"PY(
import sys, random
import hpack
from hpack import HeaderTuple, NeverIndexedHeaderTuple

def fields_text(headers):
    out = []
    for h in headers:
        t = h[0].hex() + ':' + h[1].hex()
        if isinstance(h, NeverIndexedHeaderTuple):
            t += ':n'
        out.append(t)
    return ','.join(out) or '-'

def parse_fields(text):
    if text == '-':
        return []
    out = []
    for f in text.split(','):
        p = f.split(':')
        n, v = bytes.fromhex(p[0]), bytes.fromhex(p[1])
        out.append(NeverIndexedHeaderTuple(n, v) if len(p) > 2 else HeaderTuple(n, v))
    return out

mode = sys.argv[1]
if mode == 'encode':
    rng = random.Random(7)
    enc = hpack.Encoder()
    shadow = hpack.Decoder()
    shadow.max_allowed_table_size = 65536
    shadow.max_header_list_size = 1 << 24
    common = [b'content-type', b'accept', b'user-agent', b'cookie', b'x-trace', b'authorization', b'cache-control']
    for i in range(1000):
        prefix = ''
        if i % 97 == 5:
            size = rng.choice([0, 64, 256, 1024, 4096, 8192])
            enc.header_table_size = size
            prefix = 's%d/' % size
        headers = []
        for j in range(rng.randint(0, 30)):
            if rng.random() < 0.5:
                name = rng.choice(common)
            else:
                name = bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz-0123456789') for _ in range(rng.randint(1, 24)))
            value = bytes(rng.randint(0, 255) for _ in range(rng.choice([0, 1, 5, 20, 100, 700])))
            if rng.random() < 0.3:
                value = rng.choice([b'text/html', b'gzip, deflate', b'no-cache', b'1'])
            cls = NeverIndexedHeaderTuple if rng.random() < 0.1 else HeaderTuple
            headers.append(cls(name, value))
        block = enc.encode(headers, huffman=(i % 2 == 0))
        # hpack sends a never-indexed field that is already in its table as an index, so whether a
        # field is marked on the wire is taken from a second decoder; names and values from the list.
        wire = shadow.decode(block, raw=True)
        assert [tuple(h) for h in wire] == [tuple(h) for h in headers]
        print(prefix + (block.hex() or '-'), fields_text(wire))
    print('end')
else:
    dec = hpack.Decoder()
    dec.max_allowed_table_size = 65536
    dec.max_header_list_size = 1 << 24
    bad = 0
    count = 0
    for line in sys.stdin:
        line = line.strip()
        if line == 'end':
            break
        block, expected = line.split(' ')
        got = dec.decode(bytes.fromhex(block) if block != '-' else b'', raw=True)
        count += 1
        if fields_text(got) != expected:
            bad += 1
            if bad < 5:
                print('mismatch', count, fields_text(got)[:200], expected[:200])
    print('checked', count, 'bad', bad, 'table', dec.header_table_size)
)PY";

// Must spell a list exactly as fields_text in the script does, since both tests compare the two
// texts as strings: name "a" with value "1" gives "61:31", and "61:31:n" when Sensitive is set.
// Hex keeps spaces, commas and newlines inside values from breaking the line format.
std::string FieldsText(const TjovHTTP2_HeaderList& aList) {
    std::string out;
    for (const auto& f : aList) {
        if (!out.empty()) out += ',';
        out += HexText(f.Name) + ":" + HexText(f.Value);
        if (f.Sensitive) out += ":n";
    }
    // An empty list still needs a token, because the script splits each line into exactly two
    // parts at the space.
    return out.empty() ? "-" : out;
}

} // namespace

// One decoder serves all the lists, because a block may index entries that earlier blocks put in
// the dynamic table. The lists therefore have to be decoded in the order they were encoded, with
// none left out.
TEST(HPACKInterop, WeDecodeWhatPythonHpackEncodes) {
    jov::testing::TPythonPeer peer(kScript, {"encode"});
    TjovHTTP2_HPACK decoder;
    // The script raises its table to as much as 8192 octets, which a decoder with its default
    // limit refuses as "Table size limit exceeded" (see DecoderErrors in HPACKTest.cpp).
    decoder.DynamicTableSizeLimit = 65536;
    decoder.MaxHeaderListSize = 1 << 24;
    int lists = 0, updates = 0;
    for (;;) {
        std::string line = peer.ReadLine();
        if (line == "end") break;
        size_t space = line.find(' ');
        std::string block = line.substr(0, space), expected = line.substr(space + 1);
        // 's' is no hex digit, so it can't begin a plain block. The size in the prefix is only a
        // marker for counting: the update itself is encoded at the start of the block, and the
        // decoder has to follow it from there.
        if (block[0] == 's') {
            updates++;
            block = block.substr(block.find('/') + 1);
        }
        std::vector<uint8_t> octets = block == "-" ? std::vector<uint8_t>() : FromHex(block);
        TjovHTTP2_HeaderList got;
        decoder.Decode(octets.data(), 0, octets.size(), got);
        std::string text = FieldsText(got);
        if (text != expected) {
            // The first field that differs, not two pages of hex.
            size_t i = 0;
            while (i < text.size() && i < expected.size() && text[i] == expected[i])
                i++;
            // Both texts agree before i, so the last comma at or before i starts the differing
            // field in both, and neither substr can begin past its end. FAIL returns from the test
            // here, as lists after a mismatch could differ merely because the tables no longer
            // agree.
            size_t from = text.rfind(',', i);
            from = from == std::string::npos ? 0 : from;
            FAIL() << "list " << lists << ": got " << text.substr(from, 120) << " expected "
                   << expected.substr(from, 120);
        }
        lists++;
    }
    EXPECT_EQ(lists, 1000);
    // The script changes the size when i % 97 == 5, that is for i = 5, 102, ... 975: 11 times.
    EXPECT_GT(updates, 5);
    EXPECT_EQ(peer.Wait(), 0);
}

TEST(HPACKInterop, PythonHpackDecodesWhatWeEncode) {
    // If the script dies early, writing to its closed pipe would raise SIGPIPE and end the whole
    // test program; ignored, the write fails with an error instead. The setting holds for the
    // process and is not restored afterwards.
    signal(SIGPIPE, SIG_IGN);
    jov::testing::TPythonPeer peer(kScript, {"decode"});
    TjovHTTP2_HPACK encoder;
    encoder.DynamicTableSizeLimit = 65536;
    std::mt19937 rng(11);
    // The standard fixes the sequence of mt19937 for a given seed, and a plain remainder keeps the
    // picks equal on every library. n must be above 0.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const char* common[] = {"content-type",  "accept",  "user-agent", "cookie",
                            "authorization", "x-trace", ":path"};
    size_t evictionsSeen = 0, lastLength = 0;
    for (int i = 0; i < 1000; i++) {
        encoder.HuffmanStrategy = TjovHPackHuffmanStrategy(i % 3);
        if (i % 89 == 3)
            encoder.SetDynamicTableSize(size_t(std::vector<int>{0, 100, 512, 4096, 16384}[size_t(pick(5))]));
        TjovHTTP2_HeaderList list;
        int count = pick(31);
        for (int j = 0; j < count; j++) {
            TjovHTTP2_TableEntry e;
            if (pick(2))
                e.Name = common[pick(7)];
            else
                for (int k = pick(24) + 1; k > 0; k--)
                    e.Name += "abcdefghijklmnopqrstuvwxyz-0123456789"[pick(37)];
            // 19 and 20 lie on either side of the length at which a cookie stops being treated as
            // short.
            int len = std::vector<int>{0, 1, 5, 19, 20, 100, 900}[size_t(pick(7))];
            for (int k = 0; k < len; k++)
                e.Value += char(pick(256));
            e.Sensitive = pick(10) == 0;
            list.push_back(e);
        }
        std::vector<uint8_t> block;
        encoder.Encode(block, list);
        // Counts blocks after which the table holds fewer entries than before, including losses
        // from a size change. A block that adds as many entries as it evicts goes unnoticed, so
        // this is a lower bound.
        if (encoder.DynamicTableLength() < lastLength) evictionsSeen++;
        lastLength = encoder.DynamicTableLength();
        // What python should see: credentials and short cookies come back never indexed.
        TjovHTTP2_HeaderList expected = list;
        // Repeats the encoder's own rule, so a change to that rule has to be made here too: a
        // cookie of 19 octets is expected with ":n", one of 20 without it unless the list asked
        // for it.
        for (auto& e : expected)
            e.Sensitive =
                e.Sensitive || e.Name == "authorization" || (e.Name == "cookie" && e.Value.size() < 20);
        peer.WriteLine((block.empty() ? "-" : HexText(block)) + " " + FieldsText(expected));
    }
    // The script prints its summary only after this line, so reading before sending it would leave
    // both sides waiting.
    peer.WriteLine("end");
    // When fields differ, the script prints "mismatch" lines before the summary, so this reads the
    // first of them and shows it in the failure. The 24 characters compared stop before the final
    // table size, which depends on the random size changes.
    std::string result = peer.ReadLine();
    EXPECT_EQ(result.substr(0, 24), "checked 1000 bad 0 table") << result;
    EXPECT_GT(evictionsSeen, 10u);
    EXPECT_EQ(peer.Wait(), 0);
}
