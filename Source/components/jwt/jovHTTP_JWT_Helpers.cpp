#include "jovHTTP_JWT_Helpers.h"

#include "jovNetCoderMIME.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>

#include "Unicode.h"
#include "jovNetSSLOpenSSL.h"

namespace jov {

std::string BytesToBase64Text(const TNetBytes& ABytes) {
    // One line of MIME text, broken after every 76 characters as the platform's encoder writes it.
    const std::string flat = TNetEncoderMIME::EncodeBytes(ABytes);
    std::string r;
    r.reserve(flat.size() + flat.size() / 38 + 2);
    for (size_t i = 0; i < flat.size(); i += 76) {
        if (i > 0) r += "\r\n";
        r.append(flat, i, 76);
    }
    return r;
}

std::string Base64ToBase64URL(std::string_view AText) {
    std::string s;
    s.reserve(AText.size());
    for (char c : AText)
        if (c != '\r' && c != '\n') s += c;
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    for (char& c : s) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return s;
}

std::string Base64URLToBase64(std::string_view AText) {
    std::string s(AText);
    s.append((4 - s.size() % 4) % 4, '=');
    for (char& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    return s;
}

namespace {

// The six-bit values of the characters of both base64 alphabets; 0xFF for every other octet.
constexpr std::array<uint8_t, 256> kBase64Digits = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = 0xFF;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i)
        t[static_cast<uint8_t>(digits[i])] = i;
    t['-'] = 62;
    t['_'] = 63;
    return t;
}();

// Well-formed text (digits, then at most the "=" that fill its last group) decoded here, in one pass and
// with no decoder object; false leaves anything else to the decoder, with its own answers to faults.
bool DecodePlainBase64(std::string_view AText, TNetBytes& VBytes) {
    size_t digits = AText.size();
    while (digits > 0 && AText[digits - 1] == '=')
        --digits;
    const size_t padded = (AText.size() + 3) / 4 * 4;
    if (digits % 4 == 1 || padded - digits > 2) return false;
    VBytes.resize(digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1));
    const auto* in = reinterpret_cast<const uint8_t*>(AText.data());
    uint8_t* out = VBytes.data();
    size_t i = 0;
    for (; i + 4 <= digits; i += 4) {
        const uint32_t a = kBase64Digits[in[i]], b = kBase64Digits[in[i + 1]], c = kBase64Digits[in[i + 2]],
                       d = kBase64Digits[in[i + 3]];
        if ((a | b | c | d) & 0x80) return false;
        const uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
        *out++ = static_cast<uint8_t>(n >> 16);
        *out++ = static_cast<uint8_t>(n >> 8);
        *out++ = static_cast<uint8_t>(n);
    }
    if (i < digits) {
        // Two or three digits left: one or two octets; the bits after them are dropped.
        const uint32_t a = kBase64Digits[in[i]], b = kBase64Digits[in[i + 1]],
                       c = i + 2 < digits ? kBase64Digits[in[i + 2]] : 0u;
        if ((a | b | c) & 0x80) return false;
        const uint32_t n = (a << 18) | (b << 12) | (c << 6);
        *out++ = static_cast<uint8_t>(n >> 16);
        if (i + 2 < digits) *out++ = static_cast<uint8_t>(n >> 8);
    }
    return true;
}

} // namespace

TNetBytes Base64TextToBytes(std::string_view AText) {
    // Every token check decodes three segments: the common case (no line breaks, well formed) skips the
    // copy, the decoder object and its streams.
    TNetBytes bytes;
    if (std::none_of(AText.begin(), AText.end(), [](char c) { return c == '\r' || c == '\n'; })) {
        if (DecodePlainBase64(AText, bytes)) return bytes;
        return TNetDecoderMIME::DecodeBytes(Base64URLToBase64(AText));
    }
    std::string s;
    s.reserve(AText.size());
    for (char c : AText)
        if (c != '\r' && c != '\n') s += c;
    if (DecodePlainBase64(s, bytes)) return bytes;
    return TNetDecoderMIME::DecodeBytes(Base64URLToBase64(s));
}

namespace {

// A strict reader of RFC 8259 text over a view; each step answers false at the first fault.
class TStrictJSON {
public:
    explicit TStrictJSON(std::string_view AText) : FText(AText) {}

    bool Object(std::vector<TJWTMember>& VMembers) {
        SkipWhite();
        if (!Take('{')) return false;
        SkipWhite();
        if (Take('}')) return End();
        for (;;) {
            TJWTMember member;
            SkipWhite();
            if (!String(member.Name)) return false;
            for (const TJWTMember& other : VMembers)
                if (other.Name == member.Name) return false;
            SkipWhite();
            if (!Take(':') || !Value(1, &member)) return false;
            VMembers.push_back(std::move(member));
            SkipWhite();
            if (Take('}')) return End();
            if (!Take(',')) return false;
        }
    }

private:
    static constexpr int kMaxDepth = 64;

    bool AtEnd() const { return FPos >= FText.size(); }
    bool Take(char AChar) {
        if (AtEnd() || FText[FPos] != AChar) return false;
        ++FPos;
        return true;
    }
    void SkipWhite() {
        while (!AtEnd() &&
               (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' || FText[FPos] == '\r'))
            ++FPos;
    }
    bool End() {
        SkipWhite();
        return AtEnd();
    }
    bool Word(std::string_view AWord) {
        if (FText.substr(FPos, AWord.size()) != AWord) return false;
        FPos += AWord.size();
        return true;
    }
    int Hex4() {
        if (FText.size() - FPos < 4) return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = FText[FPos++];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) return -1;
            value = value * 16 + d;
        }
        return value;
    }
    // A string with its escapes decoded; a lone surrogate becomes U+FFFD.
    bool String(std::string& VText) {
        if (!Take('"')) return false;
        VText.clear();
        while (!AtEnd()) {
            const unsigned char c = static_cast<unsigned char>(FText[FPos++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                VText += static_cast<char>(c);
                continue;
            }
            if (AtEnd()) return false;
            const char e = FText[FPos++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                VText += e;
                break;
            case 'b':
                VText += '\b';
                break;
            case 'f':
                VText += '\f';
                break;
            case 'n':
                VText += '\n';
                break;
            case 'r':
                VText += '\r';
                break;
            case 't':
                VText += '\t';
                break;
            case 'u': {
                int cp = Hex4();
                if (cp < 0) return false;
                if (cp >= 0xD800 && cp < 0xDC00 && FText.substr(FPos, 2) == "\\u") {
                    const size_t back = FPos;
                    FPos += 2;
                    const int low = Hex4();
                    if (low >= 0xDC00 && low < 0xE000)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    else
                        FPos = back;
                }
                AppendUTF8(VText, cp >= 0xD800 && cp < 0xE000 ? 0xFFFD : static_cast<char32_t>(cp));
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    bool Digits() {
        const size_t from = FPos;
        while (!AtEnd() && FText[FPos] >= '0' && FText[FPos] <= '9')
            ++FPos;
        return FPos > from;
    }
    bool Number(std::string& VText) {
        const size_t from = FPos;
        Take('-');
        if (Take('0')) {
        } else if (!Digits()) {
            return false;
        }
        if (Take('.') && !Digits()) return false;
        if (!AtEnd() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
            ++FPos;
            if (!Take('+')) Take('-');
            if (!Digits()) return false;
        }
        VText.assign(FText.substr(from, FPos - from));
        return true;
    }
    // One value; AMember (a member of the top object) learns its kind and value.
    bool Value(int ADepth, TJWTMember* AMember) {
        SkipWhite();
        if (AtEnd()) return false;
        const size_t from = FPos;
        std::string text;
        TJWTMember::TKind kind;
        switch (FText[FPos]) {
        case '"':
            if (!String(text)) return false;
            kind = TJWTMember::kString;
            break;
        case 't':
        case 'f':
            if (!Word("true") && !Word("false")) return false;
            kind = TJWTMember::kBoolean;
            break;
        case 'n':
            if (!Word("null")) return false;
            kind = TJWTMember::kNull;
            break;
        case '{':
        case '[': {
            if (ADepth >= kMaxDepth) return false;
            const bool array = FText[FPos] == '[';
            ++FPos;
            const char close = array ? ']' : '}';
            kind = array ? TJWTMember::kArray : TJWTMember::kObject;
            bool names = array;
            size_t count = 0;
            SkipWhite();
            if (!Take(close)) {
                for (;;) {
                    if (!array) {
                        std::string name;
                        SkipWhite();
                        if (!String(name)) return false;
                        SkipWhite();
                        if (!Take(':')) return false;
                    }
                    SkipWhite();
                    if (AtEnd()) return false;
                    names = names && FText[FPos] == '"';
                    if (!Value(ADepth + 1, nullptr)) return false;
                    ++count;
                    SkipWhite();
                    if (Take(close)) break;
                    if (!Take(',')) return false;
                }
            }
            if (AMember != nullptr) AMember->Names = names && count > 0;
            break;
        }
        default:
            if (!Number(text)) return false;
            kind = TJWTMember::kNumber;
            break;
        }
        if (AMember != nullptr) {
            AMember->Kind = kind;
            AMember->Value =
                kind == TJWTMember::kString ? std::move(text) : std::string(FText.substr(from, FPos - from));
        }
        return true;
    }

    std::string_view FText;
    size_t FPos = 0;
};

} // namespace

bool ReadJWTObject(std::string_view AText, std::vector<TJWTMember>& VMembers) {
    VMembers.clear();
    TStrictJSON reader(AText);
    if (reader.Object(VMembers)) return true;
    VMembers.clear();
    return false;
}

const TJWTMember* FindJWTMember(const std::vector<TJWTMember>& AMembers, std::string_view AName) {
    for (const TJWTMember& member : AMembers)
        if (member.Name == AName) return &member;
    return nullptr;
}

namespace jwtssl {

void* FetchCrypto(const char* AName) {
    void* lib = GetCryptoLibHandle();
    void* p = lib ? dlsym(lib, AName) : nullptr;
    if (!p) throw Exception(std::string("Method ") + AName + " cannot be loaded.");
    return p;
}

int NoPassword(char*, int, int, void*) {
    return -1;
}

void BioFree::operator()(BIO* b) const {
    ::jov::BIO_free(b);
}
void PKeyFree::operator()(EVP_PKEY* k) const {
    ::jov::EVP_PKEY_free(k);
}

TBio MemoryBio(const void* AData, size_t ASize) {
    TBio bio(::jov::BIO_new(::jov::BIO_s_mem()));
    if (!bio) throw Exception("Unable to create memory BIO");
    if (ASize > 0 &&
        JOV_NEED(BIO_write)(bio.get(), AData, static_cast<int>(ASize)) != static_cast<int>(ASize))
        throw Exception("Unable to create memory BIO");
    return bio;
}

} // namespace jwtssl

} // namespace jov
