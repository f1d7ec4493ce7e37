// Streams of the runtime layer: the abstract byte stream, memory, byte-array, string, handle and file
// streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Encoding.h"
#include "Objects.h"

namespace jov {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// File open modes: the low two bits choose the access, the next four the sharing. fmCreate creates the
// file (or empties an existing one) and opens it for reading and writing; its low byte may add a share mode.
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// A stream of bytes with a position. Subclasses implement the three primitives (and SetSize when they
// can be resized); everything else is built on them. A subclass that overrides Read or Write adds
// `using <its base>::Read; using <its base>::Write;` so the byte-array overloads stay visible.
class TStream : public TObject {
public:
    // Read and Write return the number of bytes done: fewer than asked (0 at the end) is not an error.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Returns the new position.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    // Byte-array forms; the range [offset, offset + count) must lie inside the array
    // (EArgumentOutOfRangeException otherwise). The array is never resized.
    int64_t Read(TBytes& buffer, int64_t offset, int64_t count);
    int64_t Read(TBytes& buffer, int64_t count) { return Read(buffer, 0, count); }
    int64_t Write(const TBytes& buffer, int64_t offset, int64_t count);
    int64_t Write(const TBytes& buffer, int64_t count) { return Write(buffer, 0, count); }

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
    virtual int64_t Size();
    // The base stream cannot be resized and ignores the call.
    virtual void SetSize(int64_t newSize);

    // Read or write exactly `count` bytes (retrying partial transfers); falling short raises EReadError
    // "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    void ReadBuffer(TBytes& buffer, int64_t offset, int64_t count);
    void ReadBuffer(TBytes& buffer, int64_t count) { ReadBuffer(buffer, 0, count); }
    void WriteBuffer(const TBytes& buffer, int64_t offset, int64_t count);
    void WriteBuffer(const TBytes& buffer, int64_t count) { WriteBuffer(buffer, 0, count); }

    // Copies `count` bytes from the source's position; a count of 0 (or less) copies the whole source
    // from its start. A source with fewer bytes raises EReadError. Returns the bytes copied.
    int64_t CopyFrom(TStream* source, int64_t count);
};

// A stream over a block of memory that a subclass provides; reading and seeking only. Seeking past the
// end is allowed; reads there return 0.
class TCustomMemoryStream : public TStream {
public:
    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* buffer, int64_t count) override;
    // The memory is not writable here: nothing is written.
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return FSize; }

    void* Memory() const { return FMemory; }
    // Writes the whole content (whatever the position) to the stream or file.
    void SaveToStream(TStream* stream);
    void SaveToFile(const std::string& fileName);

protected:
    void SetPointer(void* memory, int64_t size) {
        FMemory = memory;
        FSize = size;
    }
    int64_t FPosition = 0;

private:
    void* FMemory = nullptr;
    int64_t FSize = 0;
};

// A growable stream in memory. Writing past the end grows it (capacity grows geometrically); a gap left
// by seeking beyond the end before writing reads as zero bytes.
class TMemoryStream : public TCustomMemoryStream {
public:
    using TCustomMemoryStream::Read;
    using TCustomMemoryStream::Write;
    TMemoryStream() = default;

    int64_t Write(const void* buffer, int64_t count) override;
    // Truncates or extends (with zero bytes); a position beyond the new end moves to the end.
    void SetSize(int64_t newSize) override;
    void Clear();
    // Replaces the content with the whole of the source (read from its start); the position is kept.
    void LoadFromStream(TStream* stream);
    void LoadFromFile(const std::string& fileName);

protected:
    explicit TMemoryStream(TBytes bytes);
    TBytes FData; // its size is the stream's size
};

// A memory stream whose content is a byte array.
class TBytesStream : public TMemoryStream {
public:
    TBytesStream() = default;
    explicit TBytesStream(TBytes bytes) : TMemoryStream(std::move(bytes)) {}
    // The content: exactly Size() bytes.
    const TBytes& Bytes() const { return FData; }
};

// A byte stream holding text in an encoding (UTF-8 unless told otherwise). The encoding is not owned.
class TStringStream : public TBytesStream {
public:
    TStringStream() : TStringStream(std::string_view(), nullptr) {}
    explicit TStringStream(std::string_view text, TEncoding* encoding = nullptr);
    explicit TStringStream(TBytes bytes);

    // The whole content decoded.
    std::string DataString() const;
    // Decodes up to `count` bytes from the position and moves past them.
    std::string ReadString(int64_t count);
    // Encodes the text and writes it at the position.
    void WriteString(std::string_view text);
    TEncoding* Encoding() const { return FEncoding; }

private:
    TEncoding* FEncoding;
};

// A stream over an open file descriptor, which it does not close.
class THandleStream : public TStream {
public:
    using TStream::Read;
    using TStream::Write;
    explicit THandleStream(int handle) : FHandle(handle) {}

    // Failed reads and writes return 0; interrupted calls are retried.
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    // Returns -1 when the descriptor cannot seek.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Truncates or extends the file and moves the position to the new end; failure raises EOSError.
    void SetSize(int64_t newSize) override;
    int Handle() const { return FHandle; }

protected:
    int FHandle;
};

// A stream over a file it opens by name and closes when freed.
//
// Share modes are advisory flock() locks, taken without waiting; a conflict fails like an open failure:
//   fmShareExclusive, fmShareDenyRead      -> LOCK_EX
//   fmShareDenyWrite                       -> LOCK_SH when opened read-only (readers that all deny
//                                             writing may share the file), LOCK_EX when opened for writing
//   fmShareDenyNone, fmShareCompat         -> no lock
// Only streams that take a lock (and other flock users) see each other's locks. With fmCreate an
// existing file is emptied only once the lock is held.
class TFileStream : public THandleStream {
public:
    // New files get the permission bits 0644 (less the umask); existing files keep theirs.
    // Failures raise EFCreateError "Cannot create file \"%s\". %s" (fmCreate) or EFOpenError
    // "Cannot open file \"%s\". %s" with the full path and the system's error text.
    TFileStream(const std::string& fileName, uint16_t mode);
    TFileStream(const std::string& fileName, uint16_t mode, uint32_t rights);
    ~TFileStream() override;

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

} // namespace jov
