#include "jovNetZLibCompressorBase.h"

#include "Streams.h"
#include "jovNetException.h"

namespace jov {

namespace {

constexpr const char* RSZLibTruncatedHeader = "Error - truncated header";

uint8_t ReadHeaderByte(TStream* AStream) {
    uint8_t b = 0;
    if (AStream->Read(&b, 1) != 1) ENetException::Toss(RSZLibTruncatedHeader);
    return b;
}

void SkipHeaderBytes(TStream* AStream, int64_t ACount) {
    // Seeking does not fail past the end, so the bound is checked against the size.
    const int64_t pos = AStream->Position();
    if (ACount > AStream->Size() - pos) ENetException::Toss(RSZLibTruncatedHeader);
    AStream->Seek(ACount, soCurrent);
}

void SkipZeroTerminated(TStream* AStream) {
    while (ReadHeaderByte(AStream) != 0) {
    }
}

// A zlib header: deflate method, a window of at most 32 KiB, and the check bits.
bool IsZLibHeader(uint8_t ACMF, uint8_t AFLG) {
    return (ACMF & 0x0F) == 8 && (ACMF >> 4) <= 7 && ((ACMF << 8) | AFLG) % 31 == 0;
}

} // namespace

void TNetZLibCompressorBase::DecompressGZipStream(TStream* AInStream, TStream* AOutStream) {
    JOV_ASSERT(AInStream != nullptr);
    // ID1, ID2, CM
    SkipHeaderBytes(AInStream, 3);
    const uint8_t flags = ReadHeaderByte(AInStream);
    // MTIME, XFL, OS
    SkipHeaderBytes(AInStream, 6);
    if (flags & 0x04) {
        const uint8_t lo = ReadHeaderByte(AInStream);
        const uint8_t hi = ReadHeaderByte(AInStream);
        SkipHeaderBytes(AInStream, lo | (hi << 8));
    }
    if (flags & 0x08) SkipZeroTerminated(AInStream);
    if (flags & 0x10) SkipZeroTerminated(AInStream);
    if (flags & 0x02) SkipHeaderBytes(AInStream, 2);
    // The last two header bytes become a zlib header in front of the deflate data; the gzip trailer
    // (CRC32, ISIZE) goes.
    const int64_t start = AInStream->Position() - 2;
    if (AInStream->Size() - AInStream->Position() < 8) ENetException::Toss(RSZLibTruncatedHeader);
    AInStream->Seek(start, soBeginning);
    const uint8_t zlibHeader[2] = {0x78, 0x9C};
    AInStream->WriteBuffer(zlibHeader, 2);
    AInStream->Seek(start, soBeginning);
    AInStream->SetSize(AInStream->Size() - 8);
    AInStream->Seek(start, soBeginning);
    InflateStream(AInStream, AOutStream);
}

void TNetZLibCompressorBase::DecompressDeflateStream(TStream* AInStream, TStream* AOutStream) {
    JOV_ASSERT(AInStream != nullptr);
    // Servers send "deflate" both zlib-framed (as RFC 9110 says) and as raw deflate data; the header
    // tells them apart.
    const int64_t pos = AInStream->Position();
    uint8_t header[2] = {0, 0};
    const bool framed = AInStream->Read(header, 2) == 2 && IsZLibHeader(header[0], header[1]);
    AInStream->Seek(pos, soBeginning);
    if (framed) {
        InflateStream(AInStream, AOutStream);
    } else {
        DecompressStream(AInStream, AOutStream, -15);
    }
}

void TNetZLibCompressorBase::DecompressHTTPDeflate(TStream* AInStream, TStream* AOutStream) {
    const int64_t pos = AInStream->Position();
    uint8_t header[2] = {0, 0};
    AInStream->ReadBuffer(header, 2);
    if (((header[0] << 8) | header[1]) % 31 != 0) ENetException::Toss("Error - invalid header");
    AInStream->Seek(pos, soBeginning);
    InflateStream(AInStream, AOutStream);
    AInStream->Seek(pos, soBeginning);
}

void TNetZLibCompressorBase::CompressHTTPDeflate(TStream* AInStream, TStream* AOutStream) {
    DeflateStream(AInStream, AOutStream);
}

void TNetZLibCompressorBase::CompressFTPDeflate(TStream* AInStream, TStream* AOutStream, int ALevel,
                                                int AWindowBits, int AMemLevel, int AStrategy) {
    CompressStream(AInStream, AOutStream, ALevel, AWindowBits, AMemLevel, AStrategy);
}

void TNetZLibCompressorBase::DecompressFTPDeflate(TStream* AInStream, TStream* AOutStream, int AWindowBits) {
    DecompressStream(AInStream, AOutStream, AWindowBits);
}

} // namespace jov
