// The runtime's text encodings: conversions between the library's UTF-8 strings and the bytes of a
// code page or Unicode form, with the byte-order marks that announce them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Objects.h"

namespace jov {

using TBytes = std::vector<uint8_t>;

class TEncoding : public TObject {
public:
    // Bytes of the text in this encoding. Invalid UTF-8 in the text counts as U+FFFD; characters the
    // encoding cannot hold become '?'.
    TBytes GetBytes(std::string_view text) const { return DoGetBytes(text); }
    // Decodes bytes to UTF-8; malformed input decodes to U+FFFD.
    std::string GetString(const TBytes& bytes) const { return DoGetString(bytes.data(), bytes.size()); }
    // Decodes `count` bytes from `index`. A range outside the bytes raises EEncodingError.
    std::string GetString(const TBytes& bytes, int64_t index, int64_t count) const;
    std::string GetString(const uint8_t* data, size_t count) const { return DoGetString(data, count); }
    // The byte-order mark written in front of a text in this encoding (empty for the 8-bit ones).
    virtual TBytes GetPreamble() const { return {}; }
    virtual std::string EncodingName() const = 0;

    // The shared encodings; they live for the whole process and are never freed by their users.
    static TEncoding* UTF8();
    static TEncoding* ANSI();             // Windows-1252
    static TEncoding* Default();          // the ANSI code page, as on the original platform
    static TEncoding* ASCII();            // 7 bits; other characters become '?'
    static TEncoding* Unicode();          // UTF-16LE
    static TEncoding* BigEndianUnicode(); // UTF-16BE
    static bool IsStandardEncoding(const TEncoding* encoding);

    // With `encoding` nil: detects a UTF-16LE, UTF-16BE or UTF-8 byte-order mark, sets `encoding` to it
    // and returns the mark's length; without one sets `defaultEncoding` and returns 0. With `encoding`
    // given: returns the length of its own mark when the bytes start with it, else 0.
    static int GetBufferEncoding(const TBytes& bytes, TEncoding*& encoding);
    static int GetBufferEncoding(const TBytes& bytes, TEncoding*& encoding, TEncoding* defaultEncoding);

protected:
    virtual TBytes DoGetBytes(std::string_view text) const = 0;
    virtual std::string DoGetString(const uint8_t* data, size_t count) const = 0;
};

} // namespace jov
