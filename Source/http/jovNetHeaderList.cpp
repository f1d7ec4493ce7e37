#include "jovNetHeaderList.h"

#include <vector>

#include "Text.h"
#include "jovNetGlobal.h"

namespace jov {

namespace {

bool IsContinuationLine(const std::string& line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

} // namespace

void CheckHeaderText(std::string_view text, std::string_view what) {
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            throw ENetInvalidHeaderText("Invalid character (CR, LF or NUL) in header " + std::string(what));
    }
}

TNetHeaderList::TNetHeaderList(TNetHeaderQuotingType AQuoteType) : QuoteType(AQuoteType) {
    // HTTP header lines are not folded: obsolete line folding is refused by many peers.
    if (AQuoteType == QuoteHTTP) FoldLength = INT_MAX;
}

std::string TNetHeaderList::ReadSeparator() const {
    return TrimRight(NameValueSeparator);
}

std::string TNetHeaderList::Names(int Index) const {
    const std::string line = Strings(Index);
    const std::string sep = ReadSeparator();
    if (sep.empty()) return std::string();
    const size_t p = line.find(sep);
    return p == std::string::npos ? std::string() : line.substr(0, p);
}

int TNetHeaderList::IndexOfName(std::string_view AName) const {
    // Names(i) for each line, without its two copies per line: every header lookup of a response runs
    // through here.
    const std::string sep = ReadSeparator();
    for (int i = 0; i < Count(); ++i) {
        const std::string line = Strings(i);
        const size_t p = sep.empty() ? std::string::npos : line.find(sep);
        if (SameText(p == std::string::npos ? std::string_view() : std::string_view(line).substr(0, p),
                     AName))
            return i;
    }
    return -1;
}

int TNetHeaderList::NextHeaderIndex(int index) const {
    ++index;
    if (UnfoldLines)
        while (index < Count() && IsContinuationLine(Strings(index)))
            ++index;
    return index;
}

std::string TNetHeaderList::ReadValueAt(int& index) const {
    if (index < 0 || index >= Count()) {
        index = Count();
        return std::string();
    }
    const std::string line = Strings(index);
    const std::string sep = ReadSeparator();
    const size_t p = sep.empty() ? std::string::npos : line.find(sep);
    std::string value = TrimLeft(p == std::string::npos ? std::string_view(line)
                                                        : std::string_view(line).substr(p + sep.size()));
    ++index;
    if (UnfoldLines) {
        while (index < Count()) {
            const std::string next = Strings(index);
            if (!IsContinuationLine(next)) break;
            value = Trim(value) + " " + Trim(next);
            ++index;
        }
        value = Trim(value);
    }
    return value;
}

std::string TNetHeaderList::Values(std::string_view AName) const {
    int i = IndexOfName(AName);
    if (i < 0) return std::string();
    return ReadValueAt(i);
}

void TNetHeaderList::DeleteContinuationLines(int index) {
    while (index + 1 < Count() && IsContinuationLine(Strings(index + 1)))
        Delete(index + 1);
}

void TNetHeaderList::FoldLineInto(int index, const std::string& line) {
    const std::string wrapped = WrapLongLine(line, "\r\n ", "\t ,", FoldLength);
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t p = wrapped.find("\r\n", start);
        pieces.push_back(
            TrimRight(std::string_view(wrapped).substr(start, p == std::string::npos ? p : p - start)));
        if (p == std::string::npos) break;
        start = p + 2;
    }
    BeginUpdate();
    try {
        Put(index, pieces[0]);
        for (size_t k = 1; k < pieces.size(); ++k)
            Insert(index + static_cast<int>(k), pieces[k]);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TNetHeaderList::AddValue(std::string_view AName, std::string_view AValue) {
    if (AName.empty() || AValue.empty()) return;
    CheckHeaderText(AName, "name");
    CheckHeaderText(AValue, "value");
    const std::string line = std::string(AName) + NameValueSeparator + std::string(AValue);
    if (FoldLines)
        FoldLineInto(Add(""), line);
    else
        Add(line);
}

void TNetHeaderList::SetValue(std::string_view AName, std::string_view AValue) {
    // An empty name would match the continuation lines (they have no separator).
    if (AName.empty()) return;
    CheckHeaderText(AName, "name");
    CheckHeaderText(AValue, "value");
    int i = IndexOfName(AName);
    // The continuation lines belong to the old value whenever reading unfolds them, so they go with it;
    // left behind they would be read as part of the new value.
    const bool dropContinuations = FoldLines || UnfoldLines;
    if (AValue.empty()) {
        if (i >= 0) {
            if (dropContinuations) DeleteContinuationLines(i);
            Delete(i);
        }
        return;
    }
    if (i < 0) i = Add("");
    if (dropContinuations) DeleteContinuationLines(i);
    const std::string line = std::string(AName) + NameValueSeparator + std::string(AValue);
    if (FoldLines)
        FoldLineInto(i, line);
    else
        Put(i, line);
}

void TNetHeaderList::Extract(std::string_view AName, TStrings* ADest) const {
    if (!ADest) return;
    int i = 0;
    while (i < Count()) {
        if (SameText(Names(i), AName))
            ADest->Add(ReadValueAt(i));
        else
            i = NextHeaderIndex(i);
    }
}

void TNetHeaderList::AddStdValues(TStrings* ASrc) {
    if (!ASrc) return;
    BeginUpdate();
    try {
        for (int i = 0; i < ASrc->Count(); ++i)
            AddValue(ASrc->Names(i), ASrc->ValueFromIndex(i));
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TNetHeaderList::ConvertToStdValues(TStrings* ADest) const {
    if (!ADest) return;
    ADest->BeginUpdate();
    try {
        int i = 0;
        while (i < Count()) {
            const std::string name = Names(i);
            AddNameValue(ADest, name, ReadValueAt(i));
        }
    } catch (...) {
        ADest->EndUpdate();
        throw;
    }
    ADest->EndUpdate();
}

void TNetHeaderList::AddStrings(TStrings* ASrc) {
    if (!ASrc) return;
    if (dynamic_cast<TNetHeaderList*>(ASrc)) {
        BeginUpdate();
        try {
            for (int i = 0; i < ASrc->Count(); ++i)
                Add(ASrc->Strings(i));
        } catch (...) {
            EndUpdate();
            throw;
        }
        EndUpdate();
    } else {
        AddStdValues(ASrc);
    }
}

void TNetHeaderList::AssignTo(TPersistent* ADest) {
    auto* dest = dynamic_cast<TStrings*>(ADest);
    if (dest && !dynamic_cast<TNetHeaderList*>(ADest)) {
        // An assignment replaces what the target held.
        dest->BeginUpdate();
        try {
            dest->Clear();
            ConvertToStdValues(dest);
        } catch (...) {
            dest->EndUpdate();
            throw;
        }
        dest->EndUpdate();
        return;
    }
    TStringList::AssignTo(ADest);
}

TNetHeaderQuotingType TNetHeaderList::ParamQuoting(std::string_view AName) const {
    const bool mimeHeader = SameText(AName, "Content-Type") || SameText(AName, "Content-Disposition");
    if (QuoteType == QuoteRFC822 && mimeHeader) return QuoteMIME;
    if (QuoteType == QuoteMIME && !mimeHeader) return QuoteRFC822;
    return QuoteType;
}

std::string TNetHeaderList::Params(std::string_view AName, std::string_view AParam) const {
    const std::string value = Values(AName);
    if (value.empty()) return std::string();
    return HeaderParamValue(value, AParam, ParamQuoting(AName));
}

void TNetHeaderList::SetParams(std::string_view AName, std::string_view AParam, std::string_view AValue) {
    CheckHeaderText(AName, "name");
    CheckHeaderText(AParam, "parameter name");
    CheckHeaderText(AValue, "parameter value");
    SetValue(AName, SetHeaderParam(Values(AName), AParam, AValue, ParamQuoting(AName)));
}

std::string TNetHeaderList::AllParams(std::string_view AName) const {
    const std::string value = Values(AName);
    const size_t p = value.find(';');
    return p == std::string::npos ? std::string() : Trim(std::string_view(value).substr(p + 1));
}

void TNetHeaderList::SetAllParams(std::string_view AName, std::string_view AValue) {
    CheckHeaderText(AName, "name");
    CheckHeaderText(AValue, "value");
    if (IndexOfName(AName) < 0) return;
    std::string value = HeaderMediaType(Values(AName));
    if (!AValue.empty()) value += "; " + std::string(AValue);
    SetValue(AName, value);
}

} // namespace jov
