// The permessage-deflate round trip (a client end compresses a message, the server end inflates it)
// against zlib doing the same job by hand on the same data: one raw deflate stream at level 1 with a
// sync flush per message and one raw inflate stream, both kept across messages (context takeover).
// Rows are .../ext/N and .../zlib/N for messages of N octets of word-like text; bytes_per_second counts
// message octets, so ext/zlib of one N is the speed ratio. The hand-written side calls zlib through the
// library's thin checked wrappers, which forward straight to zlib's entry points.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Streams.h"
#include "StringList.h"
#include "jovNetZLib.h"
#include "jovWebSocket_Extensions.h"

using namespace jov;

namespace {

std::vector<uint8_t> Words(size_t ASize) {
    static const char* words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf ",
                                  "hotel ", "india ", "juliet ",  "kilo ",  "lima ", "mike ",    "november "};
    std::mt19937 rng(42);
    std::vector<uint8_t> out;
    while (out.size() < ASize) {
        const char* w = words[rng() % 14];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng() % 7 == 0) out.push_back(uint8_t('0' + rng() % 10));
    }
    out.resize(ASize);
    return out;
}

TOwned<TjovWSExtensions> End(TwsApplicationMode AMode, const char* APeerText) {
    auto x = MakeOwned<TjovWSExtensions>();
    x->SetMode(AMode);
    x->PerMessage_Deflate()->Enabled = true;
    x->DecodeExtensions(APeerText);
    return x;
}

void BM_Deflate_ext(benchmark::State& state) {
    const std::vector<uint8_t> message = Words(size_t(state.range(0)));
    auto client = End(appClient, "permessage-deflate");
    auto server = End(appServer, "permessage-deflate; client_max_window_bits");
    TBytesStream stream;
    for (auto _ : state) {
        stream.SetSize(int64_t(message.size()));
        std::memcpy(stream.Memory(), message.data(), message.size());
        client->WriteStream(stream);
        uint8_t first = 0x81;
        client->EncodeHeader(first);
        server->DecodeHeader(first);
        server->ReadStream(stream);
        if (stream.Size() != int64_t(message.size())) state.SkipWithError("round trip lost data");
        benchmark::DoNotOptimize(stream.Memory());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Deflate_zlib(benchmark::State& state) {
    const std::vector<uint8_t> message = Words(size_t(state.range(0)));
    TZStreamRec def{}, inf{};
    CCheck(DeflateInit2(def, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY));
    DCheck(InflateInit2(inf, -15));
    std::vector<uint8_t> packed(message.size() + message.size() / 16 + 64), plain(message.size() + 64);
    static const uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
    for (auto _ : state) {
        def.next_in = const_cast<Bytef*>(message.data());
        def.avail_in = uInt(message.size());
        def.next_out = packed.data();
        def.avail_out = uInt(packed.size());
        CCheck(Deflate(def, Z_SYNC_FLUSH));
        const size_t packedSize = packed.size() - def.avail_out - 4;
        inf.next_out = plain.data();
        inf.avail_out = uInt(plain.size());
        inf.next_in = packed.data();
        inf.avail_in = uInt(packedSize);
        DCheck(Inflate(inf, Z_SYNC_FLUSH));
        inf.next_in = const_cast<Bytef*>(tail);
        inf.avail_in = 4;
        Inflate(inf, Z_SYNC_FLUSH);
        if (plain.size() - inf.avail_out != message.size()) state.SkipWithError("round trip lost data");
        benchmark::DoNotOptimize(plain.data());
    }
    DeflateEnd(def);
    InflateEnd(inf);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_Deflate_ext)->Name("WSDeflate/ext")->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Deflate_zlib)->Name("WSDeflate/zlib")->Arg(1024)->Arg(64 << 10)->Arg(1 << 20);
