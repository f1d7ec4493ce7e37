// Base64 helpers of the token code: the standard alphabet with line breaks as the MIME coder writes it,
// and the base64url form tokens carry.
#pragma once

#include <string>
#include <string_view>

#include <memory>
#include <vector>

#include "jovNetGlobal.h"
#include "jovNetSSLOpenSSLHeaders.h"

namespace jov {

// Standard Base64 ("+", "/", "=" padding) with CR LF after every 76 characters.
std::string BytesToBase64Text(const TNetBytes& ABytes);
// Drops line breaks and trailing "=", then maps "+" to "-" and "/" to "_".
std::string Base64ToBase64URL(std::string_view AText);
// Pads to a multiple of four with "=", then maps "-" to "+" and "_" to "/".
std::string Base64URLToBase64(std::string_view AText);
// Decodes Base64 text; base64url characters and missing padding are accepted as well, so a segment
// reads the same in either alphabet.
TNetBytes Base64TextToBytes(std::string_view AText);

// One member of a JOSE header or a claims set, as ReadJWTObject gives it.
struct TJWTMember {
    enum TKind { kString, kNumber, kBoolean, kNull, kObject, kArray };
    // With its escapes decoded (UTF-8), so "\u0065xp" is the claim "exp".
    std::string Name;
    TKind Kind = kNull;
    // A string decoded; anything else as written.
    std::string Value;
    // An array of one or more strings (a list of names).
    bool Names = false;
};

// The members of AText when it is exactly one JSON object (RFC 8259, white space around it allowed) whose
// member names are unique; false for anything else: an array, a bare value, text that is not JSON, text
// after the object, a name given twice, nesting deeper than 64. A header or claims set that a lenient
// reader only partly reads must not pass its checks because the part that failed was left out.
bool ReadJWTObject(std::string_view AText, std::vector<TJWTMember>& VMembers);
// The member of that name, or nullptr.
const TJWTMember* FindJWTMember(const std::vector<TJWTMember>& AMembers, std::string_view AName);

// What the signers share for calling OpenSSL: entry points fetched by name, table entries the bound
// library may lack, owned BIOs and keys, and a password callback that keeps OpenSSL from prompting.
namespace jwtssl {

// The crypto library's export of that name; raises "Method X cannot be loaded." when it is missing.
void* FetchCrypto(const char* AName);
template <class F> void Fetch(F& AFn, const char* AName) {
    AFn = reinterpret_cast<F>(FetchCrypto(AName));
}
// A table entry that the bound library may lack is a failure naming it, not a null call.
template <class F> F Need(F AFn, const char* AName) {
    if (!AFn) throw Exception(std::string("Method ") + AName + " cannot be loaded.");
    return AFn;
}
#define JOV_NEED(name) ::jov::jwtssl::Need(::jov::name, #name)

// Encrypted keys have no password here; failing the callback keeps OpenSSL from prompting on a terminal.
int NoPassword(char*, int, int, void*);

struct BioFree {
    void operator()(BIO* b) const;
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const;
};
using TBio = std::unique_ptr<BIO, BioFree>;
using TPKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A read-only memory BIO over a copy of the bytes.
TBio MemoryBio(const void* AData, size_t ASize);

} // namespace jwtssl

} // namespace jov
