// A stand-in hook set for the digest and HMAC hook table, so the hook paths can be checked without a
// crypto binding. It records what went through the hooks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "jovBase_Helpers.h"
#include "jovNetFIPS.h"

namespace nethashtest {

using jov::TNetBytes;

// The library's own SHA-2 (checked against hashlib elsewhere) computes what the stand-in hooks answer.
inline TNetBytes Sha256(const TNetBytes& msg) {
    return jov::OwnSHA256(msg.data(), msg.size());
}
inline TNetBytes Sha512Family(const TNetBytes& msg, bool is384) {
    return is384 ? jov::OwnSHA384(msg.data(), msg.size()) : jov::OwnSHA512(msg.data(), msg.size());
}

enum class Alg { SHA256, SHA384, SHA512 };

inline TNetBytes Digest(Alg alg, const TNetBytes& m) {
    switch (alg) {
    case Alg::SHA256:
        return Sha256(m);
    case Alg::SHA384:
        return Sha512Family(m, true);
    default:
        return Sha512Family(m, false);
    }
}

inline TNetBytes Hmac(Alg alg, TNetBytes key, const TNetBytes& data) {
    const size_t block = alg == Alg::SHA256 ? 64 : 128;
    if (key.size() > block) key = Digest(alg, key);
    key.resize(block, 0);
    TNetBytes in, out;
    for (uint8_t b : key)
        in.push_back(b ^ 0x36);
    in.insert(in.end(), data.begin(), data.end());
    TNetBytes ih = Digest(alg, in);
    for (uint8_t b : key)
        out.push_back(b ^ 0x5C);
    out.insert(out.end(), ih.begin(), ih.end());
    return Digest(alg, out);
}

// What the hooks saw.
struct Record {
    std::vector<size_t> updateSizes;
    int finals = 0;
    int live = 0; // contexts alive
    std::vector<TNetBytes> hmacKeys;
};
inline Record& Seen() {
    static Record r;
    return r;
}

struct Ctx : jov::TNetHashIntCtx {
    Ctx(Alg a, bool h, TNetBytes k) : alg(a), hmac(h), key(std::move(k)) { ++Seen().live; }
    ~Ctx() override { --Seen().live; }
    Alg alg;
    bool hmac;
    TNetBytes key;
    TNetBytes data;
};

inline bool True() {
    return true;
}
template <Alg A> jov::TNetHashIntCtxPtr NewHash() {
    return std::make_unique<Ctx>(A, false, TNetBytes{});
}
template <Alg A> jov::TNetHashIntCtxPtr NewHMAC(const TNetBytes& key) {
    Seen().hmacKeys.push_back(key);
    return std::make_unique<Ctx>(A, true, key);
}
inline void Update(jov::TNetHashIntCtx* c, const TNetBytes& in) {
    Seen().updateSizes.push_back(in.size());
    auto* ctx = static_cast<Ctx*>(c);
    ctx->data.insert(ctx->data.end(), in.begin(), in.end());
}
inline TNetBytes Final(jov::TNetHashIntCtx* c) {
    ++Seen().finals;
    auto* ctx = static_cast<Ctx*>(c);
    return ctx->hmac ? Hmac(ctx->alg, ctx->key, ctx->data) : Digest(ctx->alg, ctx->data);
}

// Installs the SHA-2 digest hooks (and, when asked, the SHA-2 HMAC hooks); the table goes back to its
// defaults when this ends.
struct ScopedSha2Hooks {
    explicit ScopedSha2Hooks(bool withHMAC = false) {
        Seen() = Record{};
        jov::HashIntfAvailHook = True;
        jov::SHA256HashAvailHook = True;
        jov::SHA384HashAvailHook = True;
        jov::SHA512HashAvailHook = True;
        jov::SHA256NewHashHook = NewHash<Alg::SHA256>;
        jov::SHA384NewHashHook = NewHash<Alg::SHA384>;
        jov::SHA512NewHashHook = NewHash<Alg::SHA512>;
        jov::UpdateHashHook = Update;
        jov::FinalHashHook = Final;
        if (withHMAC) {
            jov::HMACAvailHook = True;
            jov::SHA256HMACHashAvailHook = True;
            jov::SHA384HMACHashAvailHook = True;
            jov::SHA512HMACHashAvailHook = True;
            jov::SHA256NewHMACHook = NewHMAC<Alg::SHA256>;
            jov::SHA384NewHMACHook = NewHMAC<Alg::SHA384>;
            jov::SHA512NewHMACHook = NewHMAC<Alg::SHA512>;
            jov::UpdateHMACHook = Update;
            jov::FinalHMACHook = Final;
        }
    }
    ~ScopedSha2Hooks() { jov::SetDefaultHashHooks(); }
    ScopedSha2Hooks(const ScopedSha2Hooks&) = delete;
    ScopedSha2Hooks& operator=(const ScopedSha2Hooks&) = delete;
};

} // namespace nethashtest
