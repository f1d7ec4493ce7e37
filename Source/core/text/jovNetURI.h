// A URI split into its parts and written back, and the percent-coding helpers the HTTP code uses on
// request targets and parameters. Parts are kept exactly as parsed, never decoded.
#pragma once

#include <string>
#include <string_view>

#include "Objects.h"
#include "jovNetException.h"
#include "jovNetGlobal.h"
#include "jovNetStack.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetURIException, ENetException);

enum TNetURIOptionalFields { ofAuthInfo, ofBookmark };

// A flag set of TNetURIOptionalFields.
class TNetURIOptionalFieldsSet {
public:
    constexpr TNetURIOptionalFieldsSet() = default;
    constexpr TNetURIOptionalFieldsSet(std::initializer_list<TNetURIOptionalFields> fields) {
        for (TNetURIOptionalFields f : fields)
            Bits |= 1u << f;
    }
    constexpr bool Contains(TNetURIOptionalFields f) const { return (Bits & (1u << f)) != 0; }

private:
    unsigned Bits = 0;
};

class TNetURI : public TObject {
public:
    // A non-empty text is parsed as by SetURI.
    explicit TNetURI(const std::string& uri = std::string());

    // The last path segment (after the last "/"), may be empty.
    std::string Document;
    // Scheme without "://".
    std::string Protocol;
    // Empty when the URI names no port.
    std::string Port;
    // Up to and including the last "/".
    std::string Path;
    // An IPv6 literal without its brackets.
    std::string Host;
    // Fragment without "#".
    std::string Bookmark;
    std::string Username;
    std::string Password;
    // Query without "?".
    std::string Params;
    // Net_IPv6 when the host was written in square brackets.
    TNetIPVersion IPVersion = Net_IPv4;

    // Parses the text into the parts (never fails: any text yields some split).
    void SetURI(const std::string& value);
    // Rebuilds the stored text with user information and fragment and returns the URI without them.
    // Raises ENetURIException when protocol or host is empty.
    std::string URI() const;

    // Raises ENetURIException "Protocol field is empty" / "Host field is empty".
    std::string GetFullURI(TNetURIOptionalFieldsSet optionalFields = {ofAuthInfo, ofBookmark}) const;
    // Path + Document, then "?" + Params when there are any.
    std::string GetPathAndParams() const;

    // Turns back-slashes into slashes, after the scheme's "//" and before the first "?" or "#".
    static void NormalizePath(std::string& path);
    // Percent-decoding (also "%uXXXX"); "+" stays "+"; malformed escapes are dropped. A nil encoding
    // means UTF-8, here and in the three encoders.
    static std::string URLDecode(std::string_view source, const INetTextEncodingPtr& byteEncoding = nullptr);
    // Percent-encodes path and document with PathEncode and the query with ParamsEncode, dropping user
    // information and fragment; raises as GetFullURI for a text without protocol or host.
    static std::string URLEncode(std::string_view source, const INetTextEncodingPtr& byteEncoding = nullptr);
    // Existing "%XX" escapes are kept; "&", "=", "?", "/" and ";" are never encoded.
    static std::string ParamsEncode(std::string_view source,
                                    const INetTextEncodingPtr& byteEncoding = nullptr);
    // As ParamsEncode, and "+" is encoded too.
    static std::string PathEncode(std::string_view source, const INetTextEncodingPtr& byteEncoding = nullptr);

private:
    mutable std::string FURI;
};

} // namespace jov
