#include "jovNetZLib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Format.h"

namespace jov {

namespace {

voidpf ZAlloc(voidpf, uInt AItems, uInt ASize) {
    if (ASize != 0 && AItems > std::numeric_limits<size_t>::max() / ASize) return Z_NULL;
    return std::malloc(size_t(AItems) * ASize);
}

void ZFree(voidpf, voidpf AAddress) {
    std::free(AAddress);
}

void PrepareStream(TZStreamRec& AStream) {
    AStream.zalloc = ZAlloc;
    AStream.zfree = ZFree;
    AStream.opaque = Z_NULL;
}

// zlib counts in 32 bits; longer inputs are fed in slices.
constexpr size_t CMaxSlice = size_t(1) << 30;

// An output buffer above this size is kept only while messages keep needing most of it, so a
// connection does not hold on to the memory of one large message.
constexpr size_t CKeptBuffer = size_t(256) << 10;

// Makes the buffer at least ANeed octets. ALastUsed is what the previous message used of it.
void Reserve(std::vector<uint8_t>& ABuffer, size_t ANeed, size_t ALastUsed) {
    if (ABuffer.size() > CKeptBuffer && ALastUsed < ABuffer.size() / 4) std::vector<uint8_t>().swap(ABuffer);
    if (ABuffer.size() < ANeed) ABuffer.resize(ANeed);
}

} // namespace

int CCheck(int ACode) {
    if (ACode < 0) throw ECompressionError(ACode, Format("ZLib Error (%d)", ACode));
    return ACode;
}

int DCheck(int ACode) {
    if (ACode < 0) throw EDecompressionError(ACode, Format("ZLib Error (%d)", ACode));
    return ACode;
}

int DeflateInit2(TZStreamRec& AStream, int ALevel, int AMethod, int AWindowBits, int AMemLevel,
                 int AStrategy) {
    PrepareStream(AStream);
    return ::deflateInit2_(&AStream, ALevel, AMethod, AWindowBits, AMemLevel, AStrategy, ZLIB_VERSION,
                           int(sizeof(TZStreamRec)));
}

int InflateInit2(TZStreamRec& AStream, int AWindowBits) {
    PrepareStream(AStream);
    return ::inflateInit2_(&AStream, AWindowBits, ZLIB_VERSION, int(sizeof(TZStreamRec)));
}

int Deflate(TZStreamRec& AStream, int AFlush) {
    return ::deflate(&AStream, AFlush);
}
int DeflateReset(TZStreamRec& AStream) {
    return ::deflateReset(&AStream);
}
int DeflateEnd(TZStreamRec& AStream) {
    return ::deflateEnd(&AStream);
}
int DeflateSetDictionary(TZStreamRec& AStream, const uint8_t* ADictionary, unsigned ALength) {
    return ::deflateSetDictionary(&AStream, ADictionary, ALength);
}
int Inflate(TZStreamRec& AStream, int AFlush) {
    return ::inflate(&AStream, AFlush);
}
int InflateReset(TZStreamRec& AStream) {
    return ::inflateReset(&AStream);
}
int InflateEnd(TZStreamRec& AStream) {
    return ::inflateEnd(&AStream);
}
int InflateSetDictionary(TZStreamRec& AStream, const uint8_t* ADictionary, unsigned ALength) {
    return ::inflateSetDictionary(&AStream, ADictionary, ALength);
}
int InflateGetDictionary(TZStreamRec& AStream, uint8_t* ADictionary, unsigned* ALength) {
    return ::inflateGetDictionary(&AStream, ADictionary, ALength);
}
std::string ZLibVersion() {
    return ::zlibVersion();
}

// ---- TZLibMessageDeflater ----

TZLibMessageDeflater::~TZLibMessageDeflater() {
    Close();
}

void TZLibMessageDeflater::Setup(int ALevel, int AWindowBits, int AMemLevel) {
    if (ALevel == FLevel && AWindowBits == FWindowBits && AMemLevel == FMemLevel) return;
    Close();
    FLevel = ALevel;
    FWindowBits = AWindowBits;
    FMemLevel = AMemLevel;
}

void TZLibMessageDeflater::Open() {
    auto stream = std::make_unique<TZStreamRec>();
    CCheck(DeflateInit2(*stream, FLevel, Z_DEFLATED, -FWindowBits, FMemLevel, Z_DEFAULT_STRATEGY));
    FStream = std::move(stream);
    FUsed = false;
}

void TZLibMessageDeflater::Close() {
    if (FStream) DeflateEnd(*FStream);
    FStream.reset();
    FUsed = false;
    std::vector<uint8_t>().swap(FOut);
}

std::span<const uint8_t> TZLibMessageDeflater::Compress(const uint8_t* AData, size_t ASize,
                                                        bool AKeepContext) {
    try {
        if (!FStream)
            Open();
        else if (FUsed && !AKeepContext)
            CCheck(DeflateReset(*FStream));
        FUsed = true;
        // Room for incompressible input plus the block overhead; grown when that was not enough.
        Reserve(FOut, ASize + ASize / 16 + 64, FLastSize);
        FLastSize = 0;
        size_t outSize = 0;
        size_t done = 0;
        for (;;) {
            const size_t slice = std::min(ASize - done, CMaxSlice);
            FStream->next_in = const_cast<Bytef*>(AData + done);
            FStream->avail_in = uInt(slice);
            const bool last = done + slice == ASize;
            // Each slice is consumed whole; only the last one flushes.
            for (;;) {
                if (FOut.size() - outSize < 64) FOut.resize(FOut.size() * 2);
                const size_t room = std::min(FOut.size() - outSize, CMaxSlice);
                FStream->next_out = FOut.data() + outSize;
                FStream->avail_out = uInt(room);
                const int rc = Deflate(*FStream, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
                outSize += room - FStream->avail_out;
                if (rc != Z_BUF_ERROR) CCheck(rc);
                // A sync flush is complete once zlib leaves output room unused.
                if (FStream->avail_in == 0 && (!last || FStream->avail_out != 0)) break;
            }
            done += slice;
            if (last) break;
        }
        FStream->next_in = nullptr;
        FStream->next_out = nullptr;
        // Nothing new since the last flush (an empty message): zlib writes nothing, and the message is
        // the empty stored block that the flush would have begun.
        if (outSize == 0) {
            FOut[0] = 0x00;
            FLastSize = 1;
            return {FOut.data(), 1};
        }
        // The flush ends in the empty stored block 00 00 FF FF, which the receiver puts back.
        if (outSize < 4 || std::memcmp(FOut.data() + outSize - 4, "\x00\x00\xFF\xFF", 4) != 0)
            throw ECompressionError(Z_STREAM_ERROR, Format("ZLib Error (%d)", Z_STREAM_ERROR));
        FLastSize = outSize;
        return {FOut.data(), outSize - 4};
    } catch (...) {
        Close();
        throw;
    }
}

// ---- TZLibMessageInflater ----

TZLibMessageInflater::~TZLibMessageInflater() {
    Close();
}

void TZLibMessageInflater::Setup(int AWindowBits) {
    if (AWindowBits == FWindowBits) return;
    Close();
    FWindowBits = AWindowBits;
}

void TZLibMessageInflater::Open() {
    auto stream = std::make_unique<TZStreamRec>();
    DCheck(InflateInit2(*stream, -FWindowBits));
    FStream = std::move(stream);
    FUsed = false;
}

void TZLibMessageInflater::Close() {
    if (FStream) InflateEnd(*FStream);
    FStream.reset();
    FUsed = false;
    std::vector<uint8_t>().swap(FOut);
}

void TZLibMessageInflater::Restart(bool AKeepWindow) {
    if (!AKeepWindow) {
        DCheck(InflateReset(*FStream));
        return;
    }
    // A sender that ended its stream with a final block still refers to the same window next time.
    uint8_t window[32768];
    unsigned length = sizeof(window);
    DCheck(InflateGetDictionary(*FStream, window, &length));
    DCheck(InflateReset(*FStream));
    if (length > 0) DCheck(InflateSetDictionary(*FStream, window, length));
}

bool TZLibMessageInflater::Feed(const uint8_t* AData, size_t ASize, size_t& AOutSize, int64_t AMaxSize) {
    bool ended = false;
    size_t done = 0;
    while (done < ASize) {
        const size_t slice = std::min(ASize - done, CMaxSlice);
        FStream->next_in = const_cast<Bytef*>(AData + done);
        FStream->avail_in = uInt(slice);
        for (;;) {
            if (FOut.size() - AOutSize < 1024) FOut.resize(std::max<size_t>(FOut.size() * 2, 4096));
            size_t room = std::min(FOut.size() - AOutSize, CMaxSlice);
            // Never more than one octet past the limit, so an oversized message is noticed without
            // inflating all of it (AOutSize is within the limit here).
            if (AMaxSize >= 0) room = std::min(room, size_t(AMaxSize) + 1 - AOutSize);
            FStream->next_out = FOut.data() + AOutSize;
            FStream->avail_out = uInt(room);
            const int rc = Inflate(*FStream, Z_SYNC_FLUSH);
            AOutSize += room - FStream->avail_out;
            ended = false;
            if (AMaxSize >= 0 && AOutSize > size_t(AMaxSize))
                throw EDecompressionLimitError(Z_BUF_ERROR,
                                               Format("Decompressed message exceeds %d octets", AMaxSize));
            if (rc == Z_STREAM_END) {
                // A final block inside the message; whatever follows starts a new stream on the window.
                Restart(true);
                if (FStream->avail_in == 0) {
                    ended = true;
                    break;
                }
                continue;
            }
            if (rc == Z_BUF_ERROR) {
                // No progress possible: the input is used up (a message that ended mid-block waits for
                // nothing more) or the output needs room.
                if (FStream->avail_in == 0) break;
                if (FStream->avail_out == 0) continue;
            }
            DCheck(rc);
            if (FStream->avail_in == 0 && FStream->avail_out != 0) break;
        }
        done += slice;
    }
    return ended;
}

std::span<const uint8_t> TZLibMessageInflater::Decompress(const uint8_t* AData, size_t ASize,
                                                          bool AKeepContext, int64_t AMaxSize) {
    try {
        if (!FStream)
            Open();
        else if (FUsed && !AKeepContext)
            DCheck(InflateReset(*FStream));
        FUsed = true;
        Reserve(FOut, std::max<size_t>(4096, std::min<size_t>(ASize * 4, CKeptBuffer)), FLastSize);
        FLastSize = 0;
        size_t outSize = 0;
        static const uint8_t CTail[4] = {0x00, 0x00, 0xFF, 0xFF};
        // The cut-off end of the sync flush closes the last block; a message that ended its stream with
        // a final block has nothing to close.
        if (!Feed(AData, ASize, outSize, AMaxSize)) Feed(CTail, sizeof(CTail), outSize, AMaxSize);
        FStream->next_in = nullptr;
        FStream->next_out = nullptr;
        FLastSize = outSize;
        return {FOut.data(), outSize};
    } catch (...) {
        Close();
        throw;
    }
}

} // namespace jov
