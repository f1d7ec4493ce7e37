// HPACK and frame reading side by side with libnghttp2 in one run. HPACK rows encode and decode browser
// header sets on one connection's coder (each iteration starts a fresh coder, as a new connection
// does); both decoders are given the same blocks and both hand back owned name and value texts. The
// frame rows read a 1 MiB upload (a request HEADERS and 64 DATA frames of 16 KiB) in socket-sized
// reads of 64 KiB into an owned body, answering with WINDOW_UPDATE as the windows drain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jovHTTP2_Frame.h"
#include "jovHTTP2_HPACK.h"
#include "jovHTTP2_Helpers.h"

#ifdef JOV_HAVE_NGHTTP2
#include <nghttp2/nghttp2.h>
#endif

using namespace jov;

namespace {

using TList = TjovHTTP2_HeaderList;

// RFC 7541 Appendix C.4: three requests of a browser.
std::vector<TList> RequestsC4() {
    // The three lists are meant for one coder in this order: :method, :path and :authority repeat
    // from the first to the second, so a coder that keeps a dynamic table can send a short index
    // where the first request needed a literal.
    return {{{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}},
            {{":method", "GET"},
             {":scheme", "http"},
             {":path", "/"},
             {":authority", "www.example.com"},
             {"cache-control", "no-cache"}},
            {{":method", "GET"},
             {":scheme", "https"},
             {":path", "/index.html"},
             {":authority", "www.example.com"},
             {"custom-key", "custom-value"}}};
}

// Ten page loads of a browser with cookies, each on a new path.
std::vector<TList> RequestsWithCookies() {
    std::vector<TList> out;
    for (int i = 0; i < 10; i++)
        out.push_back(
            {{":method", "GET"},
             {":scheme", "https"},
             {":authority", "shop.example.com"},
             {":path",
              "/catalog/item/" + std::to_string(1000 + i * 37) + "?ref=list&page=" + std::to_string(i)},
             {"sec-ch-ua", "\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\""},
             {"sec-ch-ua-mobile", "?0"},
             {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                            "Chrome/120.0.0.0 Safari/537.36"},
             {"accept",
              "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
             {"sec-fetch-site", "same-origin"},
             {"sec-fetch-mode", "navigate"},
             {"referer", "https://shop.example.com/catalog?page=" + std::to_string(i)},
             {"accept-encoding", "gzip, deflate, br"},
             {"accept-language", "en-GB,en;q=0.9,de;q=0.8"},
             {"cookie", "session=8f14e45fceea167a5a36dedd4bea2543b2d3a8f0c1e2"},
             {"cookie", "prefs=theme%3Ddark%26lang%3Den%26currency%3DEUR%26tz%3DEurope%2FBerlin"},
             {"cookie", "_ga=GA1.2.1234567890.1700000000"},
             {"cookie", "cart=" + std::to_string(i)}});
    return out;
}

// Ten responses of a web server.
std::vector<TList> Responses() {
    std::vector<TList> out;
    // The counter must stay below 10, because the date puts it after "15:0" as a single digit: 9
    // gives 15:09. The status is 304 for i = 0, 4 and 8, and 200 for the other seven.
    for (int i = 0; i < 10; i++)
        out.push_back(
            {{":status", i % 4 ? "200" : "304"},
             {"date", "Thu, 17 Dec 2026 15:0" + std::to_string(i) + ":12 GMT"},
             {"content-type", "text/html; charset=utf-8"},
             {"content-length", std::to_string(15230 + i * 111)},
             {"cache-control", "private, max-age=0, must-revalidate"},
             {"etag", "\"5f3a-" + std::to_string(912873 + i) + "\""},
             {"vary", "Accept-Encoding"},
             {"server", "Ravelnet 4.4.8"},
             {"strict-transport-security", "max-age=31536000; includeSubDomains"},
             {"set-cookie", "session=8f14e45fceea167a5a36dedd4bea2543b2d3a8f0c1e2; Path=/; Secure; HttpOnly"},
             {"set-cookie", "seen=" + std::to_string(i) + "; Path=/; Max-Age=3600"},
             {"x-request-id", "req-" + std::to_string(77000 + i * 13)}});
    return out;
}

// Maps the benchmark argument to a set: 0 and 1 are tested, and every other value gives the
// responses. The order has to agree with kSetNames.
std::vector<TList> HeaderSet(int64_t aSet) {
    return aSet == 0 ? RequestsC4() : aSet == 1 ? RequestsWithCookies() : Responses();
}
// Indexed by state.range(0) without a bounds check. A further set needs a name here, a branch in
// HeaderSet and a higher upper bound in the DenseRange calls of JOV_H2_PAIR.
const char* kSetNames[] = {"C4Requests", "CookieRequests", "Responses"};

// Counts fields over the whole set, so items per second means header fields, not blocks. The C4
// set gives 4 + 5 + 5 = 14 per iteration.
size_t FieldCount(const std::vector<TList>& aSet) {
    size_t n = 0;
    for (const auto& l : aSet)
        n += l.size();
    return n;
}

void BM_HPACKEncode_jov(benchmark::State& state) {
    const auto set = HeaderSet(state.range(0));
    std::vector<uint8_t> out;
    // Reserved outside the timed loop and kept by clear(), so blocks of up to 8192 bytes cause no
    // reallocation while timing.
    out.reserve(8192);
    size_t octets = 0;
    for (auto _ : state) {
        TjovHTTP2_HPACK enc;
        // Reset in each iteration, so the counter reports the size of one pass over the set
        // instead of a sum that grows with the iteration count.
        octets = 0;
        for (const TList& l : set) {
            out.clear();
            enc.Encode(out, l);
            octets += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    // The size of the encoded set, to compare the compression too.
    state.counters["octets"] = double(octets);
    state.SetItemsProcessed(int64_t(state.iterations() * FieldCount(set)));
    state.SetLabel(kSetNames[state.range(0)]);
}

void BM_HPACKDecode_jov(benchmark::State& state);

#ifdef JOV_HAVE_NGHTTP2
// The entries only borrow their pointers: l must outlive the result and stay unchanged. The flag
// marks fields the deflater must not put in its table: a cookie such as "cart=3" has 6 characters,
// under the limit of 20, and gets NO_INDEX, while the long session cookie gets NONE.
std::vector<nghttp2_nv> ToNV(const TList& l) {
    std::vector<nghttp2_nv> nv;
    for (const auto& e : l)
        nv.push_back({(uint8_t*)e.Name.data(), (uint8_t*)e.Value.data(), e.Name.size(), e.Value.size(),
                      uint8_t(e.Name == "authorization" || (e.Name == "cookie" && e.Value.size() < 20)
                                  ? NGHTTP2_NV_FLAG_NO_INDEX
                                  : NGHTTP2_NV_FLAG_NONE)});
    return nv;
}

// The blocks both decoders read: the set encoded on one connection by nghttp2.
std::vector<std::vector<uint8_t>> Blocks(const std::vector<TList>& aSet) {
    nghttp2_hd_deflater* deflater;
    // One deflater serves all the lists, so a later block may refer to table entries made by an
    // earlier one. 4096 is HTTP/2's default table size, which a new inflater also starts with.
    nghttp2_hd_deflate_new(&deflater, 4096);
    std::vector<std::vector<uint8_t>> out;
    for (const TList& l : aSet) {
        auto nv = ToNV(l);
        // The bound is the worst case for this list, so the deflater has enough room; the buffer
        // is then cut to the length it returned.
        std::vector<uint8_t> buf(nghttp2_hd_deflate_bound(deflater, nv.data(), nv.size()));
        ssize_t n = nghttp2_hd_deflate_hd(deflater, buf.data(), buf.size(), nv.data(), nv.size());
        buf.resize(size_t(n));
        out.push_back(buf);
    }
    nghttp2_hd_deflate_del(deflater);
    return out;
}

void BM_HPACKEncode_nghttp2(benchmark::State& state) {
    const auto set = HeaderSet(state.range(0));
    // Converted before timing, so the loop measures deflating alone. The entries point into set,
    // which therefore has to live as long as nvs.
    std::vector<std::vector<nghttp2_nv>> nvs;
    for (const TList& l : set)
        nvs.push_back(ToNV(l));
    std::vector<uint8_t> out(65536);
    size_t octets = 0;
    for (auto _ : state) {
        nghttp2_hd_deflater* deflater;
        // Creating and deleting the deflater is timed on purpose, as the row for our coder also
        // constructs and destroys one per iteration.
        nghttp2_hd_deflate_new(&deflater, 4096);
        octets = 0;
        for (const auto& nv : nvs) {
            ssize_t n = nghttp2_hd_deflate_hd(deflater, out.data(), out.size(), nv.data(), nv.size());
            octets += size_t(n);
            benchmark::DoNotOptimize(n);
        }
        nghttp2_hd_deflate_del(deflater);
    }
    state.counters["octets"] = double(octets);
    state.SetItemsProcessed(int64_t(state.iterations() * FieldCount(set)));
    state.SetLabel(kSetNames[state.range(0)]);
}

void BM_HPACKDecode_nghttp2(benchmark::State& state) {
    const auto set = HeaderSet(state.range(0));
    const auto blocks = Blocks(set);
    TList fields;
    for (auto _ : state) {
        nghttp2_hd_inflater* inflater;
        nghttp2_hd_inflate_new(&inflater);
        for (const auto& b : blocks) {
            fields.clear();
            const uint8_t* in = b.data();
            size_t left = b.size();
            // Each call consumes rv bytes and emits at most one field, so the loop goes on until
            // the block is reported final. The last field can leave left at 0 with only EMIT set;
            // one more call with no input then brings FINAL.
            for (;;) {
                nghttp2_nv nv;
                int flags = 0;
                ssize_t rv = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
                if (rv < 0) {
                    state.SkipWithError("inflate failed");
                    break;
                }
                in += rv;
                left -= size_t(rv);
                // nv points into memory of the inflater that holds good only until the next call,
                // so the texts are copied at once.
                if (flags & NGHTTP2_HD_INFLATE_EMIT)
                    fields.push_back({std::string((const char*)nv.name, nv.namelen),
                                      std::string((const char*)nv.value, nv.valuelen), false});
                if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                    // Needed after the final flag, before the same inflater can start on the next
                    // block.
                    nghttp2_hd_inflate_end_headers(inflater);
                    break;
                }
                // Ends the loop when the input is used up and the call gave neither a field nor
                // the final flag; without it such a block would loop forever.
                if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) break;
            }
            benchmark::DoNotOptimize(fields.data());
        }
        nghttp2_hd_inflate_del(inflater);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * FieldCount(set)));
    state.SetLabel(kSetNames[state.range(0)]);
}
#endif

void BM_HPACKDecode_jov(benchmark::State& state) {
    const auto set = HeaderSet(state.range(0));
#ifdef JOV_HAVE_NGHTTP2
    const auto blocks = Blocks(set);
#else
    // Without libnghttp2 the blocks come from our own encoder, so decode figures from the two
    // kinds of build may rest on different input.
    std::vector<std::vector<uint8_t>> blocks;
    {
        TjovHTTP2_HPACK enc;
        for (const TList& l : set) {
            blocks.emplace_back();
            enc.Encode(blocks.back(), l);
        }
    }
#endif
    TList fields;
    for (auto _ : state) {
        TjovHTTP2_HPACK dec;
        // The blocks must be decoded in the order they were encoded, by one decoder, since a later
        // block can refer to table entries that an earlier one added.
        for (const auto& b : blocks) {
            dec.Decode(b.data(), 0, b.size(), fields);
            benchmark::DoNotOptimize(fields.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * FieldCount(set)));
    state.SetLabel(kSetNames[state.range(0)]);
}

// ---- frames ----

constexpr size_t kUpload = 1 << 20;
// The stream is a little over 16 times this size, so it takes 17 reads, the last one short. A DATA
// frame occupies 16393 bytes with its header, so frames straddle the reads and the reader has to
// carry partial frames over.
constexpr size_t kRead = 65536;

std::vector<uint8_t> UploadStream() {
    std::vector<uint8_t> out;
    // Appends one frame: a 9-byte header with a 24-bit big-endian length, type, flags and a 4-byte
    // stream id, then the payload. A length of 16384 is written as 00 40 00.
    auto frame = [&](uint8_t type, uint8_t flags, uint32_t sid, const std::vector<uint8_t>& payload) {
        size_t n = payload.size();
        const size_t at = out.size();
        out.resize(at + 9 + n);
        // Taken only after the resize, which may move the buffer; at is kept as an offset for the
        // same reason.
        uint8_t* h = out.data() + at;
        h[0] = uint8_t(n >> 16);
        h[1] = uint8_t(n >> 8);
        h[2] = uint8_t(n);
        h[3] = type;
        h[4] = flags;
        WriteHTTP2UInt(h + 5, 4, sid);
        if (n) std::copy(payload.begin(), payload.end(), h + 9);
    };
    // HTTP/2 wants SETTINGS as the client's first frame, on stream 0; an empty one leaves every
    // setting at its default.
    frame(h2ftSETTINGS, 0, 0, {});
    TjovHTTP2_HPACK enc;
    std::vector<uint8_t> block;
    enc.Encode(block, {{":method", "POST"},
                       {":scheme", "https"},
                       {":path", "/upload"},
                       {":authority", "localhost"},
                       {"content-length", std::to_string(kUpload)}});
    // END_STREAM is left out because the body follows; the last DATA frame carries it.
    frame(h2ftHEADERS, h2flEND_HEADERS, 1, block);
    // 16384 is the largest payload HTTP/2 allows by default, and the SETTINGS exchange here does
    // not raise it.
    std::vector<uint8_t> chunk(16384);
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = uint8_t(i * 7);
    // The last frame starts at 1032192, and 1032192 + 16384 equals kUpload, which sets END_STREAM.
    // kUpload must stay a multiple of the chunk size, or the equality never holds and the stream
    // is never ended.
    for (size_t sent = 0; sent < kUpload; sent += chunk.size())
        frame(h2ftDATA, sent + chunk.size() == kUpload ? h2flEND_STREAM : 0, 1, chunk);
    return out;
}

void BM_FrameRead_jov(benchmark::State& state) {
    const auto input = UploadStream();
    size_t body = 0, written = 0;
    for (auto _ : state) {
        TjovHTTP2_Frame reader(h2frServerRead);
        // The handlers are set before the first ReadBytes, as the reader reports through them
        // while it reads. Outgoing bytes are only counted; nothing is sent.
        reader.OnWriteBytes = [&](TjovHTTP2_Frame*, const uint8_t*, size_t n) { written += n; };
        reader.OnReadStreamResponse = [&](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
            body = s->Data.size();
        };
        for (size_t pos = 0; pos < input.size(); pos += kRead)
            reader.ReadBytes(input.data() + pos, std::min(kRead, input.size() - pos));
        if (body != kUpload) state.SkipWithError("body incomplete");
    }
    // Counts the body alone, without frame headers, so both frame rows share one measure.
    state.SetBytesProcessed(int64_t(state.iterations() * kUpload));
}

#ifdef JOV_HAVE_NGHTTP2
// Receives the results of one nghttp2 session through its user pointer; a new one per iteration
// keeps an earlier body from counting.
struct TNgUpload {
    std::vector<uint8_t> Body;
    bool Ended = false;
};

void BM_FrameRead_nghttp2(benchmark::State& state) {
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    auto input = UploadStream();
    // An nghttp2 server session expects the 24-byte client preface ahead of SETTINGS, so it is
    // added for this row only.
    input.insert(input.begin(), preface.begin(), preface.end());
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    // The callbacks are C function pointers, so the lambdas cannot capture and reach their state
    // through user. A frame split across two reads arrives in several pieces, hence the append.
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) {
            auto* u = static_cast<TNgUpload*>(user);
            u->Body.insert(u->Body.end(), data, data + len);
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
            if (f->hd.type == NGHTTP2_DATA && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
                static_cast<TNgUpload*>(user)->Ended = true;
            return 0;
        });
    size_t written = 0;
    for (auto _ : state) {
        // Declared before the session, which keeps a pointer to it and is deleted before it goes
        // out of scope.
        TNgUpload upload;
        nghttp2_session* session;
        nghttp2_session_server_new(&session, callbacks, &upload);
        for (size_t pos = 0; pos < input.size(); pos += kRead) {
            ssize_t rv =
                nghttp2_session_mem_recv(session, input.data() + pos, std::min(kRead, input.size() - pos));
            if (rv < 0) state.SkipWithError("mem_recv failed");
            // Its WINDOW_UPDATE and SETTINGS answers, as our reader writes them as it goes.
            const uint8_t* out;
            // Each call hands out the next piece of pending output, and 0 means that none is left.
            for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;)
                written += size_t(n);
        }
        if (!upload.Ended || upload.Body.size() != kUpload) state.SkipWithError("body incomplete");
        nghttp2_session_del(session);
    }
    nghttp2_session_callbacks_del(callbacks);
    state.SetBytesProcessed(int64_t(state.iterations() * kUpload));
}
#endif

} // namespace

// Each row beside its reference, so that a change in the machine's load falls on both alike.
#ifdef JOV_HAVE_NGHTTP2
#define JOV_H2_PAIR(Ours, Theirs, Label)                                                                     \
    BENCHMARK(Ours)->Name("HTTP2/" Label "/jov")->DenseRange(0, 2);                                          \
    BENCHMARK(Theirs)->Name("HTTP2/" Label "/nghttp2")->DenseRange(0, 2);
#else
// Theirs is dropped unexpanded, so the calls below may name nghttp2 functions that this build does
// not declare.
#define JOV_H2_PAIR(Ours, Theirs, Label) BENCHMARK(Ours)->Name("HTTP2/" Label "/jov")->DenseRange(0, 2);
#endif
// DenseRange(0, 2) runs each function with 0, 1 and 2, the indexes of HeaderSet, so the row ending
// in /1 is the cookie set.
JOV_H2_PAIR(BM_HPACKDecode_jov, BM_HPACKDecode_nghttp2, "HPACKDecode")
JOV_H2_PAIR(BM_HPACKEncode_jov, BM_HPACKEncode_nghttp2, "HPACKEncode")
BENCHMARK(BM_FrameRead_jov)->Name("HTTP2/FrameRead1MiB/jov");
#ifdef JOV_HAVE_NGHTTP2
// Registered without the pair macro, as the frame rows take no argument and a range would only
// repeat the same run three times.
BENCHMARK(BM_FrameRead_nghttp2)->Name("HTTP2/FrameRead1MiB/nghttp2");
#endif
