/*
 * Implements lists of strings with an object pointer beside each line, plus their conversion to
 * and from text, delimited text and streams. TStrings works through overridable item operations,
 * while TStringList replaces most of them with direct ones on its own storage. That storage is one
 * block, FText, which the entries in FItems address by offset and length; FDead counts the bytes
 * in it that no entry uses, and compaction removes them. Changes are bracketed by Changing and
 * Changed, which stay silent while an update is open, so a compound operation notifies once. Find
 * relies on the order that Sort and sorted insertion keep.
 */
#include "StringList.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <numeric>

#include "Exceptions.h"
#include "Streams.h"
#include "Text.h"

namespace jov {

namespace {

// Keeps an update open for the lifetime of a scope.
class TUpdateScope {
public:
    // The destructor closes the update even when an exception leaves the scope, so the list is not
    // left muted.
    explicit TUpdateScope(TStrings* list) : FList(list) { FList->BeginUpdate(); }
    ~TUpdateScope() { FList->EndUpdate(); }
    TUpdateScope(const TUpdateScope&) = delete;
    TUpdateScope& operator=(const TUpdateScope&) = delete;

private:
    TStrings* FList;
};

bool IsBlank(char c) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative and count as blanks. Control characters do count as blanks.
    return static_cast<unsigned char>(c) <= ' ';
}

// The quoted item from `pos` (which holds the quote): doubled quotes stand for one; the item ends at
// the closing quote, or at the end of the text when it is never closed. `pos` moves past it.
std::string ExtractQuoted(std::string_view text, size_t& pos, char quote) {
    // For "a""b",c the result is a"b, and `pos` is left on the comma.
    std::string out;
    ++pos;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c != quote) {
            out += c;
        } else if (pos < text.size() && text[pos] == quote) {
            out += quote;
            ++pos;
        } else {
            break;
        }
    }
    return out;
}

std::string JoinDelimited(const TStrings& list, char delimiter, char quote, bool strict) {
    const int count = list.Count();
    // A lone empty line is written as a pair of quotes, because empty text reads back as a list of
    // no lines. Two empty lines need no such help: they give a single delimiter, which reads back
    // as two.
    if (count == 1 && list.Strings(0).empty()) return std::string(2, quote);
    std::string out;
    for (int i = 0; i < count; ++i) {
        const std::string s = list.Strings(i);
        // Outside strict mode blanks separate items when read, so a line holding one must be
        // quoted to stay whole. In strict mode only the delimiter and the quote character need it.
        const bool needsQuotes = std::any_of(s.begin(), s.end(), [&](char c) {
            return c == quote || c == delimiter || (!strict && IsBlank(c));
        });
        if (i > 0) out += delimiter;
        out += needsQuotes ? QuotedStr(s, quote) : s;
    }
    return out;
}

// The text a b,c gives a, b and c normally, but "a b" and c in strict mode. Two delimiters in a
// row give an empty item between them. The list is cleared before the text is read, so `text` must
// not point into the list's own storage.
void SplitDelimited(TStrings& list, std::string_view text, char delimiter, char quote, bool strict) {
    TUpdateScope update(&list);
    list.Clear();
    size_t pos = 0;
    const size_t end = text.size();
    auto skipBlanks = [&] {
        if (!strict)
            while (pos < end && IsBlank(text[pos]))
                ++pos;
    };
    skipBlanks();
    while (pos < end) {
        std::string item;
        if (text[pos] == quote) {
            item = ExtractQuoted(text, pos, quote);
        } else {
            const size_t start = pos;
            while (pos < end && text[pos] != delimiter && (strict || !IsBlank(text[pos])))
                ++pos;
            item.assign(text.substr(start, pos - start));
        }
        list.Add(item);
        skipBlanks();
        if (pos < end && text[pos] == delimiter) {
            // A delimiter that ends the text stands before one more, empty item.
            if (pos + 1 == end) list.Add("");
            // Stepping over the delimiter is what moves the loop forward after an empty item,
            // which consumed nothing itself.
            ++pos;
            skipBlanks();
        }
    }
}

} // namespace

// ---- TStrings ----

void TStrings::IndexError(int index) {
    throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

// Replaces a line by deleting and inserting it again, carrying its object across. The scope merges
// the two changes into one notification.
void TStrings::Put(int index, std::string_view s) {
    TObject* obj = Objects(index);
    TUpdateScope update(this);
    Delete(index);
    InsertObject(index, s, obj);
}

// A list kind that stores no objects inherits this and the empty PutObject: objects given to it
// are dropped and read back as null.
TObject* TStrings::Objects(int) const {
    return nullptr;
}

void TStrings::PutObject(int, TObject*) {}

int TStrings::Add(std::string_view s) {
    const int index = Count();
    Insert(index, s);
    return index;
}

// Uses the index that Add reports, as the line need not have gone to the end.
int TStrings::AddObject(std::string_view s, TObject* obj) {
    const int index = Add(s);
    PutObject(index, obj);
    return index;
}

void TStrings::InsertObject(int index, std::string_view s, TObject* obj) {
    Insert(index, s);
    PutObject(index, obj);
}

// The first line and object are copied before anything is written, since the first Put overwrites
// them.
void TStrings::Exchange(int index1, int index2) {
    TUpdateScope update(this);
    const std::string s1 = Strings(index1);
    TObject* o1 = Objects(index1);
    Put(index1, Strings(index2));
    PutObject(index1, Objects(index2));
    Put(index2, s1);
    PutObject(index2, o1);
}

// `newIndex` is where the line stands after the move: with A B C D, moving 0 to 2 gives B C A D.
// Both indexes are checked before the line is taken out, so a bad target loses nothing.
void TStrings::Move(int curIndex, int newIndex) {
    if (curIndex == newIndex) return;
    const int count = Count();
    if (curIndex < 0 || curIndex >= count) IndexError(curIndex);
    if (newIndex < 0 || newIndex >= count) IndexError(newIndex);
    TUpdateScope update(this);
    const std::string s = Strings(curIndex);
    TObject* obj = Objects(curIndex);
    // Detach the object first, so a list that owns its objects does not free it on Delete.
    PutObject(curIndex, nullptr);
    Delete(curIndex);
    InsertObject(newIndex, s, obj);
}

int TStrings::IndexOf(std::string_view s) const {
    const int count = Count();
    for (int i = 0; i < count; ++i)
        if (CompareStrings(Strings(i), s) == 0) return i;
    return -1;
}

int TStrings::IndexOfName(std::string_view name) const {
    const int count = Count();
    for (int i = 0; i < count; ++i) {
        const std::string s = Strings(i);
        // The first separator divides the line, so a=b=c has the name a. A line without one has no
        // name and cannot match, even when the whole line equals `name`.
        const size_t sep = s.find(NameValueSeparator);
        if (sep != std::string::npos && CompareStrings(std::string_view(s).substr(0, sep), name) == 0)
            return i;
    }
    return -1;
}

int TStrings::IndexOfObject(const TObject* obj) const {
    const int count = Count();
    for (int i = 0; i < count; ++i)
        if (Objects(i) == obj) return i;
    return -1;
}

// Copies the object pointers and not the objects, so both lists then refer to the same ones.
void TStrings::AddStrings(TStrings* strings) {
    JOV_ASSERT(strings);
    TUpdateScope update(this);
    // Counted once, so adding a list to itself doubles it instead of running forever.
    const int count = strings->Count();
    for (int i = 0; i < count; ++i)
        AddObject(strings->Strings(i), strings->Objects(i));
}

void TStrings::Assign(TPersistent* source) {
    auto* strings = dynamic_cast<TStrings*>(source);
    if (!strings) {
        TPersistent::Assign(source);
        return;
    }
    // Assigning a list to itself must stop here, because Clear would empty the source too.
    if (strings == this) return;
    TUpdateScope update(this);
    Clear();
    DefaultEncoding = strings->DefaultEncoding;
    FEncoding = strings->FEncoding;
    NameValueSeparator = strings->NameValueSeparator;
    QuoteChar = strings->QuoteChar;
    Delimiter = strings->Delimiter;
    LineBreak = strings->LineBreak;
    StrictDelimiter = strings->StrictDelimiter;
    AddStrings(strings);
}

// Compares the strings byte for byte and not through CompareStrings, so case counts here even in a
// list that ignores it. Objects are not compared.
bool TStrings::Equals(TStrings* strings) const {
    if (!strings) return false;
    const int count = Count();
    if (count != strings->Count()) return false;
    for (int i = 0; i < count; ++i)
        if (Strings(i) != strings->Strings(i)) return false;
    return true;
}

// The state change is announced while the count is still 0, and EndUpdate announces its own after
// the count is back to 0. TStringList's notifications test for a count of 0, so either order
// reversed would silence them. Nested updates announce nothing.
void TStrings::BeginUpdate() {
    if (FUpdateCount == 0) SetUpdateState(true);
    ++FUpdateCount;
}

void TStrings::EndUpdate() {
    // An unbalanced call must not leave the count below zero, which would mute every later change.
    if (FUpdateCount <= 0) return;
    --FUpdateCount;
    if (FUpdateCount == 0) SetUpdateState(false);
}

int TStrings::CompareStrings(std::string_view s1, std::string_view s2) const {
    return AnsiCompareText(s1, s2);
}

std::string TStrings::Names(int index) const {
    const std::string s = Strings(index);
    const size_t sep = s.find(NameValueSeparator);
    return sep == std::string::npos ? std::string() : s.substr(0, sep);
}

// A missing name and a name with an empty value both give an empty string. The separator is known
// to be there, since IndexOfName matched on it.
std::string TStrings::Values(std::string_view name) const {
    const int index = IndexOfName(name);
    if (index < 0) return {};
    const std::string s = Strings(index);
    return s.substr(s.find(NameValueSeparator) + 1);
}

// An empty value removes the line, so this cannot store a name with nothing after the separator.
// On a sorted TStringList, changing an existing name raises EListError, because Put refuses there;
// new names can still be added.
void TStrings::SetValue(std::string_view name, std::string_view value) {
    const int index = IndexOfName(name);
    std::string line(name);
    line += NameValueSeparator;
    line += value;
    if (!value.empty()) {
        if (index < 0)
            Add(line);
        else
            Put(index, line);
    } else if (index >= 0) {
        Delete(index);
    }
}

std::string TStrings::ValueFromIndex(int index) const {
    if (index < 0) return {};
    const std::string s = Strings(index);
    const size_t sep = s.find(NameValueSeparator);
    return sep == std::string::npos ? std::string() : s.substr(sep + 1);
}

void TStrings::SetValueFromIndex(int index, std::string_view value) {
    if (!value.empty()) {
        // A negative index, such as a failed IndexOfName gives, appends a line; with no name to
        // keep, it becomes the separator followed by the value.
        if (index < 0) index = Add("");
        std::string line = Names(index);
        line += NameValueSeparator;
        line += value;
        Put(index, line);
    } else if (index >= 0) {
        Delete(index);
    }
}

// The break follows the last line as well. SetText does not take that final break for another
// empty line, so a and b come back as two lines.
std::string TStrings::Text() const {
    const int count = Count();
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += Strings(i);
        out += LineBreak;
    }
    return out;
}

void TStrings::SetText(std::string_view text) {
    TUpdateScope update(this);
    Clear();
    size_t pos = 0;
    const size_t end = text.size();
    // CR, LF and CR LF each end one line here, whatever mix the text holds: a CR LF CR b gives a,
    // an empty line and b. An empty LineBreak has to take this path, because in the other one it
    // would match without moving forward.
    if (LineBreak == "\r\n" || LineBreak.empty()) {
        while (pos < end) {
            const size_t start = pos;
            while (pos < end && text[pos] != '\r' && text[pos] != '\n')
                ++pos;
            Add(text.substr(start, pos - start));
            if (pos < end && text[pos] == '\r') ++pos;
            if (pos < end && text[pos] == '\n') ++pos;
        }
    } else {
        while (pos < end) {
            const size_t brk = text.find(LineBreak, pos);
            if (brk == std::string_view::npos) {
                Add(text.substr(pos));
                break;
            }
            Add(text.substr(pos, brk - pos));
            pos = brk + LineBreak.size();
        }
    }
}

// Comma text has fixed punctuation and ignores the list's own Delimiter, QuoteChar and
// StrictDelimiter.
std::string TStrings::CommaText() const {
    return JoinDelimited(*this, ',', '"', false);
}

void TStrings::SetCommaText(std::string_view text) {
    SplitDelimited(*this, text, ',', '"', false);
}

std::string TStrings::DelimitedText() const {
    return JoinDelimited(*this, Delimiter, QuoteChar, StrictDelimiter);
}

void TStrings::SetDelimitedText(std::string_view text) {
    SplitDelimited(*this, text, Delimiter, QuoteChar, StrictDelimiter);
}

void TStrings::LoadFromStream(TStream* stream, TEncoding* encoding) {
    JOV_ASSERT(stream);
    TUpdateScope update(this);
    // Loads from the current position to the end, not from the start of the stream.
    const int64_t size = stream->Size() - stream->Position();
    TBytes buffer;
    if (size > 0) {
        buffer.resize(static_cast<size_t>(size));
        int64_t done = 0;
        while (done < size) {
            const int64_t n = stream->Read(buffer.data() + done, size - done);
            // A stream that ends early is accepted, unlike with ReadBuffer, and the buffer is cut
            // to what arrived.
            if (n <= 0) break;
            done += n;
        }
        buffer.resize(static_cast<size_t>(done));
    }
    TEncoding* enc = encoding;
    const int bom = TEncoding::GetBufferEncoding(buffer, enc, DefaultEncoding);
    // Remembered so that a later save without an explicit encoding writes the same one. `bom` is
    // the number of leading bytes left out of the text.
    FEncoding = enc;
    SetText(enc->GetString(buffer, bom, static_cast<int64_t>(buffer.size()) - bom));
}

void TStrings::SaveToStream(TStream* stream, TEncoding* encoding) const {
    JOV_ASSERT(stream);
    // The caller's encoding comes first, then the one found by the last load, then the list's
    // default, then the system's. The text is encoded before the first write, so a failure in
    // encoding leaves the stream untouched.
    TEncoding* enc = encoding ? encoding : FEncoding ? FEncoding : DefaultEncoding;
    if (!enc) enc = TEncoding::Default();
    const TBytes preamble = enc->GetPreamble();
    const TBytes bytes = enc->GetBytes(Text());
    stream->WriteBuffer(preamble, static_cast<int64_t>(preamble.size()));
    stream->WriteBuffer(bytes, static_cast<int64_t>(bytes.size()));
}

void TStrings::LoadFromFile(const std::string& fileName, TEncoding* encoding) {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&stream, encoding);
}

void TStrings::SaveToFile(const std::string& fileName, TEncoding* encoding) const {
    TFileStream stream(fileName, fmCreate);
    SaveToStream(&stream, encoding);
}

// ---- TStringList ----

namespace {

// The block is indexed with 32-bit offsets.
constexpr size_t kMaxText = UINT32_MAX;
// Clear keeps blocks up to these sizes (a message head's lines), and frees larger ones.
constexpr size_t kKeptItems = 64;
constexpr size_t kKeptText = 4096;

} // namespace

TStringList::~TStringList() {
    // The handlers go first, so nothing the freed objects do to the list can reach them.
    OnChange = nullptr;
    OnChanging = nullptr;
    if (OwnsObjects)
        for (auto& item : FItems)
            FreeAndNil(item.Obj);
}

// Dead bytes do not count against the limit because StoreText can reclaim them. Callers run this
// before Changing, so a refused line causes no notification.
void TStringList::CheckTextRoom(size_t extra) const {
    const size_t live = FText.size() - FDead;
    if (extra > kMaxText - live)
        throw EStringListError("String list text exceeds 4 GiB (" + std::to_string(live + extra) + " bytes)");
}

// Returns where the characters were put; empty text takes no space and gets offset 0. `s` must not
// point into this list's block, as compaction replaces the block before `s` is read. Compaction
// also rewrites the offsets in FItems, so offsets copied earlier are stale after this call.
uint32_t TStringList::StoreText(std::string_view s) {
    if (s.empty()) return 0;
    CheckTextRoom(s.size());
    if (s.size() > kMaxText - FText.size()) Compact(false);
    const size_t offset = FText.size();
    FText.append(s);
    return static_cast<uint32_t>(offset);
}

// In a block of 6 bytes, releasing the line at offset 4 with length 2 cuts the block to 4.
// Releasing one at offset 2 with length 2 leaves a hole and adds 2 to FDead. The entry itself is
// left for the caller to change or remove.
void TStringList::ReleaseText(const TItem& item) noexcept {
    if (item.Length == 0) return;
    if (size_t{item.Offset} + item.Length == FText.size())
        FText.resize(item.Offset);
    else
        FDead += item.Length;
}

void TStringList::CompactIfSparse() noexcept {
    if (FItems.empty()) {
        FText.clear();
        FDead = 0;
        return;
    }
    // Compacts when more than half the block is dead and there is at least one dead byte per line,
    // so the copying and the walk over the entries are paid for by earlier changes. A block of 100
    // bytes with 30 lines is compacted at 51 dead bytes; with 60 lines it waits for 60.
    if (FDead <= FText.size() / 2 || FDead < FItems.size()) return;
    try {
        Compact(false);
    } catch (const std::bad_alloc&) {
        // The block stays as it was, dead bytes and all: still right, only larger.
    }
}

void TStringList::Compact(bool exact) {
    const size_t live = FText.size() - FDead;
    std::string text;
    // Room to fill up to twice the live text, where dead bytes would force the next compaction anyway,
    // so a list that keeps replacing lines does not grow the new block again at once.
    text.reserve(exact ? live : std::min(2 * live, kMaxText));
    // The reserved room covers all live text, so these appends cannot reallocate or fail with some
    // offsets already rewritten. The entries must account for exactly the live bytes: a removed
    // line leaves FItems before this runs, and a line being replaced is still counted as live.
    for (auto& item : FItems) {
        if (item.Length == 0) continue;
        const size_t at = text.size();
        text.append(FText, item.Offset, item.Length);
        item.Offset = static_cast<uint32_t>(at);
    }
    if (exact) text.shrink_to_fit();
    FText.swap(text);
    FDead = 0;
}

// Silent inside an update: SetUpdateState makes this call for the outermost BeginUpdate.
void TStringList::Changing() {
    if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
    if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringList::SetUpdateState(bool updating) {
    if (updating)
        Changing();
    else
        Changed();
}

std::string TStringList::Strings(int index) const {
    CheckIndex(index);
    // A copy, because the block may move or be rewritten at the next change.
    return std::string(View(FItems[static_cast<size_t>(index)]));
}

void TStringList::Put(int index, std::string_view s) {
    // A replaced line could fall out of order, and Find depends on the order.
    if (FSorted) throw EListError("Operation not allowed on sorted list");
    CheckIndex(index);
    // A longer line needs room beside all the live text, the line it replaces included.
    if (s.size() > FItems[static_cast<size_t>(index)].Length) CheckTextRoom(s.size());
    Changing();
    // Take the block abcdef with lines ab, cd and ef. Replacing ef by xyz resizes the block to 7
    // bytes; replacing cd by x writes in place and leaves one dead byte; replacing cd by xyz
    // appends at offset 6 and leaves two.
    TItem& item = FItems[static_cast<size_t>(index)];
    const size_t end = size_t{item.Offset} + item.Length;
    if (s.empty()) {
        ReleaseText(item);
        item.Offset = 0;
        item.Length = 0;
    } else if (item.Length > 0 && end == FText.size() && s.size() <= kMaxText - item.Offset) {
        // The line ends the block, so it grows or shrinks where it is.
        FText.resize(size_t{item.Offset} + s.size());
        std::memcpy(FText.data() + item.Offset, s.data(), s.size());
        item.Length = static_cast<uint32_t>(s.size());
    } else if (s.size() <= item.Length) {
        // In place; the rest of the old line is dead.
        std::memcpy(FText.data() + item.Offset, s.data(), s.size());
        FDead += item.Length - static_cast<uint32_t>(s.size());
        item.Length = static_cast<uint32_t>(s.size());
    } else {
        // Stored before the old bytes are released: a compaction on the way keeps the old line.
        const uint32_t offset = StoreText(s);
        // `item` is still valid: compaction rewrites offsets inside FItems without moving the
        // entries, so this releases the old line at its present place.
        ReleaseText(item);
        item.Offset = offset;
        item.Length = static_cast<uint32_t>(s.size());
    }
    CompactIfSparse();
    Changed();
}

TObject* TStringList::Objects(int index) const {
    CheckIndex(index);
    return FItems[static_cast<size_t>(index)].Obj;
}

// The previous object is unlinked and not freed, even when the list owns its objects;
// TStrings::Move depends on that. Sorted lists allow this because objects play no part in the
// order.
void TStringList::PutObject(int index, TObject* obj) {
    CheckIndex(index);
    Changing();
    FItems[static_cast<size_t>(index)].Obj = obj;
    Changed();
}

int TStringList::Add(std::string_view s) {
    return AddObject(s, nullptr);
}

int TStringList::AddObject(std::string_view s, TObject* obj) {
    int index;
    if (!FSorted) {
        // When the list is sorted, the Find in the next test sets `index` even if it returns
        // false: it is then the place that keeps the order.
        index = Count();
    } else if (Find(s, index)) {
        switch (Duplicates) {
        case dupIgnore:
            // The object passed in is not stored in this case, so it remains the caller's.
            return index;
        case dupError:
            throw EStringListError("String list does not allow duplicates");
        case dupAccept:
            break;
        }
    }
    InsertItem(index, s, obj);
    return index;
}

void TStringList::Insert(int index, std::string_view s) {
    InsertObject(index, s, nullptr);
}

void TStringList::InsertObject(int index, std::string_view s, TObject* obj) {
    if (FSorted) throw EListError("Operation not allowed on sorted list");
    // An index equal to the count is valid and appends.
    if (index < 0 || index > Count()) IndexError(index);
    InsertItem(index, s, obj);
}

void TStringList::InsertItem(int index, std::string_view s, TObject* obj) {
    CheckTextRoom(s.size());
    Changing();
    const uint32_t offset = StoreText(s);
    // If the entry cannot be added, the appended characters are cut off again. Empty text appended
    // nothing and has offset 0, where the same cut would wipe out every line.
    try {
        FItems.insert(FItems.begin() + index, TItem{offset, static_cast<uint32_t>(s.size()), obj});
    } catch (...) {
        // The characters just appended end the block.
        if (!s.empty()) FText.resize(offset);
        throw;
    }
    Changed();
}

void TStringList::Delete(int index) {
    CheckIndex(index);
    Changing();
    // Copied because the erase destroys the entry, while its text and object are still to be
    // released. The entry must be gone before compaction, which would otherwise copy released text
    // back as live.
    const TItem item = FItems[static_cast<size_t>(index)];
    FItems.erase(FItems.begin() + index);
    ReleaseText(item);
    CompactIfSparse();
    // Freed once the list is consistent again, so a destructor that looks at the list no longer
    // finds the line.
    if (OwnsObjects) Free(item.Obj);
    Changed();
}

void TStringList::Clear() {
    // Clearing an empty list notifies nobody.
    if (FItems.empty()) return;
    Changing();
    std::vector<TItem> old;
    // Both blocks are kept only if both are small: a capacity of 64 entries and 4096 bytes stays,
    // while exceeding either limit frees the two together.
    if (FItems.capacity() <= kKeptItems && FText.capacity() <= kKeptText) {
        // The entries are copied only when there are objects to free, and before anything is
        // cleared, so a failed allocation leaves the lines in place.
        if (OwnsObjects) old = FItems;
        FItems.clear();
        FText.clear();
    } else {
        old.swap(FItems);
        std::string().swap(FText);
    }
    FDead = 0;
    if (OwnsObjects)
        for (auto& item : old)
            FreeAndNil(item.Obj);
    Changed();
}

void TStringList::Exchange(int index1, int index2) {
    CheckIndex(index1);
    CheckIndex(index2);
    Changing();
    // Only the entries trade places. The characters stay put, so the order of text in the block
    // need not follow the list.
    std::swap(FItems[static_cast<size_t>(index1)], FItems[static_cast<size_t>(index2)]);
    Changed();
}

void TStringList::Move(int curIndex, int newIndex) {
    if (curIndex == newIndex) return;
    CheckIndex(curIndex);
    CheckIndex(newIndex);
    // Refused before anything moves, so the line is not lost.
    if (FSorted) throw EListError("Operation not allowed on sorted list");
    Changing();
    // Rotating the entries needs no allocation and carries each object with its line. With A B C
    // D, moving 0 to 2 gives B C A D, and moving 3 to 1 gives A D B C.
    auto first = FItems.begin();
    if (curIndex < newIndex)
        std::rotate(first + curIndex, first + curIndex + 1, first + newIndex + 1);
    else
        std::rotate(first + newIndex, first + curIndex, first + curIndex + 1);
    Changed();
}

// A sorted list is searched by halves; otherwise the first equal line wins.
int TStringList::IndexOf(std::string_view s) const {
    if (FSorted) {
        int index;
        return Find(s, index) ? index : -1;
    }
    for (size_t i = 0; i < FItems.size(); ++i)
        if (CompareStrings(View(FItems[i]), s) == 0) return static_cast<int>(i);
    return -1;
}

// Same rule as the base version, but it compares views of the block and so avoids copying each
// line.
int TStringList::IndexOfName(std::string_view name) const {
    for (size_t i = 0; i < FItems.size(); ++i) {
        const std::string_view line = View(FItems[i]);
        const size_t sep = line.find(NameValueSeparator);
        if (sep != std::string_view::npos && CompareStrings(line.substr(0, sep), name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Needs the lines ordered by the current CompareStrings. A miss gives the insertion place: d among
// a, c, e gives 2. With dupAccept the search goes on leftwards after a match, so b among a, b, b,
// c gives 1, the first of the equals. Otherwise `lo = mid` ends the loop at the match.
bool TStringList::Find(std::string_view s, int& index) const {
    bool found = false;
    int lo = 0, hi = Count() - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int c = CompareStrings(View(FItems[static_cast<size_t>(mid)]), s);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                if (Duplicates != dupAccept) lo = mid;
            }
        }
    }
    index = lo;
    return found;
}

void TStringList::Sort() {
    if (FSorted || FItems.size() < 2) return;
    Changing();
    // Only the entries move. Equal lines keep their earlier order, which shows when they differ in
    // case or carry different objects.
    std::stable_sort(FItems.begin(), FItems.end(),
                     [this](const TItem& a, const TItem& b) { return CompareStrings(View(a), View(b)) < 0; });
    Changed();
}

void TStringList::CustomSort(const TStringListSortCompare& compare) {
    if (FSorted || FItems.size() < 2) return;
    JOV_ASSERT(compare);
    // Sort a permutation, so the comparison always sees the list as it was.
    std::vector<int> order(FItems.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return compare(this, a, b) < 0; });
    // The comparison has finished by now, so if it throws, the list is unchanged and no
    // notification was sent.
    Changing();
    std::vector<TItem> sorted;
    sorted.reserve(FItems.size());
    // `order` holds old indexes in their new sequence: 2, 0, 1 turns A B C into C A B.
    for (int i : order)
        sorted.push_back(FItems[static_cast<size_t>(i)]);
    FItems.swap(sorted);
    Changed();
}

void TStringList::SetSorted(bool value) {
    if (value == FSorted) return;
    // Must run before the flag is set, as Sort returns at once on a sorted list. Turning sorting
    // off leaves the lines where they are.
    if (value) Sort();
    FSorted = value;
}

void TStringList::SetCaseSensitive(bool value) {
    if (value == FCaseSensitive) return;
    FCaseSensitive = value;
    if (FSorted) {
        // The old order may be wrong under the new comparison. Dropping the flag first makes
        // SetSorted and Sort do their work instead of returning early.
        FSorted = false;
        SetSorted(true);
    }
}

void TStringList::SetCapacity(int capacity) {
    if (capacity < Count())
        throw EStringListError("List capacity out of bounds (" + std::to_string(capacity) + ")");
    const auto wanted = static_cast<size_t>(capacity);
    if (wanted > FItems.capacity()) {
        FItems.reserve(wanted);
    } else if (wanted < FItems.capacity()) {
        // Rebuilt with the wanted room, since shrink_to_fit would aim at the count instead. With
        // 10 lines and capacity 64, asking for 20 leaves spare entries and does not touch the
        // text, while asking for 10 trims the text too.
        std::vector<TItem> items;
        items.reserve(wanted);
        items.assign(FItems.begin(), FItems.end());
        FItems.swap(items);
    }
    // No spare room asked for: none in the block of text either.
    if (wanted == FItems.size()) {
        if (FDead > 0)
            Compact(true);
        else
            FText.shrink_to_fit();
    }
}

// Sort, Find and IndexOf all use this one comparison, which keeps searching consistent with the
// order.
int TStringList::CompareStrings(std::string_view s1, std::string_view s2) const {
    return FCaseSensitive ? AnsiCompareStr(s1, s2) : AnsiCompareText(s1, s2);
}

void TStringList::Assign(TPersistent* source) {
    auto* list = dynamic_cast<TStringList*>(source);
    if (!list || list == this) {
        TStrings::Assign(source);
        return;
    }
    TUpdateScope update(this);
    // Take the lines in the source's order first, then its ordering settings, so the copy is exact
    // whatever this list's own settings were.
    FSorted = false;
    TStrings::Assign(source);
    FCaseSensitive = list->FCaseSensitive;
    Duplicates = list->Duplicates;
    // Set directly, because the lines already stand in the source's order and need no second sort.
    // OwnsObjects is not copied, so each list keeps its own ownership setting.
    FSorted = list->FSorted;
}

} // namespace jov
