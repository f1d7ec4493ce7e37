// SHA-1 (own code, or the hooks when they can) and SHA-256/384/512 (the hooks only).
#pragma once

#include <array>

#include "jovNetHash.h"

namespace jov {

class TNetHashSHA1 : public TNetHashNativeAndIntF, protected TNetHashBlock64Native {
public:
    static bool IsIntfAvailable() { return HashIntfAvailHook() && SHA1HashAvailHook(); }
    bool IntfAvailable() const override { return IsIntfAvailable(); }
    // The digest of octets in memory, computed here without a stream or an object: for short inputs
    // hashed often (a WebSocket upgrade's accept key).
    static std::array<uint8_t, 20> HashBytes(const void* AData, size_t ASize);

protected:
    TNetHashIntCtxPtr NewHashContext() override { return SHA1NewHashHook(); }
    TNetBytes NativeGetHashBytes(TStream* AStream, int64_t ABytes) override {
        return RunNative(AStream, ABytes, true);
    }
    void InitState() override;
    void TransformBlock(const uint8_t* ABlock) override;
    TNetBytes StateBytes() const override;

private:
    std::array<uint32_t, 5> FCheckSum{};
};

// Each is available only when the hooks can compute it.
class TNetHashSHA256 : public TNetHashIntF {
public:
    static bool IsIntfAvailable() { return HashIntfAvailHook() && SHA256HashAvailHook(); }
    static bool IsAvailable() { return IsIntfAvailable(); }
    bool IntfAvailable() const override { return IsIntfAvailable(); }

protected:
    TNetHashIntCtxPtr NewHashContext() override { return SHA256NewHashHook(); }
};

class TNetHashSHA384 : public TNetHashIntF {
public:
    static bool IsIntfAvailable() { return HashIntfAvailHook() && SHA384HashAvailHook(); }
    static bool IsAvailable() { return IsIntfAvailable(); }
    bool IntfAvailable() const override { return IsIntfAvailable(); }

protected:
    TNetHashIntCtxPtr NewHashContext() override { return SHA384NewHashHook(); }
};

class TNetHashSHA512 : public TNetHashIntF {
public:
    static bool IsIntfAvailable() { return HashIntfAvailHook() && SHA512HashAvailHook(); }
    static bool IsAvailable() { return IsIntfAvailable(); }
    bool IntfAvailable() const override { return IsIntfAvailable(); }

protected:
    TNetHashIntCtxPtr NewHashContext() override { return SHA512NewHashHook(); }
};

} // namespace jov
