// The glue over zlib used by the compression extensions: checked wrappers of the raw deflate and inflate
// calls, their exception classes, and the two message coders that keep one stream across the messages
// of a connection.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Exceptions.h"

namespace jov {

// A zlib failure; ErrorCode is zlib's (negative) result code.
class EZlibError : public Exception {
public:
    EZlibError(int AErrorCode, std::string AMessage)
        : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
    int ErrorCode() const { return FErrorCode; }

protected:
    int FErrorCode;
};

class ECompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
};
// A message would inflate to more than the limit its receiver set; the data itself may be sound.
class EDecompressionLimitError : public EDecompressionError {
public:
    using EDecompressionError::EDecompressionError;
};

using TZStreamRec = z_stream;

// A negative zlib result raises ECompressionError (CCheck) or EDecompressionError (DCheck) with
// "ZLib Error (%d)"; other results are returned.
int CCheck(int ACode);
int DCheck(int ACode);

// The init calls pass this build's zlib version and stream record size and an allocator that refuses
// an items x size product that overflows. Results are returned unchecked, as zlib's own calls.
int DeflateInit2(TZStreamRec& AStream, int ALevel, int AMethod, int AWindowBits, int AMemLevel,
                 int AStrategy);
int InflateInit2(TZStreamRec& AStream, int AWindowBits);
int Deflate(TZStreamRec& AStream, int AFlush);
int DeflateReset(TZStreamRec& AStream);
int DeflateEnd(TZStreamRec& AStream);
int DeflateSetDictionary(TZStreamRec& AStream, const uint8_t* ADictionary, unsigned ALength);
int Inflate(TZStreamRec& AStream, int AFlush);
int InflateReset(TZStreamRec& AStream);
int InflateEnd(TZStreamRec& AStream);
int InflateSetDictionary(TZStreamRec& AStream, const uint8_t* ADictionary, unsigned ALength);
int InflateGetDictionary(TZStreamRec& AStream, uint8_t* ADictionary, unsigned* ALength);
// The version text of the linked zlib.
std::string ZLibVersion();

// The sending side of a message compressor: one raw deflate stream kept from message to message, so the
// window carries over (context takeover) unless the caller asks for a fresh start. Each message ends
// with a sync flush whose 00 00 FF FF marker is cut off; an empty message thus becomes the single byte
// 00, an empty non-final block, which leaves a peer's inflate stream open for the next message.
class TZLibMessageDeflater {
public:
    TZLibMessageDeflater() = default;
    TZLibMessageDeflater(const TZLibMessageDeflater&) = delete;
    TZLibMessageDeflater& operator=(const TZLibMessageDeflater&) = delete;
    ~TZLibMessageDeflater();

    // Parameters of the next stream; a change drops the current stream.
    void Setup(int ALevel, int AWindowBits, int AMemLevel);
    // Compresses one whole message. Without AKeepContext the stream starts afresh (no reference to
    // earlier messages). The result stays valid until the next call.
    std::span<const uint8_t> Compress(const uint8_t* AData, size_t ASize, bool AKeepContext);
    // Drops the stream and its buffers; the next message starts a new one.
    void Close();

private:
    void Open();
    // Present while the stream is open: a connection that never compresses holds none.
    std::unique_ptr<TZStreamRec> FStream;
    bool FUsed = false; // the stream has seen a message since it was opened or reset
    int FLevel = Z_DEFAULT_COMPRESSION;
    int FWindowBits = 15;
    int FMemLevel = 8;
    // Output buffer, kept between messages while they need it (its size is its capacity).
    std::vector<uint8_t> FOut;
    size_t FLastSize = 0;
};

// The receiving side: one raw inflate stream kept from message to message. The 00 00 FF FF that the
// sender cut off is put back; a message that ends in a final block (as older senders do) restarts the
// stream on the same window.
class TZLibMessageInflater {
public:
    TZLibMessageInflater() = default;
    TZLibMessageInflater(const TZLibMessageInflater&) = delete;
    TZLibMessageInflater& operator=(const TZLibMessageInflater&) = delete;
    ~TZLibMessageInflater();

    void Setup(int AWindowBits);
    // Inflates one whole message. Corrupt data raises EDecompressionError; output beyond AMaxSize
    // octets raises EDecompressionLimitError (AMaxSize < 0: no limit). After a failure the stream is
    // dropped, so a later message starts clean.
    std::span<const uint8_t> Decompress(const uint8_t* AData, size_t ASize, bool AKeepContext,
                                        int64_t AMaxSize);
    void Close();

private:
    void Open();
    void Restart(bool AKeepWindow);
    // True when the data ended exactly at the end of a final block.
    bool Feed(const uint8_t* AData, size_t ASize, size_t& AOutSize, int64_t AMaxSize);
    // Present while the stream is open: a connection that never compresses holds none.
    std::unique_ptr<TZStreamRec> FStream;
    bool FUsed = false;
    int FWindowBits = 15;
    // Output buffer, kept between messages while they need it (its size is its capacity).
    std::vector<uint8_t> FOut;
    size_t FLastSize = 0;
};

} // namespace jov
