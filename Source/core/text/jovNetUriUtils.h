// Character helpers for code that walks text character by character while the wire format counts
// UTF-16 code units (the form encoder of the HTTP client).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jov {

// UTF-16 code units (1 or 2) of the character at the 1-based index of the UTF-16 text; a surrogate pair
// counts 2. An index outside the text raises EArgumentOutOfRangeException.
int CharLengthAt(std::u16string_view text, int index);
// The same for the character that starts at the 0-based byte offset of UTF-8 text.
int CharLengthAt(std::string_view utf8, size_t offset);

// True when the character occurs in the set text (UTF-8).
bool StringHasChar(std::string_view set, char32_t ch);

// The code point at the 1-based index of the UTF-16 text, a surrogate pair joined (a lone surrogate is
// returned as it stands). An index outside the text raises EArgumentOutOfRangeException.
char32_t CodePointAt(std::u16string_view text, int index);
// The code point that starts at the 0-based byte offset of UTF-8 text (invalid UTF-8 gives U+FFFD).
char32_t CodePointAt(std::string_view utf8, size_t offset);

} // namespace jov
