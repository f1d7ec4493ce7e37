/*
 * Holds a reply as a code plus text lines and keeps codes unique inside a TNetReplies collection.
 * SetReply, Assign and the collection's Add go through SetCode, which validates, looks for a
 * duplicate with Find and only then clears the old content, so the text has to be set after the
 * code. A reply with an empty text can borrow one: UpdateText asks the ReplyTexts table, which
 * searches by code and copies the lines it finds.
 */
#include "jovNetReply.h"

#include <limits>

#include "Text.h"
#include "jovNetGlobal.h"

namespace jov {

// ---- TNetReply ------------------------------------------------------------------------------------------

// Only decimal digits make a reply code: "0x64" or "$FA" are texts, not numbers.
int TNetReply::DecimalCodeOf(const std::string& ACode) {
    // Blanks around the digits are ignored and leading zeros add nothing: " 0250 " gives 250,
    // while "25a", "-1" and a blank text give 0.
    const std::string code = Trim(ACode);
    if (code.empty()) return 0;
    int64_t value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is;
        // "2147483648" gives 0.
        if (value > std::numeric_limits<int>::max()) return 0;
    }
    return static_cast<int>(value);
}

TNetReply::TNetReply(TCollection* ACollection, TNetReplies* AReplyTexts)
    : TCollectionItem(ACollection), ReplyTexts(AReplyTexts), FText(std::make_unique<TStringList>()),
      FFormattedReply(std::make_unique<TStringList>()) {}

void TNetReply::SetCode(const std::string& AValue) {
    if (AValue == FCode) return;
    // Both refusals come before Clear, so a refused code leaves the old code and text in place.
    if (!ValidateReplyCode(AValue)) ENetException::Toss(FormatEnglish("Reply Code is not valid: %s", AValue));
    if (auto* replies = dynamic_cast<TNetReplies*>(Collection()))
        if (replies->Find(AValue, this) != nullptr)
            ENetException::Toss(FormatEnglish("Reply Code already exists: %s", AValue));
    Clear();
    FCode = AValue;
}

int TNetReply::NumericCode() const {
    return DecimalCodeOf(FCode);
}

void TNetReply::SetNumericCode(int AValue) {
    SetCode(std::to_string(AValue));
}

void TNetReply::SetText(const TStrings& AValue) {
    FText->Assign(const_cast<TStrings*>(&AValue));
}

TStrings& TNetReply::FormattedReply() {
    FFormattedReply->Clear();
    GetFormattedReply(*FFormattedReply);
    return *FFormattedReply;
}

void TNetReply::Clear() {
    FText->Clear();
    FCode.clear();
}

void TNetReply::SetReply(const std::string& ACode, const std::string& AText) {
    // The code goes first because a changed code clears the text. With an equal code SetCode
    // returns early, and the next line replaces the old lines.
    SetCode(ACode);
    FText->SetText(AText);
}

void TNetReply::SetReply(int ACode, const std::string& AText) {
    SetReply(std::to_string(ACode), AText);
}

void TNetReply::UpdateText() {
    if (ReplyTexts != nullptr) ReplyTexts->UpdateText(this);
}

std::string TNetReply::DisplayName() const {
    if (FText->Count() > 0) return FCode + " " + FText->Strings(0);
    return FCode;
}

void TNetReply::Assign(TPersistent* ASource) {
    if (auto* source = dynamic_cast<TNetReply*>(ASource)) {
        if (source == this) return;
        // Between two replies of one collection a non-empty code raises as a duplicate, before the
        // text is touched.
        SetCode(source->Code());
        SetText(source->Text());
        return;
    }
    TCollectionItem::Assign(ASource);
}

void TNetReply::GetFormattedReply(TStrings& AOut) const {
    AOut.Assign(FText.get());
}

void TNetReply::ParseReplyLines(const TStrings& ALines) {
    Clear();
    SetText(ALines);
}

// ---- TNetReplies ----------------------------------------------------------------------------------------

TNetReplies::TNetReplies(TPersistent* AOwner, TNetReplyClass AReplyClass)
    : TOwnedCollection(AOwner,
                       [make = AReplyClass.Make](TCollection* ACollection) -> TCollectionItem* {
                           // Replies made by the collection get no ReplyTexts table, so their own
                           // UpdateText does nothing until one is set.
                           return make(ACollection, nullptr);
                       }),
      FReplyClass(AReplyClass) {}

TNetReply* TNetReplies::Add(const std::string& ACode, const std::string& AText) {
    TNetReply* reply = Add();
    try {
        reply->SetReply(ACode, AText);
    } catch (...) {
        Free(reply);
        throw;
    }
    return reply;
}

TNetReply* TNetReplies::Add(int ACode, const std::string& AText) {
    return Add(std::to_string(ACode), AText);
}

TNetReply* TNetReplies::Find(const std::string& ACode, const TNetReply* AIgnore) const {
    if (ACode.empty()) return nullptr;
    for (int i = 0; i < Count(); ++i) {
        TNetReply* reply = Items(i);
        if (reply != AIgnore && reply->Code() == ACode) return reply;
    }
    return nullptr;
}

void TNetReplies::UpdateText(TNetReply* AReply) const {
    // AReply is passed on as the one to ignore, so a member of this table does not find itself.
    if (AReply == nullptr || AReply->Text().Count() > 0) return;
    if (const TNetReply* found = Find(AReply->Code(), AReply)) AReply->SetText(found->Text());
}

} // namespace jov
