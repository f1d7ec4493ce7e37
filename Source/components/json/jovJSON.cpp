/*
 * Holds JSON documents as lists of items, reads them from text, writes them back, and keeps a
 * registry of documents made without an owner. Read hands the text to a reader that fills the list
 * in place; an object or array becomes an item with its own nested document, and GetText walks
 * that tree back into text. Strings and numbers that were read stay in their source spelling until
 * an As... method converts them. A holder component keeps a document alive, and either the
 * component owner or the registry looks after that holder.
 */
#include "jovJSON.h"

#include "jovBase_Helpers.h"

#include "Lists.h"
#include "Unicode.h"
#include "jovWebSocket_Classes_SyncObjs.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace jov {

// ---- values --------------------------------------------------------------------------------------------

namespace {

// Locale-independent: the separator is always ".", whatever the process locale says.
std::string DoubleText(double v) {
    // JSON has no spelling for these; null keeps the text readable by every peer.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    // Fifteen significant digits hide binary rounding: 0.1 + 0.2 gives "0.3" rather than
    // "0.30000000000000004". Large values take an exponent, so 1e20 gives "1e+20". The buffer is
    // far longer than such a text can be.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    return std::string(buf, res.ptr);
}

} // namespace

std::string TjovJSONValue::AsString() const {
    struct V {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(int32_t v) const { return std::to_string(v); }
        std::string operator()(int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return DoubleText(v); }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
    };
    return std::visit(V{}, FData);
}

int64_t TjovJSONValue::AsInt64() const {
    struct V {
        int64_t operator()(std::monostate) const { return 0; }
        int64_t operator()(const std::string& s) const {
            // Stays 0 when the text has no leading digits or they do not fit in 64 bits, as
            // from_chars then leaves it alone. Trailing text is ignored, so "12abc" gives 12.
            // from_chars takes a minus but no plus, hence the step over "+" below.
            int64_t r = 0;
            const char* b = s.data();
            const char* e = s.data() + s.size();
            if (!s.empty() && s[0] == '+') ++b;
            auto res = std::from_chars(b, e, r);
            // "1.5e3" and the like: through the double.
            if (res.ec == std::errc() && res.ptr != e &&
                (*res.ptr == '.' || *res.ptr == 'e' || *res.ptr == 'E'))
                return (*this)(TjovJSONValue(s).AsDouble());
            return r;
        }
        int64_t operator()(int32_t v) const { return v; }
        int64_t operator()(int64_t v) const { return v; }
        int64_t operator()(double v) const {
            // Casting a double outside the int64 range is undefined, so anything from 9.2e18 up,
            // just under the real limit of about 9.223e18, gives 0, as do NaN and the infinities.
            // Other values lose their fraction towards zero: -2.9 gives -2.
            if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
            return static_cast<int64_t>(v);
        }
        int64_t operator()(bool v) const { return v ? 1 : 0; }
    };
    return std::visit(V{}, FData);
}

double TjovJSONValue::AsDouble() const {
    struct V {
        double operator()(std::monostate) const { return 0; }
        double operator()(const std::string& s) const {
            double r = 0;
            const char* b = s.data();
            if (!s.empty() && s[0] == '+') ++b;
            // Reads "." as the separator in any locale and ignores what follows the number:
            // "3.5kg" gives 3.5, and text with no number leaves 0.
            std::from_chars(b, s.data() + s.size(), r);
            return r;
        }
        double operator()(int32_t v) const { return v; }
        double operator()(int64_t v) const { return static_cast<double>(v); }
        double operator()(double v) const { return v; }
        double operator()(bool v) const { return v ? 1 : 0; }
    };
    return std::visit(V{}, FData);
}

// ---- escaping ------------------------------------------------------------------------------------------

std::string EscapeJSONText(std::string_view AText) {
    // The document's escaping differs from the helper's only in keeping character 127.
    return EscapeJSONString(AText, 127);
}

// ---- items ---------------------------------------------------------------------------------------------

std::shared_ptr<TjovJSON> TjovObjectJSON::NestedJSON() const {
    // Null when the item has no nested document or holds another implementation of the interface;
    // WriteItem then writes an empty list.
    return std::dynamic_pointer_cast<TjovJSON>(FJSONObject);
}

// Asking is enough to change the item: a missing nested document is made on the spot, and any type
// but a list turns into an object, so a string item asked here is afterwards written as "{}" and
// no longer from FValue.
IjovJSONRef TjovObjectJSON::GetJSONObject() {
    if (!FJSONObject) {
        FJSONObject = TjovJSON::Create(nullptr);
        if (FJSONType != jovJSONList) FJSONType = jovJSONObject;
    }
    return FJSONObject;
}

// Unlike GetJSONObject, this and the next four forwarders never make a nested document: on a plain
// item the getters give null or 0 and the setters drop what they were given.
IjovObjectJSONRef TjovObjectJSON::GetNode(const std::string& AName) const {
    return FJSONObject ? FJSONObject->GetNode(AName) : nullptr;
}

void TjovObjectJSON::SetNode(const std::string& AName, IjovObjectJSONRef AItem) {
    if (FJSONObject) FJSONObject->SetNode(AName, std::move(AItem));
}

IjovObjectJSONRef TjovObjectJSON::GetItem(int AIndex) const {
    return FJSONObject ? FJSONObject->GetItem(AIndex) : nullptr;
}

void TjovObjectJSON::SetItem(int AIndex, IjovObjectJSONRef AItem) {
    if (FJSONObject) FJSONObject->SetItem(AIndex, std::move(AItem));
}

int TjovObjectJSON::GetCount() const {
    return FJSONObject ? FJSONObject->GetCount() : 0;
}

TjovJSONValue TjovObjectJSON::GetValue() {
    switch (FJSONType) {
    case jovJSONObject:
        return TjovJSONValue(GetJSONObject()->GetText());
    case jovJSONList: {
        IjovJSONRef nested = GetJSONObject();
        // A nested document just made by GetJSONObject does not know it belongs to a list; without
        // this an empty one would come out as "{}" instead of "[]".
        nested->SetIsArray(true);
        return TjovJSONValue(nested->GetText());
    }
    default:
        return FValue;
    }
}

// ---- item list -----------------------------------------------------------------------------------------

TjovObjectJSONList::~TjovObjectJSONList() {
    // Releases the items last first; a vector's own destructor promises no order.
    while (!FItems.empty())
        FItems.pop_back();
}

// A linear search for an exact, case-sensitive match on the stored name; the first one wins. The
// reader adds members without looking for an earlier one, so after reading {"a":1,"a":2} the name
// "a" finds 1 and the second is reached by index.
std::shared_ptr<TjovObjectJSON> TjovObjectJSONList::Find(const std::string& AName) const {
    for (const auto& item : FItems)
        if (item->FName == AName) return item;
    return nullptr;
}

std::shared_ptr<TjovObjectJSON> TjovObjectJSONList::Get(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) return nullptr;
    return FItems[static_cast<size_t>(AIndex)];
}

// The new item takes over the position but keeps its own name, so it may no longer be found under
// AName. No match drops it. It must not be null, because Find reads the name of each entry;
// TjovJSON's setters filter null out first.
void TjovObjectJSONList::Replace(const std::string& AName, std::shared_ptr<TjovObjectJSON> AItem) {
    for (auto& item : FItems)
        if (item->FName == AName) {
            item = std::move(AItem);
            return;
        }
}

void TjovObjectJSONList::Replace(int AIndex, std::shared_ptr<TjovObjectJSON> AItem) {
    if (AIndex >= 0 && AIndex < Count()) FItems[static_cast<size_t>(AIndex)] = std::move(AItem);
}

// ---- reader --------------------------------------------------------------------------------------------

namespace {

// Both limits are process-wide. Read fetches each one once per call, so a change made during a
// read counts from the next one.
std::atomic<size_t> GMaxTextSize{cJSONDefaultMaxTextSize};
std::atomic<size_t> GMaxItems{cJSONDefaultMaxItems};

} // namespace

void SetJSONMaxTextSize(size_t AValue) {
    GMaxTextSize.store(AValue);
}

size_t GetJSONMaxTextSize() {
    return GMaxTextSize.load();
}

void SetJSONMaxItems(size_t AValue) {
    GMaxItems.store(AValue);
}

size_t GetJSONMaxItems() {
    return GMaxItems.load();
}

// Reads from one text shared by a document and the nested documents it makes on the way.
class TjovJSONReader {
public:
    TjovJSONReader(const std::string& AText, int AMaxDepth, size_t AMaxItems)
        : FText(AText), FMaxDepth(AMaxDepth), FMaxItems(AMaxItems) {}

    bool ReadObject(TjovJSON& ADoc, int ADepth);
    bool ReadArray(TjovJSON& ADoc, int ADepth);

private:
    bool AtEnd() const { return FPos >= FText.size(); }
    // Has no bounds check of its own: ask AtEnd first.
    char Cur() const { return FText[FPos]; }
    void SkipWhite();
    bool ReadString(std::string& AValue);
    bool ReadNumber(std::string& AValue);
    bool ReadWord(const char* AWord, size_t ALen);
    bool ReadValue(TjovJSON& ADoc, std::string& AName, TjovJSONtype& AType, std::string& AValue, int ADepth);
    bool ReadMembers(TjovJSON& ADoc, bool AArray, int ADepth);
    std::shared_ptr<TjovJSON> NewNested(const TjovJSON& AParent);
    // Called before each item is made, so a read over the limit stops before it builds more.
    void CountItem();

    // A reference, so the text must outlive the reader; Read keeps both within one call.
    const std::string& FText;
    size_t FPos = 0;
    int FMaxDepth;
    size_t FMaxItems;
    size_t FItems = 0; // every item of this read, nested documents included
};

void TjovJSONReader::CountItem() {
    // Exactly FMaxItems items are allowed: with a limit of 2 the third one throws. The exception
    // passes through all nested levels up to Read, which empties the document.
    if (++FItems > FMaxItems)
        throw EjovJSONError("JSON text holds more than the limit of " + std::to_string(FMaxItems) + " items");
}

void TjovJSONReader::SkipWhite() {
    while (!AtEnd()) {
        char c = Cur();
        if (c == 9 || c == 10 || c == 12 || c == 13 || c == 32) {
            ++FPos;
        } else if (c == '#') {
            // A comment stops before its line feed, which the outer loop then skips as white
            // space; without one it runs to the end of the text.
            while (!AtEnd() && Cur() != '\n')
                ++FPos;
        } else {
            break;
        }
    }
}

// Hands back the raw characters between the quotes with escapes still in place, so "a\"b" keeps
// its backslash and can be written out again unchanged. On success FPos is past the closing quote;
// on failure it is back where the string should have begun.
bool TjovJSONReader::ReadString(std::string& AValue) {
    SkipWhite();
    size_t start = FPos;
    if (AtEnd() || Cur() != '"') return false;
    ++FPos;
    size_t begin = FPos;
    while (!AtEnd()) {
        char c = Cur();
        // Escapes are stepped over as a whole below, so any quote reached here closes the string.
        if (c == '"') {
            AValue.assign(FText, begin, FPos - begin);
            ++FPos;
            return true;
        }
        if (c == '\\') {
            if (FPos + 1 < FText.size() && FText[FPos + 1] == 'u') {
                if (FText.size() - (FPos + 2) < 4) break;
                FPos += 6;
            } else {
                // Stepping over both characters keeps \" from closing the string. A backslash at
                // the very end takes FPos one past the size, which the >= in AtEnd covers.
                FPos += 2;
            }
            continue;
        }
        ++FPos;
    }
    FPos = start;
    return false;
}

// Checks the form only and keeps the spelling, so 0.10 stays "0.10" and long numbers lose no
// digits. A leading plus and leading zeros pass, as in +007; ".5" and "1." fail because digits are
// needed on both sides of the point.
bool TjovJSONReader::ReadNumber(std::string& AValue) {
    size_t start = FPos;
    auto digits = [&] {
        size_t from = FPos;
        while (!AtEnd() && Cur() >= '0' && Cur() <= '9')
            ++FPos;
        return FPos > from;
    };
    auto fail = [&] {
        FPos = start;
        return false;
    };
    if (!AtEnd() && (Cur() == '+' || Cur() == '-')) ++FPos;
    if (!digits()) return fail();
    if (!AtEnd() && Cur() == '.') {
        ++FPos;
        if (!digits()) return fail();
    }
    if (!AtEnd() && (Cur() == 'e' || Cur() == 'E')) {
        ++FPos;
        if (!AtEnd() && (Cur() == '+' || Cur() == '-')) ++FPos;
        if (!digits()) return fail();
    }
    AValue.assign(FText, start, FPos - start);
    return true;
}

// Compares without regard to case, so AWord must be lower case. FPos moves on even after a
// mismatch, but never past the end; ReadMembers puts it back when the value fails.
bool TjovJSONReader::ReadWord(const char* AWord, size_t ALen) {
    bool match = FText.size() - FPos >= ALen;
    for (size_t i = 0; match && i < ALen; ++i) {
        char c = FText[FPos + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        match = c == AWord[i];
    }
    FPos = std::min(FPos + ALen, FText.size());
    return match;
}

std::shared_ptr<TjovJSON> TjovJSONReader::NewNested(const TjovJSON& AParent) {
    auto doc = TjovJSON::Create(nullptr);
    // Lets the nested document keep its parent's depth limit if it is later given a text of its
    // own.
    doc->MaxDepth = AParent.MaxDepth;
    return doc;
}

// Works in two ways: a string, number, Boolean or null is only handed back as type and text for
// ReadMembers to add, while an object or array is built and added to ADoc here, and AName is used
// up.
bool TjovJSONReader::ReadValue(TjovJSON& ADoc, std::string& AName, TjovJSONtype& AType, std::string& AValue,
                               int ADepth) {
    SkipWhite();
    if (AtEnd()) return false;
    char c = Cur();
    switch (c) {
    case '"':
        AType = jovJSONString;
        return ReadString(AValue);
    case '+':
    case '-':
    case '0' ... '9':
        AType = jovJSONNumber;
        return ReadNumber(AValue);
    case 'f':
    case 'F':
        AType = jovJSONBoolean;
        AValue = "false";
        return ReadWord("false", 5);
    case 't':
    case 'T':
        AType = jovJSONBoolean;
        AValue = "true";
        return ReadWord("true", 4);
    case 'n':
    case 'N':
        AType = jovJSONNull;
        AValue = "null";
        return ReadWord("null", 4);
    case '[':
    case '{': {
        bool array = c == '[';
        AType = array ? jovJSONList : jovJSONObject;
        // Read starts at depth 1, the outermost document. With a limit of 2, [[1]] is read, while
        // the innermost list of [[[1]]] is refused. This also bounds the recursion, and a refusal
        // is an ordinary failure, not an exception.
        if (ADepth >= FMaxDepth) return false;
        CountItem();
        auto item = std::make_shared<TjovObjectJSON>();
        item->FName = std::move(AName);
        item->FJSONType = AType;
        auto nested = NewNested(ADoc);
        item->FJSONObject = nested;
        bool ok = array ? ReadArray(*nested, ADepth + 1) : ReadObject(*nested, ADepth + 1);
        // Added even when the nested read failed, so what came before the fault is kept: {"a":[1,2
        // leaves "a" with two items. The false result then ends every enclosing level.
        ADoc.Data().Add(std::move(item));
        AName.clear();
        return ok;
    }
    default:
        return false;
    }
}

bool TjovJSONReader::ReadMembers(TjovJSON& ADoc, bool AArray, int ADepth) {
    const char open = AArray ? '[' : '{';
    const char close = AArray ? ']' : '}';
    SkipWhite();
    size_t start = FPos;
    if (AtEnd() || Cur() != open) return false;
    ++FPos;
    ADoc.FIsArray = AArray;
    for (;;) {
        SkipWhite();
        if (AtEnd()) break;
        if (Cur() == close) {
            ++FPos;
            return true;
        }
        std::string name;
        if (!AArray) {
            if (!ReadString(name)) break;
            SkipWhite();
            if (AtEnd() || Cur() != ':') break;
            ++FPos;
        }
        TjovJSONtype type = jovJSONUndefined;
        std::string value;
        if (!ReadValue(ADoc, name, type, value, ADepth)) break;
        // Objects and lists were already added by ReadValue; adding them here too would double
        // them.
        if (type == jovJSONString || type == jovJSONNumber || type == jovJSONBoolean || type == jovJSONNull) {
            CountItem();
            auto item = std::make_shared<TjovObjectJSON>();
            item->FName = std::move(name);
            item->FJSONType = type;
            item->FValue = TjovJSONValue(std::move(value));
            ADoc.Data().Add(std::move(item));
        }
        SkipWhite();
        // The comma is optional, and one may stand before the closing bracket: [1 2] and [1,2,]
        // both give two items. A second comma in a row is no value, so [1,,2] stops after the 1.
        if (!AtEnd() && Cur() == ',') ++FPos;
    }
    FPos = start;
    return false;
}

bool TjovJSONReader::ReadObject(TjovJSON& ADoc, int ADepth) {
    return ReadMembers(ADoc, false, ADepth);
}

bool TjovJSONReader::ReadArray(TjovJSON& ADoc, int ADepth) {
    return ReadMembers(ADoc, true, ADepth);
}

// ---- documents -----------------------------------------------------------------------------------------

std::shared_ptr<TjovJSON> TjovJSON::Create(TComponent* AOwner) {
    auto doc = std::make_shared<TjovJSON>();
    if (AOwner) {
        // The holder owns a share of the document, while the link back does not own the holder, so
        // the two never keep each other alive.
        auto* holder = New<TjovOwnerComponent>(AOwner);
        holder->FInstance = doc;
        doc->FHolder = holder;
    }
    return doc;
}

TjovJSON::~TjovJSON() = default;

TjovObjectJSONList& TjovJSON::Data() {
    // The list is made on first use; the getters treat a missing one as empty. The reference
    // returned is good until Clear.
    if (!FData) FData = std::make_unique<TjovObjectJSONList>();
    return *FData;
}

int TjovJSON::GetCount() const {
    return FData ? FData->Count() : 0;
}

IjovObjectJSONRef TjovJSON::GetNode(const std::string& AName) const {
    return FData ? FData->Find(AName) : nullptr;
}

void TjovJSON::SetNode(const std::string& AName, IjovObjectJSONRef AItem) {
    // Null and items of another implementation come out null from the cast and are ignored, which
    // keeps null out of the list.
    auto item = std::dynamic_pointer_cast<TjovObjectJSON>(AItem);
    if (FData && item) FData->Replace(AName, std::move(item));
}

IjovObjectJSONRef TjovJSON::GetItem(int AIndex) const {
    return FData ? FData->Get(AIndex) : nullptr;
}

void TjovJSON::SetItem(int AIndex, IjovObjectJSONRef AItem) {
    auto item = std::dynamic_pointer_cast<TjovObjectJSON>(AItem);
    if (FData && item) FData->Replace(AIndex, std::move(item));
}

std::shared_ptr<TjovObjectJSON> TjovJSON::AddItem(const std::string& AName, const TjovJSONValue& AValue,
                                                  TjovJSONtype AType) {
    if (auto existing = Data().Find(AName)) {
        existing->FValue = AValue;
        return existing;
    }
    auto item = std::make_shared<TjovObjectJSON>();
    item->FName = EscapeStrings ? EscapeJSONText(AName) : AName;
    item->FJSONType = AType;
    switch (AType) {
    case jovJSONBoolean: {
        std::string text = AValue.AsString();
        // Lower case is the only spelling JSON has, so a caller's "True" is stored as "true".
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        item->FValue = TjovJSONValue(std::move(text));
        break;
    }
    case jovJSONObject:
    case jovJSONList: {
        auto nested = TjovJSON::Create(nullptr);
        nested->MaxDepth = MaxDepth;
        item->FJSONObject = nested;
        // Runs before the item joins this document, so a text over a limit throws and leaves the
        // list as it was. The nested text is counted by itself, from 0.
        nested->Read(AValue.AsString());
        break;
    }
    case jovJSONString: {
        std::string text = AValue.AsString();
        if (EscapeStrings) text = EscapeJSONText(text);
        // Text that starts like JSON is embedded as it is.
        if (!text.empty() && (text[0] == '{' || text[0] == '[')) item->FQuoted = false;
        item->FValue = TjovJSONValue(std::move(text));
        break;
    }
    default:
        // Numbers keep the type they came in, so an int64 is written in full rather than through a
        // double.
        item->FValue = AValue;
        break;
    }
    Data().Add(item);
    return item;
}

IjovObjectJSONRef TjovJSON::AddPair(const std::string& AName, const std::string& AValue) {
    return AddItem(AName, TjovJSONValue(AValue), jovJSONString);
}

IjovObjectJSONRef TjovJSON::AddPair(const std::string& AName, int32_t AValue) {
    return AddItem(AName, TjovJSONValue(AValue), jovJSONNumber);
}

IjovObjectJSONRef TjovJSON::AddPair(const std::string& AName, int64_t AValue) {
    return AddItem(AName, TjovJSONValue(AValue), jovJSONNumber);
}

IjovObjectJSONRef TjovJSON::AddPair(const std::string& AName, double AValue) {
    return AddItem(AName, TjovJSONValue(AValue), jovJSONNumber);
}

IjovObjectJSONRef TjovJSON::AddPair(const std::string& AName, bool AValue) {
    return AddItem(AName, TjovJSONValue(std::string(AValue ? "true" : "false")), jovJSONBoolean);
}

IjovObjectJSONRef TjovJSON::AddObject(const std::string& AName, const std::string& AText) {
    return AddItem(AName, TjovJSONValue(AText), jovJSONObject);
}

IjovObjectJSONRef TjovJSON::AddArray(const std::string& AName, const std::string& AText) {
    return AddItem(AName, TjovJSONValue(AText), jovJSONList);
}

void TjovJSON::Clear() {
    // FIsArray stays, so a cleared array still writes "[]"; Read resets the flag itself.
    FData.reset();
}

void TjovJSON::Read(const std::string& AText) {
    // Comes before the size check, so even a refused text leaves the document empty rather than
    // with its old items.
    Clear();
    FIsArray = false;
    const size_t maxText = GetJSONMaxTextSize();
    if (AText.size() > maxText)
        throw EjovJSONError("JSON text is larger than the limit of " + std::to_string(maxText) + " bytes");
    // The reader's result is not looked at. Malformed text raises nothing and keeps the items
    // before the fault: {"a":1,"b":x} leaves just "a". Text after the closing bracket is ignored.
    TjovJSONReader reader(AText, MaxDepth, GetJSONMaxItems());
    try {
        // Only the very first character decides; a blank in front means an object.
        if (!AText.empty() && AText[0] == '[') {
            FIsArray = true;
            reader.ReadArray(*this, 1);
        } else {
            reader.ReadObject(*this, 1);
        }
    } catch (...) {
        // No part of a text over a limit is kept, and its items go at once.
        Clear();
        FIsArray = false;
        throw;
    }
}

std::string TjovJSON::GetText() {
    int count = GetCount();
    if (count == 0) return FIsArray ? "[]" : "{}";
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i == 0) out += FIsArray ? '[' : '{';
        out += WriteItem(*FData->Get(i), FIsArray);
        // An item of an unknown type writes nothing and leaves the earlier comma last; the test on
        // out.back() keeps a second one from following it.
        if (i == count - 1)
            out += FIsArray ? ']' : '}';
        else if (out.back() != ',')
            out += ',';
    }
    return out;
}

std::string TjovJSON::WriteItem(const TjovObjectJSON& AItem, bool AInArray) {
    std::string name = AInArray ? std::string() : "\"" + AItem.FName + "\":";
    switch (AItem.FJSONType) {
    case jovJSONObject:
        return name + (AItem.FJSONObject ? AItem.FJSONObject->GetText() : std::string("{}"));
    case jovJSONList: {
        std::string out = AItem.FName.empty() ? std::string() : "\"" + AItem.FName + "\":";
        out += '[';
        if (auto nested = AItem.NestedJSON()) {
            // The elements are written here rather than through the nested GetText, so the
            // brackets are square whatever its FIsArray says. AddArray with an empty text leaves
            // that flag false and still gives "[]".
            for (int i = 0; i < nested->GetCount(); ++i) {
                if (i > 0) out += ',';
                out += nested->WriteItem(*nested->FData->Get(i), true);
            }
        }
        out += ']';
        return out;
    }
    case jovJSONString: {
        std::string text = AItem.FValue.AsString();
        // Text that already begins with a quote is taken as quoted. A string from the reader never
        // does, since a quote inside it is stored with its backslash, so it gets its quotes back
        // here.
        if (AItem.FQuoted && (text.empty() || text[0] != '"')) text = "\"" + text + "\"";
        return name + text;
    }
    case jovJSONNumber: {
        std::string text = AItem.FValue.AsString();
        // Number text may arrive with a decimal comma: "3,5" is written as 3.5.
        for (char& c : text)
            if (c == ',') c = '.';
        return name + text;
    }
    case jovJSONBoolean:
    case jovJSONNull:
        return name + AItem.FValue.AsString();
    default:
        return {};
    }
}

TjovOwnerComponent::~TjovOwnerComponent() {
    // Clears the link only if it still points here; a document that has since been given another
    // holder keeps that one. Otherwise FreeJSONInstance could free a holder that is already gone.
    if (auto doc = std::dynamic_pointer_cast<TjovJSON>(FInstance))
        if (doc->FHolder == this) doc->FHolder = nullptr;
}

// ---- registry ------------------------------------------------------------------------------------------

namespace {

std::atomic<TjovJSONClass> GJSONClass{&TjovJSON::Create};
std::mutex GRegistryStart;
std::atomic<TjovThreadList*> GRegistry{nullptr};

TjovThreadList& Registry() {
    TjovThreadList* list = GRegistry.load();
    if (!list) {
        // Lets documents be made before the library start-up has run. Threads that arrive together
        // still get one list, because StartUpJSONUnit looks again under its lock.
        StartUpJSONUnit();
        list = GRegistry.load();
    }
    return *list;
}

} // namespace

void SetJSONClass(TjovJSONClass AClass) {
    GJSONClass.store(AClass);
}

TjovJSONClass GetJSONClass() {
    return GJSONClass.load();
}

void StartUpJSONUnit() {
    std::lock_guard lock(GRegistryStart);
    if (!GRegistry.load()) GRegistry.store(New<TjovThreadList>());
}

void ShutDownJSONUnit() {
    std::lock_guard lock(GRegistryStart);
    // Taken out first, so that later callers find no registry while this one is emptied.
    TjovThreadList* list = GRegistry.exchange(nullptr);
    if (!list) return;
    TList* items = list->LockList();
    while (items->Count() > 0) {
        auto* holder = static_cast<TjovOwnerComponent*>(items->Items(items->Count() - 1));
        items->Delete(items->Count() - 1);
        // Only the registry's share goes; a document that a caller still refers to lives on, with
        // its link to the holder cleared.
        Free(holder);
    }
    list->UnlockList();
    // No other thread may still be using the registry here, since a list pointer it fetched
    // earlier dies with this call.
    Free(list);
}

IjovJSONRef NewJSONInstance(TComponent* AOwner) {
    TjovJSONClass cls = GJSONClass.load();
    if (!cls) return nullptr;
    if (AOwner) return cls(AOwner);
    std::shared_ptr<TjovJSON> doc = cls(nullptr);
    if (!doc) return nullptr;
    // The registry's holder keeps the document alive even after the caller drops its reference,
    // until FreeJSONInstance or ShutDownJSONUnit.
    auto* holder = New<TjovOwnerComponent>(nullptr);
    holder->FInstance = doc;
    doc->FHolder = holder;
    TjovThreadList& list = Registry();
    list.LockList()->Add(holder);
    list.UnlockList();
    return doc;
}

void FreeJSONInstance(IjovJSONRef& AJSON) {
    if (!AJSON) return;
    TjovOwnerComponent* found = nullptr;
    // Reads the pointer directly instead of calling Registry, so freeing a document after shutdown
    // does not make a new registry.
    if (TjovThreadList* list = GRegistry.load()) {
        TList* items = list->LockList();
        for (int i = 0; i < items->Count(); ++i) {
            auto* holder = static_cast<TjovOwnerComponent*>(items->Items(i));
            if (holder->FInstance == AJSON) found = holder;
            if (found) {
                items->Delete(i);
                break;
            }
        }
        list->UnlockList();
    }
    if (found) {
        // Done after the list is unlocked, so the holder's destructor does not run under the
        // registry lock.
        Free(found);
    } else if (auto doc = std::dynamic_pointer_cast<TjovJSON>(AJSON)) {
        // A document with a component owner: its holder lets go now instead of with the owner.
        if (doc->FHolder) Free(doc->FHolder);
    }
    // Drops the caller's own share; the document itself goes once no other reference is left.
    AJSON.reset();
}

// Counts the documents without a component owner; the others never enter the registry.
int JSONInstanceCount() {
    TjovThreadList* list = GRegistry.load();
    if (!list) return 0;
    int n = list->LockList()->Count();
    list->UnlockList();
    return n;
}

} // namespace jov
