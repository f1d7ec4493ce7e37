/*
 * Reads single characters out of UTF-16 or UTF-8 text and measures them in UTF-16 units, so both
 * text forms give the same counts. UTF-16 positions count from 1 and UTF-8 positions are byte
 * offsets from 0; each is checked before the text is touched.
 */
#include "jovNetUriUtils.h"

#include "Exceptions.h"
#include "Unicode.h"

namespace jov {

namespace {

void CheckIndex(std::u16string_view text, int index) {
    if (index < 1 || static_cast<size_t>(index) > text.size())
        throw EArgumentOutOfRangeException("Character index out of range");
}

} // namespace

int CharLengthAt(std::u16string_view text, int index) {
    CheckIndex(text, index);
    const size_t i = static_cast<size_t>(index) - 1;
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) return 2;
    return 1;
}

int CharLengthAt(std::string_view utf8, size_t offset) {
    if (offset >= utf8.size()) throw EArgumentOutOfRangeException("Character index out of range");
    size_t pos = offset;
    // Code points above 0xFFFF are the ones UTF-16 writes as a surrogate pair.
    return NextCodePoint(utf8, pos) > 0xFFFF ? 2 : 1;
}

bool StringHasChar(std::string_view set, char32_t ch) {
    size_t pos = 0;
    while (pos < set.size()) {
        if (NextCodePoint(set, pos) == ch) return true;
    }
    return false;
}

char32_t CodePointAt(std::u16string_view text, int index) {
    CheckIndex(text, index);
    const size_t i = static_cast<size_t>(index) - 1;
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]))
        return 0x10000 + ((static_cast<char32_t>(text[i]) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    return text[i];
}

char32_t CodePointAt(std::string_view utf8, size_t offset) {
    if (offset >= utf8.size()) throw EArgumentOutOfRangeException("Character index out of range");
    size_t pos = offset;
    return NextCodePoint(utf8, pos);
}

} // namespace jov
