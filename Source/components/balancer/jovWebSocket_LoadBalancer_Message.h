// The messages a server exchanges with a load balancer over its link, and the control records it sends.
//
// Text message: a 3-digit length (in UTF-16 code units) of the JSON part, the JSON part
// {"guid","channel","protocol","include","exclude"}, then the message text.
// Binary message: a 10-digit octet length of the Guid, the Guid (ANSI), then the data. A broadcast (empty
// Guid) carries its channel, protocol and lists in a block behind the empty Guid: the marker
// "jov@lb@binary@meta", a 3-digit length and a JSON part, so that nothing of the broadcast is lost.
// Records: one JSON object each, with "method" first.
//
// Every string inside a JSON part is quoted and escaped; a part too long for its length prefix is refused
// (ETjovWSLoadBalancerError), never cut. Reading refuses what does not parse instead of guessing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Exceptions.h"
#include "Objects.h"
#include "Streams.h"
#include "jovWebSocket_Types.h"

namespace jov {

JOV_DECLARE_EXCEPTION(ETjovWSLoadBalancerError, Exception);

inline constexpr const char* RSLBMethodClientConnection = "jov@lb@client@connection";
inline constexpr const char* RSLBMethodServerBinding = "jov@lb@server@binding";
inline constexpr const char* RSLBMethodServerData = "jov@lb@server@data";
inline constexpr const char* RSLBServerReady = "jov@lb@server@ready";
inline constexpr const char* RSLBBinaryMeta = "jov@lb@binary@meta";

inline constexpr const char* RSLBPartTooLong =
    "Load balancer message: %s of %d characters is longer than %d.";
inline constexpr const char* RSLBNoLengthPrefix = "Load balancer message: no length prefix.";
inline constexpr const char* RSLBPrefixTooLong =
    "Load balancer message: length prefix %d is longer than the message.";
inline constexpr const char* RSLBPrefixOverLimit =
    "Load balancer message: length prefix %d is over the limit of %d.";
inline constexpr const char* RSLBBindingNoServer = "Load balancer binding message names no server.";
inline constexpr const char* RSLBNotJSON = "Load balancer message: %s is not a JSON object.";

// Longest JSON part a 3-digit prefix can express.
inline constexpr int32_t cLBMaxJSONPart = 999;
// Default cap of the Guid length a peer may announce in a binary message.
inline constexpr int32_t cLBDefaultMaxGuidLength = 1024;

// The JSON text of the pairs, in the order given, every value a quoted, escaped string.
std::string LBJSONObject(std::initializer_list<std::pair<const char*, std::string>> APairs);

class TjovWSLoadBalancerMessage : public TComponent {
public:
    explicit TjovWSLoadBalancerMessage(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    std::string Channel;
    std::string Exclude;
    std::string Guid;
    std::string Include;
    std::string Protocol;
    std::string Text;

    void Clear();
    // The wire text; ETjovWSLoadBalancerError when the JSON part is longer than 999 characters.
    std::string Write();
    // Fills the fields from the wire text; ETjovWSLoadBalancerError (fields cleared) when the prefix is
    // missing, lies, or the JSON part is no object.
    void Read(std::string_view AText);
};

class TjovWSLoadBalancerBinary : public TComponent {
public:
    explicit TjovWSLoadBalancerBinary(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    std::string Channel;
    std::string Exclude;
    std::string Guid;
    std::string Include;
    std::string Protocol;
    int32_t Size = 0;
    TwsStreaming Streaming = stmNone;
    // Longest Guid a peer may announce; a longer announcement is refused.
    int32_t MaxGuidLength = cLBDefaultMaxGuidLength;

    void Clear();
    // Rewrites the stream in place as the binary message (position 0).
    void Write(TMemoryStream& AStream);
    // Takes the prefix (and a broadcast's block) off the stream and fills the fields; only the data stays
    // (position 0). ETjovWSLoadBalancerError, stream left as it was, when the message does not parse.
    void Read(TMemoryStream& AStream);
};

class TjovWSLoadBalancerClientConnection : public TComponent {
public:
    explicit TjovWSLoadBalancerClientConnection(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    bool Active = false;
    std::string Channel;
    std::string IP;
    std::string Guid;
    std::string Protocol;

    void Clear();
    void Assign(TPersistent* Source) override;
    std::string Write();
    void Read(std::string_view AText);
};

class TjovWSLoadBalancerServerBinding : public TComponent {
public:
    explicit TjovWSLoadBalancerServerBinding(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    std::string Host;
    int32_t Port = 0;
    bool SSL = false;

    void Clear();
    void Assign(TPersistent* Source) override;
    std::string Write();
    void Read(std::string_view AText);
};

class TjovWSLoadBalancerServerData : public TComponent {
public:
    explicit TjovWSLoadBalancerServerData(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    std::string Guid;

    void Clear() { Guid.clear(); }
    void Assign(TPersistent* Source) override;
    std::string Write();
    void Read(std::string_view AText);
};

} // namespace jov
