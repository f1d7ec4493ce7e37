// Digests. The digest classes compute either through the crypto binding's hooks (jovNetFIPS) or, where
// they have one, their own code. Hex results are upper case, two digits per byte.
#pragma once

#include <cstdint>
#include <string>

#include "Objects.h"
#include "Streams.h"
#include "jovNetFIPS.h"
#include "jovNetGlobal.h"

namespace jov {

class TNetHash : public TObject {
public:
    // The digest of `ABytes` bytes from the stream's position (negative: to the end), fewer when the
    // stream ends first.
    virtual TNetBytes ComputeHash(TStream* AStream, int64_t ABytes) = 0;
    virtual std::string HashAsHex(const TNetBytes& AHash);

    static bool IsAvailable() { return true; }

    // Text is hashed in its bytes under the encoding (none: the default one).
    TNetBytes HashString(const std::string& AStr, INetTextEncodingPtr AEncoding = nullptr);
    std::string HashStringAsHex(const std::string& AStr, INetTextEncodingPtr AEncoding = nullptr);
    TNetBytes HashBytes(const TNetBytes& ABytes);
    std::string HashBytesAsHex(const TNetBytes& ABytes);
    // From the current position to the end.
    TNetBytes HashStream(TStream* AStream);
    std::string HashStreamAsHex(TStream* AStream);
    // A negative start keeps the position, a negative size runs to the end, a larger size is cut to what
    // remains.
    TNetBytes HashStream(TStream* AStream, int64_t AStartPos, int64_t ASize);
    std::string HashStreamAsHex(TStream* AStream, int64_t AStartPos, int64_t ASize);
};

// A digest computed through the hooks only.
class TNetHashIntF : public TNetHash {
public:
    TNetBytes ComputeHash(TStream* AStream, int64_t ABytes) override;

    // Whether this object's digest can go through the hooks (the class's IsIntfAvailable).
    virtual bool IntfAvailable() const = 0;

protected:
    virtual TNetHashIntCtxPtr NewHashContext() = 0;
};

// Through the hooks when they can do it, else by the class's own code.
class TNetHashNativeAndIntF : public TNetHashIntF {
public:
    TNetBytes ComputeHash(TStream* AStream, int64_t ABytes) override;

protected:
    virtual TNetBytes NativeGetHashBytes(TStream* /*AStream*/, int64_t /*ABytes*/) { return {}; }
};

// Feeds a block transform from a stream in 64-byte blocks and pads the tail with 0x80, zeros and the
// 64-bit bit length; shared by SHA-1 and the MD family.
class TNetHashBlock64Native {
protected:
    virtual ~TNetHashBlock64Native() = default;
    virtual void InitState() = 0;
    virtual void TransformBlock(const uint8_t* ABlock) = 0;
    virtual TNetBytes StateBytes() const = 0;
    TNetBytes RunNative(TStream* AStream, int64_t ABytes, bool ABigEndianLength);
};

} // namespace jov
