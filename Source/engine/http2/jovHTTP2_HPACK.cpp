/*
 * Turns header lists into HPACK octets and back, for one direction of a connection. Encoding looks
 * each field up in the static and then the dynamic table, writes an index or a literal, and adds
 * new fields to the dynamic table; decoding repeats the same additions from the octets, so indices
 * mean the same on both ends only while blocks are handled whole and in sending order. Fragments
 * may split a block anywhere: an unfinished representation waits in FPending and is read again
 * from its start once more octets arrive. The Huffman tables and the static name index are
 * constant and shared by all coder objects, whereas the dynamic table and pending size updates
 * belong to one coder.
 */
#include "jovHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "jovHTTP2_Classes.h"

namespace jov {

namespace {

constexpr const char* kHeaderListTooLarge = "HPACK: header list exceeds MaxHeaderListSize.";
constexpr const char* kEmptyName = "HPACK: field name cannot be empty.";

// Does not return, and callers rely on it: a null table entry, for example, is dereferenced right
// after the check that raises. The error concerns the whole connection, because after a failed
// block the two dynamic tables can no longer be assumed equal.
[[noreturn]] void RaiseCompression(const char* aMessage) {
    RaiseHTTP2Error(h2erCOMPRESSION_ERROR, aMessage);
}

// RFC 7541 Appendix A.
const TjovHTTP2_TableEntry kStaticTable[TjovHTTP2_HeaderTable::StaticTableLength] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

// The first static index of a name (1-based), 0 when the static table has none, and in ARun how many
// entries carry the name. Entries of one name sit together, so the full matches follow it. Found by the
// name's hash, then compared once.
int StaticNameIndex(std::string_view aName, size_t aNameHash, size_t& ARun) {
    // Open addressing over 256 slots: 52 names, so a probe or two.
    struct TSlot {
        size_t Hash = 0;
        // 1-based, so that 0 can mark an empty slot and end a probe.
        uint8_t Index = 0;
        // How many consecutive static entries carry this name: ":status" is stored with Index 8
        // and Run 7, covering 8 to 14.
        uint8_t Run = 0;
    };
    struct TIndex {
        std::array<TSlot, 256> Slots{};
        TIndex() {
            for (size_t i = 1; i <= TjovHTTP2_HeaderTable::StaticTableLength; i++) {
                // Only the first entry of a run gets a slot; a repeated name was already counted
                // in the run of its first entry.
                if (i > 1 && kStaticTable[i - 2].Name == kStaticTable[i - 1].Name) continue;
                size_t run = 1;
                while (i + run <= TjovHTTP2_HeaderTable::StaticTableLength &&
                       kStaticTable[i + run - 1].Name == kStaticTable[i - 1].Name)
                    run++;
                size_t h = TjovHTTP2_DynamicTable::Hash(kStaticTable[i - 1].Name);
                size_t slot = h & 255;
                // Linear probing, ended by a free slot. There are far more slots than names, so
                // both this loop and the lookup below are sure to meet one.
                while (Slots[slot].Index)
                    slot = (slot + 1) & 255;
                Slots[slot] = {h, uint8_t(i), uint8_t(run)};
            }
        }
    };
    // Built on the first call and constant from then on; C++ makes the initialization of a local
    // static safe between threads.
    static const TIndex index;
    for (size_t slot = aNameHash & 255; index.Slots[slot].Index; slot = (slot + 1) & 255) {
        const TSlot& s = index.Slots[slot];
        // The text is compared even when the hashes agree, since Hash looks at no more than
        // sixteen octets of a name and two names can share a hash.
        if (s.Hash == aNameHash && kStaticTable[s.Index - 1].Name == aName) {
            ARun = s.Run;
            return s.Index;
        }
    }
    ARun = 0;
    return 0;
}

// RFC 7541 Appendix B: code and length of the symbols 0 to 256 (EOS).
struct THuffCode {
    // Right-aligned: the lowest Bits bits are the code, sent from the highest of them down.
    uint32_t Code;
    uint8_t Bits;
};
const THuffCode kHuffmanCodes[257] = {
    {0x1ff8, 13},    {0x7fffd8, 23},   {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28},  {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28},  {0xfffffe8, 28}, {0xffffea, 24},  {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28},  {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28},  {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28},  {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28},  {0x14, 6},       {0x3f8, 10},     {0x3f9, 10},      {0xffa, 12},
    {0x1ff9, 13},    {0x15, 6},        {0xf8, 8},       {0x7fa, 11},     {0x3fa, 10},      {0x3fb, 10},
    {0xf9, 8},       {0x7fb, 11},      {0xfa, 8},       {0x16, 6},       {0x17, 6},        {0x18, 6},
    {0x0, 5},        {0x1, 5},         {0x2, 5},        {0x19, 6},       {0x1a, 6},        {0x1b, 6},
    {0x1c, 6},       {0x1d, 6},        {0x1e, 6},       {0x1f, 6},       {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},    {0x20, 6},        {0xffb, 12},     {0x3fc, 10},     {0x1ffa, 13},     {0x21, 6},
    {0x5d, 7},       {0x5e, 7},        {0x5f, 7},       {0x60, 7},       {0x61, 7},        {0x62, 7},
    {0x63, 7},       {0x64, 7},        {0x65, 7},       {0x66, 7},       {0x67, 7},        {0x68, 7},
    {0x69, 7},       {0x6a, 7},        {0x6b, 7},       {0x6c, 7},       {0x6d, 7},        {0x6e, 7},
    {0x6f, 7},       {0x70, 7},        {0x71, 7},       {0x72, 7},       {0xfc, 8},        {0x73, 7},
    {0xfd, 8},       {0x1ffb, 13},     {0x7fff0, 19},   {0x1ffc, 13},    {0x3ffc, 14},     {0x22, 6},
    {0x7ffd, 15},    {0x3, 5},         {0x23, 6},       {0x4, 5},        {0x24, 6},        {0x5, 5},
    {0x25, 6},       {0x26, 6},        {0x27, 6},       {0x6, 5},        {0x74, 7},        {0x75, 7},
    {0x28, 6},       {0x29, 6},        {0x2a, 6},       {0x7, 5},        {0x2b, 6},        {0x76, 7},
    {0x2c, 6},       {0x8, 5},         {0x9, 5},        {0x2d, 6},       {0x77, 7},        {0x78, 7},
    {0x79, 7},       {0x7a, 7},        {0x7b, 7},       {0x7ffe, 15},    {0x7fc, 11},      {0x3ffd, 14},
    {0x1ffd, 13},    {0xffffffc, 28},  {0xfffe6, 20},   {0x3fffd2, 22},  {0xfffe7, 20},    {0xfffe8, 20},
    {0x3fffd3, 22},  {0x3fffd4, 22},   {0x3fffd5, 22},  {0x7fffd9, 23},  {0x3fffd6, 22},   {0x7fffda, 23},
    {0x7fffdb, 23},  {0x7fffdc, 23},   {0x7fffdd, 23},  {0x7fffde, 23},  {0xffffeb, 24},   {0x7fffdf, 23},
    {0xffffec, 24},  {0xffffed, 24},   {0x3fffd7, 22},  {0x7fffe0, 23},  {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},  {0x7fffe3, 23},   {0x7fffe4, 23},  {0x1fffdc, 21},  {0x3fffd8, 22},   {0x7fffe5, 23},
    {0x3fffd9, 22},  {0x7fffe6, 23},   {0x7fffe7, 23},  {0xffffef, 24},  {0x3fffda, 22},   {0x1fffdd, 21},
    {0xfffe9, 20},   {0x3fffdb, 22},   {0x3fffdc, 22},  {0x7fffe8, 23},  {0x7fffe9, 23},   {0x1fffde, 21},
    {0x7fffea, 23},  {0x3fffdd, 22},   {0x3fffde, 22},  {0xfffff0, 24},  {0x1fffdf, 21},   {0x3fffdf, 22},
    {0x7fffeb, 23},  {0x7fffec, 23},   {0x1fffe0, 21},  {0x1fffe1, 21},  {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},  {0x3fffe1, 22},   {0x7fffee, 23},  {0x7fffef, 23},  {0xfffea, 20},    {0x3fffe2, 22},
    {0x3fffe3, 22},  {0x3fffe4, 22},   {0x7ffff0, 23},  {0x3fffe5, 22},  {0x3fffe6, 22},   {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26},  {0xfffeb, 20},   {0x7fff1, 19},   {0x3fffe7, 22},   {0x7ffff2, 23},
    {0x3fffe8, 22},  {0x1ffffec, 25},  {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26},  {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26},  {0xfffff1, 24},  {0x1ffffed, 25}, {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27},  {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27},  {0xfffff2, 24},
    {0x1fffe4, 21},  {0x1fffe5, 21},   {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28},  {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27},  {0xfffec, 20},   {0xfffff3, 24},  {0xfffed, 20},    {0x1fffe6, 21},
    {0x3fffe9, 22},  {0x1fffe7, 21},   {0x1fffe8, 21},  {0x7ffff3, 23},  {0x3fffea, 22},   {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25},  {0xfffff4, 24},  {0xfffff5, 24},  {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27},  {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27},  {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27},  {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27},  {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27},  {0x7fffff0, 27}, {0x3ffffee, 26}, {0x3fffffff, 30}};

// A decoder that takes four bits a step: a state is an inner node of the code tree.
struct THuffDecodeTable {
    enum : uint8_t { fEmit = 1, fFail = 2 };
    // What four input bits do from a given state. The shortest code has 5 bits, so a step
    // completes at most one symbol and a single Symbol field is enough.
    struct TStep {
        uint8_t Next;
        uint8_t Flags;
        uint8_t Symbol;
    };
    // A complete binary tree with 257 leaves has 256 inner nodes, so a state fits one octet.
    TStep Steps[256][16];
    // The path to the state is all ones, and its length.
    bool AllOnes[256];
    // Together with AllOnes this tells valid padding from a cut-off code when the input ends in
    // this state.
    uint8_t Depth[256];

    // First builds the code tree bit by bit, then numbers its inner nodes breadth first, then
    // walks all 16 half-octets from each inner node to fill Steps.
    THuffDecodeTable() {
        struct TNode {
            int Child[2] = {-1, -1};
            int Symbol = -1;
        };
        std::vector<TNode> nodes(1);
        for (int s = 0; s < 257; s++) {
            int n = 0;
            for (int b = kHuffmanCodes[s].Bits - 1; b >= 0; b--) {
                int bit = (kHuffmanCodes[s].Code >> b) & 1;
                if (nodes[n].Child[bit] < 0) {
                    nodes[n].Child[bit] = int(nodes.size());
                    // This can move the whole vector, so nodes are addressed by index here and no
                    // reference is held across it.
                    nodes.emplace_back();
                }
                n = nodes[n].Child[bit];
            }
            nodes[n].Symbol = s;
        }
        // Inner nodes get state numbers 0 (the root) to 255.
        std::vector<int> state(nodes.size(), -1);
        std::vector<int> inner;
        // The walk starts at the root, which makes the root state 0; HPACKHuffmanDecode starts
        // there and takes a final state 0 as "ended exactly between two symbols".
        std::vector<std::pair<int, int>> walk = {{0, 0}};
        std::vector<bool> ones(nodes.size(), false);
        // The empty path counts as all ones, so that the property can be passed down along the 1
        // branches.
        ones[0] = true;
        for (size_t w = 0; w < walk.size(); w++) {
            // A copy, not a reference: the push_back calls below may move the elements of walk.
            auto [n, depth] = walk[w];
            if (nodes[n].Symbol >= 0) continue;
            state[n] = int(inner.size());
            AllOnes[inner.size()] = ones[n];
            Depth[inner.size()] = uint8_t(depth);
            inner.push_back(n);
            for (int bit = 0; bit < 2; bit++) {
                // Both children exist, because the code is complete: each inner node has two
                // branches.
                int c = nodes[n].Child[bit];
                ones[c] = ones[n] && bit == 1;
                walk.push_back({c, depth + 1});
            }
        }
        for (size_t s = 0; s < inner.size(); s++) {
            for (int x = 0; x < 16; x++) {
                int n = inner[s];
                TStep step{0, 0, 0};
                for (int b = 3; b >= 0; b--) {
                    n = nodes[n].Child[(x >> b) & 1];
                    if (nodes[n].Symbol >= 0) {
                        // EOS must not occur inside a string. Its number 256 does not fit Symbol,
                        // so the decoder has to test fFail before it uses the symbol.
                        if (nodes[n].Symbol == 256) step.Flags |= fFail;
                        step.Flags |= fEmit;
                        step.Symbol = uint8_t(nodes[n].Symbol);
                        // A finished symbol sends the walk back to the root, and the bits left in
                        // this half-octet begin the next code.
                        n = 0;
                    }
                }
                // After the reset above, n is an inner node and so has a state number.
                step.Next = uint8_t(state[n]);
                Steps[s][x] = step;
            }
        }
    }
};

const THuffDecodeTable& HuffDecodeTable() {
    static const THuffDecodeTable table;
    return table;
}

// RFC 7541 section 5.1. False when the octets end inside the integer.
bool ReadInteger(const uint8_t*& p, const uint8_t* end, int aPrefixBits, uint32_t& aValue) {
    // On false p has not moved, so the caller can try again from the same octet when more input is
    // there. With a 7-bit prefix, the octets 7F AD 01 give 127 + 45 + (1 << 7) = 300.
    if (p >= end) return false;
    const uint32_t mask = (1u << aPrefixBits) - 1;
    uint32_t value = *p & mask;
    const uint8_t* q = p + 1;
    // A prefix of all ones says that more octets follow; any smaller value is complete in the
    // prefix.
    if (value == mask) {
        int shift = 0;
        for (;;) {
            if (q >= end) return false;
            uint8_t b = *q++;
            // Beyond 31 bits, or padded out with zero groups past any sane width.
            if (shift > 28) RaiseCompression("Invalid Integer.");
            // Computed in 64 bits, as seven bits shifted by 28 exceed 32 bits and would wrap
            // before the range check.
            uint64_t next = uint64_t(value) + (uint64_t(b & 0x7F) << shift);
            if (next > 0x7FFFFFFF) RaiseCompression("Invalid Integer.");
            value = uint32_t(next);
            shift += 7;
            if (b < 0x80) break;
        }
    }
    aValue = value;
    // The position moves only after the whole integer has been read and checked.
    p = q;
    return true;
}

// Writes an integer with its prefix and flags at aDest (six octets at most); the octets written.
size_t WriteIntegerTo(uint8_t* aDest, int aPrefixBits, uint8_t aFlags, uint32_t aValue) {
    // aFlags must keep to the bits above the prefix, since it is simply OR-ed in. A value equal to
    // the mask already needs a second octet: 127 with a 7-bit prefix becomes 7F 00, because a full
    // prefix announces a continuation.
    const uint32_t mask = (1u << aPrefixBits) - 1;
    if (aValue < mask) {
        aDest[0] = uint8_t(aFlags | aValue);
        return 1;
    }
    size_t n = 0;
    aDest[n++] = uint8_t(aFlags | mask);
    aValue -= mask;
    while (aValue >= 0x80) {
        aDest[n++] = uint8_t(0x80 | (aValue & 0x7F));
        aValue >>= 7;
    }
    aDest[n++] = uint8_t(aValue);
    return n;
}

void WriteInteger(std::vector<uint8_t>& aOut, int aPrefixBits, uint8_t aFlags, uint32_t aValue) {
    uint8_t octets[6];
    aOut.insert(aOut.end(), octets, octets + WriteIntegerTo(octets, aPrefixBits, aFlags, aValue));
}

// Fields for which this is true go out as never-indexed literals and stay out of the dynamic
// table, even where a full match exists. A cookie of 19 octets falls under it, one of 20 does not.
// Names are compared in lower case, the form HeaderLineToEntry produces.
bool IsNeverIndexed(const TjovHTTP2_TableEntry& aField) {
    // RFC 7541 section 7.1.3: credentials, and cookies short enough to guess.
    if (aField.Sensitive) return true;
    // As views, so that names of another length are not compared.
    const std::string_view name = aField.Name;
    if (name == std::string_view("authorization")) return true;
    return name == std::string_view("cookie") && aField.Value.size() < 20;
}

} // namespace

// ---- Huffman ----

size_t HPACKHuffmanEncodedLength(std::string_view aText) {
    size_t bits = 0;
    for (unsigned char c : aText)
        bits += kHuffmanCodes[c].Bits;
    // Rounded up, as the last octet is filled with padding: "aaa" takes 15 bits and so 2 octets.
    return (bits + 7) / 8;
}

namespace {
// Writes the code of aText to aDest and gives its length in octets, or npos as soon as it is not shorter
// than aLimit; aDest holds HPACKHuffmanEncodedLength(aText) octets, or aLimit + 8 when a limit is given.
size_t HuffmanEncodeShorterThan(std::string_view aText, uint8_t* aDest,
                                size_t aLimit = std::string_view::npos) {
    uint8_t* const start = aDest;
    // Codes are at most 30 bits: four octets leave the accumulator whenever 32 bits are in it.
    uint64_t acc = 0;
    int bits = 0;
    for (unsigned char c : aText) {
        const THuffCode& code = kHuffmanCodes[c];
        // At most 31 bits wait here and a code adds at most 30, so 61 bits fit. Bits already
        // written stay above them and are dropped by later shifts and narrowing casts.
        acc = (acc << code.Bits) | code.Code;
        bits += code.Bits;
        if (bits >= 32) {
            bits -= 32;
            const uint32_t word = uint32_t(acc >> bits);
            aDest[0] = uint8_t(word >> 24);
            aDest[1] = uint8_t(word >> 16);
            aDest[2] = uint8_t(word >> 8);
            aDest[3] = uint8_t(word);
            aDest += 4;
            // Checked once per four octets: up to 3 octets beyond aLimit may have been written by
            // then, and the tail below stays within the same bound. This is what the extra 8
            // octets of room are for.
            if (size_t(aDest - start) >= aLimit) return std::string_view::npos;
        }
    }
    while (bits >= 8) {
        bits -= 8;
        *aDest++ = uint8_t(acc >> bits);
    }
    // Pads with ones, the beginning of EOS, as the decoder requires. For "a", the 5 bits 00011
    // become 00011111, or 1F.
    if (bits > 0) *aDest++ = uint8_t((acc << (8 - bits)) | (0xFF >> bits));
    const size_t length = size_t(aDest - start);
    // A code exactly as long as the limit is refused too, so on a tie the plain literal is used.
    return length < aLimit ? length : std::string_view::npos;
}
} // namespace

// Appends to aOut. The position is kept as an offset because the resize can move the buffer.
void HPACKHuffmanEncode(std::string_view aText, std::vector<uint8_t>& aOut) {
    const size_t at = aOut.size();
    aOut.resize(at + HPACKHuffmanEncodedLength(aText));
    HuffmanEncodeShorterThan(aText, aOut.data() + at);
}

namespace {
// The octets of an integer with a 7-bit prefix.
size_t IntegerLength7(size_t aValue) {
    // Must agree with what WriteIntegerTo writes for a 7-bit prefix, since EncodeString reserves
    // this many octets: 126 gives 1, 127 and 254 give 2, 255 gives 3.
    if (aValue < 127) return 1;
    size_t n = 2;
    for (aValue -= 127; aValue >= 128; aValue >>= 7)
        n++;
    return n;
}

} // namespace

// Appends to aOut, two table steps per octet, high half first. When it raises, the symbols decoded
// up to then remain in aOut.
void HPACKHuffmanDecode(const uint8_t* aData, size_t aLength, std::string& aOut) {
    const THuffDecodeTable& table = HuffDecodeTable();
    uint8_t state = 0;
    // With 5 bits for the shortest code, n octets hold at most n * 8 / 5 symbols, so the string is
    // not reallocated on the way.
    aOut.reserve(aOut.size() + aLength * 8 / 5 + 1);
    for (size_t i = 0; i < aLength; i++) {
        for (int half = 0; half < 2; half++) {
            const auto& step = table.Steps[state][half == 0 ? aData[i] >> 4 : aData[i] & 0x0F];
            if (step.Flags) {
                if (step.Flags & THuffDecodeTable::fFail) RaiseCompression("Encountered EOS in huffman code");
                aOut.push_back(char(step.Symbol));
            }
            state = step.Next;
        }
    }
    // The input ended inside a code, which is allowed only as padding: up to 7 bits, all ones. For
    // 1F the state is three ones deep and passes; a trailing FF after a finished symbol is eight
    // deep and raises.
    if (state != 0) {
        if (!table.AllOnes[state]) RaiseCompression("Invalid padding");
        if (table.Depth[state] > 7) RaiseCompression("Padding exceeds 7 bits");
    }
}

// ---- tables ----

size_t TjovHTTP2_DynamicTable::Hash(std::string_view aText) {
    // Its first and last eight octets and its length: enough to tell header names apart before they are
    // compared, and cheap for long texts.
    uint64_t first = 0, last = 0;
    // From 8 to 15 octets the two loads overlap, which does no harm. Below 8 octets the text sits
    // wholly in first and last stays zero, so the length alone feeds the second product.
    const size_t n = aText.size();
    const char* p = aText.data();
    // Fixed-size loads: a copy of a variable length would go through the stack.
    if (n >= 8) {
        std::memcpy(&first, p, 8);
        std::memcpy(&last, p + n - 8, 8);
    } else
        for (size_t i = 0; i < n; i++)
            first |= uint64_t(uint8_t(p[i])) << (8 * i);
    return size_t((first * 0x9E3779B97F4A7C15ull) ^ ((last + n) * 0xC2B2AE3D27D4EB4Full));
}

// Joins both hashes into the key of FNewestByField. The value hash is mixed first, so that
// swapping name and value gives another key.
size_t TjovHTTP2_DynamicTable::FieldKey(size_t aNameHash, size_t aValueHash) {
    return aNameHash ^ (aValueHash * 0x9E3779B97F4A7C15ull + 0x7F4A7C15ull);
}

// Drops entries from the oldest end until at most aSize octets are used; 0 empties the table.
// FItems has the newest entry in front while FHashes has the oldest in front, so the same entry
// leaves at opposite ends.
void TjovHTTP2_DynamicTable::EvictTo(size_t aSize) {
    while (FUsedSize > aSize && !FItems.empty()) {
        if (FIndexed) {
            // The oldest entry leaves the index only where it is still the newest of its kind.
            const uint64_t number = FAdded - FItems.size();
            const auto [nameHash, valueHash] = FHashes.front();
            if (auto it = FNewestByName.find(nameHash); it != FNewestByName.end() && it->second == number)
                FNewestByName.erase(it);
            const size_t key = FieldKey(nameHash, valueHash);
            if (auto it = FNewestByField.find(key); it != FNewestByField.end() && it->second == number)
                FNewestByField.erase(it);
        }
        // Has to equal the size AddItem counted for this entry, otherwise FUsedSize drifts away
        // from the contents.
        FUsedSize -= FItems.back().Size();
        FItems.pop_back();
        FHashes.erase(FHashes.begin());
    }
}

// Called by FindIndex on its first search. A table used for decoding is read by position only, so
// it never pays for the two maps.
void TjovHTTP2_DynamicTable::BuildIndex() const {
    FNewestByName.clear();
    FNewestByField.clear();
    // Oldest first, so the newest of each hash is the one kept.
    const uint64_t oldest = FAdded - FItems.size();
    for (size_t i = 0; i < FHashes.size(); i++) {
        const auto [nameHash, valueHash] = FHashes[i];
        FNewestByName[nameHash] = oldest + i;
        FNewestByField[FieldKey(nameHash, valueHash)] = oldest + i;
    }
    FIndexed = true;
}

// The views must not point into this table: the eviction runs before the strings are copied, and
// could free the entry they refer to.
void TjovHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue) {
    const size_t size = aName.size() + aValue.size() + 32;
    // An entry larger than the whole table is no error in HPACK: it empties the table and is not
    // stored.
    if (size > FMaxTableSize) {
        EvictTo(0);
        return;
    }
    // Room is made before the insertion. The check above keeps the subtraction from wrapping: with
    // a maximum of 4096 and an entry of 10 + 20 + 32 = 62 octets, the table is cut to 4034.
    EvictTo(FMaxTableSize - size);
    FItems.push_front(TjovHTTP2_TableEntry{std::string(aName), std::string(aValue), false});
    const size_t nameHash = Hash(aName), valueHash = Hash(aValue);
    FHashes.push_back({nameHash, valueHash});
    FUsedSize += size;
    const uint64_t number = FAdded++;
    if (FIndexed) {
        // Overwrites the number of an older entry with the same hash, so the maps lead to the
        // newest one, which has the smallest index.
        FNewestByName[nameHash] = number;
        FNewestByField[FieldKey(nameHash, valueHash)] = number;
    }
}

// aIndex counts from the newest entry, as in FItems; one out of range changes nothing and gives
// false.
bool TjovHTTP2_DynamicTable::DeleteItem(size_t aIndex) {
    if (aIndex >= FItems.size()) return false;
    FUsedSize -= FItems[aIndex].Size();
    FItems.erase(FItems.begin() + std::ptrdiff_t(aIndex));
    // The mirrored position: index 0, the newest, is the last element of FHashes.
    FHashes.erase(FHashes.end() - 1 - std::ptrdiff_t(aIndex));
    // The entries behind it moved: they are numbered afresh, and the index made again when next asked.
    FAdded = FItems.size();
    FIndexed = false;
    FNewestByName.clear();
    FNewestByField.clear();
    return true;
}

// Gives the position counted from the newest entry, or -1; TjovHTTP2_HeaderTable turns it into an
// HPACK index.
int TjovHTTP2_DynamicTable::GetBestMatchingIndex(const TjovHTTP2_TableEntry& aField,
                                                 bool& aIsFullMatch) const {
    return FindIndex(aField, Hash(aField.Name), aIsFullMatch);
}

// aNameHash must be Hash(aField.Name). The caller passes it in so that one hash serves both the
// static and the dynamic search.
int TjovHTTP2_DynamicTable::FindIndex(const TjovHTTP2_TableEntry& aField, size_t aNameHash,
                                      bool& aIsFullMatch) const {
    aIsFullMatch = false;
    if (FItems.empty()) return -1;
    if (!FIndexed) BuildIndex();
    // The newest entry of the field's hashes is the first full match, unless two fields share the hashes:
    // then the entries are searched one by one.
    const size_t valueHash = Hash(aField.Value);
    if (auto it = FNewestByField.find(FieldKey(aNameHash, valueHash)); it != FNewestByField.end()) {
        // Turns an insertion number into a position: with FAdded 10, number 9 is position 0 and
        // number 7 is position 2.
        const size_t i = size_t(FAdded - 1 - it->second);
        const TjovHTTP2_TableEntry& e = FItems[i];
        if (e.Value == aField.Value && e.Name == aField.Name) {
            aIsFullMatch = true;
            return int(i);
        }
        return ScanIndex(aField, aNameHash, valueHash, aIsFullMatch);
    }
    // No entry has the field's hashes, so none is a full match: the newest of the name is the answer.
    auto it = FNewestByName.find(aNameHash);
    if (it == FNewestByName.end()) return -1;
    const size_t i = size_t(FAdded - 1 - it->second);
    if (FItems[i].Name == aField.Name) return int(i);
    // Another name shares the hash and hides any older entry of the wanted name, so the scan has
    // to decide.
    return ScanIndex(aField, aNameHash, valueHash, aIsFullMatch);
}

int TjovHTTP2_DynamicTable::ScanIndex(const TjovHTTP2_TableEntry& aField, size_t aNameHash, size_t aValueHash,
                                      bool& aIsFullMatch) const {
    // The hashes rule out nearly every entry before a text is compared.
    int nameMatch = -1;
    aIsFullMatch = false;
    const size_t n = FHashes.size();
    for (size_t i = 0; i < n; i++) {
        // FHashes runs oldest first, so it is read from its end to stay in step with FItems[i].
        const auto& h = FHashes[n - 1 - i];
        if (h.first != aNameHash) continue;
        const TjovHTTP2_TableEntry& e = FItems[i];
        if (h.second == aValueHash && e.Value == aField.Value && e.Name == aField.Name) {
            aIsFullMatch = true;
            return int(i);
        }
        // Remembers the newest entry with the name but goes on, because an older one may still
        // match in full.
        if (nameMatch < 0 && e.Name == aField.Name) nameMatch = int(i);
    }
    return nameMatch;
}

// Evicts at once, so a smaller maximum holds before the next insertion or lookup.
void TjovHTTP2_DynamicTable::SetMaxTableSize(size_t aValue) {
    FMaxTableSize = aValue;
    EvictTo(aValue);
}

// Index must lie between 1 and StaticTableLength; it is not checked here, unlike in GetItem.
const TjovHTTP2_TableEntry& TjovHTTP2_HeaderTable::StaticItem(size_t Index) {
    return kStaticTable[Index - 1];
}

// One index space for both tables: 1 to 61 are static and 62 is the newest dynamic entry (62 - 61
// - 1 = position 0). Adding an entry therefore shifts the index of each older one. Index 0 names
// nothing and gives null.
const TjovHTTP2_TableEntry* TjovHTTP2_HeaderTable::GetItem(size_t Index) const {
    if (Index == 0) return nullptr;
    if (Index <= StaticTableLength) return &kStaticTable[Index - 1];
    return FDynamic.GetItem(Index - StaticTableLength - 1);
}

// Order of preference: full static match, full dynamic match, static name, dynamic name, and -1
// for none. The result is an HPACK index, so 0 is never returned.
int TjovHTTP2_HeaderTable::GetBestMatchingIndex(const TjovHTTP2_TableEntry& aField,
                                                bool& aIsFullMatch) const {
    aIsFullMatch = false;
    const size_t nameHash = TjovHTTP2_DynamicTable::Hash(aField.Name);
    size_t run = 0;
    const int staticName = StaticNameIndex(aField.Name, nameHash, run);
    // The name is compared once: the entries of its run differ only by their values.
    for (size_t i = size_t(staticName); i < size_t(staticName) + run; i++) {
        if (kStaticTable[i - 1].Value == aField.Value) {
            aIsFullMatch = true;
            return int(i);
        }
    }
    bool dynFull = false;
    int dyn = FDynamic.Count() ? FDynamic.FindIndex(aField, nameHash, dynFull) : -1;
    if (dynFull) {
        aIsFullMatch = true;
        return dyn + int(StaticTableLength) + 1;
    }
    // A static name is preferred to a dynamic one because its index is smaller and so takes no
    // more octets.
    if (staticName > 0) return staticName;
    return dyn >= 0 ? dyn + int(StaticTableLength) + 1 : -1;
}

// ---- the coder ----

void TjovHTTP2_HPACK::SetDynamicTableSize(size_t aValue) {
    if (aValue == FTable.MaxDynamicTableSize()) return;
    FPendingFinalSize = int64_t(aValue);
    // -1 means that nothing is pending. Going from 4096 to 0 and back to 4096 leaves a minimum of
    // 0 and a final size of 4096.
    if (FPendingMinSize < 0 || FPendingMinSize > int64_t(aValue)) FPendingMinSize = int64_t(aValue);
    FTable.SetMaxDynamicTableSize(aValue);
}

// The peer's value is an upper bound, so a smaller table is permitted; our own limit caps the
// memory a large value would claim.
void TjovHTTP2_HPACK::SetPeerHeaderTableSize(size_t aValue) {
    SetDynamicTableSize(std::min(aValue, DynamicTableSizeLimit));
}

// Clears what belongs to one header block. The dynamic table is left alone, as it carries over
// from block to block.
void TjovHTTP2_HPACK::ResetBlock() {
    FPending.clear();
    FPendingNeed = 0;
    FAllowTableSizeUpdates = true;
    FListSize = 0;
}

// Runs before the field enters the list, so the list does not grow past its limit. The total
// includes the per-entry overhead in Size(), hence many tiny fields reach the limit too.
void TjovHTTP2_HPACK::CountDecodedField(const TjovHTTP2_TableEntry& aField) {
    if (aField.Name.empty()) RaiseCompression(kEmptyName);
    FListSize += aField.Size();
    if (FListSize > MaxHeaderListSize) RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, kHeaderListTooLarge);
    // Size updates are accepted only ahead of the first field of a block.
    FAllowTableSizeUpdates = false;
}

void TjovHTTP2_HPACK::AddDecodedField(TjovHTTP2_HeaderList& aHeaders, TjovHTTP2_TableEntry&& aField) {
    CountDecodedField(aField);
    aHeaders.push_back(std::move(aField));
}

// Decodes one representation, told apart by its leading bits, and gives the octets it used; 0
// means it is not complete yet. n must be at least 1. Until a representation is complete, neither
// the table nor the list nor the size total is touched, so reading it again from its start is
// harmless.
size_t TjovHTTP2_HPACK::DecodeRepresentation(const uint8_t* p, size_t n, TjovHTTP2_HeaderList& aHeaders) {
    const uint8_t* const start = p;
    const uint8_t* const end = p + n;
    const uint8_t first = *p;
    uint32_t index = 0;
    // An indexed field: 82 is index 2, ":method" with "GET".
    if (first & 0x80) {
        if (!ReadInteger(p, end, 7, index)) return 0;
        const TjovHTTP2_TableEntry* e = FTable.GetItem(index);
        if (!e) RaiseCompression("Table Header item not found.");
        // Copied straight into the list: the usual request is indexed fields nearly all through.
        CountDecodedField(*e);
        aHeaders.push_back(*e);
        aHeaders.back().Sensitive = false;
        return size_t(p - start);
    }
    // A table size update. It leaves FAllowTableSizeUpdates set, so a second one may follow, as
    // Encode sends when the size went down and up again.
    if ((first & 0xE0) == 0x20) {
        if (!FAllowTableSizeUpdates) RaiseCompression("Table update is not allowed.");
        if (!ReadInteger(p, end, 5, index)) return 0;
        if (index > DynamicTableSizeLimit) RaiseCompression("Table size limit exceeded");
        FTable.SetMaxDynamicTableSize(index);
        return size_t(p - start);
    }
    // Literals: 01 in the top bits adds the field to the table and has a 6-bit index; 0001 (never
    // indexed) and 0000 (not indexed) leave the table alone and have a 4-bit index.
    const bool addToTable = (first & 0xC0) == 0x40;
    const bool sensitive = (first & 0xF0) == 0x10;
    if (!ReadInteger(p, end, addToTable ? 6 : 4, index)) return 0;

    // Every length is read before any string is decoded, so that a field that is still arriving costs
    // only these few octets per look.
    struct TString {
        const uint8_t* Data;
        uint32_t Length;
        bool Huffman;
    } strings[2];
    // Index 0 means that the name follows as a string before the value; otherwise the value is the
    // only string and sits in strings[0].
    const int count = index == 0 ? 2 : 1;
    for (int i = 0; i < count; i++) {
        if (p >= end) return 0;
        strings[i].Huffman = (*p & 0x80) != 0;
        if (!ReadInteger(p, end, 7, strings[i].Length)) return 0;
        // The announced length is judged before its octets are awaited, so an oversized string is
        // refused without being collected first.
        if (strings[i].Length > MaxStringLength) RaiseCompression("Maximum string length exceeded");
        if (strings[i].Length > MaxHeaderListSize)
            RaiseHTTP2Error(h2erENHANCE_YOUR_CALM, kHeaderListTooLarge);
        if (size_t(end - p) < strings[i].Length) {
            // The octets, counted from the start of the representation, needed to complete this
            // string. With one octet 40, one length octet 0A and a name of 10 octets it is 12;
            // DecodeFragment does not try again with fewer.
            FPendingNeed = size_t(p - start) + strings[i].Length;
            return 0;
        }
        strings[i].Data = p;
        p += strings[i].Length;
    }
    TjovHTTP2_TableEntry field;
    field.Sensitive = sensitive;
    // out must be empty on entry, because the Huffman decoder appends to it.
    auto decode = [](const TString& s, std::string& out) {
        if (s.Huffman)
            HPACKHuffmanDecode(s.Data, s.Length, out);
        else
            out.assign(reinterpret_cast<const char*>(s.Data), s.Length);
    };
    if (index == 0) {
        decode(strings[0], field.Name);
        decode(strings[1], field.Value);
    } else {
        const TjovHTTP2_TableEntry* e = FTable.GetItem(index);
        if (!e) RaiseCompression("Table Header item not found.");
        // Copied before AddItem runs below: the eviction there may drop the very entry that e
        // points to.
        field.Name = e->Name;
        decode(strings[0], field.Value);
    }
    if (addToTable) FTable.Dynamic().AddItem(field.Name, field.Value);
    // Has to follow AddItem, since the move leaves the strings of field unspecified.
    AddDecodedField(aHeaders, std::move(field));
    return size_t(p - start);
}

// Appends to aHeaders without clearing it, so the caller keeps one list for all fragments of a
// block. The last fragment must set aEndOfBlock, which also readies the state for the next block.
void TjovHTTP2_HPACK::DecodeFragment(const uint8_t* aData, size_t aLength, bool aEndOfBlock,
                                     TjovHTTP2_HeaderList& aHeaders) {
    auto run = [&](const uint8_t* p, size_t n) -> size_t {
        size_t done = 0;
        while (done < n) {
            size_t used = DecodeRepresentation(p + done, n - done, aHeaders);
            // An unfinished representation ends the run; its octets are left to the caller to
            // keep.
            if (used == 0) break;
            done += used;
        }
        return done;
    };
    if (FPending.empty()) {
        size_t done = run(aData, aLength);
        if (done < aLength) {
            // Without leftovers from before, the input is decoded in place and only the unfinished
            // tail is copied.
            FPending.assign(aData + done, aData + aLength);
            if (FPendingNeed <= FPending.size()) FPendingNeed = 0;
        }
    } else {
        FPending.insert(FPending.end(), aData, aData + aLength);
        // Until the awaited string is complete, a fragment is only appended, so a long string
        // arriving in small pieces is not parsed anew for each piece.
        if (FPending.size() >= FPendingNeed) {
            FPendingNeed = 0;
            size_t done = run(FPending.data(), FPending.size());
            // Done after the run, as the decoder reads straight from this buffer.
            FPending.erase(FPending.begin(), FPending.begin() + std::ptrdiff_t(done));
            if (FPendingNeed <= FPending.size()) FPendingNeed = 0;
        }
    }
    if (aEndOfBlock) {
        // The block ended inside a representation.
        if (!FPending.empty()) RaiseCompression(kEmptyName);
        ResetBlock();
    }
}

// Decodes a whole block in one go. Unlike DecodeFragment it empties the list and discards the
// leftovers of an earlier block first, while the dynamic table persists.
void TjovHTTP2_HPACK::Decode(const uint8_t* aBuffer, size_t aOffset, size_t aLength,
                             TjovHTTP2_HeaderList& aHeaders) {
    aHeaders.clear();
    ResetBlock();
    DecodeFragment(aBuffer + aOffset, aLength, true, aHeaders);
}

void TjovHTTP2_HPACK::EncodeString(std::vector<uint8_t>& aOut, std::string_view aText) {
    // An empty text skips this branch and ends below as the single octet 00.
    if (HuffmanStrategy == h2huIfSmaller && !aText.empty()) {
        // The code is written where the literal would go, behind room for the literal's length; a shorter
        // code has a length that fits that room, and moves up when its length takes fewer octets.
        const size_t at = aOut.size();
        const size_t room = IntegerLength7(aText.size());
        // The 8 octets beyond the text are the margin HuffmanEncodeShorterThan needs when a limit
        // is given; they are trimmed off afterwards.
        aOut.resize(at + room + aText.size() + 8);
        const size_t length = HuffmanEncodeShorterThan(aText, aOut.data() + at + room, aText.size());
        if (length != std::string_view::npos) {
            uint8_t* p = aOut.data() + at;
            const size_t prefix = WriteIntegerTo(p, 7, 0x80, uint32_t(length));
            // For a text of 130 octets the room is 2; a code of 100 octets needs a length of 1, so
            // the code moves down by one. The ranges overlap, hence memmove.
            if (prefix < room) std::memmove(p + prefix, p + room, length);
            aOut.resize(at + prefix + length);
            return;
        }
        // The code was not shorter: what it wrote is cut off and the plain text takes its place.
        aOut.resize(at);
        WriteInteger(aOut, 7, 0, uint32_t(aText.size()));
        aOut.insert(aOut.end(), aText.begin(), aText.end());
        return;
    }
    bool huffman = false;
    size_t huffLength = 0;
    if (HuffmanStrategy != h2huNever) {
        huffLength = HPACKHuffmanEncodedLength(aText);
        // h2huAlways takes the code even where it is longer than the text.
        huffman = HuffmanStrategy == h2huAlways || huffLength < aText.size();
    }
    if (huffman) {
        WriteInteger(aOut, 7, 0x80, uint32_t(huffLength));
        const size_t at = aOut.size();
        aOut.resize(at + huffLength);
        HuffmanEncodeShorterThan(aText, aOut.data() + at);
    } else {
        WriteInteger(aOut, 7, 0, uint32_t(aText.size()));
        aOut.insert(aOut.end(), aText.begin(), aText.end());
    }
}

// Appends one header block to aOut. It changes the dynamic table as it goes, so each block
// produced has to reach the peer, in this order. A ":path" of "/a" is first sent as 44 (name index
// 4, to be added) plus the value; repeated as the newest entry it is index 62, the single octet
// BE.
void TjovHTTP2_HPACK::Encode(std::vector<uint8_t>& aOut, const TjovHTTP2_HeaderList& aHeaders) {
    if (FPendingMinSize >= 0 && FPendingMinSize != FPendingFinalSize)
        WriteInteger(aOut, 5, 0x20, uint32_t(FPendingMinSize));
    if (FPendingFinalSize >= 0) WriteInteger(aOut, 5, 0x20, uint32_t(FPendingFinalSize));
    FPendingMinSize = FPendingFinalSize = -1;
    for (const TjovHTTP2_TableEntry& field : aHeaders) {
        bool full = false;
        int index = FTable.GetBestMatchingIndex(field, full);
        const bool never = IsNeverIndexed(field);
        if (full && !never) {
            WriteInteger(aOut, 7, 0x80, uint32_t(index));
            continue;
        }
        const uint32_t nameIndex = index > 0 ? uint32_t(index) : 0;
        bool add = false;
        if (never)
            WriteInteger(aOut, 4, 0x10, nameIndex);
        else if (field.Size() <= FTable.MaxDynamicTableSize()) {
            WriteInteger(aOut, 6, 0x40, nameIndex);
            add = true;
        } else
            WriteInteger(aOut, 4, 0x00, nameIndex);
        if (nameIndex == 0) EncodeString(aOut, field.Name);
        EncodeString(aOut, field.Value);
        // Added after its index was written and before the next field is looked up, the same point
        // at which the decoder adds it; at any other point the indices would differ.
        if (add) FTable.Dynamic().AddItem(field.Name, field.Value);
    }
}

// Splits a "name: value" line at its first colon, skipping the one that opens a pseudo-header:
// ":path: /x" gives ":path" and "/x". A line without a separating colon becomes a name with an
// empty value.
TjovHTTP2_TableEntry TjovHTTP2_HPACK::HeaderLineToEntry(std::string_view aLine) {
    TjovHTTP2_TableEntry e;
    size_t colon = aLine.find(':', aLine.empty() || aLine[0] != ':' ? 0 : 1);
    std::string_view name = aLine.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : aLine.substr(colon + 1);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Blanks are taken off both ends of the value only; the name keeps whatever it holds.
    while (!value.empty() && blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && blank(value.back()))
        value.remove_suffix(1);
    e.Name.assign(name);
    // HTTP/2 field names are lower case. Only A to Z are changed, independent of the locale.
    for (char& c : e.Name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    e.Value.assign(value);
    return e;
}

// Encodes lines in their given order, so pseudo-headers have to come first in aLines. Like Encode,
// it updates the dynamic table and uses up a pending size change.
std::vector<uint8_t> TjovHTTP2_HPACK::EncodeHeaderBlock(TStrings* aLines) {
    TjovHTTP2_HeaderList list;
    for (int i = 0; i < aLines->Count(); i++)
        list.push_back(HeaderLineToEntry(aLines->Strings(i)));
    std::vector<uint8_t> out;
    Encode(out, list);
    return out;
}

} // namespace jov
