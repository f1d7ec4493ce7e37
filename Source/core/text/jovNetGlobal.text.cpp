// Text search, comparison and number texts.
#include <sys/stat.h>

#include <cstdint>

#include "DateTime.h"
#include "StringList.h"
#include "Text.h"
#include "jovNetGlobal.h"

namespace jov {

namespace {

// The character at a 1-based position, or nullptr past the end.
const char* CharAt(std::string_view text, int position) {
    // A position below 1 is a mistake of the caller and raises, even for an empty text, while a
    // position past the end is an ordinary "no character".
    if (position < 1) ENetException::Toss("Invalid ACharPos");
    if (static_cast<size_t>(position) > text.size()) return nullptr;
    return &text[position - 1];
}

// An empty range gives false, so an empty text is never "all digits". The count is clipped to the
// text: asking for 4 characters of "12" tests just 2.
template <typename Pred> bool AllOf(std::string_view text, int count, int index, Pred pred) {
    const int n = CharsAvailable(text, count, index);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i)
        if (!pred(text[index - 1 + i])) return false;
    return true;
}

} // namespace

// For "abcdef" and index 4, 6 - 4 + 1 = 3 characters are left: a count of -1 or 5 gives 3, a count
// of 2 gives 2. The sum is done in 64 bits so that a large index cannot overflow it.
int CharsAvailable(std::string_view text, int count, int index) {
    JOV_ASSERT(index > 0);
    const int64_t left = static_cast<int64_t>(text.size()) - index + 1;
    if (left <= 0) return 0;
    if (count < 0 || count > left) return static_cast<int>(left);
    return count;
}

// Returns the text before the delimiter, or all of it when the delimiter is missing or empty. With
// deleteFetched, "key=value" split at "=" returns "key" and leaves "value", the delimiter being
// removed as well.
std::string ExtractToDelimiter(std::string& input, std::string_view delimiter, bool deleteFetched,
                               bool caseSensitive) {
    size_t pos = std::string::npos;
    if (!delimiter.empty()) {
        if (caseSensitive) {
            // The replaceable search function counts from 1 and uses 0 for "not found", so its
            // result is converted to the 0-based pos.
            const size_t found = GCaseSensitiveFind(delimiter, input);
            if (found != 0) pos = found - 1;
        } else
            pos = UpperCase(input).find(UpperCase(delimiter)); // ASCII folding keeps byte positions
    }
    if (pos == std::string::npos) {
        std::string result = input;
        if (deleteFetched) input.clear();
        return result;
    }
    std::string result = input.substr(0, pos);
    if (deleteFetched) input.erase(0, pos + delimiter.size());
    return result;
}

// The result counts from the start of text, not from start: "a" in "banana" from 3 is found at 4.
// A start below 1 is taken as 1.
int FindTextFrom(std::string_view sub, std::string_view text, int start) {
    if (sub.empty() || text.empty()) return 0;
    if (start < 1) start = 1;
    if (static_cast<size_t>(start) > text.size()) return 0;
    const size_t pos = text.find(sub, start - 1);
    return pos == std::string_view::npos ? 0 : static_cast<int>(pos) + 1;
}

int IndexInTextArray(std::string_view text, std::initializer_list<std::string_view> array,
                     bool caseSensitive) {
    int i = 0;
    for (const auto entry : array) {
        if (caseSensitive ? entry == text : TextEqualsNoCase(entry, text)) return i;
        ++i;
    }
    return -1;
}

int IndexInTextArray(std::string_view text, const std::vector<std::string>& array, bool caseSensitive) {
    for (size_t i = 0; i < array.size(); ++i)
        if (caseSensitive ? array[i] == text : TextEqualsNoCase(array[i], text)) return static_cast<int>(i);
    return -1;
}

// Counts from 0 with -1 for a miss, unlike IndexOfCharInSet, which counts from 1 with 0 for a
// miss.
int IndexOfCharInArray(char c, std::string_view chars) {
    const auto pos = chars.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::string ReplaceAllOccurrences(std::string_view text, std::string_view oldText, std::string_view newText) {
    // Two empty texts would otherwise enter the same-length loop and never leave it, since an
    // empty search text matches at pos without moving it on.
    if (oldText.empty()) return std::string(text);
    if (oldText.size() != newText.size()) return StringReplace(text, oldText, newText, rfReplaceAll);
    // Same length: overwrite in place, searching on after each replacement.
    std::string result(text);
    size_t pos = result.find(oldText);
    while (pos != std::string::npos) {
        result.replace(pos, newText.size(), newText);
        pos = result.find(oldText, pos + newText.size());
    }
    return result;
}

std::string ReplaceFirstOccurrence(std::string_view text, std::string_view oldText,
                                   std::string_view newText) {
    if (oldText.empty()) return std::string(text);
    return StringReplace(text, oldText, newText, 0);
}

// The pairs are applied one after the other to the same result, so a later pair can change what an
// earlier one put in: "a" with a to b and then b to c ends as "c".
std::string ReplaceAllInList(std::string_view text, const std::vector<std::string>& olds,
                             const std::vector<std::string>& news) {
    JOV_ASSERT(olds.size() == news.size());
    std::string result(text);
    for (size_t i = 0; i < olds.size(); ++i)
        result = ReplaceAllOccurrences(result, olds[i], news[i]);
    return result;
}

bool TextEqualsNoCase(std::string_view a, std::string_view b) {
    return SameText(a, b);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (text.size() < prefix.size()) return false;
    return StartsText(prefix, text);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (suffix.empty()) return true;
    if (text.size() < suffix.size()) return false;
    return EndsText(suffix, text);
}

std::string LowerCaseText(std::string_view text) {
    return AnsiLowerCase(text);
}

// Gives the 1-based place in set of the character at position. 0 stands both for a character
// outside the set and for a position past the end; a position below 1 raises in CharAt.
int IndexOfCharInSet(std::string_view text, int position, std::string_view set) {
    const char* c = CharAt(text, position);
    if (!c) return 0;
    const auto pos = set.find(*c);
    return pos == std::string_view::npos ? 0 : static_cast<int>(pos) + 1;
}

bool IsCharInSet(std::string_view text, int position, std::string_view set) {
    return IndexOfCharInSet(text, position, set) > 0;
}

bool CharAtEquals(std::string_view text, int position, char c) {
    const char* at = CharAt(text, position);
    return at && *at == c;
}

// An index outside the text or a count of 0 or less changes nothing, and erase stops at the end of
// the text when count reaches further.
void DeleteChars(std::string& text, int index, int count) {
    if (index < 1 || static_cast<size_t>(index) > text.size() || count <= 0) return;
    text.erase(index - 1, static_cast<size_t>(count));
}

std::string ChooseText(bool first, std::string_view ifTrue, std::string_view ifFalse) {
    return std::string(first ? ifTrue : ifFalse);
}

int ChooseInt(bool first, int ifTrue, int ifFalse) {
    return first ? ifTrue : ifFalse;
}

bool IsIntegerText(std::string_view text) {
    int64_t value = 0;
    return TryStrToInt64(text, value);
}

// Blanks around the number are trimmed first. ParseInt and ParseInt64 raise on a text that is not
// a number, the two Def forms return def instead.
int32_t ParseInt(std::string_view text) {
    return StrToInt(Trim(text));
}
int32_t ParseIntDef(std::string_view text, int32_t def) {
    return StrToIntDef(Trim(text), def);
}
int64_t ParseInt64(std::string_view text) {
    return StrToInt64(Trim(text));
}
int64_t ParseInt64Def(std::string_view text, int64_t def) {
    return StrToInt64Def(Trim(text), def);
}

bool IsDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsOctalDigit(char c) {
    return c >= '0' && c <= '7';
}
int HexDigitValue(char32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'A' && c <= 'F') return int(c - 'A') + 10;
    if (c >= 'a' && c <= 'f') return int(c - 'a') + 10;
    return -1;
}
bool IsHexDigitChar(char c) {
    return HexDigitValue(static_cast<unsigned char>(c)) >= 0;
}

bool AllDecimalDigits(std::string_view text, int count, int index) {
    return AllOf(text, count, index, IsDecimalDigit);
}
bool AllOctalDigits(std::string_view text, int count, int index) {
    return AllOf(text, count, index, IsOctalDigit);
}
bool AllHexDigits(std::string_view text, int count, int index) {
    return AllOf(text, count, index, IsHexDigitChar);
}

// "17" gives 1 * 8 + 7 = 15. A character that is not a digit counts as 0 but still shifts the
// value, so "1x" gives 8.
int64_t OctalTextToInt64(std::string_view text) {
    // Unsigned arithmetic: an over-long text wraps instead of overflowing.
    uint64_t value = 0;
    for (char c : text)
        value = value * 8 + static_cast<uint64_t>(IsDecimalDigit(c) ? c - '0' : 0);
    return static_cast<int64_t>(value);
}

// Replaces the content of list with the pieces between delimiters and leaves out empty pieces.
// With withPositions the object slot holds a 1-based position, not an object, so the list must not
// own its objects and nobody may dereference them.
void SplitByDelimiter(const std::string& text, TStrings* list, bool trim, std::string_view delimiter,
                      bool withPositions) {
    JOV_ASSERT(list != nullptr);
    // The destructor calls EndUpdate on each way out, the early return for a blank text and
    // exceptions included.
    struct TUpdate {
        TStrings* List;
        ~TUpdate() { List->EndUpdate(); }
    };
    list->BeginUpdate();
    TUpdate update{list};
    list->Clear();

    std::string_view data(text);
    // Where data starts in text, so that positions refer to the text as given.
    size_t offset = 0;
    if (trim) {
        const std::string trimmed = Trim(data);
        if (trimmed.empty()) return;
        // Trim removes characters up to the blank, so this loop finds the same start. It stops
        // within data because trimmed is not empty.
        while (static_cast<unsigned char>(data[offset]) <= ' ')
            ++offset;
        data = data.substr(offset, trimmed.size());
    }
    auto addPiece = [&](size_t start, size_t length) {
        // The position is that of the piece before its own trimming. For " a,b" with trim, offset
        // is 1, so the pieces start at 1 + 0 + 1 = 2 and 1 + 2 + 1 = 4.
        if (length == 0) return;
        const std::string_view piece = data.substr(start, length);
        const std::string line = trim ? Trim(piece) : std::string(piece);
        if (withPositions)
            list->AddObject(line, reinterpret_cast<TObject*>(static_cast<intptr_t>(offset + start + 1)));
        else
            list->Add(line);
    };
    size_t start = 0;
    // An empty delimiter would match again and again at the same place; the whole text becomes a
    // single piece instead.
    if (!delimiter.empty()) {
        for (size_t pos = data.find(delimiter); pos != std::string_view::npos;
             pos = data.find(delimiter, start)) {
            addPiece(start, pos - start);
            start = pos + delimiter.size();
        }
    }
    addPiece(start, data.size() - start);
}

void AddNameValue(TStrings* list, std::string_view name, std::string_view value) {
    AddNameValueObject(list, name, value, nullptr);
}

// The separator comes from the list itself, so that the list's own name and value lookups split
// the line where it was joined.
void AddNameValueObject(TStrings* list, std::string_view name, std::string_view value, TObject* object) {
    JOV_ASSERT(list != nullptr);
    std::string line(name);
    line += list->NameValueSeparator;
    line += value;
    list->AddObject(line, object);
}

// The list's own search is used only when its case setting is the wanted one; otherwise the names
// are compared one by one here. Either way the first match wins and -1 means none.
int IndexOfNameWithCase(TStrings* list, std::string_view name, bool caseSensitive) {
    JOV_ASSERT(list != nullptr);
    if (auto* stringList = dynamic_cast<TStringList*>(list);
        stringList && stringList->CaseSensitive() == caseSensitive)
        return list->IndexOfName(name);
    for (int i = 0; i < list->Count(); ++i) {
        const std::string lineName = list->Names(i);
        if (caseSensitive ? lineName == name : TextEqualsNoCase(lineName, name)) return i;
    }
    return -1;
}

std::string ValueAtIndex(TStrings* list, int index) {
    JOV_ASSERT(list != nullptr);
    return list->ValueFromIndex(index);
}

std::string WithTrailingPathDelimiter(std::string_view path) {
    std::string result(path);
    if (result.empty() || result.back() != '/') result += '/';
    return result;
}

// 0 stands for no usable age: an empty name, a failed stat or something other than a regular file,
// such as a directory. Fractions below a millisecond are cut off.
TDateTime FileAgeOrZero(const std::string& fileName) {
    struct stat st {};
    if (fileName.empty() || ::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return UnixMsToDateTime(ms, false);
}

} // namespace jov
