// The program's built-in texts and files, read from the resources embedded at build time
// (platform/win/Resources.h says how a file of resources/ is named).
#pragma once

#include <string>

#include "Streams.h"

namespace jov {

// The resource's text. The files are UTF-8 and stay so (no code-page conversion), so a page with
// non-ASCII text is served as it was written. An empty name gives an empty text; a missing resource
// raises EResNotFound "Resource %s not found".
void LoadResourceText(const std::string& aResName, std::string& aText);
// Copies the resource's octets into the stream (after what it holds) and positions it at 0; false for
// an empty name or a missing resource.
bool LoadResourceStream(const std::string& aName, TStream* aStream);

} // namespace jov
