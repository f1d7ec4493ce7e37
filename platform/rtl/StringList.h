// String lists of the runtime layer: TStrings (the list protocol and everything built on it: text,
// name=value lines, delimited text, streaming) and TStringList (the stored, optionally sorted list).
// Lines are UTF-8 strings; each line carries a TObject pointer. A TStringList keeps the characters of all
// its lines in one block of text (at most 4 GiB) and a small entry per line that points into it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Encoding.h"
#include "Objects.h"

namespace jov {

class TStream;

class TStrings : public TPersistent {
public:
    ~TStrings() override = default;

    // Separator of name=value lines.
    char NameValueSeparator = '=';
    // Delimited text: the separator, the quote character, and whether only the delimiter separates
    // (otherwise every character <= ' ' does too, and blanks around items are skipped).
    char Delimiter = ',';
    char QuoteChar = '"';
    bool StrictDelimiter = false;

private:
    // (In the word the four characters above leave: after the pointers it took a word of its own, and
    // every list a size class more.)
    int FUpdateCount = 0;

public:
    // Written after every line by Text(). SetText splits at CR, LF or CR LF while it is CR LF, and at
    // exactly this text otherwise.
    std::string LineBreak = "\r\n";
    // Encoding used when loading or saving without one and no byte-order mark says otherwise.
    TEncoding* DefaultEncoding = TEncoding::Default();

    // ---- the list protocol ----
    virtual int Count() const = 0;
    virtual std::string Strings(int index) const = 0;
    virtual void Put(int index, std::string_view s);
    virtual TObject* Objects(int index) const;
    virtual void PutObject(int index, TObject* obj);
    virtual int Add(std::string_view s);
    virtual int AddObject(std::string_view s, TObject* obj);
    void Append(std::string_view s) { Add(s); }
    virtual void Insert(int index, std::string_view s) = 0;
    virtual void InsertObject(int index, std::string_view s, TObject* obj);
    virtual void Delete(int index) = 0;
    virtual void Clear() = 0;
    virtual void Exchange(int index1, int index2);
    virtual void Move(int curIndex, int newIndex);
    virtual int IndexOf(std::string_view s) const;
    virtual int IndexOfName(std::string_view name) const;
    virtual int IndexOfObject(const TObject* obj) const;
    virtual void AddStrings(TStrings* strings);
    virtual int Capacity() const { return Count(); }
    virtual void SetCapacity(int) {}

    // Copies lines, objects and the delimiter, quote, separator and line-break settings of another
    // TStrings; other sources go to TPersistent.
    void Assign(TPersistent* source) override;
    // Same lines in the same order (exact comparison; objects are not compared).
    bool Equals(TStrings* strings) const;

    // Change notification: OnChanging before and OnChange after every change, but not while an
    // update is open. Opening the outermost update fires OnChanging, closing it fires OnChange.
    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }

    // ---- name=value lines ----
    // The text before the first separator ('' when the line has none).
    std::string Names(int index) const;
    // The value of the first line with that name ('' when there is none).
    std::string Values(std::string_view name) const;
    // Sets the value, adding a line when the name is new; an empty value deletes the line.
    void SetValue(std::string_view name, std::string_view value);
    // The text after the first separator ('' when the line has none).
    std::string ValueFromIndex(int index) const;
    // Keeps the line's name and replaces its value; an empty value deletes the line. An index < 0 adds
    // a line.
    void SetValueFromIndex(int index, std::string_view value);

    // ---- text forms ----
    std::string Text() const;
    void SetText(std::string_view text);
    // DelimitedText with ',', '"' and non-strict delimiting, whatever the list's settings.
    std::string CommaText() const;
    void SetCommaText(std::string_view text);
    // Items joined by Delimiter; an item is quoted (QuoteChar, doubled inside) when it holds the quote
    // character, the delimiter or (non-strict) a character <= ' '. A single empty item is written as
    // two quote characters.
    std::string DelimitedText() const;
    void SetDelimitedText(std::string_view text);

    // ---- streaming ----
    // Loads from the stream's position to its end. Without an encoding a byte-order mark chooses one
    // (DefaultEncoding when there is none); with one, its own mark is skipped when present.
    void LoadFromStream(TStream* stream, TEncoding* encoding = nullptr);
    // Writes the encoding's byte-order mark and Text(). Without an encoding: the one last loaded with,
    // else DefaultEncoding.
    void SaveToStream(TStream* stream, TEncoding* encoding = nullptr) const;
    void LoadFromFile(const std::string& fileName, TEncoding* encoding = nullptr);
    void SaveToFile(const std::string& fileName, TEncoding* encoding = nullptr) const;
    TEncoding* Encoding() const { return FEncoding; }

protected:
    TStrings() = default;

    // Order and equality of two lines; the base ignores case (ASCII and Latin-1).
    virtual int CompareStrings(std::string_view s1, std::string_view s2) const;
    // Called when the outermost update opens (true) and closes (false).
    virtual void SetUpdateState(bool /*updating*/) {}
    // Raises EStringListError "List index out of bounds (%d)".
    [[noreturn]] static void IndexError(int index);

private:
    TEncoding* FEncoding = nullptr;
};

class TStringList;
// Compares two lines of the list by index (<0, 0, >0).
using TStringListSortCompare = std::function<int(TStringList* list, int index1, int index2)>;

// The characters of all lines sit one after another in one block; a line is an offset and a length
// into it. Put and Delete leave dead bytes behind, and the block is compacted once they are more than
// half of it. Adding, inserting or putting a line raises EStringListError "String list text exceeds
// 4 GiB (%d bytes)" when the live text with the new line would pass 4 GiB - 1 bytes; the list is then
// left as it was.
class TStringList : public TStrings {
public:
    TStringList() = default;
    explicit TStringList(bool ownsObjects) : OwnsObjects(ownsObjects) {}
    ~TStringList() override;

    // What Add does on a sorted list with a line it already holds (unsorted lists accept everything).
    // dupError raises EStringListError "String list does not allow duplicates".
    TDuplicates Duplicates = dupIgnore;
    // The list frees the objects of the lines it deletes, and all of them when it is cleared or freed.
    bool OwnsObjects = false;

private:
    // (Beside the flag above, not after the text: a list is made for every request's headers.)
    bool FSorted = false;
    bool FCaseSensitive = false;

public:
    TNotifyEvent OnChange;
    TNotifyEvent OnChanging;

    int Count() const override { return static_cast<int>(FItems.size()); }
    std::string Strings(int index) const override;
    // The characters of line `index` where the list keeps them, without a copy; valid until the list
    // next changes.
    std::string_view StringView(int index) const {
        CheckIndex(index);
        return View(FItems[static_cast<size_t>(index)]);
    }
    // Raises EListError "Operation not allowed on sorted list" on a sorted list.
    void Put(int index, std::string_view s) override;
    TObject* Objects(int index) const override;
    void PutObject(int index, TObject* obj) override;
    int Add(std::string_view s) override;
    int AddObject(std::string_view s, TObject* obj) override;
    // Insert and Move raise EListError "Operation not allowed on sorted list" on a sorted list.
    void Insert(int index, std::string_view s) override;
    void InsertObject(int index, std::string_view s, TObject* obj) override;
    void Delete(int index) override;
    // Keeps the blocks of a small list for the lines that follow (a header list is cleared and refilled
    // for every message); a large one gives its memory back.
    void Clear() override;
    void Exchange(int index1, int index2) override;
    void Move(int curIndex, int newIndex) override;
    int IndexOf(std::string_view s) const override;
    int IndexOfName(std::string_view name) const override;
    // Copies the lines and, from another TStringList, also Sorted, Duplicates and CaseSensitive.
    void Assign(TPersistent* source) override;

    // Binary search of a sorted list: true when found; `index` is where the line is (the first of equal
    // lines when duplicates are accepted) or where it would go.
    bool Find(std::string_view s, int& index) const;
    // Sorts an unsorted list (a sorted one is already in order); objects move with their lines.
    virtual void Sort();
    virtual void CustomSort(const TStringListSortCompare& compare);

    bool Sorted() const { return FSorted; }
    void SetSorted(bool value);
    // Comparisons use AnsiCompareStr when set, AnsiCompareText (ASCII and Latin-1 folding) otherwise.
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool value);

    int Capacity() const override { return static_cast<int>(FItems.capacity()); }
    // Room for exactly `capacity` lines. Raises EStringListError "List capacity out of bounds (%d)" below
    // Count; at Count (no spare room) the block of text is also compacted and shrunk to fit.
    void SetCapacity(int capacity) override;

protected:
    int CompareStrings(std::string_view s1, std::string_view s2) const override;
    void SetUpdateState(bool updating) override;
    virtual void Changing();
    virtual void Changed();

private:
    // A line: its characters are FText[Offset, Offset + Length), which always lies inside FText (an
    // empty line has offset 0). 16 bytes.
    struct TItem {
        uint32_t Offset = 0;
        uint32_t Length = 0;
        TObject* Obj = nullptr;
    };
    void CheckIndex(int index) const {
        if (index < 0 || static_cast<size_t>(index) >= FItems.size()) IndexError(index);
    }
    void InsertItem(int index, std::string_view s, TObject* obj);
    std::string_view View(const TItem& item) const {
        return std::string_view(FText.data() + item.Offset, item.Length);
    }
    // Raises EStringListError unless `extra` more bytes fit beside the live ones.
    void CheckTextRoom(size_t extra) const;
    // Appends the characters to the block, compacting it first when only that makes room, and returns
    // where they start (0 for an empty line).
    uint32_t StoreText(std::string_view s);
    // The line's bytes are no longer used: the block ends before them when they end it, else they are
    // dead.
    void ReleaseText(const TItem& item) noexcept;
    // Compacts once the dead bytes are more than half the block and at least one per line, so the work
    // of a compaction is paid for by the bytes that died since the last one.
    void CompactIfSparse() noexcept;
    // Rewrites the live lines in list order into a new block: of exactly their size when `exact`, else
    // with room for as much again.
    void Compact(bool exact);

    static_assert(sizeof(void*) != 8 || sizeof(TItem) == 16);

    std::vector<TItem> FItems;
    // The characters of every line, one after another; lines do not end with a NUL.
    std::string FText;
    // Bytes of FText that no line uses (left by Put and Delete); FText never passes 4 GiB - 1 bytes.
    uint32_t FDead = 0;
};

} // namespace jov
