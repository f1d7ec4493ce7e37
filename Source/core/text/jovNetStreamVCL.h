// Byte-array reads and writes on the runtime's streams.
#pragma once

#include "jovNetGlobal.h"

namespace jov {

class TNetStreamHelperVCL {
public:
    // Reads `count` bytes (< 0: size - position) into `bytes` from `offset`; the array grows to
    // offset + count when it is shorter and never shrinks. Returns the bytes read (0 when none are asked).
    static int ReadBytes(TStream* stream, TNetBytes& bytes, int count = -1, int offset = 0);
    // Writes `count` bytes (-1: all) from `offset`, clipped to the array. Returns the bytes written.
    static int Write(TStream* stream, const TNetBytes& bytes, int count = -1, int offset = 0);
    static int64_t Seek(TStream* stream, int64_t offset, TSeekOrigin origin);
};

} // namespace jov
