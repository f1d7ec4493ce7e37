/*
 * Moves blocks between a stream and a byte array at a caller-chosen array offset, bounding each
 * transfer so that its count fits the int that is returned.
 */
#include "jovNetStreamVCL.h"

#include <algorithm>
#include <climits>

namespace jov {

int TNetStreamHelperVCL::ReadBytes(TStream* stream, TNetBytes& bytes, int count, int offset) {
    JOV_ASSERT(stream != nullptr);
    JOV_ASSERT(offset >= 0);
    int64_t wanted = count;
    if (wanted < 0) wanted = stream->Size() - stream->Position();
    if (wanted <= 0) return 0;
    // One call reads at most what an int counts.
    if (wanted > INT_MAX) wanted = INT_MAX;
    const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(wanted);
    // The array grows before the read, so after a short read it keeps the new size and only the
    // returned count tells how much was filled.
    if (bytes.size() < end) bytes.resize(end);
    return static_cast<int>(stream->Read(bytes.data() + offset, wanted));
}

int TNetStreamHelperVCL::Write(TStream* stream, const TNetBytes& bytes, int count, int offset) {
    JOV_ASSERT(stream != nullptr);
    JOV_ASSERT(offset >= 0);
    // An offset past the end makes this negative, and the n <= 0 test then returns 0.
    const int64_t available = static_cast<int64_t>(bytes.size()) - offset;
    int64_t n = count < 0 ? available : std::min<int64_t>(count, available);
    if (n <= 0) return 0;
    if (n > INT_MAX) n = INT_MAX;
    return static_cast<int>(stream->Write(bytes.data() + offset, n));
}

int64_t TNetStreamHelperVCL::Seek(TStream* stream, int64_t offset, TSeekOrigin origin) {
    JOV_ASSERT(stream != nullptr);
    return stream->Seek(offset, origin);
}

} // namespace jov
