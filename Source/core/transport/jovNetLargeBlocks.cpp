#include "jovNetLargeBlocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace jov {

void NetReleaseBlockPages(void* AData, size_t ACapacity) {
    if (AData == nullptr || ACapacity < NetLargeBlockMin) return;
    static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // A margin at both ends: the allocator writes its records there (before and right after the block,
    // and into its first octets once it is free).
    constexpr uintptr_t margin = 64;
    const auto from = reinterpret_cast<uintptr_t>(AData);
    const uintptr_t start = (from + margin + page - 1) & ~(page - 1);
    const uintptr_t end = (from + ACapacity - margin) & ~(page - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

namespace {

using Clock = std::chrono::steady_clock;

template <class T> struct TKept {
    T Block;
    Clock::time_point Since;
};

struct TLargeBlocks {
    std::mutex Lock;
    std::condition_variable Wake;
    std::vector<TKept<std::string>> Texts;
    std::vector<TKept<TNetBytes>> Bytes;
    size_t Octets = 0;
    // A thread that frees what stays unused; it ends once nothing is kept.
    bool JanitorRunning = false;
};

// Never destroyed: the janitor may still run while a process that is exiting destroys its statics.
TLargeBlocks& Blocks() {
    static auto* blocks = new TLargeBlocks;
    return *blocks;
}

template <class T> void FreeBlock(T& ABlock) {
    NetReleaseBlockPages(ABlock.data(), ABlock.capacity());
    T().swap(ABlock);
}

template <class T> void FreeAll(std::vector<TKept<T>>& AList) {
    for (TKept<T>& kept : AList)
        FreeBlock(kept.Block);
    AList.clear();
}

// Moves the entries unused for the quiet time out of AList into AOut.
template <class T>
void TakeExpired(TLargeBlocks& ABlocks, std::vector<TKept<T>>& AList, std::vector<TKept<T>>& AOut,
                 Clock::time_point ANow) {
    const auto quiet = std::chrono::milliseconds(NetLargeBlockQuietMs);
    for (size_t i = 0; i < AList.size();) {
        if (ANow - AList[i].Since < quiet) {
            ++i;
            continue;
        }
        ABlocks.Octets -= AList[i].Block.capacity();
        AOut.push_back(std::move(AList[i]));
        AList.erase(AList.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void RunJanitor() {
    TLargeBlocks& blocks = Blocks();
    std::unique_lock<std::mutex> lock(blocks.Lock);
    while (!blocks.Texts.empty() || !blocks.Bytes.empty()) {
        blocks.Wake.wait_for(lock, std::chrono::milliseconds(NetLargeBlockQuietMs / 4));
        std::vector<TKept<std::string>> texts;
        std::vector<TKept<TNetBytes>> bytes;
        const Clock::time_point now = Clock::now();
        TakeExpired(blocks, blocks.Texts, texts, now);
        TakeExpired(blocks, blocks.Bytes, bytes, now);
        if (texts.empty() && bytes.empty()) continue;
        // Freed outside the lock: giving pages back takes a while, and takers must not wait for it.
        lock.unlock();
        FreeAll(texts);
        FreeAll(bytes);
        lock.lock();
    }
    blocks.JanitorRunning = false;
}

// Under the lock: true when a janitor runs (started now if none did).
bool EnsureJanitor(TLargeBlocks& ABlocks) {
    if (ABlocks.JanitorRunning) return true;
    try {
        std::thread([] {
            try {
                RunJanitor();
            } catch (...) {
                // Nothing in it throws but the lock; what stays kept is freed by the next janitor.
                std::lock_guard<std::mutex> guard(Blocks().Lock);
                Blocks().JanitorRunning = false;
            }
        }).detach();
    } catch (...) {
        return false;
    }
    ABlocks.JanitorRunning = true;
    return true;
}

template <class T> T Take(std::vector<TKept<T>> TLargeBlocks::*AList, size_t ACapacity) {
    T result;
    if (ACapacity >= NetLargeBlockMin) {
        TLargeBlocks& blocks = Blocks();
        std::lock_guard<std::mutex> guard(blocks.Lock);
        std::vector<TKept<T>>& list = blocks.*AList;
        // The smallest kept one that is large enough.
        size_t best = list.size();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].Block.capacity() >= ACapacity &&
                (best == list.size() || list[i].Block.capacity() < list[best].Block.capacity()))
                best = i;
        if (best < list.size()) {
            blocks.Octets -= list[best].Block.capacity();
            result.swap(list[best].Block);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
            return result;
        }
    }
    result.reserve(ACapacity);
    return result;
}

template <class T> T TakeEmpty(std::vector<TKept<T>> TLargeBlocks::*AList, size_t ACapacity) {
    T result = Take(AList, ACapacity);
    result.clear();
    return result;
}

template <class T> void Give(std::vector<TKept<T>> TLargeBlocks::*AList, T& ABlock) {
    const size_t capacity = ABlock.capacity();
    if (capacity < NetLargeBlockMin) {
        T().swap(ABlock);
        return;
    }
    // Kept at its length: a taker that fills a text of a given length writes only past it (see
    // NetTakeLargeTextOfSize).
    {
        TLargeBlocks& blocks = Blocks();
        std::lock_guard<std::mutex> guard(blocks.Lock);
        std::vector<TKept<T>>& list = blocks.*AList;
        if (list.size() < NetLargeBlocksKeptMax && blocks.Octets + capacity <= NetLargeBlocksKeptOctetsMax &&
            EnsureJanitor(blocks)) {
            list.push_back(TKept<T>{T(), Clock::now()});
            list.back().Block.swap(ABlock);
            blocks.Octets += capacity;
            return;
        }
    }
    FreeBlock(ABlock);
}

} // namespace

std::string NetTakeLargeText(size_t ACapacity) {
    return TakeEmpty(&TLargeBlocks::Texts, ACapacity);
}

std::string NetTakeLargeTextOfSize(size_t ASize) {
    std::string result = Take(&TLargeBlocks::Texts, ASize);
    result.resize(ASize);
    return result;
}

void NetGiveLargeText(std::string& AText) {
    Give(&TLargeBlocks::Texts, AText);
}

TNetBytes NetTakeLargeBytes(size_t ACapacity) {
    return TakeEmpty(&TLargeBlocks::Bytes, ACapacity);
}

void NetGiveLargeBytes(TNetBytes& ABytes) {
    Give(&TLargeBlocks::Bytes, ABytes);
}

size_t NetLargeBlocksKept() {
    std::lock_guard<std::mutex> guard(Blocks().Lock);
    return Blocks().Texts.size() + Blocks().Bytes.size();
}

size_t NetLargeBlocksKeptOctets() {
    std::lock_guard<std::mutex> guard(Blocks().Lock);
    return Blocks().Octets;
}

void NetFreeLargeBlocks() {
    std::vector<TKept<std::string>> texts;
    std::vector<TKept<TNetBytes>> bytes;
    {
        std::lock_guard<std::mutex> guard(Blocks().Lock);
        texts.swap(Blocks().Texts);
        bytes.swap(Blocks().Bytes);
        Blocks().Octets = 0;
    }
    FreeAll(texts);
    FreeAll(bytes);
}

} // namespace jov
