#pragma once
// A list of pointers that holds its first two in place and moves to the heap only for a third. Objects
// that thousands of idle connections hold (component links, a socket's pending operations) nearly always
// keep one or two entries, and a std::vector would give each its own allocation.
#include <cstdint>
#include <cstring>

namespace jov {

template <typename T> class TSmallPtrList {
public:
    using iterator = T**;
    using const_iterator = T* const*;

    TSmallPtrList() noexcept : FInline{nullptr, nullptr} {}
    ~TSmallPtrList() {
        if (OnHeap()) delete[] FHeap;
    }
    TSmallPtrList(const TSmallPtrList&) = delete;
    TSmallPtrList& operator=(const TSmallPtrList&) = delete;

    size_t size() const noexcept { return FSize; }
    bool empty() const noexcept { return FSize == 0; }
    T** data() noexcept { return OnHeap() ? FHeap : FInline; }
    T* const* data() const noexcept { return OnHeap() ? FHeap : FInline; }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + FSize; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + FSize; }
    T*& operator[](size_t AIndex) noexcept { return data()[AIndex]; }
    T* operator[](size_t AIndex) const noexcept { return data()[AIndex]; }
    T* front() const noexcept { return data()[0]; }
    T* back() const noexcept { return data()[FSize - 1]; }

    void push_back(T* AItem) {
        if (FSize == FCapacity) Grow();
        data()[FSize++] = AItem;
    }
    void pop_back() noexcept { --FSize; }
    void clear() noexcept { FSize = 0; }
    iterator erase(iterator AAt) noexcept {
        T** d = data();
        const size_t at = size_t(AAt - d);
        std::memmove(d + at, d + at + 1, (FSize - at - 1) * sizeof(T*));
        --FSize;
        return d + at;
    }
    iterator insert(iterator AAt, T* AItem) {
        const size_t at = size_t(AAt - data());
        if (FSize == FCapacity) Grow();
        T** d = data();
        std::memmove(d + at + 1, d + at, (FSize - at) * sizeof(T*));
        d[at] = AItem;
        ++FSize;
        return d + at;
    }

private:
    static constexpr uint32_t kInline = 2;
    bool OnHeap() const noexcept { return FCapacity > kInline; }
    void Grow() {
        const uint32_t capacity = FCapacity * 2;
        T** grown = new T*[capacity];
        std::memcpy(grown, data(), FSize * sizeof(T*));
        if (OnHeap()) delete[] FHeap;
        FHeap = grown;
        FCapacity = capacity;
    }

    union {
        T* FInline[kInline];
        T** FHeap;
    };
    uint32_t FSize = 0;
    uint32_t FCapacity = kInline;
};

} // namespace jov
