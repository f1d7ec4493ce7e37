/*
 * Finds embedded resources by name and copies their octets out, into a string or a stream; a
 * missing one raises in the first case and returns false in the second.
 */
#include "jovWebSocket_Resources.h"

#include "Resources.h"

namespace jov {

void LoadResourceText(const std::string& aResName, std::string& aText) {
    if (aResName.empty()) return;
    const win::TResourceEntry* entry = win::FindResourceData(aResName);
    if (entry == nullptr) throw win::EResNotFound("Resource " + aResName + " not found");
    // The length comes from the entry, so zero octets inside the data are kept.
    aText.assign(reinterpret_cast<const char*>(entry->Data), entry->Size);
}

bool LoadResourceStream(const std::string& aName, TStream* aStream) {
    if (aName.empty() || aStream == nullptr) return false;
    const win::TResourceEntry* entry = win::FindResourceData(aName);
    if (entry == nullptr) return false;
    // An empty resource writes nothing but still counts as found.
    if (entry->Size > 0) aStream->WriteBuffer(entry->Data, static_cast<int64_t>(entry->Size));
    aStream->SetPosition(0);
    return true;
}

} // namespace jov
