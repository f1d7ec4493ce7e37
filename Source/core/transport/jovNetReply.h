// A reply of a line-oriented protocol: a code and its text lines, with the wire form ("formatted reply")
// built from them and parsed into them; and a collection of replies that serves as a table of default
// texts. The wire form belongs to the subclass (TNetReplyRFC for three-digit codes).
#pragma once

#include <memory>
#include <string>

#include "Objects.h"
#include "StringList.h"
#include "jovNetException.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetReplyError, ENetException);

class TNetReplies;
class TNetReply;

// A reply class as a value: how to make one, and whether a received line ends a reply of that class.
struct TNetReplyClass {
    TNetReply* (*Make)(TCollection* ACollection, TNetReplies* AReplyTexts) = nullptr;
    bool (*IsEndMarker)(const std::string& ALine) = nullptr;
};

template <typename T> TNetReplyClass NetReplyClassOf() {
    return {[](TCollection* ACollection, TNetReplies* AReplyTexts) -> TNetReply* {
                return New<T>(ACollection, AReplyTexts);
            },
            &T::IsEndMarker};
}

class TNetReply : public TCollectionItem {
public:
    explicit TNetReply(TCollection* ACollection) : TNetReply(ACollection, nullptr) {}
    // With the table that UpdateText takes default texts from (not owned).
    TNetReply(TCollection* ACollection, TNetReplies* AReplyTexts);

    // Where default texts are looked up; not owned.
    TNetReplies* ReplyTexts = nullptr;

    const std::string& Code() const { return FCode; }
    // Nothing when equal. Raises ENetException "Reply Code is not valid: %s" when the class refuses the
    // code and "Reply Code already exists: %s" when another reply of the owning collection has it;
    // otherwise clears the reply and takes the code.
    void SetCode(const std::string& AValue);
    // The code as a decimal number, 0 when it is not one; writing it writes the decimal text.
    int NumericCode() const;
    void SetNumericCode(int AValue);

    TStrings& Text() { return *FText; }
    const TStrings& Text() const { return *FText; }
    void SetText(const TStrings& AValue);

    // The wire form, rebuilt from Code and Text on every read.
    TStrings& FormattedReply();
    // Takes a received wire form apart into Code and Text.
    void SetFormattedReply(const TStrings& ALines) { ParseReplyLines(ALines); }

    // Text emptied and Code cleared.
    virtual void Clear();
    // Code, then Text from AText split into lines.
    void SetReply(const std::string& ACode, const std::string& AText);
    void SetReply(int ACode, const std::string& AText);
    // Fills an empty Text from ReplyTexts.
    void UpdateText();
    virtual bool ReplyExists() const { return !FCode.empty(); }
    [[noreturn]] virtual void RaiseReplyError() = 0;

    // Whether a received line ends a reply of this class; the plain reply knows no end marker.
    static bool IsEndMarker(const std::string&) { return false; }

    // Code, and a blank and the first Text line when there is one.
    std::string DisplayName() const override;
    // Copies Code and Text of another reply.
    void Assign(TPersistent* ASource) override;

protected:
    // The decimal value of a (trimmed) code, 0 when it is not made of decimal digits alone.
    static int DecimalCodeOf(const std::string& ACode);

    virtual bool ValidateReplyCode(const std::string&) const { return true; }
    // Fills the wire form; the plain reply has no code in it and gives the Text lines.
    virtual void GetFormattedReply(TStrings& AOut) const;
    // The plain reply takes the lines as its Text.
    virtual void ParseReplyLines(const TStrings& ALines);

private:
    std::string FCode;
    std::unique_ptr<TStringList> FText;
    std::unique_ptr<TStringList> FFormattedReply;
};

// A collection of replies of one class (the table of default texts).
class TNetReplies : public TOwnedCollection {
public:
    TNetReplies(TPersistent* AOwner, TNetReplyClass AReplyClass);

    TNetReplyClass ReplyClass() const { return FReplyClass; }

    TNetReply* Add() { return static_cast<TNetReply*>(TCollection::Add()); }
    // A new reply with SetReply; when the code is refused the new item is freed and the error propagates.
    TNetReply* Add(int ACode, const std::string& AText);
    TNetReply* Add(const std::string& ACode, const std::string& AText);
    TNetReply* Items(int AIndex) const { return static_cast<TNetReply*>(TCollection::Items(AIndex)); }

    // The first reply in collection order whose Code equals ACode exactly and that is not AIgnore;
    // nullptr for an empty ACode or when there is none.
    TNetReply* Find(const std::string& ACode, const TNetReply* AIgnore = nullptr) const;
    // When AReply's Text is empty, copies the Text of the reply found for its code.
    void UpdateText(TNetReply* AReply) const;

private:
    TNetReplyClass FReplyClass;
};

} // namespace jov
