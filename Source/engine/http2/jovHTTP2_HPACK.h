// HPACK (RFC 7541): the dynamic and static tables, Huffman coding, a decoder that takes a header block
// in pieces of any size and an encoder that picks a representation per field. Names and values are
// carried as octets both ways: whatever a peer sends (UTF-8, obs-text) comes back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "StringList.h"

namespace jov {

struct TjovHTTP2_TableEntry {
    std::string Name;
    std::string Value;
    // Encoded as never indexed (RFC 7541 section 7.1.3).
    bool Sensitive = false;

    size_t NameLength() const { return Name.size(); }
    size_t ValueLength() const { return Value.size(); }
    // RFC 7541 section 4.1.
    size_t Size() const { return Name.size() + Value.size() + 32; }
};

using TjovHTTP2_HeaderList = std::vector<TjovHTTP2_TableEntry>;

// Entries newest first.
class TjovHTTP2_DynamicTable {
public:
    // Evicts from the oldest end until the new entry fits. An entry larger than the whole table empties it
    // and is not added (RFC 7541 section 4.4).
    void AddItem(std::string_view aName, std::string_view aValue);
    bool DeleteItem(size_t aIndex);
    // 0 is the newest; nullptr beyond the end.
    const TjovHTTP2_TableEntry* GetItem(size_t Index) const {
        return Index < FItems.size() ? &FItems[Index] : nullptr;
    }
    // The first full match (aIsFullMatch set), else the first name match, else -1.
    int GetBestMatchingIndex(const TjovHTTP2_TableEntry& aField, bool& aIsFullMatch) const;
    int FindIndex(const TjovHTTP2_TableEntry& aField, size_t aNameHash, bool& aIsFullMatch) const;
    static size_t Hash(std::string_view aText);

    size_t MaxTableSize() const { return FMaxTableSize; }
    // A lower maximum evicts the oldest entries until the rest fits.
    void SetMaxTableSize(size_t aValue);
    size_t UsedSize() const { return FUsedSize; }
    size_t Count() const { return FItems.size(); }

private:
    void EvictTo(size_t aSize);
    // The lookup through every entry, newest first.
    int ScanIndex(const TjovHTTP2_TableEntry& aField, size_t aNameHash, size_t aValueHash,
                  bool& aIsFullMatch) const;
    void BuildIndex() const;
    static size_t FieldKey(size_t aNameHash, size_t aValueHash);

    std::deque<TjovHTTP2_TableEntry> FItems;
    // The hashes of each entry's name and value, for the encoder's lookups; oldest first, so that they lie
    // together.
    std::vector<std::pair<size_t, size_t>> FHashes;
    size_t FMaxTableSize = 4096;
    size_t FUsedSize = 0;
    // The encoder's index, made by its first lookup (a decoder's table never needs it): the newest entry
    // of each name hash and of each name-and-value hash, by its number. Entries are numbered as added,
    // so the entry at index i is number FAdded - 1 - i.
    uint64_t FAdded = 0;
    mutable bool FIndexed = false;
    mutable std::unordered_map<size_t, uint64_t> FNewestByName;
    mutable std::unordered_map<size_t, uint64_t> FNewestByField;
};

// Indexes 1 to 61: the static table of RFC 7541 Appendix A; 62 and up: the dynamic table, newest first.
class TjovHTTP2_HeaderTable {
public:
    static constexpr size_t StaticTableLength = 61;

    // nullptr for index 0 and beyond the end.
    const TjovHTTP2_TableEntry* GetItem(size_t Index) const;
    // As the dynamic table's, over both: a static full match, then a dynamic one, then a static name
    // match, then a dynamic one; -1 when there is none.
    int GetBestMatchingIndex(const TjovHTTP2_TableEntry& aField, bool& aIsFullMatch) const;
    static const TjovHTTP2_TableEntry& StaticItem(size_t Index);

    size_t DynamicTableLength() const { return FDynamic.Count(); }
    size_t MaxDynamicTableSize() const { return FDynamic.MaxTableSize(); }
    void SetMaxDynamicTableSize(size_t aValue) { FDynamic.SetMaxTableSize(aValue); }
    size_t UsedDynamicTableSize() const { return FDynamic.UsedSize(); }
    TjovHTTP2_DynamicTable& Dynamic() { return FDynamic; }

private:
    TjovHTTP2_DynamicTable FDynamic;
};

enum TjovHPackHuffmanStrategy { h2huNever, h2huAlways, h2huIfSmaller };

// Huffman coding of RFC 7541 Appendix B.
size_t HPACKHuffmanEncodedLength(std::string_view aText);
void HPACKHuffmanEncode(std::string_view aText, std::vector<uint8_t>& aOut);
// Raises COMPRESSION_ERROR on an invalid code, EOS or bad padding.
void HPACKHuffmanDecode(const uint8_t* aData, size_t aLength, std::string& aOut);

class TjovHTTP2_HPACK {
public:
    TjovHTTP2_HPACK() = default;

    TjovHPackHuffmanStrategy HuffmanStrategy = h2huIfSmaller;
    // The largest size a received size update may set (our SETTINGS_HEADER_TABLE_SIZE); for the encoder
    // the largest size it will use whatever the peer allows.
    size_t DynamicTableSizeLimit = 4096;
    // The largest string literal the decoder accepts, in octets.
    size_t MaxStringLength = 1048576;
    // The largest decoded header list (RFC 9113 SETTINGS_MAX_HEADER_LIST_SIZE: names, values and 32 per
    // field); a larger one is refused with ENHANCE_YOUR_CALM before it is held.
    size_t MaxHeaderListSize = 65536;

    size_t DynamicTableSize() const { return FTable.MaxDynamicTableSize(); }
    // The encoder's table: resized at once, announced by a size update at the start of the next block.
    void SetDynamicTableSize(size_t aValue);
    size_t DynamicTableUsedSize() const { return FTable.UsedDynamicTableSize(); }
    size_t DynamicTableLength() const { return FTable.DynamicTableLength(); }
    // The encoder follows the table size the peer allows (its SETTINGS_HEADER_TABLE_SIZE), up to
    // DynamicTableSizeLimit.
    void SetPeerHeaderTableSize(size_t aValue);
    TjovHTTP2_HeaderTable& Table() { return FTable; }

    // ---- decoding ----
    // Decodes a whole header block into aHeaders (cleared first).
    void Decode(const uint8_t* aBuffer, size_t aOffset, size_t aLength, TjovHTTP2_HeaderList& aHeaders);
    // Takes the next piece of a header block (any split), appending the fields it completes. With
    // aEndOfBlock the block must end at a field's end. Errors are COMPRESSION_ERROR (ENHANCE_YOUR_CALM for
    // a list over MaxHeaderListSize), raised as connection errors.
    void DecodeFragment(const uint8_t* aData, size_t aLength, bool aEndOfBlock,
                        TjovHTTP2_HeaderList& aHeaders);
    // Forgets a half-read block (the list size and any octets of an unfinished field).
    void ResetBlock();

    // ---- encoding ----
    // Appends the block of aHeaders to aOut: any pending size updates first, then every field.
    void Encode(std::vector<uint8_t>& aOut, const TjovHTTP2_HeaderList& aHeaders);
    // From header lines "name: value" (a pseudo-header line begins with ":"): names lower-cased, values
    // trimmed.
    std::vector<uint8_t> EncodeHeaderBlock(TStrings* aLines);
    static TjovHTTP2_TableEntry HeaderLineToEntry(std::string_view aLine);

private:
    // One representation from p; 0 when it is not complete yet.
    size_t DecodeRepresentation(const uint8_t* p, size_t n, TjovHTTP2_HeaderList& aHeaders);
    // The checks and the count of a decoded field before it joins the list.
    void CountDecodedField(const TjovHTTP2_TableEntry& aField);
    void AddDecodedField(TjovHTTP2_HeaderList& aHeaders, TjovHTTP2_TableEntry&& aField);
    void EncodeString(std::vector<uint8_t>& aOut, std::string_view aText);

    TjovHTTP2_HeaderTable FTable;
    // Decoder: the octets of a field that has not arrived whole yet, and how many it needs at least.
    std::vector<uint8_t> FPending;
    size_t FPendingNeed = 0;
    bool FAllowTableSizeUpdates = true;
    size_t FListSize = 0;
    // Encoder: the pending size updates, the smallest and the final one (-1: none).
    int64_t FPendingMinSize = -1;
    int64_t FPendingFinalSize = -1;
};

} // namespace jov
