// The load-balancer wire formats. The JSON parts are read by the library's strict object reader: a part
// that a lying prefix cut short (or stretched into the text) is no whole object and is refused.
#include "jovWebSocket_LoadBalancer_Message.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Format.h"
#include "Unicode.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovJSON.h"
#include "jovWebSocket_Helpers.h"

namespace jov {

namespace {

// The text prefix and the prefix of a broadcast block both have this width, which is what limits a
// JSON part to 999; change it together with cLBMaxJSONPart and the format in Prefix3.
constexpr size_t kTextDigits = 3;
// Read expects this width at the front of every binary message, so it must match what
// PrependTextToStream puts there.
constexpr size_t kGuidDigits = 10;

// Gives the length filled with zeros, 66 as "066". The check comes first because 1000 would print
// as four digits and the reader would take the last one for the start of the JSON.
std::string Prefix3(size_t ALength, const char* AWhat) {
    if (ALength > static_cast<size_t>(cLBMaxJSONPart))
        throw ETjovWSLoadBalancerError(
            Format(RSLBPartTooLong, AWhat, static_cast<int>(ALength), static_cast<int>(cLBMaxJSONPart)));
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%.3d", static_cast<int>(ALength));
    return prefix;
}

// Guards the number conversions behind it: std::stoi would also take "+12" or " 12", and throws on
// text without a number. Empty text is refused too.
bool AllDigits(std::string_view AText) {
    if (AText.empty()) return false;
    for (char c : AText)
        if (c < '0' || c > '9') return false;
    return true;
}

// The octets of the first AUnits UTF-16 code units of the UTF-8 text; npos when it holds fewer. Our own
// JSON parts are ASCII; a peer may count characters of non-ASCII text, which is why units are counted.
size_t OctetsOfUnits(std::string_view AText, size_t AUnits) {
    size_t pos = 0;
    size_t units = 0;
    while (units < AUnits) {
        if (pos >= AText.size()) return std::string_view::npos;
        const unsigned char c = static_cast<unsigned char>(AText[pos]);
        // The lead octet gives the length of the sequence: 0xC3 starts two octets, 0xE2 three,
        // 0xF0 four. An octet that can start none counts as one, so the loop always moves on.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is shortened to what is there, so pos never
        // passes the end.
        if (pos + len > AText.size()) len = AText.size() - pos;
        // Characters of four octets lie outside the basic plane and take a surrogate pair, hence
        // two units.
        units += len == 4 ? 2 : 1;
        pos += len;
    }
    // A count that ends inside a surrogate pair overshoots: one unit asked of a four-octet
    // character gives two, and the prefix is refused.
    return units == AUnits ? pos : std::string_view::npos;
}

// The members of a JSON part; refuses anything but one whole object.
std::vector<TJWTMember> ReadPart(std::string_view AText, const char* AWhat) {
    std::vector<TJWTMember> members;
    if (!ReadJWTObject(AText, members)) throw ETjovWSLoadBalancerError(Format(RSLBNotJSON, AWhat));
    return members;
}

// A missing member and a JSON null both give an empty string, so the caller cannot tell them apart
// from an empty value.
std::string StringOf(const std::vector<TJWTMember>& AMembers, const char* AName) {
    const TJWTMember* member = FindJWTMember(AMembers, AName);
    if (member == nullptr || member->Kind == TJWTMember::kNull) return {};
    return member->Value;
}

// Gives 0 when the member is missing, does not fit 64 bits or is not a whole number to its last
// character: "12.5" stops at the point and becomes 0.
int64_t NumberOf(const std::vector<TJWTMember>& AMembers, const char* AName) {
    const TJWTMember* member = FindJWTMember(AMembers, AName);
    if (member == nullptr) return 0;
    int64_t value = 0;
    const std::string& text = member->Value;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    return value;
}

// Accepts the bare JSON true only; a quoted "true" is a string and counts as false.
bool BoolOf(const std::vector<TJWTMember>& AMembers, const char* AName) {
    const TJWTMember* member = FindJWTMember(AMembers, AName);
    return member != nullptr && member->Kind == TJWTMember::kBoolean && member->Value == "true";
}

void AppendKey(std::string& AOut, const char* AKey) {
    // AOut must already hold the opening brace: a length of 1 means no member yet, so the first
    // key gets no comma.
    if (AOut.size() > 1) AOut += ',';
    AOut += '"';
    AOut += EscapeJSONText(AKey);
    AOut += "\":";
}

std::string Quoted(std::string_view AValue) {
    return "\"" + EscapeJSONText(AValue) + "\"";
}

} // namespace

// Quotes every value, which is why records with a number or a boolean are put together key by key
// instead. An empty list gives "{}".
std::string LBJSONObject(std::initializer_list<std::pair<const char*, std::string>> APairs) {
    std::string out = "{";
    for (const auto& [key, value] : APairs) {
        AppendKey(out, key);
        out += Quoted(value);
    }
    out += '}';
    return out;
}

// ---- text message ----

void TjovWSLoadBalancerMessage::Clear() {
    Channel.clear();
    Exclude.clear();
    Guid.clear();
    Include.clear();
    Protocol.clear();
    Text.clear();
}

// Guid "A1" and text "hi" give a JSON part of 66 characters, so the message is "066", the JSON and
// "hi". The text needs no length because it runs to the end. The empty JSON takes 64 characters,
// which leaves 935 for the five values together, counted after escaping.
std::string TjovWSLoadBalancerMessage::Write() {
    const std::string json = LBJSONObject({{"guid", Guid},
                                           {"channel", Channel},
                                           {"protocol", Protocol},
                                           {"include", Include},
                                           {"exclude", Exclude}});
    // Escaped JSON is ASCII: octets and characters agree.
    return Prefix3(json.size(), "JSON part") + json + Text;
}

// Undoes Write: for a message starting "066" it takes 66 units behind the prefix as JSON and the
// remainder as Text. Fields are filled only after the JSON has parsed, so a refused message leaves
// them empty.
void TjovWSLoadBalancerMessage::Read(std::string_view AText) {
    Clear();
    if (AText.size() < kTextDigits || !AllDigits(AText.substr(0, kTextDigits)))
        throw ETjovWSLoadBalancerError(RSLBNoLengthPrefix);
    const int length = std::stoi(std::string(AText.substr(0, kTextDigits)));
    const std::string_view rest = AText.substr(kTextDigits);
    // The prefix counts UTF-16 units but the view is cut in octets; using the length directly
    // would cut too early after a non-ASCII character.
    const size_t octets = OctetsOfUnits(rest, static_cast<size_t>(length));
    if (octets == std::string_view::npos) throw ETjovWSLoadBalancerError(Format(RSLBPrefixTooLong, length));
    const std::vector<TJWTMember> members = ReadPart(rest.substr(0, octets), "JSON part");
    Guid = StringOf(members, "guid");
    Channel = StringOf(members, "channel");
    Protocol = StringOf(members, "protocol");
    Include = StringOf(members, "include");
    Exclude = StringOf(members, "exclude");
    Text = std::string(rest.substr(octets));
}

// ---- binary message ----

void TjovWSLoadBalancerBinary::Clear() {
    Channel.clear();
    Exclude.clear();
    Guid.clear();
    Include.clear();
    Protocol.clear();
    Size = 0;
    Streaming = stmNone;
}

// With a Guid "A1" the result is "0000000002A1" and the data. Without one it is "0000000000", the
// marker, the three-digit length, the JSON block and then the data.
void TjovWSLoadBalancerBinary::Write(TMemoryStream& AStream) {
    if (Guid.empty()) {
        // A broadcast keeps what selects its receivers in a block of its own behind the empty Guid.
        std::string json = "{";
        AppendKey(json, "channel");
        json += Quoted(Channel);
        AppendKey(json, "protocol");
        json += Quoted(Protocol);
        AppendKey(json, "include");
        json += Quoted(Include);
        AppendKey(json, "exclude");
        json += Quoted(Exclude);
        AppendKey(json, "size");
        json += std::to_string(Size);
        AppendKey(json, "streaming");
        json += std::to_string(static_cast<int>(Streaming));
        json += '}';
        const std::string block =
            std::string(RSLBBinaryMeta) + Prefix3(json.size(), "broadcast block") + json;
        const int64_t oldSize = AStream.Size();
        // The block has to stand before the data, so both are gathered in a buffer first and the
        // stream is then emptied and written anew.
        std::vector<uint8_t> content(block.size() + static_cast<size_t>(oldSize));
        std::memcpy(content.data(), block.data(), block.size());
        AStream.SetPosition(0);
        if (oldSize > 0) AStream.ReadBuffer(content.data() + block.size(), oldSize);
        AStream.SetSize(0);
        AStream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    }
    // Has to come last: it puts the Guid and its length in front of all that the stream holds by
    // then, the broadcast block included.
    PrependTextToStream(Guid, AStream);
}

void TjovWSLoadBalancerBinary::Read(TMemoryStream& AStream) {
    Clear();
    const int64_t size = AStream.Size();
    const auto* data = static_cast<const char*>(AStream.Memory());
    // A view into the stream's own memory, valid only until the stream is resized; the checks
    // below therefore leave the stream untouched.
    const std::string_view all(data == nullptr ? "" : data, static_cast<size_t>(size));
    if (all.size() < kGuidDigits || !AllDigits(all.substr(0, kGuidDigits)))
        throw ETjovWSLoadBalancerError(RSLBNoLengthPrefix);
    // Ten digits reach 9999999999, beyond 32 bits, so the length is read as 64 bits and clamped
    // where it goes into the error text.
    const int64_t length = std::stoll(std::string(all.substr(0, kGuidDigits)));
    if (length > MaxGuidLength)
        throw ETjovWSLoadBalancerError(Format(RSLBPrefixOverLimit,
                                              static_cast<int>(std::min<int64_t>(length, INT32_MAX)),
                                              static_cast<int>(MaxGuidLength)));
    // The subtraction cannot wrap, because at least ten octets were found above.
    if (static_cast<uint64_t>(length) > all.size() - kGuidDigits)
        throw ETjovWSLoadBalancerError(Format(RSLBPrefixTooLong, static_cast<int>(length)));
    // Counted from the announced octets and not from guid.size(): a Windows-1252 character such as
    // é is one octet on the wire but two in UTF-8.
    size_t from = kGuidDigits + static_cast<size_t>(length);
    std::string guid = Win1252ToUTF8(all.substr(kGuidDigits, static_cast<size_t>(length)));
    std::vector<TJWTMember> meta;
    if (guid.empty()) {
        const std::string_view marker(RSLBBinaryMeta);
        const std::string_view tail = all.substr(from);
        // A broadcast without the marker is accepted as well: everything behind the empty Guid is
        // then data, and channel, lists and size stay empty.
        if (tail.substr(0, marker.size()) == marker) {
            const std::string_view digits = tail.substr(marker.size(), kTextDigits);
            // Near the end of the message substr gives fewer than three characters, so the count
            // is checked as well as the digits. It also makes the subtraction below safe from
            // wrapping.
            if (!AllDigits(digits) || digits.size() != kTextDigits)
                throw ETjovWSLoadBalancerError(RSLBNoLengthPrefix);
            const size_t blockLength = static_cast<size_t>(std::stoi(std::string(digits)));
            const size_t start = marker.size() + kTextDigits;
            if (blockLength > tail.size() - start)
                throw ETjovWSLoadBalancerError(Format(RSLBPrefixTooLong, static_cast<int>(blockLength)));
            meta = ReadPart(tail.substr(start, blockLength), "broadcast block");
            // The marker has 18 octets and its length 3, so a block of 90 moves the start of the
            // data from 10 to 10 + 21 + 90 = 121.
            from += start + blockLength;
        }
    }
    // Nothing is refused from here on, so a message that fails has changed neither the fields nor
    // the stream.
    Guid = std::move(guid);
    Channel = StringOf(meta, "channel");
    Protocol = StringOf(meta, "protocol");
    Include = StringOf(meta, "include");
    Exclude = StringOf(meta, "exclude");
    Size = static_cast<int32_t>(NumberOf(meta, "size"));
    const int64_t streaming = NumberOf(meta, "streaming");
    // A number outside the enumeration becomes stmNone, so no unknown value gets into Streaming.
    // Directed messages have no block and end up here with 0 as well.
    Streaming = streaming >= stmNone && streaming <= stmContinueAndLast ? static_cast<TwsStreaming>(streaming)
                                                                        : stmNone;
    // Copied out before SetSize, since the view points into the memory that SetSize may release.
    std::vector<uint8_t> rest(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    AStream.SetSize(0);
    if (!rest.empty()) AStream.WriteBuffer(rest.data(), static_cast<int64_t>(rest.size()));
    AStream.SetPosition(0);
}

// ---- records ----

void TjovWSLoadBalancerClientConnection::Clear() {
    Active = false;
    Channel.clear();
    IP.clear();
    Guid.clear();
    Protocol.clear();
}

// Copies from the same class only; any other source, null included, is left to the base class.
void TjovWSLoadBalancerClientConnection::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSLoadBalancerClientConnection*>(Source)) {
        Active = src->Active;
        Channel = src->Channel;
        IP = src->IP;
        Guid = src->Guid;
        Protocol = src->Protocol;
    } else {
        TComponent::Assign(Source);
    }
}

std::string TjovWSLoadBalancerClientConnection::Write() {
    std::string out = "{";
    AppendKey(out, "method");
    out += Quoted(RSLBMethodClientConnection);
    AppendKey(out, "active");
    // Written bare, without quotes, because BoolOf does not take a quoted "true".
    out += Active ? "true" : "false";
    AppendKey(out, "guid");
    out += Quoted(Guid);
    AppendKey(out, "ip");
    out += Quoted(IP);
    AppendKey(out, "channel");
    out += Quoted(Channel);
    AppendKey(out, "protocol");
    out += Quoted(Protocol);
    out += '}';
    return out;
}

// Does not look at "method", so the caller must have picked the record class by it beforehand.
// Missing members leave their fields empty or false.
void TjovWSLoadBalancerClientConnection::Read(std::string_view AText) {
    Clear();
    const std::vector<TJWTMember> members = ReadPart(AText, "client connection record");
    Active = BoolOf(members, "active");
    Guid = StringOf(members, "guid");
    IP = StringOf(members, "ip");
    Channel = StringOf(members, "channel");
    Protocol = StringOf(members, "protocol");
}

void TjovWSLoadBalancerServerBinding::Clear() {
    Host.clear();
    Port = 0;
    SSL = false;
}

void TjovWSLoadBalancerServerBinding::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSLoadBalancerServerBinding*>(Source)) {
        Host = src->Host;
        Port = src->Port;
        SSL = src->SSL;
    } else {
        TComponent::Assign(Source);
    }
}

// The port goes out as a bare number and ssl as a bare boolean. Records carry no length prefix, so
// the limit of 999 does not apply to them.
std::string TjovWSLoadBalancerServerBinding::Write() {
    std::string out = "{";
    AppendKey(out, "method");
    out += Quoted(RSLBMethodServerBinding);
    AppendKey(out, "host");
    out += Quoted(Host);
    AppendKey(out, "port");
    out += std::to_string(Port);
    AppendKey(out, "ssl");
    out += SSL ? "true" : "false";
    out += '}';
    return out;
}

void TjovWSLoadBalancerServerBinding::Read(std::string_view AText) {
    Clear();
    const std::vector<TJWTMember> members = ReadPart(AText, "server binding record");
    Host = StringOf(members, "host");
    const int64_t port = NumberOf(members, "port");
    // The range is checked on the 64-bit value before it is narrowed. 0 stands for no usable port:
    // 70000, a negative number and a missing member all end there.
    Port = port > 0 && port <= 65535 ? static_cast<int32_t>(port) : 0;
    SSL = BoolOf(members, "ssl");
}

void TjovWSLoadBalancerServerData::Assign(TPersistent* Source) {
    if (auto* src = dynamic_cast<TjovWSLoadBalancerServerData*>(Source))
        Guid = src->Guid;
    else
        TComponent::Assign(Source);
}

std::string TjovWSLoadBalancerServerData::Write() {
    // Both members are strings, so the shared builder serves here, and the order of the pairs
    // keeps "method" first.
    return LBJSONObject({{"method", RSLBMethodServerData}, {"guid", Guid}});
}

void TjovWSLoadBalancerServerData::Read(std::string_view AText) {
    // Cleared before parsing, so a record that is refused does not leave the Guid of an earlier
    // one behind.
    Clear();
    Guid = StringOf(ReadPart(AText, "server data record"), "guid");
}

} // namespace jov
