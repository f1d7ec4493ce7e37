// The header list of the HTTP and MIME code: raw header lines in order, read and written by header name.
// A header is one "Name: value" line, optionally followed by continuation lines that begin with a blank
// or a tab; reading unfolds them, writing folds long values into them.
//
// The list is a TStringList, so the plain line protocol (Add, Insert, Put, Text, SetText) still works on
// raw lines. Names(), Values(), SetValue() and NameValueSeparator hide the '='-based members of TStrings
// with the header forms; IndexOfName is overridden, so it answers by header name through a TStrings too.
#pragma once

#include <climits>
#include <string>
#include <string_view>

#include "StringList.h"
#include "Text.h"
#include "jovNetException.h"
#include "jovNetGlobalProtocols.h"

namespace jov {

// A header name or value that would end its line early (CR, LF) or be cut short (NUL).
JOV_DECLARE_NET_EXCEPTION(ENetInvalidHeaderText, ENetException);

// Raises ENetInvalidHeaderText when the text holds CR, LF or NUL; `what` names the text in the message.
void CheckHeaderText(std::string_view text, std::string_view what);

// SameText for header names: the same answer, with ASCII texts (every header name) compared in place.
inline bool SameHeaderName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Names are mostly written as they are looked for: one comparison of the bytes settles those (a
    // name of the same length but another first letter is left to the loop).
    if (!a.empty() && a[0] == b[0] && a == b) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        // Latin-1 letters fold too: those go the general way.
        if ((ca | cb) >= 0x80) return SameText(a, b);
        if (ca != cb && ((ca | 0x20) != (cb | 0x20) || (ca | 0x20) < 'a' || (ca | 0x20) > 'z')) return false;
    }
    return true;
}

class TNetHeaderList : public TStringList {
public:
    explicit TNetHeaderList(TNetHeaderQuotingType AQuoteType);

    // (The narrow members fill the word the list leaves after its last; a list is made for every request.)
    int FoldLength = 78;
    // Put between name and value when a line is built; its right-trimmed form separates them when read.
    std::string NameValueSeparator = ": ";
    TNetHeaderQuotingType QuoteType;
    // Reading a value also takes the continuation lines that follow it.
    bool UnfoldLines = true;
    // Writing a value breaks it into continuation lines at FoldLength (above).
    bool FoldLines = true;

    // Appends a header (folded when FoldLines is on); nothing when either text is empty.
    void AddValue(std::string_view AName, std::string_view AValue);

    // The name part of line Index: the text before the first separator, not trimmed ('' without one).
    std::string Names(int Index) const;
    // The value of the first header with that name (ignoring case), or ''.
    std::string Values(std::string_view AName) const;
    // Sets the first header of that name (appending one when there is none); an empty value removes
    // that header and its continuation lines. Other headers of the same name stay.
    void SetValue(std::string_view AName, std::string_view AValue);
    // Index of the first line whose name equals AName ignoring case; -1 when there is none.
    int IndexOfName(std::string_view AName) const override;

    // The values of several headers at once, each as Values would give it, found in one pass over the
    // lines (at most 32 names). AIndexes, when given, gets the line of each (IndexOfName's answer).
    void ValuesOf(const std::string_view* ANames, std::string* AValues, int ACount,
                  int* AIndexes = nullptr) const;

    // Appends the value of every header with that name, in order; nothing for a nil ADest.
    void Extract(std::string_view AName, TStrings* ADest) const;
    // Calls AFunc with the value of every header with that name, in order (what Extract appends).
    template <typename F> void ForEachValue(std::string_view AName, F&& AFunc) const {
        const std::string sep = ReadSeparator();
        const int count = Count();
        int i = 0;
        while (i < count) {
            const std::string_view line = StringView(i);
            const size_t p = sep.empty() ? std::string_view::npos : line.find(sep);
            if (SameHeaderName(p == std::string_view::npos ? std::string_view() : line.substr(0, p), AName))
                AFunc(ReadValueAt(i));
            else
                i = NextHeaderIndex(i);
        }
    }
    // Adds one header for each name=value line of a plain list.
    void AddStdValues(TStrings* ASrc);
    // Appends each header to ADest as a name=value line (ADest's separator), the value unfolded.
    void ConvertToStdValues(TStrings* ADest) const;

    // A header list is copied line by line; any other list goes through AddStdValues.
    void AddStrings(TStrings* ASrc) override;
    // A plain string list receives the headers as name=value lines; other targets are refused.
    void AssignTo(TPersistent* ADest) override;

    // A parameter of a header value ("charset" of "Content-Type"); writing an empty value removes it.
    std::string Params(std::string_view AName, std::string_view AParam) const;
    void SetParams(std::string_view AName, std::string_view AParam, std::string_view AValue);
    // Everything after the media type: the trimmed text after the first ";". Writing keeps the media
    // type and replaces the rest; an absent header stays absent.
    std::string AllParams(std::string_view AName) const;
    void SetAllParams(std::string_view AName, std::string_view AValue);
    // How the parameters of that header are quoted (MIME rules for Content-Type and Content-Disposition
    // in a mail list, RFC 822 ones for other headers of a MIME list).
    TNetHeaderQuotingType ParamQuoting(std::string_view AName) const;

protected:
    // The value of the header at index, unfolded when UnfoldLines is on; index moves to the next header.
    std::string ReadValueAt(int& index) const;
    // Index of the line after the header at index and its continuation lines.
    int NextHeaderIndex(int index) const;
    // Deletes the continuation lines that follow line index.
    void DeleteContinuationLines(int index);
    // Folds the line into place at index (the first piece replaces the line there).
    void FoldLineInto(int index, const std::string& line);

private:
    std::string ReadSeparator() const;
};

} // namespace jov
