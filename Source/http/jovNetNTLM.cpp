#include "jovNetNTLM.h"

#include <cstring>

#include "Text.h"
#include "jovNetCoderMIME.h"
#include "jovNetFIPS.h"
#include "jovNetHashMessageDigest.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSSLOpenSSLContext.h"

namespace jov {

namespace {

const uint8_t GSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

void PutU16(TNetBytes& AMsg, size_t AAt, uint32_t AValue) {
    AMsg[AAt] = static_cast<uint8_t>(AValue);
    AMsg[AAt + 1] = static_cast<uint8_t>(AValue >> 8);
}

void PutU32(TNetBytes& AMsg, size_t AAt, uint32_t AValue) {
    PutU16(AMsg, AAt, AValue & 0xFFFF);
    PutU16(AMsg, AAt + 2, AValue >> 16);
}

uint32_t GetU32(const TNetBytes& AMsg, size_t AAt) {
    return AMsg[AAt] | (AMsg[AAt + 1] << 8) | (AMsg[AAt + 2] << 16) |
           (static_cast<uint32_t>(AMsg[AAt + 3]) << 24);
}

// Appends the payload and writes its security buffer (length, maximum length, offset) at AAt.
void AddBuffer(TNetBytes& AMsg, size_t AAt, const TNetBytes& APayload) {
    // The length fields are 16 bits wide: a longer field would be cut and the message garbled.
    if (APayload.size() > 0xFFFF) ENetException::Toss("NTLM message field too long");
    PutU16(AMsg, AAt, static_cast<uint32_t>(APayload.size()));
    PutU16(AMsg, AAt + 2, static_cast<uint32_t>(APayload.size()));
    PutU32(AMsg, AAt + 4, static_cast<uint32_t>(AMsg.size()));
    AMsg.insert(AMsg.end(), APayload.begin(), APayload.end());
}

TNetBytes Header(size_t ASize, uint32_t AType) {
    TNetBytes msg(ASize, 0);
    std::memcpy(msg.data(), GSignature, 8);
    PutU32(msg, 8, AType);
    return msg;
}

void EnsureDES() {
    if (!LoadOpenSSL() || DES_set_odd_parity == nullptr || DES_set_key == nullptr ||
        DES_ecb_encrypt == nullptr)
        ENetOSSLCouldNotLoadSSLLibrary::Toss("Could not load SSL library.");
}

TNetBytes DESEncrypt(const uint8_t* AKey7, const uint8_t* AData8) {
    DES_key_schedule ks = MakeDESKey(AKey7);
    DES_cblock in;
    DES_cblock out;
    std::memcpy(in, AData8, 8);
    DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
    return TNetBytes(out, out + 8);
}

} // namespace

DES_key_schedule MakeDESKey(const uint8_t* AKey7) {
    EnsureDES();
    const uint8_t* b = AKey7;
    DES_cblock key;
    key[0] = b[0];
    key[1] = static_cast<uint8_t>((b[0] << 7) | (b[1] >> 1));
    key[2] = static_cast<uint8_t>((b[1] << 6) | (b[2] >> 2));
    key[3] = static_cast<uint8_t>((b[2] << 5) | (b[3] >> 3));
    key[4] = static_cast<uint8_t>((b[3] << 4) | (b[4] >> 4));
    key[5] = static_cast<uint8_t>((b[4] << 3) | (b[5] >> 5));
    key[6] = static_cast<uint8_t>((b[5] << 2) | (b[6] >> 6));
    key[7] = static_cast<uint8_t>(b[6] << 1);
    DES_set_odd_parity(&key);
    DES_key_schedule ks;
    DES_set_key(&key, &ks);
    return ks;
}

TNetBytes DESLResponse(const TNetBytes& AKey21, const TNetBytes& AServerChallenge) {
    JOV_ASSERT(AKey21.size() >= 21 && AServerChallenge.size() >= 8);
    TNetBytes out;
    for (int i = 0; i < 3; ++i) {
        TNetBytes part = DESEncrypt(AKey21.data() + 7 * i, AServerChallenge.data());
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TNetBytes LMHash(const std::string& APassword) {
    TNetBytes pwd = EncodingForCodePage(1252)->GetBytes(UpperCase(APassword));
    pwd.resize(14, 0);
    static const uint8_t magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    TNetBytes hash = DESEncrypt(pwd.data(), magic);
    TNetBytes second = DESEncrypt(pwd.data() + 7, magic);
    hash.insert(hash.end(), second.begin(), second.end());
    return hash;
}

TNetBytes NTHash(const std::string& APassword) {
    // The responses need OpenSSL's DES anyway; loading it first (under the loader's lock) also orders the
    // FIPS check below after another thread's load of the same entry points.
    EnsureDES();
    EnsureMD4Allowed();
    TOwned<TNetHashMessageDigest4> md4 = MakeOwned<TNetHashMessageDigest4>();
    return md4->HashBytes(SharedUTF16LEEncoding()->GetBytes(APassword));
}

TNetBytes LMResponse(const std::string& APassword, const TNetBytes& AServerChallenge) {
    TNetBytes key = LMHash(APassword);
    key.resize(21, 0);
    return DESLResponse(key, AServerChallenge);
}

TNetBytes NTResponse(const std::string& APassword, const TNetBytes& AServerChallenge) {
    TNetBytes key = NTHash(APassword);
    key.resize(21, 0);
    return DESLResponse(key, AServerChallenge);
}

TNetBytes NTLMType1Message(const std::string& ADomain, const std::string& AWorkstation) {
    TNetBytes msg = Header(32, 1);
    PutU32(msg, 12, 0x0000B207);
    AddBuffer(msg, 16, SharedASCIIEncoding()->GetBytes(UpperCase(ADomain)));
    AddBuffer(msg, 24, SharedASCIIEncoding()->GetBytes(UpperCase(AWorkstation)));
    return msg;
}

TNetBytes NTLMType3Message(const std::string& ADomain, const std::string& AWorkstation,
                           const std::string& AUser, const TNetBytes& AServerChallenge,
                           const std::string& APassword) {
    TNetBytes msg = Header(64, 3);
    // The LM field repeats the NT response, as clients with LM authentication turned off do: the LM
    // hash is cut from the upper-cased password in two halves and falls to a search in hours, so
    // nothing made from it leaves the machine.
    const TNetBytes nt = NTResponse(APassword, AServerChallenge);
    AddBuffer(msg, 12, nt);
    AddBuffer(msg, 20, nt);
    AddBuffer(msg, 28, SharedUTF16LEEncoding()->GetBytes(UpperCase(ADomain)));
    AddBuffer(msg, 36, SharedUTF16LEEncoding()->GetBytes(AUser));
    AddBuffer(msg, 44, SharedUTF16LEEncoding()->GetBytes(UpperCase(AWorkstation)));
    // The session key is empty; its buffer points at the end of the message, where a reader that checks
    // offsets expects an empty field.
    PutU32(msg, 52, 0);
    PutU32(msg, 56, static_cast<uint32_t>(msg.size()));
    PutU32(msg, 60, 0x00018205);
    return msg;
}

TNetBytes NTLMServerChallenge(const TNetBytes& AType2Message) {
    JOV_ASSERT(AType2Message.size() >= 48);
    if (std::memcmp(AType2Message.data(), GSignature, 8) != 0 || GetU32(AType2Message, 8) != 2)
        ENetException::Toss("Invalid NTLM challenge message");
    return TNetBytes(AType2Message.begin() + 24, AType2Message.begin() + 32);
}

std::string BuildNTLMType1(const std::string& ADomain, const std::string& AWorkstation) {
    return TNetEncoderMIME::EncodeBytes(NTLMType1Message(ADomain, AWorkstation));
}

std::string BuildNTLMType3(const std::string& ADomain, const std::string& AWorkstation,
                           const std::string& AUser, const TNetBytes& AServerChallenge,
                           const std::string& APassword) {
    return TNetEncoderMIME::EncodeBytes(
        NTLMType3Message(ADomain, AWorkstation, AUser, AServerChallenge, APassword));
}

} // namespace jov
