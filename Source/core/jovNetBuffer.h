// The growable byte queue of the socket layer: bytes are appended at the tail and taken from the head.
// A head index lets the queue drop bytes without moving the rest until enough space has accumulated.
#pragma once

#include <cstdint>
#include <functional>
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

// Positions: a negative index means "at the head" (extracts then remove what they take) or "at the tail"
// (writes append). A non-negative index counts from the head, so it means the same whatever the queue
// has already dropped; positioned operations remove nothing. A count below 0 means all held bytes.
//
// A buffer uses the socket stack (the fixed-width operations convert through its byte order), so every
// buffer holds one stack usage for its lifetime. It has no lock of its own.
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
    void Write(const TNetBytes& bytes, int destIndex = -1);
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
    void ExtractToBytes(TNetBytes& bytes, int byteCount = -1, bool append = true, int index = -1);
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

    // byteCount >= Size clears the buffer; OnBytesRemoved fires in every case. A negative count raises
    // ENetException and changes nothing.
    void Remove(int byteCount);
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

    // Moves the held bytes to the front; with canShrink trims the spare tail to GrowthFactor.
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
    INetTextEncodingPtr TextEncoding(const INetTextEncodingPtr& encoding) const;

    TNetBytes FBytes;
    int FHeadIndex = 0;
    int FSize = 0;
};

} // namespace jov
