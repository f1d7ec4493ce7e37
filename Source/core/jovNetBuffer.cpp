/*
 * Keeps a queue of bytes in one block, FBytes, in which FHeadIndex and FSize mark the held range;
 * their sum never passes the storage length, and an emptied queue has its head back at 0. Array
 * and text writes end in WriteRange, fixed-width values in WriteFixed, and a stream is read
 * straight into the storage. Extracts check the count first, copy, and only then call Remove, so
 * asking for too much raises before anything has changed. Writes and removals may move the bytes
 * or reallocate, so a pointer into the storage or a saved HeadIndex does not outlive them.
 */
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
    // Resizing cuts at the tail, so the held bytes must start at 0 first: with head 10 and size 5,
    // a capacity of 5 would otherwise cut off all of them.
    CompactHead(true);
    FBytes.resize(static_cast<size_t>(value));
}

INetTextEncodingPtr TNetBuffer::TextEncoding(const INetTextEncodingPtr& encoding) const {
    return EncodingOrFallback(encoding, Encoding);
}

std::string TNetBuffer::AsString() const {
    return BytesToText(FBytes, FHeadIndex, FSize, TextEncoding(nullptr));
}

// ---- writing -------------------------------------------------------------------------------------------

void TNetBuffer::CheckRoom(int count, int destIndex) const {
    // The sum is made in 64 bits so that it cannot overflow itself. A positioned write counts the
    // held size and the index in full, even where it would overwrite held bytes.
    if (int64_t{INT_MAX} - count < int64_t{FSize} + std::max(destIndex, 0)) {
        ENetTooMuchDataInBuffer::Toss(RSTooMuchDataInBuffer);
    }
}

void TNetBuffer::WriteRange(const uint8_t* source, int count, int destIndex) {
    if (count <= 0) return;
    CheckRoom(count, destIndex);
    if (FSize == 0) {
        FHeadIndex = 0;
        if (destIndex < 0) {
            // The first write takes exactly what it needs; the growth spare comes with the second.
            FBytes.assign(source, source + count);
            FSize = count;
        } else {
            // A positioned write into an empty queue fills the gap before it with zeros: index 4
            // with 2 bytes gives a size of 6.
            FBytes.assign(static_cast<size_t>(destIndex) + count, 0);
            std::memcpy(FBytes.data() + destIndex, source, static_cast<size_t>(count));
            FSize = destIndex + count;
        }
        return;
    }
    // Without shrinking, the space freed at the front joins the spare tail, and the append below
    // may fit without growing.
    CompactHead(false);
    if (destIndex < 0) {
        if (Capacity() - FSize - FHeadIndex < count) {
            // With 100 bytes held in full storage and the default factor, appending 10 grows the
            // storage to 2158, so the next 2048 bytes need no growth.
            FBytes.resize(static_cast<size_t>(FSize) + count + std::max(GrowthFactor, 0));
        }
        std::memcpy(FBytes.data() + FHeadIndex + FSize, source, static_cast<size_t>(count));
        FSize += count;
        return;
    }
    // Positioned: the head is at 0 now, so the head-relative index is the storage position. The
    // storage grows to hold the range, and a gap after the held bytes reads as zeros, not as bytes
    // that were removed earlier.
    size_t end = static_cast<size_t>(destIndex) + count;
    if (FBytes.size() < end) FBytes.resize(end);
    if (destIndex > FSize) std::fill(FBytes.begin() + FSize, FBytes.begin() + destIndex, uint8_t{0});
    std::memcpy(FBytes.data() + destIndex, source, static_cast<size_t>(count));
    // Overwriting inside the held range keeps the size: with 10 held, 3 bytes at index 4 leave 10,
    // while 8 bytes there give 12.
    FSize = std::max(FSize, destIndex + count);
}

void TNetBuffer::Write(const TNetBytes& bytes, int length, int offset, int destIndex) {
    int count = BytesAvailable(bytes, length, offset);
    if (count <= 0) return;
    WriteRange(bytes.data() + offset, count, destIndex);
}

void TNetBuffer::Write(const TNetBytes& bytes, int destIndex) {
    Write(bytes, -1, 0, destIndex);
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
        // Zero is a request for the whole stream, not an empty write, so the stream's position is
        // moved even if nothing is then read.
        stream->SetPosition(0);
        count = StreamBytesLeft(stream);
    } else {
        count = StreamBytesLeft(stream, byteCount);
    }
    if (count < 1) return;
    if (count > INT_MAX) ENetTooMuchDataInBuffer::Toss(RSTooMuchDataInBuffer);
    int n = static_cast<int>(count);
    CheckRoom(n, -1);
    CompactHead(true);
    int oldSize = FSize;
    // The bytes are read in place after the held ones, which the compaction has put at 0; FSize
    // grows only after the full read, so a failed read adds nothing to the queue.
    FBytes.resize(static_cast<size_t>(FSize) + n);
    try {
        stream->ReadBuffer(FBytes.data() + oldSize, n);
    } catch (...) {
        FBytes.resize(static_cast<size_t>(oldSize));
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
    // The head stays where it is here: with head 3 and size 5, a 4-byte value goes to position 8
    // and needs 12 bytes of storage.
    if (FBytes.size() < index + width) FBytes.resize(index + width);
    std::memcpy(FBytes.data() + index, source, static_cast<size_t>(width));
    FSize += width;
}

void TNetBuffer::Write(uint8_t value, int destIndex) {
    WriteFixed(&value, 1, destIndex);
}

void TNetBuffer::Write(uint16_t value, int destIndex) {
    TNetBytes bytes(2);
    // The conversion comes before the bytes are laid out, so 0x0102 is stored as 01 02 whatever
    // the host's byte order.
    WordToBytesAt(GSocketStack->HostToNetwork(value), bytes, 0);
    WriteFixed(bytes.data(), 2, destIndex);
}

void TNetBuffer::Write(uint32_t value, int destIndex) {
    TNetBytes bytes(4);
    LongToBytesAt(GSocketStack->HostToNetwork(value), bytes, 0);
    WriteFixed(bytes.data(), 4, destIndex);
}

void TNetBuffer::Write(uint64_t value, int destIndex) {
    TNetBytes bytes(8);
    Int64ToBytesAt(static_cast<int64_t>(GSocketStack->HostToNetwork(value)), bytes, 0);
    WriteFixed(bytes.data(), 8, destIndex);
}

void TNetBuffer::Write(const TIPv6Address& value, int destIndex) {
    TNetBytes bytes(16);
    IPv6ToBytesAt(GSocketStack->HostToNetwork(value), bytes, 0);
    WriteFixed(bytes.data(), 16, destIndex);
}

// ---- removal and extraction ----------------------------------------------------------------------------

void TNetBuffer::CheckByteCount(int count, int index) const {
    int from = std::max(index, 0);
    // Subtracting from FSize avoids an overflow that adding count to the index could cause. With
    // 10 held and index 8, a count of 4 raises because only 2 remain; a count of 0 at the very end
    // passes.
    if (from > FSize || FSize - from < count) {
        ENetNotEnoughDataInBuffer::Toss(FormatEnglish(RSNotEnoughDataInBuffer, count, FSize));
    }
}

int TNetBuffer::ReadPosition(int count, int index) const {
    CheckByteCount(count, index);
    return FHeadIndex + std::max(index, 0);
}

void TNetBuffer::ExtractToBytes(TNetBytes& bytes, int byteCount, bool append, int index) {
    if (byteCount < 0) byteCount = FSize;
    if (byteCount == 0) return;
    // This check stands before the resize, so the caller's array is untouched when it raises.
    int from = ReadPosition(byteCount, index);
    size_t at = 0;
    if (append) {
        at = bytes.size();
        bytes.resize(at + byteCount);
    } else if (bytes.size() < static_cast<size_t>(byteCount)) {
        // An array already longer than the count keeps its length and its old bytes after the
        // copied ones, so the caller must go by the count.
        bytes.resize(static_cast<size_t>(byteCount));
    }
    std::memcpy(bytes.data() + at, FBytes.data() + from, static_cast<size_t>(byteCount));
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
        CheckByteCount(byteCount, -1);
        CompactHead(true);
        if (byteCount > 0) stream->WriteBuffer(FBytes.data(), byteCount);
        // Removal follows the write, so the bytes stay held if the stream raises. A count of 0
        // gets here too and still fires the event.
        Remove(byteCount);
        return;
    }
    int from = ReadPosition(byteCount, index);
    if (byteCount > 0) stream->WriteBuffer(FBytes.data() + from, byteCount);
}

void TNetBuffer::ExtractToNetBuffer(TNetBuffer* buffer, int byteCount, int index) {
    JOV_ASSERT(buffer != nullptr);
    TNetBytes bytes;
    // The temporary array starts empty, so it holds just the extracted bytes; with a negative
    // index they have left this queue before the target receives them.
    ExtractToBytes(bytes, byteCount, true, index);
    buffer->Write(bytes);
}

uint8_t TNetBuffer::ExtractToUInt8(int index) {
    int from = ReadPosition(1, index);
    uint8_t result = FBytes[static_cast<size_t>(from)];
    if (index < 0) Remove(1);
    return result;
}

uint16_t TNetBuffer::ExtractToUInt16(int index) {
    int from = ReadPosition(2, index);
    // The value is read before Remove, which may move or release the storage it comes from.
    uint16_t result = GSocketStack->NetworkToHost(UInt16AtIndex(FBytes, from));
    if (index < 0) Remove(2);
    return result;
}

uint32_t TNetBuffer::ExtractToUInt32(int index) {
    int from = ReadPosition(4, index);
    uint32_t result = GSocketStack->NetworkToHost(UInt32AtIndex(FBytes, from));
    if (index < 0) Remove(4);
    return result;
}

uint64_t TNetBuffer::ExtractToUInt64(int index) {
    int from = ReadPosition(8, index);
    uint64_t result = GSocketStack->NetworkToHost(UInt64AtIndex(FBytes, from));
    if (index < 0) Remove(8);
    return result;
}

TIPv6Address TNetBuffer::ExtractToIPv6(int index) {
    int from = ReadPosition(16, index);
    TIPv6Address result = GSocketStack->NetworkToHost(IPv6AtIndex(FBytes, from));
    if (index < 0) Remove(16);
    return result;
}

void TNetBuffer::Remove(int byteCount) {
    if (byteCount < 0) ENetException::Toss(RSBufferNegativeCount);
    if (byteCount >= FSize) {
        Clear();
    } else {
        // With the default factor, a head at 2048 stays and one at 2049 is compacted; a factor of
        // 0 compacts after each partial removal that takes at least one byte.
        FHeadIndex += byteCount;
        FSize -= byteCount;
        // Dropping from the head is O(1) until the slack passes the growth factor.
        if (FHeadIndex > GrowthFactor) CompactHead(true);
    }
    // The event comes last, so the handler sees the new size. The count may exceed what was held:
    // removing 50 from 20 reports 50.
    if (OnBytesRemoved) OnBytesRemoved(this, byteCount);
}

void TNetBuffer::Clear() {
    // Swapping with an empty array gives the memory back, which clearing the array would not do.
    TNetBytes().swap(FBytes);
    FHeadIndex = 0;
    FSize = 0;
}

void TNetBuffer::CompactHead(bool canShrink) {
    if (FHeadIndex == 0) return;
    // The old and new ranges may overlap, which memmove allows and memcpy does not.
    std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, static_cast<size_t>(FSize));
    FHeadIndex = 0;
    // A call that finds the head at 0 has returned already, so spare space is trimmed only along
    // with a move. With 100 held and 5000 of storage, the default factor leaves 2148.
    if (canShrink && Capacity() - FSize > GrowthFactor) {
        FBytes.resize(static_cast<size_t>(FSize) + std::max(GrowthFactor, 0));
        FBytes.shrink_to_fit();
    }
}

// ---- searching and peeking -----------------------------------------------------------------------------

int TNetBuffer::IndexOf(uint8_t value, int startPos) const {
    if (FSize == 0) return -1;
    // An empty queue has answered -1 above, whatever the start; otherwise a start equal to the
    // size raises, so a caller resuming a search must have at least one new byte.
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
    int length = static_cast<int>(bytes.size());
    const uint8_t* first = FBytes.data() + FHeadIndex;
    // The last start that still fits is FSize - length: a 2-byte pattern in 5 bytes is tried up to
    // index 3, and a pattern longer than the queue is never compared.
    for (int i = startPos; i <= FSize - length; ++i) {
        if (std::memcmp(first + i, bytes.data(), static_cast<size_t>(length)) == 0) return i;
    }
    return -1;
}

int TNetBuffer::IndexOf(const std::string& text, int startPos, const INetTextEncodingPtr& encoding) const {
    return IndexOf(TextToBytes(text, TextEncoding(encoding)), startPos);
}

uint8_t TNetBuffer::PeekByte(int index) const {
    if (FSize == 0) ENetException::Toss(RSBufferIsEmpty);
    if (index < 0 || index >= FSize) ENetException::Toss(RSBufferIndexOutOfBounds);
    return FBytes[static_cast<size_t>(FHeadIndex) + index];
}

void TNetBuffer::SaveToStream(TStream* stream) {
    JOV_ASSERT(stream != nullptr);
    // Moves the head to 0 so that one write from the start of the storage covers all held bytes;
    // this is why saving is not const.
    CompactHead(false);
    if (FSize > 0) stream->WriteBuffer(FBytes.data(), FSize);
}

} // namespace jov
