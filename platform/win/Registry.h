// Read-only registry calls under HKEY_CLASSES_ROOT, as far as the MIME table needs them. There is no
// registry on Linux: the root is synthesised from a mime.types file ("type ext ext ..." lines, "#"
// comments) as the keys Windows keeps for content types:
//     .<ext>                                   value "Content Type" = type
//     MIME\Database\Content Type\<type>        value "Extension"    = ".<first ext it keeps>"
// Key and value names ignore case; sub-keys enumerate in name order. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jov::win {

struct TRegKeyHandle;
using HKEY = TRegKeyHandle*;

extern TRegKeyHandle* const HKEY_CLASSES_ROOT;

using LSTATUS = int32_t;
inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;

inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_READ = 0x20019;

inline constexpr uint32_t REG_SZ = 1;

// Opens a sub-key ("a\b\c"; a leading "\" is allowed) for reading. Asking for write access gives
// ERROR_ACCESS_DENIED, a missing key ERROR_FILE_NOT_FOUND. An empty sub-key opens the key itself.
LSTATUS RegOpenKeyEx(HKEY key, std::string_view subKey, uint32_t options, uint32_t samDesired, HKEY* result);
// The name of the index-th sub-key; ERROR_NO_MORE_ITEMS past the last one.
LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, std::string& name);
// A string value; type (when given) receives REG_SZ. ERROR_FILE_NOT_FOUND when the key has no such value.
LSTATUS RegQueryValueEx(HKEY key, std::string_view valueName, uint32_t* type, std::string* data);
// Closing the predefined root does nothing.
LSTATUS RegCloseKey(HKEY key);

// The file HKEY_CLASSES_ROOT is made from, default "/etc/mime.types"; a missing or unreadable file
// gives an empty root. The file is read again when the setting or the file changes; keys already open
// keep showing what they were opened on.
void SetRegistryMimeTypesFile(const std::string& path);
std::string RegistryMimeTypesFile();

} // namespace jov::win
