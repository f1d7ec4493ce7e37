// NTLM version 1 messages and responses: the negotiate (type 1) and authenticate (type 3) messages and
// the LM and NT responses to a server challenge. DES comes from the OpenSSL binding, MD4 is our own.
#pragma once

// The DES types only; OpenSSL 3 marks the low-level DES calls deprecated.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/des.h>

#include <string>

#include "jovNetGlobal.h"

namespace jov {

// The Base64 text of the negotiate message.
std::string BuildNTLMType1(const std::string& ADomain, const std::string& AWorkstation);
// The Base64 text of the authenticate message answering the 8-byte server challenge; its LM field
// carries the NT response.
std::string BuildNTLMType3(const std::string& ADomain, const std::string& AWorkstation,
                           const std::string& AUser, const TNetBytes& AServerChallenge,
                           const std::string& APassword);
// The raw messages behind the two builders.
TNetBytes NTLMType1Message(const std::string& ADomain, const std::string& AWorkstation);
TNetBytes NTLMType3Message(const std::string& ADomain, const std::string& AWorkstation,
                           const std::string& AUser, const TNetBytes& AServerChallenge,
                           const std::string& APassword);
// The 8-byte server challenge of a challenge (type 2) message; raises ENetException for a message that
// is no challenge.
TNetBytes NTLMServerChallenge(const TNetBytes& AType2Message);

// 24 bytes each.
TNetBytes LMResponse(const std::string& APassword, const TNetBytes& AServerChallenge);
TNetBytes NTResponse(const std::string& APassword, const TNetBytes& AServerChallenge);
// The three DES encryptions of the challenge under the 21-byte key.
TNetBytes DESLResponse(const TNetBytes& AKey21, const TNetBytes& AServerChallenge);
// The 16-byte hashes the responses are made from.
TNetBytes LMHash(const std::string& APassword);
TNetBytes NTHash(const std::string& APassword);
// The DES key schedule of 7 key bytes (spread to 8 with odd parity).
DES_key_schedule MakeDESKey(const uint8_t* AKey7);

} // namespace jov
