// The HPACK decoder on arbitrary blocks. Input: one byte of settings (bits 0-1: the table size limit;
// bits 2-7: the size of the pieces the block arrives in), then the block. The block decoded whole and
// decoded in pieces must give the same fields or the same error; the decoded list stays within its
// cap; and what was decoded, encoded again by our encoder, decodes to the same fields.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "jovHTTP2_Classes.h"
#include "jovHTTP2_HPACK.h"

using namespace jov;

namespace {

constexpr size_t kMaxList = 16384;

struct TResult {
    TjovHTTP2_HeaderList Fields;
    std::string Error;
};

TResult DecodeBlock(const uint8_t* data, size_t size, size_t limit, size_t piece) {
    TResult r;
    TjovHTTP2_HPACK dec;
    dec.DynamicTableSizeLimit = limit;
    dec.MaxHeaderListSize = kMaxList;
    try {
        if (piece == 0)
            dec.Decode(data, 0, size, r.Fields);
        else
            for (size_t pos = 0;;) {
                size_t n = std::min(piece, size - pos);
                dec.DecodeFragment(data + pos, n, pos + n == size, r.Fields);
                pos += n;
                if (pos == size) break;
            }
        FUZZ_CHECK(dec.DynamicTableUsedSize() <= dec.DynamicTableSize());
        // The table starts at 4096 until the peer sends a size update.
        FUZZ_CHECK(dec.DynamicTableSize() <= std::max<size_t>(limit, 4096));
    } catch (const TjovHTTP2Exception& e) {
        FUZZ_CHECK(e.ErrorCode == h2erCOMPRESSION_ERROR || e.ErrorCode == h2erENHANCE_YOUR_CALM);
        r.Error = e.Message();
    }
    size_t listSize = 0;
    for (const auto& f : r.Fields)
        listSize += f.Size();
    FUZZ_CHECK(listSize <= kMaxList);
    return r;
}

bool Same(const TjovHTTP2_HeaderList& a, const TjovHTTP2_HeaderList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].Name != b[i].Name || a[i].Value != b[i].Value) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t limits[] = {0, 256, 4096, 65536};
    const size_t limit = limits[data[0] & 3];
    const size_t piece = data[0] >> 2;
    data++;
    size--;
    TResult whole = DecodeBlock(data, size, limit, 0);
    TResult split = DecodeBlock(data, size, limit, piece == 0 ? 1 : piece);
    FUZZ_CHECK(whole.Error == split.Error);
    if (!whole.Error.empty()) return 0;
    FUZZ_CHECK(Same(whole.Fields, split.Fields));
    TjovHTTP2_HPACK enc, dec;
    enc.HuffmanStrategy = TjovHPackHuffmanStrategy(size % 3);
    dec.MaxHeaderListSize = kMaxList;
    std::vector<uint8_t> block;
    enc.Encode(block, whole.Fields);
    TjovHTTP2_HeaderList again;
    dec.Decode(block.data(), 0, block.size(), again);
    FUZZ_CHECK(Same(whole.Fields, again));
    return 0;
}
