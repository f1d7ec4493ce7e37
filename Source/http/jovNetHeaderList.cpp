#include "jovNetHeaderList.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Text.h"
#include "jovNetGlobal.h"

namespace jov {

namespace {

bool IsContinuationLine(std::string_view line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The separator's right-trimmed form, as lines are read with it; a view into ASeparator.
std::string_view ReadSeparatorOf(const std::string& ASeparator) {
    size_t e = ASeparator.size();
    while (e > 0 && static_cast<unsigned char>(ASeparator[e - 1]) <= 0x20)
        --e;
    return std::string_view(ASeparator.data(), e);
}

// The name part of a line: the text before the first separator, empty without one.
std::string_view NameOfLine(std::string_view ALine, std::string_view ASeparator) {
    if (ASeparator.empty()) return {};
    // The usual ":" is looked for as one character (a single search instead of one per candidate).
    const size_t p = ASeparator.size() == 1 ? ALine.find(ASeparator[0]) : ALine.find(ASeparator);
    return p == std::string_view::npos ? std::string_view() : ALine.substr(0, p);
}


void TrimInPlace(std::string& s) {
    size_t e = s.size();
    while (e > 0 && static_cast<unsigned char>(s[e - 1]) <= 0x20)
        --e;
    s.resize(e);
    size_t b = 0;
    while (b < s.size() && static_cast<unsigned char>(s[b]) <= 0x20)
        ++b;
    if (b > 0) s.erase(0, b);
}

} // namespace

void CheckHeaderText(std::string_view text, std::string_view what) {
    if (HasLineBreak(text))
        throw ENetInvalidHeaderText("Invalid character (CR, LF or NUL) in header " + std::string(what));
}

TNetHeaderList::TNetHeaderList(TNetHeaderQuotingType AQuoteType) : QuoteType(AQuoteType) {
    // HTTP header lines are not folded: obsolete line folding is refused by many peers.
    if (AQuoteType == QuoteHTTP) FoldLength = INT_MAX;
}

std::string TNetHeaderList::ReadSeparator() const {
    return std::string(ReadSeparatorOf(NameValueSeparator));
}

std::string TNetHeaderList::Names(int Index) const {
    return std::string(NameOfLine(StringView(Index), ReadSeparatorOf(NameValueSeparator)));
}

int TNetHeaderList::IndexOfName(std::string_view AName) const {
    // Every header lookup runs through here: the lines are looked at where the list keeps them.
    const std::string_view sep = ReadSeparatorOf(NameValueSeparator);
    const int count = Count();
    if (sep.size() == 1 && !AName.empty()) {
        // A line's name is AName only when its first separator stands right after as many characters:
        // each line is looked at there instead of searched for its separator.
        const char separator = sep[0];
        const size_t n = AName.size();
        for (int i = 0; i < count; ++i) {
            const std::string_view line = StringView(i);
            if (line.size() > n && line[n] == separator &&
                std::memchr(line.data(), separator, n) == nullptr && SameHeaderName(line.substr(0, n), AName))
                return i;
        }
        return -1;
    }
    for (int i = 0; i < count; ++i)
        if (SameHeaderName(NameOfLine(StringView(i), sep), AName)) return i;
    return -1;
}

void TNetHeaderList::ValuesOf(const std::string_view* ANames, std::string* AValues, int ACount,
                              int* AIndexes) const {
    // The first line of each name, found in one pass over the lines instead of one pass per name.
    constexpr int CMaxNames = 32;
    JOV_ASSERT(ACount >= 0 && ACount <= CMaxNames);
    int at[CMaxNames];
    for (int k = 0; k < ACount; ++k)
        at[k] = -1;
    // The names are chained by length, so a line is compared only with the names as long as its own.
    constexpr int CBuckets = 32;
    int first[CBuckets];
    int next[CMaxNames];
    for (int b = 0; b < CBuckets; ++b)
        first[b] = -1;
    for (int k = ACount - 1; k >= 0; --k) {
        const int b = static_cast<int>(ANames[k].size() % CBuckets);
        next[k] = first[b];
        first[b] = k;
    }
    const std::string_view sep = ReadSeparatorOf(NameValueSeparator);
    int left = ACount;
    const int count = Count();
    for (int i = 0; i < count && left > 0; ++i) {
        const std::string_view name = NameOfLine(StringView(i), sep);
        for (int k = first[name.size() % CBuckets]; k >= 0; k = next[k])
            if (at[k] < 0 && SameHeaderName(name, ANames[k])) {
                at[k] = i;
                --left;
            }
    }
    for (int k = 0; k < ACount; ++k) {
        int i = at[k];
        if (AIndexes != nullptr) AIndexes[k] = i;
        if (i < 0)
            AValues[k].clear();
        else
            AValues[k] = ReadValueAt(i);
    }
}

int TNetHeaderList::NextHeaderIndex(int index) const {
    ++index;
    const int count = Count();
    if (UnfoldLines)
        while (index < count && IsContinuationLine(StringView(index)))
            ++index;
    return index;
}

std::string TNetHeaderList::ReadValueAt(int& index) const {
    if (index < 0 || index >= Count()) {
        index = Count();
        return std::string();
    }
    const std::string_view line = StringView(index);
    const std::string_view sep = ReadSeparatorOf(NameValueSeparator);
    const size_t p = sep.empty()       ? std::string_view::npos
                     : sep.size() == 1 ? line.find(sep[0])
                                       : line.find(sep);
    std::string_view first = p == std::string_view::npos ? line : line.substr(p + sep.size());
    ++index;
    if (!UnfoldLines) return TrimLeft(first);
    // value := Trim(value) + " " + Trim(next) for each continuation line, then Trim(value), in one
    // string.
    std::string value(TrimView(first));
    const int count = Count();
    bool joined = false;
    while (index < count) {
        const std::string_view next = StringView(index);
        if (!IsContinuationLine(next)) break;
        TrimInPlace(value);
        value += ' ';
        value += TrimView(next);
        joined = true;
        ++index;
    }
    // A single line is trimmed already.
    if (joined) TrimInPlace(value);
    return value;
}

std::string TNetHeaderList::Values(std::string_view AName) const {
    int i = IndexOfName(AName);
    if (i < 0) return std::string();
    return ReadValueAt(i);
}

void TNetHeaderList::DeleteContinuationLines(int index) {
    while (index + 1 < Count() && IsContinuationLine(StringView(index + 1)))
        Delete(index + 1);
}

void TNetHeaderList::FoldLineInto(int index, const std::string& line) {
    // A line shorter than the fold column, with no line break of its own, stays whole: the wrapper
    // would hand it back as it is (HTTP lists never fold, so every line of theirs comes here).
    if (line.size() < static_cast<size_t>(std::max(FoldLength, 0)) && line.find('\r') == std::string::npos) {
        size_t e = line.size();
        while (e > 0 && static_cast<unsigned char>(line[e - 1]) <= 0x20)
            --e;
        Put(index, std::string_view(line).substr(0, e));
        return;
    }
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
    ForEachValue(AName, [ADest](const std::string& AValue) { ADest->Add(AValue); });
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
