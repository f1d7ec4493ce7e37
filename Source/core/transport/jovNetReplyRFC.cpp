/*
 * Adds the three-digit wire form to the plain reply. Received lines are split by ParseReplyLines
 * into a code and texts, and GetFormattedReply joins them again with "-" or a blank after the
 * code. Both rely on the base class for storing and checking the code.
 */
#include "jovNetReplyRFC.h"

#include "Text.h"

namespace jov {

bool TNetReplyRFC::IsEndMarker(const std::string& ALine) {
    // The length is tested first, so the fourth character is read only when it exists.
    return ALine.size() < 4 || ALine[3] == ' ';
}

bool TNetReplyRFC::ValidateReplyCode(const std::string& ACode) const {
    // A blank code passes so that a reply can have none.
    if (Trim(ACode).empty()) return true;
    const int code = DecimalCodeOf(ACode);
    return code >= 100 && code <= 999;
}

void TNetReplyRFC::GetFormattedReply(TStrings& AOut) const {
    const int code = NumericCode();
    const TStrings& text = Text();
    if (code <= 0) {
        AOut.Assign(const_cast<TStrings*>(&text));
        return;
    }
    const std::string prefix = std::to_string(code);
    if (text.Count() == 0) {
        AOut.Add(prefix);
        return;
    }
    // Code 250 with the texts "a" and "b" gives "250-a" and "250 b"; a single text gets the blank
    // at once.
    for (int i = 0; i < text.Count(); ++i)
        AOut.Add(prefix + (i + 1 < text.Count() ? "-" : " ") + text.Strings(i));
}

void TNetReplyRFC::ParseReplyLines(const TStrings& ALines) {
    Clear();
    if (ALines.Count() == 0) return;
    // Must precede the Add calls, since SetCode clears the text. A first line such as "abc hello"
    // raises here and leaves the reply empty.
    SetCode(Trim(ALines.Strings(0).substr(0, 3)));
    for (int i = 0; i < ALines.Count(); ++i) {
        const std::string line = ALines.Strings(i);
        // A line of four characters or fewer still adds an empty text, so the line count is kept.
        Text().Add(line.size() > 4 ? std::string_view(line).substr(4) : std::string_view());
    }
}

void TNetReplyRFC::RaiseReplyError() {
    const TStrings& text = Text();
    std::string message;
    for (int i = 0; i < text.Count(); ++i) {
        if (i > 0) message += "\r\n";
        message += text.Strings(i);
    }
    throw ENetReplyRFCError::CreateError(NumericCode(), message);
}

void TNetReplyRFC::Assign(TPersistent* ASource) {
    auto* source = dynamic_cast<TNetReplyRFC*>(ASource);
    if (source == nullptr || source == this) {
        TNetReply::Assign(ASource);
        return;
    }
    // An empty source has no number: its (empty) code is copied as it is, since "0" is no reply code.
    if (source->NumericCode() > 0)
        SetNumericCode(source->NumericCode());
    else
        SetCode(source->Code());
    SetText(source->Text());
}

} // namespace jov
