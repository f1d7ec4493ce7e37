// RFC 2047 encoded words in MIME header texts: "=?charset?Q|B?data?=".
#pragma once

#include <string>

#include "jovNetGlobal.h"

namespace jov {

// The header with every decodable encoded word replaced by its text; whitespace between two adjacent
// encoded words goes. A word that cannot be decoded stays as it is.
std::string DecodeEncodedWords(const std::string& AHeader);

// The header with every run of words that need it written as encoded words of the charset ("Q" or "B";
// "8" gives the charset's bytes as 8-bit text). A word needs encoding when it holds a byte outside
// printable ASCII or one of ASpecials. Encoded words are folded at 75 characters.
std::string EncodeHeaderText(const std::string& AHeader, const std::string& ASpecials, char AEncoding,
                             const std::string& ACharSet);

} // namespace jov
