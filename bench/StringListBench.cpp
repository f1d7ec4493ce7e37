// The string list on 100,000 lines of header-like text ("X-Header-<n>: value <n> ..."; 19-43 characters,
// so most would need a heap block of their own as std::string): building the list with Add, sorting it,
// Find on the sorted list, IndexOf of the last line on an unsorted one (a full scan), Put at random
// indexes, deleting from the front, and Text. items_per_second counts lines added, sorted, searched for,
// replaced, deleted or written. HeaderListHeap builds the 6 lines of a WebSocket upgrade request the way
// the server keeps them (SetCapacity(Count()) at the end) and reports the heap one list holds, its own
// object included, as heap_bytes (mallinfo2, so glibc's own counting: chunk headers and rounding too;
// 0 under the sanitizers, whose allocator glibc does not see).
// The list's text is one block of a few MiB here, which glibc maps afresh as it grows and unmaps when it
// is freed, so where a first touch of a page is dear (in a virtual machine it can take over 10 us) Add
// and Put mostly time page faults. GLIBC_TUNABLES=glibc.malloc.mmap_threshold=268435456:
// glibc.malloc.trim_threshold=1073741824 keeps freed memory in the heap and shows the list's own work.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "StringList.h"

using namespace jov;

namespace {

constexpr int kLines = 100000;

// The lines in a shuffled order, the same on every run.
const std::vector<std::string>& Lines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        out.reserve(kLines);
        for (int i = 0; i < kLines; ++i) {
            std::string s = "X-Header-" + std::to_string(i) + ": value " + std::to_string(i * 7919 % 100003);
            s.append(static_cast<size_t>(i % 16), 'v');
            out.push_back(std::move(s));
        }
        std::shuffle(out.begin(), out.end(), std::mt19937(42));
        return out;
    }();
    return lines;
}

void Fill(TStringList& list) {
    for (const auto& s : Lines())
        list.Add(s);
}

void BM_Add(benchmark::State& state) {
    for (auto _ : state) {
        auto list = std::make_unique<TStringList>();
        Fill(*list);
        benchmark::DoNotOptimize(list->Count());
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond);

void BM_Sort(benchmark::State& state) {
    TStringList source;
    Fill(source);
    for (auto _ : state) {
        state.PauseTiming();
        auto list = std::make_unique<TStringList>();
        list->Assign(&source);
        state.ResumeTiming();
        list->Sort();
        benchmark::DoNotOptimize(list->Count());
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Sort)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State& state) {
    TStringList list;
    Fill(list);
    list.SetSorted(true);
    const auto& lines = Lines();
    size_t next = 0;
    for (auto _ : state) {
        int index;
        benchmark::DoNotOptimize(list.Find(lines[next], index));
        benchmark::DoNotOptimize(index);
        if (++next == lines.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Find);

void BM_IndexOf(benchmark::State& state) {
    TStringList list;
    Fill(list);
    const std::string last = Lines().back();
    for (auto _ : state)
        benchmark::DoNotOptimize(list.IndexOf(last));
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_IndexOf)->Unit(benchmark::kMicrosecond);

void BM_Put(benchmark::State& state) {
    TStringList list;
    Fill(list);
    const auto& lines = Lines();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, kLines - 1);
    size_t next = 0;
    for (auto _ : state) {
        // Another line of the set, so the lengths change and replaced text is left behind.
        list.Put(pick(random), lines[next]);
        if (++next == lines.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put);

// Deletes the first 10,000 lines of a 100,000-line list.
void BM_DeleteFront(benchmark::State& state) {
    constexpr int kDeletes = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        auto list = std::make_unique<TStringList>();
        Fill(*list);
        state.ResumeTiming();
        for (int i = 0; i < kDeletes; ++i)
            list->Delete(0);
        benchmark::DoNotOptimize(list->Count());
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDeletes);
}
BENCHMARK(BM_DeleteFront)->Unit(benchmark::kMillisecond);

void BM_Text(benchmark::State& state) {
    TStringList list;
    Fill(list);
    for (auto _ : state)
        benchmark::DoNotOptimize(list.Text());
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond);

void BM_HeaderListHeap(benchmark::State& state) {
    static const char* const kHead[] = {
        "GET / HTTP/1.1",
        "Host: 127.0.0.1",
        "Upgrade: websocket",
        "Connection: Upgrade",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version: 13",
    };
    // Many lists held at once, as a server holds them, so the few blocks glibc keeps cached for reuse
    // (which mallinfo2 counts as in use) do not hide what a list takes.
    constexpr int kLists = 1000;
    std::vector<TStringList*> lists(kLists);
    double held = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        for (auto& list : lists) {
            list = new TStringList;
            for (const char* line : kHead)
                list->Add(line);
            list->SetCapacity(list->Count());
        }
        held = static_cast<double>(mallinfo2().uordblks - before) / kLists;
        benchmark::DoNotOptimize(lists.data());
        for (auto* list : lists)
            delete list;
    }
    state.counters["heap_bytes"] = held;
    state.counters["object_bytes"] = static_cast<double>(sizeof(TStringList));
}
BENCHMARK(BM_HeaderListHeap);

} // namespace
