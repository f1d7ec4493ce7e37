/*
 * Implements byte streams over memory and over file descriptors, with the shared transfer logic in
 * the base class. TStream builds exact reads, exact writes, sizing and copying on the virtual
 * Read, Write and Seek, so a subclass need only report how far each call got. Memory streams hand
 * their block to the base through SetPointer, which must be repeated after each change to FData
 * because resizing can move the bytes. File streams open, lock and, for fmCreate, empty the file
 * in that order before the object exists, and from then on work as plain handle streams.
 */
#include "Streams.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"

namespace jov {

namespace {

// The largest block CopyFrom moves at once; a smaller copy allocates just its own count.
constexpr int64_t kCopyBufferSize = 64 * 1024;

// The count is compared with the room left instead of adding offset and count, a sum that could
// overflow. With size 10 and offset 4, a count of 6 passes and 7 raises. An offset equal to the
// size is valid with a count of 0.
void CheckRange(size_t size, int64_t offset, int64_t count) {
    if (offset < 0 || count < 0 || offset > static_cast<int64_t>(size) ||
        count > static_cast<int64_t>(size) - offset)
        throw EArgumentOutOfRangeException("Argument out of range");
}

} // namespace

// ---- TStream ----

int64_t TStream::Read(TBytes& buffer, int64_t offset, int64_t count) {
    CheckRange(buffer.size(), offset, count);
    return count == 0 ? 0 : Read(buffer.data() + offset, count);
}

int64_t TStream::Write(const TBytes& buffer, int64_t offset, int64_t count) {
    CheckRange(buffer.size(), offset, count);
    return count == 0 ? 0 : Write(buffer.data() + offset, count);
}

// Measures by seeking to the end and back, so the position is the same afterwards. A descriptor
// that cannot seek makes this return -1.
int64_t TStream::Size() {
    const int64_t pos = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::SetSize(int64_t) {}

// A partial read moves `done` forward and the loop asks for the rest. When it raises, the bytes
// already read stay in the buffer and the source has moved past them. A count of 0 or less does
// nothing.
void TStream::ReadBuffer(void* buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        const int64_t n = Read(static_cast<uint8_t*>(buffer) + done, count - done);
        if (n <= 0) throw EReadError("Stream read error");
        done += n;
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        const int64_t n = Write(static_cast<const uint8_t*>(buffer) + done, count - done);
        if (n <= 0) throw EWriteError("Stream write error");
        done += n;
    }
}

void TStream::ReadBuffer(TBytes& buffer, int64_t offset, int64_t count) {
    CheckRange(buffer.size(), offset, count);
    if (count > 0) ReadBuffer(buffer.data() + offset, count);
}

void TStream::WriteBuffer(const TBytes& buffer, int64_t offset, int64_t count) {
    CheckRange(buffer.size(), offset, count);
    if (count > 0) WriteBuffer(buffer.data() + offset, count);
}

// Writes at this stream's current position. A copy of 150000 bytes goes in blocks of 65536, 65536
// and 18928. If the source runs short, the blocks before the failure are already written.
int64_t TStream::CopyFrom(TStream* source, int64_t count) {
    JOV_ASSERT(source);
    if (count <= 0) {
        source->SetPosition(0);
        count = source->Size();
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kCopyBufferSize)));
    int64_t copied = 0;
    while (count > 0) {
        const int64_t n = std::min(count, kCopyBufferSize);
        source->ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        count -= n;
        copied += n;
    }
    return copied;
}

// ---- TCustomMemoryStream ----

int64_t TCustomMemoryStream::Read(void* buffer, int64_t count) {
    // These tests keep the subtraction below positive, since Seek may have left the position
    // negative or past the end.
    if (FPosition < 0 || count <= 0 || FPosition >= FSize) return 0;
    const int64_t n = std::min(count, FSize - FPosition);
    std::memcpy(buffer, static_cast<const uint8_t*>(FMemory) + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TCustomMemoryStream::Write(const void*, int64_t) {
    return 0;
}

// The position is not clamped here: it may end up negative or beyond the size, and Read and Write
// check it themselves.
int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    switch (origin) {
    case soBeginning:
        FPosition = offset;
        break;
    case soCurrent:
        FPosition += offset;
        break;
    case soEnd:
        FPosition = FSize + offset;
        break;
    }
    return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream* stream) {
    JOV_ASSERT(stream);
    if (FSize != 0) stream->WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream::SaveToFile(const std::string& fileName) {
    TFileStream file(fileName, fmCreate);
    SaveToStream(&file);
}

// ---- TMemoryStream ----

TMemoryStream::TMemoryStream(TBytes bytes) : FData(std::move(bytes)) {
    SetPointer(FData.data(), static_cast<int64_t>(FData.size()));
}

// With 10 bytes held, writing 5 at position 8 overwrites two and grows the stream to 13. Writing
// at position 20 grows it too, and resize fills bytes 10 to 19 with zeros.
int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (FPosition < 0 || count <= 0) return 0;
    // Tested by subtraction, because FPosition + count could overflow after a far seek.
    if (count > std::numeric_limits<int64_t>::max() - FPosition) return 0;
    const int64_t end = FPosition + count;
    if (end > static_cast<int64_t>(FData.size())) {
        try {
            // vector growth is geometric, so byte-by-byte writes stay linear
            FData.resize(static_cast<size_t>(end));
        } catch (const std::exception&) {
            throw EStreamError("Out of memory while expanding memory stream");
        }
        // The resize may have moved the block, so the base's pointer is renewed before anything
        // reads through it. If the resize throws, content and position are unchanged.
        SetPointer(FData.data(), end);
    }
    std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
    FPosition = end;
    return count;
}

void TMemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0) newSize = 0;
    try {
        FData.resize(static_cast<size_t>(newSize));
        // Memory is given back only when the spare room is large: at 1000 bytes, a capacity up to
        // 6096 is kept. This saves repeated small resizes from reallocating each time.
        if (FData.capacity() > FData.size() * 2 + 4096) FData.shrink_to_fit();
    } catch (const std::exception&) {
        throw EStreamError("Out of memory while expanding memory stream");
    }
    SetPointer(FData.data(), newSize);
    if (FPosition > newSize) FPosition = newSize;
}

void TMemoryStream::Clear() {
    // Swapping with an empty array releases the memory, which clear() would keep as capacity.
    TBytes().swap(FData);
    SetPointer(nullptr, 0);
    FPosition = 0;
}

// Resizes first and then reads straight into FData, so a source that falls short raises EReadError
// with the old content already gone. A position beyond the new size is moved to the end by
// SetSize.
void TMemoryStream::LoadFromStream(TStream* stream) {
    JOV_ASSERT(stream);
    stream->SetPosition(0);
    const int64_t count = stream->Size();
    SetSize(count);
    if (count != 0) stream->ReadBuffer(FData.data(), count);
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    // Opened for reading, this mode takes a shared lock, so several loaders can read the file at
    // the same time.
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&file);
}

// ---- TStringStream ----

TStringStream::TStringStream(std::string_view text, TEncoding* encoding)
    : TBytesStream((encoding ? encoding : TEncoding::UTF8())->GetBytes(text)),
      FEncoding(encoding ? encoding : TEncoding::UTF8()) {}

TStringStream::TStringStream(TBytes bytes) : TBytesStream(std::move(bytes)), FEncoding(TEncoding::UTF8()) {}

std::string TStringStream::DataString() const {
    return FEncoding->GetString(FData);
}

// The count is in encoded bytes, not characters, so a limit inside a multi-byte character splits
// it between two calls.
std::string TStringStream::ReadString(int64_t count) {
    const int64_t size = static_cast<int64_t>(FData.size());
    if (count <= 0 || FPosition < 0 || FPosition >= size) return {};
    const int64_t n = std::min(count, size - FPosition);
    std::string text = FEncoding->GetString(FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return text;
}

// Overwrites what lies at the position and does not insert; text running past the end grows the
// stream.
void TStringStream::WriteString(std::string_view text) {
    const TBytes bytes = FEncoding->GetBytes(text);
    WriteBuffer(bytes, static_cast<int64_t>(bytes.size()));
}

// ---- THandleStream ----

int64_t THandleStream::Read(void* buffer, int64_t count) {
    // An error and the end of the file both come back as 0, which ReadBuffer turns into
    // EReadError.
    if (count <= 0) return 0;
    ssize_t n;
    do {
        n = ::read(FHandle, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    ssize_t n;
    do {
        n = ::write(FHandle, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    return ::lseek(FHandle, static_cast<off_t>(offset), whence);
}

// ftruncate leaves the file offset where it was, hence the explicit seek to the new end.
void THandleStream::SetSize(int64_t newSize) {
    int rc;
    do {
        rc = ::ftruncate(FHandle, static_cast<off_t>(newSize));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) RaiseLastOSError();
    Seek(newSize, soBeginning);
}

// ---- TFileStream ----

namespace {

// Used for error messages. The error_code overload keeps a failing lookup from throwing in place
// of the open error, and the name as given is used then.
std::string ExpandedFileName(const std::string& fileName) {
    std::error_code ec;
    auto path = std::filesystem::absolute(fileName, ec);
    return ec ? fileName : path.lexically_normal().string();
}

// The text of a lock conflict, as the original platform words a sharing violation.
const char* const kSharingViolation =
    "The process cannot access the file because it is being used by another process";

// Returns 0 for no lock. Mode 0x20 gives LOCK_SH for a reader and LOCK_EX for a writer.
int LockFor(uint16_t share, bool writable) {
    switch (share & 0xF0) {
    case fmShareExclusive:
    case fmShareDenyRead:
        return LOCK_EX;
    case fmShareDenyWrite:
        return writable ? LOCK_EX : LOCK_SH;
    default:
        return 0;
    }
}

// Opens the file and takes its share lock; returns -1 with the error text set on failure.
int OpenLocked(const std::string& fileName, int flags, uint32_t rights, int lock, bool truncate,
               std::string& error) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor, and the lock tied to it, from surviving into a program
        // started by exec.
        fd = ::open(fileName.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(rights));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // A read-only open succeeds on a directory, so directories are refused here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        ::close(fd);
        return -1;
    }
    if (lock != 0) {
        int rc;
        do {
            rc = ::flock(fd, lock | LOCK_NB);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            // The text is taken from errno before close, which may change it.
            error = errno == EWOULDBLOCK ? kSharingViolation : std::strerror(errno);
            ::close(fd);
            return -1;
        }
    }
    if (truncate && ::ftruncate(fd, 0) < 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int OpenFile(const std::string& fileName, uint16_t mode, uint32_t rights) {
    std::string error;
    int fd;
    if ((mode & fmCreate) == fmCreate) {
        // Empty the file only after the lock is ours, so a refused open leaves it untouched.
        // A mode of 0xFFFF (all bits) stands for an exclusive create.
        const uint16_t share = (mode & 0xFF) == 0xFF ? fmShareExclusive : (mode & 0xFF);
        fd = OpenLocked(fileName, O_RDWR | O_CREAT, rights, LockFor(share, true), true, error);
        if (fd < 0)
            throw EFCreateError("Cannot create file \"" + ExpandedFileName(fileName) + "\". " + error);
    } else {
        // Access bits of 3 name no access, so they fail as EINVAL without touching the file. The
        // flags here lack O_CREAT, so a missing file is an error and `rights` has no effect.
        const int access = mode & 3;
        const int flags = access == fmOpenRead ? O_RDONLY : access == fmOpenWrite ? O_WRONLY : O_RDWR;
        if (access == 3) {
            error = std::strerror(EINVAL);
            fd = -1;
        } else {
            fd = OpenLocked(fileName, flags, rights, LockFor(mode, access != fmOpenRead), false, error);
        }
        if (fd < 0) throw EFOpenError("Cannot open file \"" + ExpandedFileName(fileName) + "\". " + error);
    }
    return fd;
}

} // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : TFileStream(fileName, mode, 0644) {}

// The file is opened while the base is being built; if that throws, no object exists and the
// destructor does not run.
TFileStream::TFileStream(const std::string& fileName, uint16_t mode, uint32_t rights)
    : THandleStream(OpenFile(fileName, mode, rights)), FFileName(fileName) {}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

} // namespace jov
