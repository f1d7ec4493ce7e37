// Embedded resources: the files of resources/ are compiled into the library at build time
// (scripts/EmbedResources.cmake), so a program finds its web pages and scripts without a file system.
//
// How a file is named: resources/<dirs>/<stem>.<ext> is found under two names, compared without regard
// to ASCII case:
//   - "JOV_<EXT>_<DIRS>_<STEM>", every part upper-cased and every character other than a letter or digit
//     turned into "_", the folders joined by "_":
//         Ravelnet.js                  JOV_JS_RAVELNET
//         RavelnetEventSource.js       JOV_JS_RAVELNETEVENTSOURCE
//         Ravelnet.html                JOV_HTML_RAVELNET
//         oauth2/authorization.html    JOV_HTML_OAUTH2_AUTHORIZATION
//     a file without an extension is "JOV_<DIRS>_<STEM>";
//   - its path under resources/ with "/" separators ("oauth2/authorization.html").
// Files whose name starts with "." or ends with "~" are left out. The Flash bridge movie is made by the
// build itself: "JOV_WEBSOCKETMAIN_SWF" (also "WebSocketMain.swf").
#pragma once

#include "Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jov::win {

struct TResourceEntry {
    const char* Name;
    const uint8_t* Data; // followed by one NUL that Size does not count
    size_t Size;
};

// The raised error when a resource is missing: "Resource %s not found".
JOV_DECLARE_EXCEPTION(EResNotFound, Exception);

// The resource of that name, or nullptr (also for an empty name).
const TResourceEntry* FindResourceData(std::string_view AName);
// Its octets; raises EResNotFound when there is none.
std::vector<uint8_t> LoadResourceBytes(std::string_view AName);
// Every name a resource can be found under, in table order.
std::vector<std::string> ResourceNames();

} // namespace jov::win
