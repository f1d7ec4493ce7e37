/*
 * Turns text, byte arrays and stream ranges into digests by reducing each of them to one
 * ComputeHash call on a stream. That call either feeds a context of the binding chunk by chunk, or
 * runs a class's own block transform through RunNative, which does the buffering and padding. The
 * choice is made anew at each computation. Reading moves the caller's stream forward, and a stream
 * that ends early gives the digest of what was read.
 */
#include "jovNetHash.h"

#include <algorithm>

#include "Exceptions.h"

namespace jov {

std::string TNetHash::HashAsHex(const TNetBytes& AHash) {
    return BytesToHexText(AHash);
}

TNetBytes TNetHash::HashString(const std::string& AStr, INetTextEncodingPtr AEncoding) {
    return HashBytes(TextToBytes(AStr, AEncoding));
}

std::string TNetHash::HashStringAsHex(const std::string& AStr, INetTextEncodingPtr AEncoding) {
    return HashAsHex(HashString(AStr, std::move(AEncoding)));
}

TNetBytes TNetHash::HashBytes(const TNetBytes& ABytes) {
    TOwned<TBytesStream> stream = MakeOwned<TBytesStream>(ABytes);
    return ComputeHash(stream.get(), -1);
}

std::string TNetHash::HashBytesAsHex(const TNetBytes& ABytes) {
    return HashAsHex(HashBytes(ABytes));
}

TNetBytes TNetHash::HashStream(TStream* AStream) {
    return HashStream(AStream, -1, -1);
}

std::string TNetHash::HashStreamAsHex(TStream* AStream) {
    return HashAsHex(HashStream(AStream));
}

TNetBytes TNetHash::HashStream(TStream* AStream, int64_t AStartPos, int64_t ASize) {
    JOV_ASSERT(AStream != nullptr);
    if (AStartPos >= 0) AStream->SetPosition(AStartPos);
    const int64_t left = std::max<int64_t>(0, AStream->Size() - AStream->Position());
    // At position 30 of a 100-byte stream 70 bytes are left: a size of 80 or -1 becomes 70, and 20
    // stays 20. A position past the end leaves 0, which gives the digest of empty input.
    const int64_t size = (ASize < 0 || ASize > left) ? left : ASize;
    return ComputeHash(AStream, size);
}

std::string TNetHash::HashStreamAsHex(TStream* AStream, int64_t AStartPos, int64_t ASize) {
    return HashAsHex(HashStream(AStream, AStartPos, ASize));
}

TNetBytes TNetHashIntF::ComputeHash(TStream* AStream, int64_t ABytes) {
    JOV_ASSERT(AStream != nullptr);
    TNetHashIntCtxPtr ctx = NewHashContext();
    // No context (the binding cannot do this digest): nothing to feed, and no result.
    if (!ctx) return {};
    constexpr int64_t kBufSize = 2048;
    TNetBytes buf(kBufSize);
    int64_t left = ABytes;
    try {
        while (ABytes < 0 || left > 0) {
            const int64_t want = ABytes < 0 ? kBufSize : std::min(kBufSize, left);
            const int64_t got = AStream->Read(buf.data(), want);
            if (got <= 0) break;
            // The hook takes a whole byte array, so a short read is copied to its exact length;
            // otherwise stale bytes from the previous chunk would be hashed too.
            UpdateHashHook(ctx.get(), got == kBufSize ? buf : TNetBytes(buf.begin(), buf.begin() + got));
            if (ABytes >= 0) left -= got;
        }
    } catch (...) {
        // The context is finished (and its resources given back) even when reading fails.
        FinalHashHook(ctx.get());
        throw;
    }
    return FinalHashHook(ctx.get());
}

TNetBytes TNetHashNativeAndIntF::ComputeHash(TStream* AStream, int64_t ABytes) {
    // Asked at each call, so hooks filled in after this object was made are still used.
    if (IntfAvailable()) return TNetHashIntF::ComputeHash(AStream, ABytes);
    return NativeGetHashBytes(AStream, ABytes);
}

TNetBytes TNetHashBlock64Native::RunNative(TStream* AStream, int64_t ABytes, bool ABigEndianLength) {
    JOV_ASSERT(AStream != nullptr);
    // Starting from the initial state each time lets one object compute several digests in a row.
    InitState();
    constexpr int64_t kBufSize = 64 * 64;
    // At most 63 held bytes lie in front of a read of up to 4096, so 4159 bytes must fit; the
    // extra 128 cover that.
    TNetBytes buf(kBufSize + 128);
    uint64_t total = 0;
    size_t held = 0; // bytes of an incomplete block at the front of buf
    int64_t left = ABytes;
    while (ABytes < 0 || left > 0) {
        const int64_t want = ABytes < 0 ? kBufSize : std::min(kBufSize, left);
        const int64_t got = AStream->Read(buf.data() + held, want);
        if (got <= 0) break;
        if (ABytes >= 0) left -= got;
        total += static_cast<uint64_t>(got);
        const size_t have = held + static_cast<size_t>(got);
        size_t pos = 0;
        for (; pos + 64 <= have; pos += 64)
            TransformBlock(buf.data() + pos);
        held = have - pos;
        // With 10 bytes held and 100 read, one block is transformed and the last 46 bytes move to
        // the front. When no block was complete, they already lie there.
        if (held > 0 && pos > 0) std::copy(buf.begin() + pos, buf.begin() + pos + held, buf.begin());
    }
    // Padding: 0x80, zeros up to 56 mod 64, then the length in bits.
    uint8_t tail[128] = {};
    std::copy(buf.begin(), buf.begin() + held, tail);
    tail[held] = 0x80;
    // The 0x80 and the 8 length bytes need 9 bytes: 55 held bytes just fill one block, while 56
    // need a second.
    const size_t tailLen = held < 56 ? 64 : 128;
    const uint64_t bits = total * 8;
    for (int i = 0; i < 8; ++i) {
        const auto b = static_cast<uint8_t>(bits >> (8 * i));
        // For 3 bytes of input the bit length is 24, so 0x18 goes into the last byte of the tail
        // in big-endian order, or into the first of the eight length bytes otherwise.
        if (ABigEndianLength) {
            tail[tailLen - 1 - i] = b;
        } else {
            tail[tailLen - 8 + i] = b;
        }
    }
    TransformBlock(tail);
    if (tailLen == 128) TransformBlock(tail + 64);
    return StateBytes();
}

} // namespace jov
