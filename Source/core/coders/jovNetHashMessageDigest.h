// MD4 and MD5: own code, or the hooks when they can compute them.
#pragma once

#include <array>

#include "jovNetHash.h"

namespace jov {

class TNetHashMessageDigest4 : public TNetHashNativeAndIntF, protected TNetHashBlock64Native {
public:
    static bool IsIntfAvailable() { return HashIntfAvailHook() && MD4HashAvailHook(); }
    bool IntfAvailable() const override { return IsIntfAvailable(); }

protected:
    TNetHashIntCtxPtr NewHashContext() override { return MD4NewHashHook(); }
    TNetBytes NativeGetHashBytes(TStream* AStream, int64_t ABytes) override {
        return RunNative(AStream, ABytes, false);
    }
    void InitState() override;
    void TransformBlock(const uint8_t* ABlock) override;
    TNetBytes StateBytes() const override;

    std::array<uint32_t, 4> FState{};
};

// MD5 shares MD4's framing and replaces the block transform.
class TNetHashMessageDigest5 : public TNetHashMessageDigest4 {
public:
    static bool IsIntfAvailable() { return HashIntfAvailHook() && MD5HashAvailHook(); }
    bool IntfAvailable() const override { return IsIntfAvailable(); }

protected:
    TNetHashIntCtxPtr NewHashContext() override { return MD5NewHashHook(); }
    void TransformBlock(const uint8_t* ABlock) override;
};

} // namespace jov
