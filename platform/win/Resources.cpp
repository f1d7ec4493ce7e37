/*
 * Searches the table generated by the build with a linear scan. FindResourceData returns a pointer
 * into that table, while LoadResourceBytes copies the data and turns a null result into an
 * exception.
 */
#include "Resources.h"

#include "Format.h"

namespace jov::win {

// Filled by the generated source of the build (scripts/EmbedResources.cmake).
extern const TResourceEntry GEmbeddedResources[];
extern const size_t GEmbeddedResourceCount;

namespace {

// Folds only a to z, by subtracting 32 ('a' 97 becomes 'A' 65); other bytes must match exactly,
// whatever the locale.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace

// If two entries match, the earlier one in the table wins.
const TResourceEntry* FindResourceData(std::string_view AName) {
    if (AName.empty()) return nullptr;
    for (size_t i = 0; i < GEmbeddedResourceCount; ++i)
        if (SameName(GEmbeddedResources[i].Name, AName)) return &GEmbeddedResources[i];
    return nullptr;
}

std::vector<uint8_t> LoadResourceBytes(std::string_view AName) {
    const TResourceEntry* e = FindResourceData(AName);
    if (!e) throw EResNotFound(Format("Resource %s not found", std::string(AName)));
    // The copy ends at Size, so the NUL behind the data is not part of it.
    return std::vector<uint8_t>(e->Data, e->Data + e->Size);
}

std::vector<std::string> ResourceNames() {
    std::vector<std::string> r;
    r.reserve(GEmbeddedResourceCount);
    for (size_t i = 0; i < GEmbeddedResourceCount; ++i)
        r.emplace_back(GEmbeddedResources[i].Name);
    return r;
}

} // namespace jov::win
