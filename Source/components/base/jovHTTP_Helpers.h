// Small helpers on request header lists shared by the HTTP components.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "StringList.h"

namespace jov {

// The query of a request: from the ":path" value of an HTTP/2 header list (first line ":method..."),
// else from the request line; the text after the first "?", cut at the first blank after it.
std::string GetRequestQuery(TStringList* aHeaders);

// "%XX" and "+" decoded (form and query values); a malformed escape stays as it is.
std::string URLDecodeValue(const std::string& aValue);

using TjovQueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=2" into decoded names and values; a pair without "=" has an empty value. Kept as pairs
// (not "name=value" lines) so a decoded "=" cannot move the split.
TjovQueryPairs SplitQueryPairs(const std::string& aQuery);

// The value of the first pair of that name (compared exactly); empty when missing.
std::string QueryPairValue(const TjovQueryPairs& aPairs, const std::string& aName);

// & < > " ' as character references, for text placed into HTML.
std::string HTMLEscape(const std::string& aText);

} // namespace jov
