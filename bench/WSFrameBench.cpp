// The WebSocket frame codec against memcpy of the same bytes, at 16 B, 1 KiB and 64 KiB payloads:
//   WSUnmask/N   unmasking a payload in place (the reader's per-octet work)
//   WSEncode/N   building a whole masked frame (header, fresh key, copy, mask) as a client writes it
//   WSDecode/N   reading masked frames through the frame reader into delivered binary messages
//   WSDecodeText/N  the same with text frames (ASCII) into delivered text messages
//   Memcpy/N     copying N bytes: the limit the three are measured against
// bytes_per_second counts payload bytes, so the ratio of two rows of one N is their speed ratio. The
// target is unmasking at 64 KiB within 2x of memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "jovWebSocket_Classes_Net.h"

using namespace jov;

namespace {

// A server-side codec connection reading from memory.
class TBenchWSConnection : public TjovWSConnection_Base_Net {
public:
    TNetBytes Input;
    size_t InputPos = 0;
    int64_t Delivered = 0;

    TBenchWSConnection() {
        OnBinary = [this](TjovWSConnection*, TMemoryStream* AData) { Delivered += AData->Size(); };
        OnMessage = [this](TjovWSConnection*, const std::string& AText) {
            Delivered += static_cast<int64_t>(AText.size());
        };
        SetTransport(trpRFC6455);
        Enabled = true;
    }
    std::string GetURL() override { return "/"; }
    int64_t GetInputSize() override { return static_cast<int64_t>(Input.size() - InputPos); }
    int64_t ReadBytes(TNetBytes& VBytes, int64_t ACount) override {
        const size_t n = std::min<size_t>(static_cast<size_t>(ACount), Input.size() - InputPos);
        VBytes.insert(VBytes.end(), Input.begin() + InputPos, Input.begin() + InputPos + n);
        InputPos += n;
        return static_cast<int64_t>(n);
    }
    void WriteBytes(const TNetBytes&) override {}
    void WriteLn(const std::string&) override {}
    void WriteBufferOpen() override {}
    void WriteBufferFlush() override {}
    void WriteBufferClose() override {}
    bool HasTCPConnection() override { return true; }
    void DisconnectPeer() override { SetDisconnected(true); }
    void DiscardInput() override { InputPos = Input.size(); }
    void DoHandshake() override {}
    void ReadData(bool AMaskRequired) override { ReadFrames(AMaskRequired); }

protected:
    // Straight from the input, as the socket-bound connection reads its transport's buffer.
    const uint8_t* PeekInput(int64_t& VCount) override {
        VCount = GetInputSize();
        return Input.data() + InputPos;
    }
    void ConsumeInput(int64_t ACount) override { InputPos += static_cast<size_t>(ACount); }
};

TNetBytes Payload(size_t ASize) {
    TNetBytes p(ASize);
    for (size_t i = 0; i < ASize; ++i)
        p[i] = static_cast<uint8_t>(i * 31 + 7);
    return p;
}

void Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    TNetBytes src = Payload(n), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void WSUnmask(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    TNetBytes data = Payload(n);
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    for (auto _ : state) {
        WSMaskBytes(data.data(), n, key, 0);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void WSEncode(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    TNetBytes payload = Payload(n);
    for (auto _ : state) {
        TNetBytes frame = WSBuildFrame(0x82, payload.data(), n, true);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void DecodeFrames(benchmark::State& state, uint8_t AFirst) {
    const size_t n = static_cast<size_t>(state.range(0));
    // A batch of masked frames of about 1 MiB, read as one arrival.
    const size_t count = std::max<size_t>(1, (1u << 20) / (n + 14));
    TNetBytes batch;
    TNetBytes payload = Payload(n);
    // Text must be UTF-8: the same bytes folded into printable ASCII.
    if ((AFirst & 0x0F) == 0x01)
        for (uint8_t& b : payload)
            b = static_cast<uint8_t>(' ' + b % 95);
    for (size_t i = 0; i < count; ++i) {
        TNetBytes f = WSBuildFrame(AFirst, payload.data(), n, true);
        batch.insert(batch.end(), f.begin(), f.end());
    }
    TBenchWSConnection conn;
    conn.Input = batch;
    for (auto _ : state) {
        conn.InputPos = 0;
        conn.ReadFrames(true);
    }
    if (conn.Delivered != static_cast<int64_t>(state.iterations() * count * n))
        state.SkipWithError("lost data");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count * n));
}
void WSDecode(benchmark::State& state) {
    DecodeFrames(state, 0x82);
}
void WSDecodeText(benchmark::State& state) {
    DecodeFrames(state, 0x81);
}

} // namespace

BENCHMARK(Memcpy)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(WSUnmask)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(WSEncode)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(WSDecode)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(WSDecodeText)->Arg(16)->Arg(512)->Arg(16384)->Arg(65536);
