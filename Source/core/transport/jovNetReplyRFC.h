// The reply of RFC-style protocols: a three-digit code, and lines "250-text" that continue the reply
// before a last line "250 text" that ends it.
#pragma once

#include <cstdint>
#include <string>

#include "jovNetReply.h"

namespace jov {

// A reply that was not among the allowed ones: the message is its text, ErrorCode its code.
class ENetReplyRFCError : public ENetReplyError {
public:
    ENetReplyRFCError(int32_t AErrorCode, const std::string& AMessage)
        : ENetReplyError(AMessage), ErrorCode(AErrorCode) {}

    static ENetReplyRFCError CreateError(int32_t AErrorCode, const std::string& AMessage) {
        return ENetReplyRFCError(AErrorCode, AMessage);
    }

    int32_t ErrorCode;
};

class TNetReplyRFC : public TNetReply {
public:
    explicit TNetReplyRFC(TCollection* ACollection) : TNetReply(ACollection) {}
    TNetReplyRFC(TCollection* ACollection, TNetReplies* AReplyTexts) : TNetReply(ACollection, AReplyTexts) {}

    // True for a line shorter than four characters or whose fourth character is a blank: "250-" goes on,
    // "250 " ends the reply.
    static bool IsEndMarker(const std::string& ALine);

    bool ReplyExists() const override { return NumericCode() > 0 || Text().Count() > 0; }
    // Raises ENetReplyRFCError with the code and the Text lines as one text.
    [[noreturn]] void RaiseReplyError() override;
    // From another RFC reply its numeric code and Text; from any other reply its Code and Text.
    void Assign(TPersistent* ASource) override;

protected:
    // A code of 100 to 999, or an empty (blank) one.
    bool ValidateReplyCode(const std::string& ACode) const override;
    // With a code: each Text line but the last as code "-" line, the last as code " " line, the code
    // alone without Text. Without a code: the Text lines as they are.
    void GetFormattedReply(TStrings& AOut) const override;
    // Code from the first three characters of the first line, Text from each line's fifth character on.
    void ParseReplyLines(const TStrings& ALines) override;
};

} // namespace jov
