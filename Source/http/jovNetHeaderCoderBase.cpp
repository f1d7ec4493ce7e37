/*
 * Keeps the process-wide list of header coders and routes each decode or encode to the coder that
 * accepts the charset, or else to an optional hook. The list exists only between its start-up and
 * shutdown steps; outside them registration does nothing and lookups find no coder. One mutex
 * guards the list, while the hooks are atomics read without it.
 */
#include "jovNetHeaderCoderBase.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Format.h"

namespace jov {

namespace {

// Written at start-up and shutdown only; the lock keeps a late reader from seeing a half-changed list.
std::mutex GCoderLock;
std::unique_ptr<std::vector<TNetHeaderCoderClass>> GCoders;
std::atomic<TNetHeaderDecodingNeededEvent> GDecodingNeeded{nullptr};
std::atomic<TNetHeaderEncodingNeededEvent> GEncodingNeeded{nullptr};

} // namespace

void SetHeaderDecodingNeeded(TNetHeaderDecodingNeededEvent AHook) {
    GDecodingNeeded = AHook;
}
void SetHeaderEncodingNeeded(TNetHeaderEncodingNeededEvent AHook) {
    GEncodingNeeded = AHook;
}

void AddHeaderCoder(TNetHeaderCoderClass ACoder) {
    std::lock_guard guard(GCoderLock);
    if (!GCoders || ACoder == nullptr) return;
    // A coder registered twice keeps its first place, so its priority does not change.
    if (std::find(GCoders->begin(), GCoders->end(), ACoder) == GCoders->end()) GCoders->push_back(ACoder);
}

void RemoveHeaderCoder(TNetHeaderCoderClass ACoder) {
    std::lock_guard guard(GCoderLock);
    if (!GCoders) return;
    GCoders->erase(std::remove(GCoders->begin(), GCoders->end(), ACoder), GCoders->end());
}

TNetHeaderCoderClass HeaderCoderForCharSet(const std::string& ACharSet) {
    std::lock_guard guard(GCoderLock);
    if (!GCoders) return nullptr;
    // CanHandle runs with the lock held, so a coder must not call the list functions from it: the
    // mutex is not recursive.
    for (auto it = GCoders->rbegin(); it != GCoders->rend(); ++it)
        if ((*it)->CanHandle(ACharSet)) return *it;
    return nullptr;
}

bool DecodeHeaderBytes(const std::string& ACharSet, const TNetBytes& AData, std::string& VResult) {
    // The lock is already released here, so a coder object must outlive its removal from the list.
    if (TNetHeaderCoderClass coder = HeaderCoderForCharSet(ACharSet)) {
        VResult = coder->Decode(ACharSet, AData);
        // True means that a coder was found; the text may still be empty.
        return true;
    }
    VResult.clear();
    if (TNetHeaderDecodingNeededEvent hook = GDecodingNeeded.load()) return hook(ACharSet, AData, VResult);
    return false;
}

TNetBytes EncodeHeaderBytes(const std::string& ACharSet, const std::string& AData) {
    if (TNetHeaderCoderClass coder = HeaderCoderForCharSet(ACharSet)) return coder->Encode(ACharSet, AData);
    TNetBytes result;
    // A hook that returns false has its bytes discarded and the error follows.
    if (TNetHeaderEncodingNeededEvent hook = GEncodingNeeded.load())
        if (hook(ACharSet, AData, result)) return result;
    ENetHeaderEncodeError::Toss(Format("Could not encode header data using charset \"%s\"", ACharSet));
}

void StartUpHeaderCoderListUnit() {
    std::lock_guard guard(GCoderLock);
    GCoders = std::make_unique<std::vector<TNetHeaderCoderClass>>();
}

void ShutDownHeaderCoderListUnit() {
    std::lock_guard guard(GCoderLock);
    GCoders.reset();
}

} // namespace jov
