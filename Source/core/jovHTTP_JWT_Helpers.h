// Base64 helpers of the token code: the standard alphabet with line breaks as the MIME coder writes it,
// and the base64url form tokens carry.
#pragma once

#include <string>
#include <string_view>

#include "jovNetGlobal.h"

namespace jov {

// Standard Base64 ("+", "/", "=" padding) with CR LF after every 76 characters.
std::string BytesToBase64Text(const TNetBytes& ABytes);
// Drops line breaks and trailing "=", then maps "+" to "-" and "/" to "_".
std::string Base64ToBase64URL(std::string_view AText);
// Pads to a multiple of four with "=", then maps "-" to "+" and "_" to "/".
std::string Base64URLToBase64(std::string_view AText);
// Decodes Base64 text; base64url characters and missing padding are accepted as well, so a segment
// reads the same in either alphabet.
TNetBytes Base64TextToBytes(std::string_view AText);

} // namespace jov
