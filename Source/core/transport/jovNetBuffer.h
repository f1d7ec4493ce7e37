// The growable byte queue of the socket layer: bytes are appended at the tail and taken from the head.
// A head index lets the queue drop bytes without moving the rest until enough space has accumulated.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "Objects.h"
#include "Streams.h"
#include "jovNetException.h"
#include "jovNetGlobal.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetNotEnoughDataInBuffer, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetTooMuchDataInBuffer, ENetException);

inline constexpr const char* RSTooMuchDataInBuffer = "Too much data in buffer.";
inline constexpr const char* RSNotEnoughDataInBuffer = "Not enough data in buffer. (%d/%d)";
inline constexpr const char* RSBufferMissingTerminator = "Buffer terminator must be specified.";
inline constexpr const char* RSBufferInvalidStartPos = "Buffer start position is invalid.";
inline constexpr const char* RSBufferIsEmpty = "No bytes in buffer.";
inline constexpr const char* RSBufferIndexOutOfBounds = "Index out of bounds.";
inline constexpr const char* RSBufferCapacityTooSmall = "Capacity cannot be smaller than Size";
inline constexpr const char* RSBufferNegativeCount = "Byte count cannot be negative.";

// Fired after every removal from the head with the count that was asked for.
using TNetBufferBytesRemoved = std::function<void(TObject* sender, int bytes)>;

inline constexpr int NetBufferDefaultGrowthFactor = 2048;
// An emptied buffer keeps an allocation up to this size for the next append. Larger storage goes back: the
// next buffer that fills on the same thread gets it while it is still in the cache, where storage kept by
// each of many connections would be cold by the time its own next message comes.
inline constexpr size_t NetBufferKeptStorage = 4 * 1024;

// Positions: a negative index means "at the head" (extracts then remove what they take) or "at the tail"
// (writes append). A non-negative index counts from the head, so it means the same whatever the queue
// has already dropped; positioned operations remove nothing. A count below 0 means all held bytes.
//
// A buffer is a user of the socket stack, so every buffer holds one stack usage for its lifetime (the
// fixed-width values are written in network byte order in place, without a call per value). It has no lock
// of its own.
class TNetBuffer : public TObject {
public:
    TNetBuffer();
    explicit TNetBuffer(int growthFactor);
    explicit TNetBuffer(TNetBufferBytesRemoved onBytesRemoved);
    // length < 0: bytes becomes the storage itself (Size = its length); otherwise the first length
    // bytes are copied (clipped to what bytes holds).
    TNetBuffer(TNetBytes bytes, int length);
    ~TNetBuffer() override;

    // Default encoding of the text operations; nil means the ekDefault one.
    INetTextEncodingPtr Encoding;
    // Spare bytes added when the storage grows, and the slack allowed before the head is compacted.
    int GrowthFactor = NetBufferDefaultGrowthFactor;
    TNetBufferBytesRemoved OnBytesRemoved;

    int Size() const { return FSize; }
    // Storage position of the first held byte.
    int HeadIndex() const { return FHeadIndex; }
    // The storage itself; the held bytes are [HeadIndex, HeadIndex + Size).
    const TNetBytes& Bytes() const { return FBytes; }
    int Capacity() const { return static_cast<int>(FBytes.size()); }
    // Compacts the head, then sets the storage length; below Size raises ENetException.
    void SetCapacity(int value);
    // All held bytes decoded with Encoding; nothing is removed.
    std::string AsString() const;

    // ---- writing ----
    // length < 0: the rest of bytes from offset; the count is clipped to what bytes holds from offset.
    void Write(const TNetBytes& bytes, int length, int offset, int destIndex = -1);
    void Write(const TNetBytes& bytes, int destIndex = -1) {
        // Appending into room the storage already has, or into an empty buffer, is what a transport does
        // all the time: kept inline.
        if (destIndex < 0 && FSize > 0 &&
            bytes.size() <= static_cast<size_t>(Capacity() - FHeadIndex - FSize)) {
            AppendInPlace(bytes.data(), bytes.size());
            return;
        }
        if (destIndex < 0 && FSize == 0 && bytes.size() <= static_cast<size_t>(INT_MAX)) {
            // The first write takes exactly what it needs; the growth spare comes with the second.
            FBytes.assign(bytes.begin(), bytes.end());
            FSize = static_cast<int>(bytes.size());
            return;
        }
        Write(bytes, -1, 0, destIndex);
    }
    // Appends count bytes from source (a transport's receive buffer) with no byte array between.
    void WriteBytes(const uint8_t* source, int count) { WriteRange(source, count, -1); }
    // Readies the storage's allocation for count more bytes (and the growth spare) before they come in
    // pieces, so the pieces are appended without moving what the first ones wrote. Size and Capacity stay
    // as they are.
    void ReserveForAppend(int count);
    // Encoded with encoding, else Encoding, else the ekDefault one.
    void Write(const std::string& text, const INetTextEncodingPtr& encoding = nullptr, int destIndex = -1);
    void Write(const char* text, const INetTextEncodingPtr& encoding = nullptr, int destIndex = -1) {
        Write(std::string(text), encoding, destIndex);
    }
    // byteCount < 0: from the position to the end; 0: the whole stream from its start; > 0: at most that
    // many bytes from the position.
    void Write(TStream* stream, int byteCount);
    // Fixed-width values in network byte order (big-endian; an IPv6 address word by word).
    void Write(uint8_t value, int destIndex = -1);
    void Write(uint16_t value, int destIndex = -1);
    void Write(uint32_t value, int destIndex = -1);
    void Write(uint64_t value, int destIndex = -1);
    void Write(const TIPv6Address& value, int destIndex = -1);

    // ---- removal and extraction ----
    // append: after bytes' end; otherwise at position 0 of bytes, grown to the count and never shrunk.
    void ExtractToBytes(TNetBytes& bytes, int byteCount = -1, bool append = true, int index = -1) {
        // Taking from the head what is held is a transport's every read: kept inline.
        if (index < 0 && byteCount > 0 && byteCount <= FSize) {
            const uint8_t* first = FBytes.data() + FHeadIndex;
            if (append) {
                bytes.insert(bytes.end(), first, first + byteCount);
            } else {
                if (bytes.size() < static_cast<size_t>(byteCount))
                    bytes.resize(static_cast<size_t>(byteCount));
                std::memcpy(bytes.data(), first, static_cast<size_t>(byteCount));
            }
            Remove(byteCount);
            return;
        }
        ExtractToBytesAt(bytes, byteCount, append, index);
    }
    // Always from the head; a count below 1 gives ''.
    std::string ExtractToString(int byteCount = -1, const INetTextEncodingPtr& encoding = nullptr);
    std::string Extract(int byteCount = -1, const INetTextEncodingPtr& encoding = nullptr) {
        return ExtractToString(byteCount, encoding);
    }
    void ExtractToStream(TStream* stream, int byteCount = -1, int index = -1);
    void ExtractToNetBuffer(TNetBuffer* buffer, int byteCount = -1, int index = -1);

    uint8_t ExtractToUInt8(int index = -1);
    uint8_t ExtractToByte(int index = -1) { return ExtractToUInt8(index); }
    uint16_t ExtractToUInt16(int index = -1);
    uint16_t ExtractToWord(int index = -1) { return ExtractToUInt16(index); }
    uint32_t ExtractToUInt32(int index = -1);
    uint32_t ExtractToLongWord(int index = -1) { return ExtractToUInt32(index); }
    uint64_t ExtractToUInt64(int index = -1);
    TIPv6Address ExtractToIPv6(int index = -1);

    // byteCount >= Size empties the buffer as Clear does (Capacity 0), keeping a small allocation for the
    // next append; OnBytesRemoved fires in every case. A negative count raises
    // ENetException and changes nothing.
    void Remove(int byteCount) {
        if (byteCount >= 0 && byteCount < FSize) {
            DropHead(byteCount);
            if (OnBytesRemoved) OnBytesRemoved(this, byteCount);
            return;
        }
        RemoveAll(byteCount);
    }
    // Releases the storage; no event.
    void Clear();

    // ---- searching and peeking (positions count from the head) ----
    int IndexOf(uint8_t value, int startPos = 0) const;
    int IndexOf(const TNetBytes& bytes, int startPos = 0) const;
    int IndexOf(const std::string& text, int startPos = 0,
                const INetTextEncodingPtr& encoding = nullptr) const;
    int IndexOf(const char* text, int startPos = 0, const INetTextEncodingPtr& encoding = nullptr) const {
        return IndexOf(std::string(text), startPos, encoding);
    }
    uint8_t PeekByte(int index) const;

    // Writes all held bytes; nothing is removed.
    void SaveToStream(TStream* stream);

    // Moves the held bytes to the front; with canShrink trims the spare tail to GrowthFactor and gives the
    // memory back.
    void CompactHead(bool canShrink = true);

private:
    // Raises ENetTooMuchDataInBuffer when count more bytes at destIndex would pass MaxInt.
    void CheckRoom(int count, int destIndex) const;
    // Raises ENetNotEnoughDataInBuffer unless count bytes are held from the head-relative index.
    void CheckByteCount(int count, int index) const;
    // The storage position of count bytes at a head-relative index (< 0: the head), after the check.
    int ReadPosition(int count, int index) const;
    // The core write of count bytes of source from offset (already clipped).
    void WriteRange(const uint8_t* source, int count, int destIndex);
    void WriteFixed(const uint8_t* source, int width, int destIndex);
    // Moving the held bytes to the front costs no more than what was dropped from the head already once
    // more was dropped than is held (and more than the growth factor): compaction then stays linear.
    bool HeadWorthCompacting() const { return FHeadIndex > FSize && FHeadIndex > GrowthFactor; }
    // Before count bytes are appended: compacts when that is worth it, or when the storage would pass
    // MaxInt otherwise.
    void CompactForAppend(int count);
    // Makes room for count more bytes after the held ones.
    void MakeRoom(int count);
    void AppendInPlace(const uint8_t* source, size_t count) {
        if (count > 0) std::memcpy(FBytes.data() + FHeadIndex + FSize, source, count);
        FSize += static_cast<int>(count);
    }
    // Drops fewer bytes than are held. The held bytes move to the front only once more was dropped than
    // is held (and more than the growth factor), so the moves cost no more than the drops did; the
    // storage is kept for the appends that follow.
    void DropHead(int count) {
        FHeadIndex += count;
        FSize -= count;
        if (HeadWorthCompacting()) CompactHeadNoRelease(false);
    }
    // ExtractToBytes of all held bytes, of more than is held (refused) or at a position.
    void ExtractToBytesAt(TNetBytes& bytes, int byteCount, bool append, int index);
    // Remove of a negative count (refused) or of everything held.
    void RemoveAll(int byteCount);
    // CompactHead without giving memory back: trim only cuts Capacity.
    void CompactHeadNoRelease(bool trim);
    // The head-relative position of the first occurrence of the sequence at or after startPos, else -1.
    int Search(const uint8_t* sequence, int length, int startPos) const;
    INetTextEncodingPtr TextEncoding(const INetTextEncodingPtr& encoding) const;

    TNetBytes FBytes;
    int FHeadIndex = 0; // 0 whenever nothing is held
    int FSize = 0;
    // The last text IndexOf searched for, encoded. Made by the first search for a text: the readers of the
    // completion-port model search for bytes and never need it, and a large server holds a buffer per
    // connection.
    struct TSearchCache {
        std::string Text;
        INetTextEncodingPtr Encoding;
        TNetBytes Bytes;
    };
    mutable std::unique_ptr<TSearchCache> FSearch;
};

} // namespace jov
