#include "jovNetBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "jovNetStack.h"

namespace jov {

TNetBuffer::TNetBuffer() {
    TNetStack::IncUsage();
}

TNetBuffer::TNetBuffer(int growthFactor) : GrowthFactor(growthFactor) {
    TNetStack::IncUsage();
}

TNetBuffer::TNetBuffer(TNetBufferBytesRemoved onBytesRemoved) : OnBytesRemoved(std::move(onBytesRemoved)) {
    TNetStack::IncUsage();
}

TNetBuffer::TNetBuffer(TNetBytes bytes, int length) {
    if (length < 0) {
        FBytes = std::move(bytes);
    } else {
        // Never copy more than the source holds.
        int count = BytesAvailable(bytes, length, 0);
        FBytes.assign(bytes.begin(), bytes.begin() + count);
    }
    FSize = static_cast<int>(FBytes.size());
    TNetStack::IncUsage();
}

TNetBuffer::~TNetBuffer() {
    Clear();
    TNetStack::DecUsage();
}

void TNetBuffer::SetCapacity(int value) {
    if (value < FSize) ENetException::Toss(RSBufferCapacityTooSmall);
    CompactHead(true);
    bool smaller = static_cast<size_t>(value) < FBytes.size();
    FBytes.resize(static_cast<size_t>(value));
    // Asked for explicitly, so the memory goes back as well.
    if (smaller) FBytes.shrink_to_fit();
}

INetTextEncodingPtr TNetBuffer::TextEncoding(const INetTextEncodingPtr& encoding) const {
    return EncodingOrFallback(encoding, Encoding);
}

std::string TNetBuffer::AsString() const {
    return BytesToText(FBytes, FHeadIndex, FSize, TextEncoding(nullptr));
}

// ---- writing -------------------------------------------------------------------------------------------

void TNetBuffer::CheckRoom(int count, int destIndex) const {
    if (int64_t{INT_MAX} - count < int64_t{FSize} + std::max(destIndex, 0)) {
        ENetTooMuchDataInBuffer::Toss(RSTooMuchDataInBuffer);
    }
}

// The storage length (Capacity) follows the buffer's growth rule, while the vector underneath grows its
// allocation geometrically and keeps it when Capacity is cut: neither growing nor trimming Capacity on the
// hot path reallocates every time, and only Clear and the explicit calls give memory back.
void TNetBuffer::CompactForAppend(int count) {
    if (HeadWorthCompacting() || int64_t{FHeadIndex} + FSize + count > INT_MAX) CompactHeadNoRelease(false);
}

void TNetBuffer::MakeRoom(int count) {
    if (Capacity() - FHeadIndex - FSize >= count) return;
    // With more held than dropped, growing is the cheaper way to make room.
    CompactForAppend(count);
    int64_t end = int64_t{FHeadIndex} + FSize + count;
    if (Capacity() < end) {
        FBytes.resize(static_cast<size_t>(std::min<int64_t>(end + std::max(GrowthFactor, 0), INT_MAX)));
    }
}

void TNetBuffer::WriteRange(const uint8_t* source, int count, int destIndex) {
    if (count <= 0) return;
    CheckRoom(count, destIndex);
    if (FSize == 0) {
        if (destIndex < 0) {
            // The first write takes exactly what it needs; the growth spare comes with the second.
            FBytes.assign(source, source + count);
            FSize = count;
        } else {
            FBytes.assign(static_cast<size_t>(destIndex) + count, 0);
            std::memcpy(FBytes.data() + destIndex, source, static_cast<size_t>(count));
            FSize = destIndex + count;
        }
        return;
    }
    if (destIndex < 0) {
        MakeRoom(count);
        std::memcpy(FBytes.data() + FHeadIndex + FSize, source, static_cast<size_t>(count));
        FSize += count;
        return;
    }
    // Positioned: the index counts from the head. The storage grows to hold the range, and a gap after
    // the held bytes reads as zeros, not as bytes that were removed earlier.
    size_t at = static_cast<size_t>(FHeadIndex) + destIndex;
    size_t end = at + count;
    if (FBytes.size() < end) FBytes.resize(end);
    if (destIndex > FSize) {
        std::fill(FBytes.begin() + FHeadIndex + FSize, FBytes.begin() + static_cast<ptrdiff_t>(at),
                  uint8_t{0});
    }
    std::memcpy(FBytes.data() + at, source, static_cast<size_t>(count));
    FSize = std::max(FSize, destIndex + count);
}

void TNetBuffer::ReserveForAppend(int count) {
    if (count <= 0) return;
    CheckRoom(count, -1);
    CompactForAppend(count);
    const int64_t end = int64_t{FHeadIndex} + FSize + count + std::max(GrowthFactor, 0);
    if (static_cast<int64_t>(FBytes.capacity()) < end)
        FBytes.reserve(static_cast<size_t>(std::min<int64_t>(end, INT_MAX)));
}

void TNetBuffer::Write(const TNetBytes& bytes, int length, int offset, int destIndex) {
    int count = BytesAvailable(bytes, length, offset);
    if (count <= 0) return;
    WriteRange(bytes.data() + offset, count, destIndex);
}

void TNetBuffer::Write(const std::string& text, const INetTextEncodingPtr& encoding, int destIndex) {
    Write(TextToBytes(text, TextEncoding(encoding)), destIndex);
}

void TNetBuffer::Write(TStream* stream, int byteCount) {
    JOV_ASSERT(stream != nullptr);
    int64_t count;
    if (byteCount < 0) {
        count = StreamBytesLeft(stream);
    } else if (byteCount == 0) {
        stream->SetPosition(0);
        count = StreamBytesLeft(stream);
    } else {
        count = StreamBytesLeft(stream, byteCount);
    }
    if (count < 1) return;
    if (count > INT_MAX) ENetTooMuchDataInBuffer::Toss(RSTooMuchDataInBuffer);
    int n = static_cast<int>(count);
    CheckRoom(n, -1);
    CompactForAppend(n);
    // The storage ends right after what the stream gives.
    size_t oldLength = FBytes.size();
    size_t at = static_cast<size_t>(FHeadIndex) + FSize;
    FBytes.resize(at + n);
    try {
        stream->ReadBuffer(FBytes.data() + at, n);
    } catch (...) {
        FBytes.resize(oldLength);
        throw;
    }
    FSize += n;
}

void TNetBuffer::WriteFixed(const uint8_t* source, int width, int destIndex) {
    if (destIndex >= 0) {
        WriteRange(source, width, destIndex);
        return;
    }
    CheckRoom(width, -1);
    // The value goes right after the held bytes; the storage is extended by exactly what is missing,
    // and a growth spare already there is kept.
    size_t index = static_cast<size_t>(FHeadIndex) + FSize;
    if (FBytes.size() < index + width) FBytes.resize(index + width);
    std::memcpy(FBytes.data() + index, source, static_cast<size_t>(width));
    FSize += width;
}

namespace {

// A value read at p, from network byte order.
template <typename T> T LoadNetwork(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return SwapNetwork(value);
}

} // namespace

void TNetBuffer::Write(uint8_t value, int destIndex) {
    WriteFixed(&value, 1, destIndex);
}

void TNetBuffer::Write(uint16_t value, int destIndex) {
    value = SwapNetwork(value);
    WriteFixed(reinterpret_cast<const uint8_t*>(&value), 2, destIndex);
}

void TNetBuffer::Write(uint32_t value, int destIndex) {
    value = SwapNetwork(value);
    WriteFixed(reinterpret_cast<const uint8_t*>(&value), 4, destIndex);
}

void TNetBuffer::Write(uint64_t value, int destIndex) {
    value = SwapNetwork(value);
    WriteFixed(reinterpret_cast<const uint8_t*>(&value), 8, destIndex);
}

void TNetBuffer::Write(const TIPv6Address& value, int destIndex) {
    TIPv6Address words;
    for (size_t i = 0; i < 8; ++i)
        words[i] = SwapNetwork(value[i]);
    WriteFixed(reinterpret_cast<const uint8_t*>(words.data()), 16, destIndex);
}

// ---- removal and extraction ----------------------------------------------------------------------------

void TNetBuffer::CheckByteCount(int count, int index) const {
    int from = std::max(index, 0);
    if (from > FSize || FSize - from < count) {
        ENetNotEnoughDataInBuffer::Toss(FormatEnglish(RSNotEnoughDataInBuffer, count, FSize));
    }
}

int TNetBuffer::ReadPosition(int count, int index) const {
    CheckByteCount(count, index);
    return FHeadIndex + std::max(index, 0);
}

void TNetBuffer::ExtractToBytesAt(TNetBytes& bytes, int byteCount, bool append, int index) {
    if (byteCount < 0) byteCount = FSize;
    if (byteCount == 0) return;
    int from = ReadPosition(byteCount, index);
    const uint8_t* first = FBytes.data() + from;
    if (append) {
        bytes.insert(bytes.end(), first, first + byteCount);
    } else {
        if (bytes.size() < static_cast<size_t>(byteCount)) bytes.resize(static_cast<size_t>(byteCount));
        std::memcpy(bytes.data(), first, static_cast<size_t>(byteCount));
    }
    if (index < 0) Remove(byteCount);
}

std::string TNetBuffer::ExtractToString(int byteCount, const INetTextEncodingPtr& encoding) {
    if (byteCount < 0) byteCount = FSize;
    if (byteCount < 1) return {};
    CheckByteCount(byteCount, -1);
    std::string result = BytesToText(FBytes, FHeadIndex, byteCount, TextEncoding(encoding));
    Remove(byteCount);
    return result;
}

void TNetBuffer::ExtractToStream(TStream* stream, int byteCount, int index) {
    JOV_ASSERT(stream != nullptr);
    if (byteCount < 0) byteCount = FSize;
    if (index < 0) {
        // Straight from the head: moving the held bytes first would cost a copy of all of them per call.
        CheckByteCount(byteCount, -1);
        if (byteCount > 0) stream->WriteBuffer(FBytes.data() + FHeadIndex, byteCount);
        Remove(byteCount);
        return;
    }
    int from = ReadPosition(byteCount, index);
    if (byteCount > 0) stream->WriteBuffer(FBytes.data() + from, byteCount);
}

void TNetBuffer::ExtractToNetBuffer(TNetBuffer* buffer, int byteCount, int index) {
    JOV_ASSERT(buffer != nullptr);
    if (buffer == this) {
        // Growing our own storage would move the bytes being copied.
        TNetBytes bytes;
        ExtractToBytes(bytes, byteCount, true, index);
        buffer->Write(bytes);
        return;
    }
    if (byteCount < 0) byteCount = FSize;
    if (byteCount == 0) return;
    int from = ReadPosition(byteCount, index);
    buffer->WriteRange(FBytes.data() + from, byteCount, -1);
    if (index < 0) Remove(byteCount);
}

uint8_t TNetBuffer::ExtractToUInt8(int index) {
    int from = ReadPosition(1, index);
    uint8_t result = FBytes[static_cast<size_t>(from)];
    if (index < 0) Remove(1);
    return result;
}

uint16_t TNetBuffer::ExtractToUInt16(int index) {
    int from = ReadPosition(2, index);
    uint16_t result = LoadNetwork<uint16_t>(FBytes.data() + from);
    if (index < 0) Remove(2);
    return result;
}

uint32_t TNetBuffer::ExtractToUInt32(int index) {
    int from = ReadPosition(4, index);
    uint32_t result = LoadNetwork<uint32_t>(FBytes.data() + from);
    if (index < 0) Remove(4);
    return result;
}

uint64_t TNetBuffer::ExtractToUInt64(int index) {
    int from = ReadPosition(8, index);
    uint64_t result = LoadNetwork<uint64_t>(FBytes.data() + from);
    if (index < 0) Remove(8);
    return result;
}

TIPv6Address TNetBuffer::ExtractToIPv6(int index) {
    int from = ReadPosition(16, index);
    TIPv6Address result;
    for (size_t i = 0; i < 8; ++i)
        result[i] = LoadNetwork<uint16_t>(FBytes.data() + from + 2 * i);
    if (index < 0) Remove(16);
    return result;
}

void TNetBuffer::RemoveAll(int byteCount) {
    if (byteCount < 0) ENetException::Toss(RSBufferNegativeCount);
    // Emptied like Clear, but a small allocation is kept for the next append: a buffer that is filled
    // and drained piece by piece would otherwise allocate anew for every piece. Large storage goes back.
    if (FBytes.capacity() <= NetBufferKeptStorage) {
        FBytes.clear();
        FHeadIndex = 0;
        FSize = 0;
    } else {
        Clear();
    }
    if (OnBytesRemoved) OnBytesRemoved(this, byteCount);
}

void TNetBuffer::Clear() {
    TNetBytes().swap(FBytes);
    FHeadIndex = 0;
    FSize = 0;
}

void TNetBuffer::CompactHeadNoRelease(bool trim) {
    if (FHeadIndex == 0) return;
    std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, static_cast<size_t>(FSize));
    FHeadIndex = 0;
    if (trim && Capacity() - FSize > GrowthFactor) {
        FBytes.resize(static_cast<size_t>(FSize) + std::max(GrowthFactor, 0));
    }
}

void TNetBuffer::CompactHead(bool canShrink) {
    if (FHeadIndex == 0) return;
    size_t before = FBytes.size();
    CompactHeadNoRelease(canShrink);
    // Asked for explicitly, so a trimmed storage gives its memory back as well.
    if (FBytes.size() < before) FBytes.shrink_to_fit();
}

// ---- searching and peeking -----------------------------------------------------------------------------

int TNetBuffer::IndexOf(uint8_t value, int startPos) const {
    if (FSize == 0) return -1;
    if (startPos < 0 || startPos >= FSize) ENetException::Toss(RSBufferInvalidStartPos);
    const uint8_t* first = FBytes.data() + FHeadIndex;
    const uint8_t* hit = static_cast<const uint8_t*>(
        std::memchr(first + startPos, value, static_cast<size_t>(FSize - startPos)));
    return hit == nullptr ? -1 : static_cast<int>(hit - first);
}

int TNetBuffer::IndexOf(const TNetBytes& bytes, int startPos) const {
    if (FSize == 0) return -1;
    if (bytes.empty()) ENetException::Toss(RSBufferMissingTerminator);
    if (startPos < 0 || startPos >= FSize) ENetException::Toss(RSBufferInvalidStartPos);
    return Search(bytes.data(), static_cast<int>(bytes.size()), startPos);
}

int TNetBuffer::Search(const uint8_t* sequence, int length, int startPos) const {
    if (length > FSize - startPos) return -1;
    const uint8_t* first = FBytes.data() + FHeadIndex;
    const uint8_t* last = first + FSize - length; // the last candidate start
    const uint8_t* at = first + startPos;
    // Candidates are found by their first byte, then compared whole.
    while (at <= last) {
        at = static_cast<const uint8_t*>(std::memchr(at, sequence[0], static_cast<size_t>(last - at) + 1));
        if (at == nullptr) return -1;
        if (std::memcmp(at + 1, sequence + 1, static_cast<size_t>(length) - 1) == 0)
            return static_cast<int>(at - first);
        ++at;
    }
    return -1;
}

int TNetBuffer::IndexOf(const std::string& text, int startPos, const INetTextEncodingPtr& encoding) const {
    // Readers search for the same terminator over and over: it is encoded once and kept.
    INetTextEncodingPtr used = TextEncoding(encoding);
    if (!FSearch) FSearch = std::make_unique<TSearchCache>();
    if (FSearch->Encoding != used || FSearch->Text != text) {
        FSearch->Bytes = TextToBytes(text, used);
        FSearch->Text = text;
        FSearch->Encoding = std::move(used);
    }
    return IndexOf(FSearch->Bytes, startPos);
}

uint8_t TNetBuffer::PeekByte(int index) const {
    if (FSize == 0) ENetException::Toss(RSBufferIsEmpty);
    if (index < 0 || index >= FSize) ENetException::Toss(RSBufferIndexOutOfBounds);
    return FBytes[static_cast<size_t>(FHeadIndex) + index];
}

void TNetBuffer::SaveToStream(TStream* stream) {
    JOV_ASSERT(stream != nullptr);
    CompactHeadNoRelease(false);
    if (FSize > 0) stream->WriteBuffer(FBytes.data(), FSize);
}

} // namespace jov
