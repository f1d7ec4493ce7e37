// The byte buffer against a plain std::vector queue doing the same operations, side by side: draining a
// filled buffer in 100-byte pieces, and streaming 64 MiB through in 100-byte writes and reads while a
// backlog of 0, 1 or 4 MiB stays held. Each pair is named .../ours/N and .../vector/N (N in MiB);
// bytes_per_second counts the bytes drained or streamed, so the ratio of two rows is the speed ratio,
// and the rows of one kind across N show whether the cost grows linearly with the size (64 MiB shows it
// beyond the processor's caches, where 1 MiB still fits).
// The vector queue is what one would write by hand: append at the end, read at a head index, and move
// the rest to the front once more was read than is held.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "jovNetBuffer.h"
#include "jovNetStack.h"
#include "jovNetStackWindows.h"
#include "jovNetStartUp.h"

using namespace jov;

namespace {

constexpr int kPiece = 100;
constexpr int64_t kStreamBytes = int64_t{64} << 20;

class TOurQueue {
public:
    void Write(const TNetBytes& piece) { FBuffer.Write(piece); }
    void Read(TNetBytes& piece) { FBuffer.ExtractToBytes(piece, kPiece, false); }
    int Size() const { return FBuffer.Size(); }

private:
    TNetBuffer FBuffer;
};

class TVectorQueue {
public:
    void Write(const TNetBytes& piece) { FData.insert(FData.end(), piece.begin(), piece.end()); }
    void Read(TNetBytes& piece) {
        // The count comes from the caller at run time, as it does for the byte buffer.
        std::memcpy(piece.data(), FData.data() + FHead, piece.size());
        FHead += piece.size();
        if (FHead == FData.size()) {
            FData.clear();
            FHead = 0;
        } else if (FHead > FData.size() - FHead) {
            FData.erase(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(FHead));
            FHead = 0;
        }
    }
    int Size() const { return static_cast<int>(FData.size() - FHead); }

private:
    TNetBytes FData;
    size_t FHead = 0;
};

TNetBytes Piece() {
    TNetBytes piece(kPiece);
    for (int i = 0; i < kPiece; ++i)
        piece[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
    return piece;
}

// Holds the socket stack for the whole run, so that buffers made per iteration do not build and free it.
struct TStackScope {
    TStackScope() {
        NetLibraryStartUp();
        TNetStack::IncUsage();
    }
    ~TStackScope() { TNetStack::DecUsage(); }
};

template <typename TQueue> void BM_Drain(benchmark::State& state) {
    TStackScope stack;
    const int64_t total = state.range(0) << 20;
    const TNetBytes piece = Piece();
    TNetBytes out(kPiece);
    for (auto _ : state) {
        state.PauseTiming();
        TQueue queue;
        for (int64_t i = 0; i < total / kPiece; ++i)
            queue.Write(piece);
        state.ResumeTiming();
        while (queue.Size() >= kPiece)
            queue.Read(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * total);
}

template <typename TQueue> void BM_Stream(benchmark::State& state) {
    TStackScope stack;
    const int64_t backlog = state.range(0) << 20;
    const TNetBytes piece = Piece();
    TNetBytes out(kPiece);
    for (auto _ : state) {
        state.PauseTiming();
        TQueue queue;
        for (int64_t i = 0; i < backlog / kPiece; ++i)
            queue.Write(piece);
        state.ResumeTiming();
        for (int64_t i = 0; i < kStreamBytes / kPiece; ++i) {
            queue.Write(piece);
            queue.Read(out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

} // namespace

BENCHMARK_TEMPLATE(BM_Drain, TOurQueue)
    ->Name("NetBuffer/Drain/ours")
    ->Arg(1)->Arg(4)->Arg(16)->Arg(64)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Drain, TVectorQueue)
    ->Name("NetBuffer/Drain/vector")
    ->Arg(1)->Arg(4)->Arg(16)->Arg(64)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Stream, TOurQueue)
    ->Name("NetBuffer/Stream/ours")
    ->Arg(0)->Arg(1)->Arg(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Stream, TVectorQueue)
    ->Name("NetBuffer/Stream/vector")
    ->Arg(0)->Arg(1)->Arg(4)
    ->Unit(benchmark::kMillisecond);
