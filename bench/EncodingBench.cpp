// The UTF-8 and Windows-1252 codecs of the encodings unit against glibc's iconv, side by side on the same
// 64 KiB inputs, both directions. Each pair is named .../ours and .../iconv; bytes_per_second counts the
// encoded side (UTF-8 or code page bytes), so the ratio of the two rows is the speed ratio.
// Both sides produce a new array per call, as a caller of either would; the iconv descriptor is opened
// once and reset per call, as the encoding object is built once. Before timing, each pair is checked to
// give the same result.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Unicode.h"
#include "jovNetGlobal.h"

using namespace jov;

namespace {

constexpr size_t kInputSize = 64 * 1024;

// Words drawn in a fixed pseudo-random order until the text, in the target encoding, holds kInputSize
// bytes. Every word is representable in that encoding.
std::string BuildText(const std::vector<std::string>& words, bool win1252) {
    std::string text;
    size_t encodedSize = 0;
    uint32_t seed = 12345;
    for (;;) {
        seed = seed * 1103515245u + 12345u;
        const std::string& word = words[(seed >> 16) % words.size()];
        const size_t wordSize = win1252 ? UTF8ToWin1252(word).size() : word.size();
        if (encodedSize + wordSize > kInputSize) break;
        text += word;
        encodedSize += wordSize;
    }
    // Pad with ASCII to the exact size.
    text.append(kInputSize - encodedSize, ' ');
    return text;
}

// Mostly ASCII prose with an occasional accented letter or symbol (all in Windows-1252 as well).
const std::vector<std::string> kAsciiHeavyWords = {
    "the ",   "quick ", "brown ", "fox ",     "jumps ", "over ",   "lazy ",   "dog, ",  "and ",
    "then ",  "it ",    "runs ",  "away. ",   "Data ",  "flows ",  "through ", "the ",  "network ",
    "in ",    "small ", "packets ", "of ",    "bytes; ", "each ",  "header ", "names ", "a ",
    "host ",  "and ",   "port. ", "\n",       "HTTP/1.1 ", "200 ", "OK\r\n",  "café ",  "naïve ",
    "5 € ",   "—\n"};

// UTF-8 with 2-, 3- and 4-byte sequences among ASCII.
const std::vector<std::string> kMixedUTF8Words = {
    "hello ",  "world ",  "привет ", "мир ",    "γειά ",    "σου ",    "你好 ",   "世界 ",
    "こんにちは ", "한국어 ", "😀 ",     "🎉🚀 ",    "𝄞 ",      "naïve ",  "Straße ", "€ ",
    "ok ",     "data ",   "العربية ", "עברית ", "\n"};

// Windows-1252 cannot hold 4-byte UTF-8 characters: its mixed text is dense in the code page's upper
// half (2- and 3-byte sequences in UTF-8).
const std::vector<std::string> kMixed1252Words = {
    "café ", "Straße ", "naïve ", "Œuvre ", "€ 5 ", "“quoted” ", "‘single’ ", "™ ", "… ", "–— ",
    "Ärger ", "Ölung ", "Übel ", "ñandú ", "ça ", "señor ", "ok ", "data ", "½ ¼ ", "© ® ", "\n"};

TNetWideChars ToWide(const std::string& text) {
    const auto u = UTF8ToUTF16(text);
    return TNetWideChars(u.begin(), u.end());
}

// An iconv descriptor for one direction, opened once.
class TIconv {
public:
    TIconv(const char* to, const char* from) : FCd(iconv_open(to, from)) {}
    ~TIconv() {
        if (Ok()) iconv_close(FCd);
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    bool Ok() const { return FCd != reinterpret_cast<iconv_t>(-1); }

    // Converts the whole input into out (sized by the caller to the largest possible result), then
    // shrinks out to what was written; false when iconv stops early.
    template <typename Out> bool Convert(const void* input, size_t inputBytes, Out& out) {
        iconv(FCd, nullptr, nullptr, nullptr, nullptr);
        char* in = static_cast<char*>(const_cast<void*>(input));
        size_t inLeft = inputBytes;
        char* o = reinterpret_cast<char*>(out.data());
        const size_t capacity = out.size() * sizeof(out[0]);
        size_t oLeft = capacity;
        if (iconv(FCd, &in, &inLeft, &o, &oLeft) == static_cast<size_t>(-1) || inLeft != 0) return false;
        out.resize((capacity - oLeft) / sizeof(out[0]));
        return true;
    }

private:
    iconv_t FCd;
};

struct TCase {
    std::string Name;      // e.g. "utf8/ascii_heavy"
    INetTextEncodingPtr Encoding;
    const char* IconvName; // the same code page for iconv
    int MaxBytesPerChar;   // bound for iconv's output when encoding
    TNetBytes Bytes;       // the input in the encoding
    TNetWideChars Chars;   // the same text as UTF-16
};

void DecodeOurs(benchmark::State& state, const TCase& c) {
    if (c.Encoding->GetChars(c.Bytes) != c.Chars) {
        state.SkipWithError("our decoder gives other characters");
        return;
    }
    for (auto _ : state) {
        TNetWideChars chars = c.Encoding->GetChars(c.Bytes);
        benchmark::DoNotOptimize(chars.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.Bytes.size()));
}

void DecodeIconv(benchmark::State& state, const TCase& c) {
    TIconv cd("UTF-16LE", c.IconvName);
    // Each input byte gives at most one UTF-16 unit.
    TNetWideChars check(c.Bytes.size());
    if (!cd.Ok() || !cd.Convert(c.Bytes.data(), c.Bytes.size(), check) || check != c.Chars) {
        state.SkipWithError("iconv does not decode the input to the same characters");
        return;
    }
    for (auto _ : state) {
        TNetWideChars chars(c.Bytes.size());
        cd.Convert(c.Bytes.data(), c.Bytes.size(), chars);
        benchmark::DoNotOptimize(chars.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.Bytes.size()));
}

void EncodeOurs(benchmark::State& state, const TCase& c) {
    if (c.Encoding->GetBytes(c.Chars) != c.Bytes) {
        state.SkipWithError("our encoder gives other bytes");
        return;
    }
    for (auto _ : state) {
        TNetBytes bytes = c.Encoding->GetBytes(c.Chars);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.Bytes.size()));
}

void EncodeIconv(benchmark::State& state, const TCase& c) {
    TIconv cd(c.IconvName, "UTF-16LE");
    const size_t bound = c.Chars.size() * static_cast<size_t>(c.MaxBytesPerChar);
    TNetBytes check(bound);
    if (!cd.Ok() || !cd.Convert(c.Chars.data(), c.Chars.size() * 2, check) || check != c.Bytes) {
        state.SkipWithError("iconv does not encode the text to the same bytes");
        return;
    }
    for (auto _ : state) {
        TNetBytes bytes(bound);
        cd.Convert(c.Chars.data(), c.Chars.size() * 2, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.Bytes.size()));
}

TCase MakeCase(std::string name, INetTextEncodingPtr encoding, const char* iconvName, int maxBytesPerChar,
               const std::vector<std::string>& words, bool win1252) {
    const std::string text = BuildText(words, win1252);
    TCase c{std::move(name), std::move(encoding), iconvName, maxBytesPerChar, {}, ToWide(text)};
    const std::string encoded = win1252 ? UTF8ToWin1252(text) : text;
    c.Bytes.assign(encoded.begin(), encoded.end());
    return c;
}

const std::vector<TCase>& Cases() {
    static const std::vector<TCase> cases = [] {
        const auto utf8 = SharedUTF8Encoding();
        const auto win1252 = std::make_shared<TNetMBCSEncoding>(1252);
        std::vector<TCase> v;
        v.push_back(MakeCase("utf8/ascii_heavy", utf8, "UTF-8", 3, kAsciiHeavyWords, false));
        v.push_back(MakeCase("utf8/mixed", utf8, "UTF-8", 3, kMixedUTF8Words, false));
        v.push_back(MakeCase("win1252/ascii_heavy", win1252, "CP1252", 1, kAsciiHeavyWords, true));
        v.push_back(MakeCase("win1252/mixed", win1252, "CP1252", 1, kMixed1252Words, true));
        return v;
    }();
    return cases;
}

[[maybe_unused]] const bool kRegistered = [] {
    for (const TCase& c : Cases()) {
        benchmark::RegisterBenchmark((c.Name + "/decode/ours").c_str(), DecodeOurs, c);
        benchmark::RegisterBenchmark((c.Name + "/decode/iconv").c_str(), DecodeIconv, c);
        benchmark::RegisterBenchmark((c.Name + "/encode/ours").c_str(), EncodeOurs, c);
        benchmark::RegisterBenchmark((c.Name + "/encode/iconv").c_str(), EncodeIconv, c);
    }
    return true;
}();

} // namespace
