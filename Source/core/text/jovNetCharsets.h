// MIME character-set names and the Windows code pages they stand for.
#pragma once

#include <cstdint>
#include <string>

namespace jov {

struct TNetCharsetEntry {
    const char* Name;
    uint16_t CodePage; // 0: no code page for the name
};

// The name table; entry 0 is the empty name.
extern const TNetCharsetEntry NetCharsets[];
extern const int NetCharsetCount;

// Index of the first entry equal to the name ignoring case; failing that, the entry of the aliases
// UTF7, UTF8, UTF16, UTF16LE, UTF16BE, UTF32, UTF32LE and UTF32BE; otherwise 0.
int CharsetIndex(const std::string& name);
// The code page of CharsetIndex(name); 0 when the name has none.
uint16_t CharsetCodePage(const std::string& name);

} // namespace jov
