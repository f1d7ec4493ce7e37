// Stream helpers: byte arrays and encoded text on streams, line reading, the byte-array stream base,
// the size-counting stream and the two file streams with share modes.
#include "jovNetGlobal.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>

#include "Unicode.h"
#include "jovNetStreamVCL.h"

namespace jov {

// The helper takes count before offset, the reverse of the order here. Both are int, so a mix-up
// would compile without a warning; WriteBytesToStream swaps them in the same way.
int ReadBytesFromStream(TStream* stream, TNetBytes& bytes, int offset, int count) {
    return TNetStreamHelperVCL::ReadBytes(stream, bytes, count, offset);
}

int WriteBytesToStream(TStream* stream, const TNetBytes& bytes, int offset, int count) {
    return TNetStreamHelperVCL::Write(stream, bytes, count, offset);
}

std::string ReadTextFromStream(TStream* stream, int size, INetTextEncodingPtr encoding) {
    EncodingOrDefault(encoding);
    TNetBytes bytes;
    const int read = TNetStreamHelperVCL::ReadBytes(stream, bytes, size, 0);
    // Besides the end of the stream, this keeps a negative result from turning into a huge size_t
    // in the resize below.
    if (read <= 0) return {};
    // Only what was read: a short stream leaves the rest of the grown array unfilled.
    bytes.resize(static_cast<size_t>(read));
    return encoding->GetString(bytes);
}

void WriteTextToStream(TStream* stream, const std::string& text, INetTextEncodingPtr encoding) {
    WriteTextRangeToStream(stream, text, -1, 1, std::move(encoding));
}

// index and length count UTF-16 units, as UTF16Length does, not bytes of the string. With 5 units,
// index 3 and length 10, 5 - 3 + 1 = 3 units are left and 3 are written. A negative length means
// everything from index on.
void WriteTextRangeToStream(TStream* stream, const std::string& text, int length, int index,
                            INetTextEncodingPtr encoding) {
    JOV_ASSERT(stream != nullptr);
    JOV_ASSERT(index > 0);
    const int64_t available = static_cast<int64_t>(UTF16Length(text)) - index + 1;
    const int64_t count = length < 0 ? available : std::min<int64_t>(length, available);
    if (count <= 0) return;
    EncodingOrDefault(encoding);
    const TNetBytes bytes = encoding->GetBytes(text, index, static_cast<int>(count));
    TNetStreamHelperVCL::Write(stream, bytes);
}

// A position beyond the end counts as nothing left, and a negative limit means no cap. Size 100 at
// position 30 gives 70, or 50 with a limit of 50.
int64_t StreamBytesLeft(TStream* stream, int64_t limit) {
    JOV_ASSERT(stream != nullptr);
    int64_t left = std::max<int64_t>(stream->Size() - stream->Position(), 0);
    if (limit >= 0) left = std::min(left, limit);
    return left;
}

// Takes one line ended by LF, CR or CR LF and returns it without the break. It reads ahead in
// chunks and afterwards sets the position just behind the line, so the stream must be able to
// seek.
std::string ReadLnFromStream(TStream* stream, int maxLineLength, bool raiseAtEnd,
                             INetTextEncodingPtr encoding) {
    constexpr int64_t kChunk = 2048;
    JOV_ASSERT(stream != nullptr);
    const int64_t size = stream->Size();
    int64_t pos = stream->Position();
    if (pos >= size) {
        if (raiseAtEnd)
            throw ENetEndOfStream(Format("End of stream: Class %s at %d", "ReadLnFromStream", pos));
        // An empty line also gives an empty text; a caller that must tell the two apart passes
        // raiseAtEnd.
        return {};
    }
    const size_t maximum = maxLineLength < 0 ? size_t{INT_MAX} : static_cast<size_t>(maxLineLength);

    TNetBytes line;
    uint8_t chunk[kChunk];
    bool ended = false;
    while (!ended && pos < size) {
        const int64_t chunkStart = pos;
        const int64_t read = stream->Read(chunk, std::min(kChunk, size - pos));
        // A stream that delivers less than its Size promised ends the line here, with pos still
        // behind the last byte taken.
        if (read <= 0) break;
        const size_t n = static_cast<size_t>(read);

        size_t linePart = n;
        size_t breakLength = 0;
        for (size_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                linePart = i;
                breakLength = 1;
                break;
            }
            if (chunk[i] == '\r') {
                linePart = i;
                breakLength = 1;
                if (i + 1 < n) {
                    if (chunk[i + 1] == '\n') breakLength = 2;
                } else if (chunkStart + read < size) {
                    // The CR ends the chunk: look at the next byte, so that the LF of this CR LF is not
                    // taken for an empty line by the next call.
                    uint8_t next = 0;
                    // This moves the stream one byte past the chunk, which does no harm because
                    // the position is set from pos at the end.
                    if (stream->Read(&next, 1) == 1 && next == '\n') breakLength = 2;
                }
                break;
            }
        }
        ended = breakLength > 0;

        // An over-long line is cut and its remainder stays in the stream for the next call. With a
        // maximum of 10 and 15 bytes before the break, 10 are taken and pos stops at the eleventh.
        // A line of exactly the maximum still has its break consumed.
        if (line.size() + linePart > maximum) {
            const size_t taken = maximum - line.size();
            line.insert(line.end(), chunk, chunk + taken);
            pos = chunkStart + static_cast<int64_t>(taken);
            ended = true;
        } else {
            line.insert(line.end(), chunk, chunk + linePart);
            pos = chunkStart + static_cast<int64_t>(linePart + breakLength);
        }
    }
    stream->SetPosition(pos);
    // Decoding waits until the chunks are joined, so a multi-byte character that straddles two of
    // them is decoded whole.
    EncodingOrDefault(encoding);
    return line.empty() ? std::string() : encoding->GetString(line);
}

// --- TNetBaseStream ---

int64_t TNetBaseStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const int wanted = static_cast<int>(std::min<int64_t>(count, INT_MAX));
    TNetBytes bytes(static_cast<size_t>(wanted));
    // The cap at wanted keeps the memcpy inside both buffers if a descendant reports more bytes
    // than it was asked for.
    const int got = std::min(ReadIntoBytes(bytes, 0, wanted), wanted);
    if (got <= 0) return 0;
    std::memcpy(buffer, bytes.data(), static_cast<size_t>(got));
    return got;
}

// Descendants see only the byte-array form. A count of 0 or less still reaches WriteFromBytes,
// with an empty array, and a count above INT_MAX becomes a partial write that the result reports.
int64_t TNetBaseStream::Write(const void* buffer, int64_t count) {
    TNetBytes bytes;
    if (count > 0) {
        const auto* from = static_cast<const uint8_t*>(buffer);
        bytes.assign(from, from + std::min<int64_t>(count, INT_MAX));
    }
    return WriteFromBytes(bytes, 0, static_cast<int>(bytes.size()));
}

int64_t TNetBaseStream::Seek(int64_t offset, TSeekOrigin origin) {
    return SeekOffset(offset, origin);
}

void TNetBaseStream::SetSize(int64_t newSize) {
    SetStreamSize(newSize);
}

// --- TNetCalculateSizeStream ---

int TNetCalculateSizeStream::ReadIntoBytes(TNetBytes&, int, int) {
    return 0;
}

int TNetCalculateSizeStream::WriteFromBytes(const TNetBytes& bytes, int offset, int count) {
    JOV_ASSERT(offset >= 0);
    const int64_t available = static_cast<int64_t>(bytes.size()) - offset;
    int64_t n = count < 0 ? available : std::min<int64_t>(count, available);
    if (n <= 0) return 0;
    // A position cannot pass the largest 64-bit value: the rest of the write is refused, as a full
    // device would.
    n = std::min(n, INT64_MAX - FPosition);
    FPosition += n;
    // Writing over earlier bytes does not add to the size: at position 10 of 100, a write of 20
    // moves the position to 30 and leaves the size at 100.
    if (FPosition > FSize) FSize = FPosition;
    return static_cast<int>(n);
}

int64_t TNetCalculateSizeStream::SeekOffset(int64_t offset, TSeekOrigin origin) {
    int64_t base = 0;
    if (origin == soCurrent)
        base = FPosition;
    else if (origin == soEnd)
        base = FSize;
    int64_t target;
    // base is never negative, so the sum can only overflow upwards and is then held at the largest
    // value. A target past FSize is allowed; the size grows only when something is written there.
    if (__builtin_add_overflow(base, offset, &target)) target = offset > 0 ? INT64_MAX : 0;
    FPosition = std::max<int64_t>(target, 0);
    return FPosition;
}

void TNetCalculateSizeStream::SetStreamSize(int64_t size) {
    FSize = std::max<int64_t>(size, 0);
    if (FPosition > FSize) FPosition = FSize;
}

// --- File streams ---

TNetReadFileExclusiveStream::TNetReadFileExclusiveStream(const std::string& fileName)
    : TFileStream(fileName, fmOpenRead | fmShareDenyWrite) {}

namespace {

// fmCreate empties a file that is already there, so it is used only for a new one. This is a
// function because the base constructor needs the mode before the body runs.
uint16_t AppendMode(const std::string& fileName) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(fileName, ec);
    return exists ? uint16_t(fmOpenReadWrite | fmShareDenyWrite)
                  : uint16_t(fmCreate | fmOpenReadWrite | fmShareDenyWrite);
}

} // namespace

TNetAppendFileStream::TNetAppendFileStream(const std::string& fileName)
    : TFileStream(fileName, AppendMode(fileName)) {
    // Opening leaves the position at the start; without this seek the first write would overwrite
    // the existing content.
    Seek(0, soEnd);
}

} // namespace jov
