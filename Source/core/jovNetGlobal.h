// Routines that every unit of the socket library uses: text encodings, byte arrays, text search and
// comparison, number and IP-address texts, ticks, HTTP and cookie dates, and stream helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jovNetException.h"

namespace jov {

using TNetBytes = std::vector<uint8_t>;
// UTF-16 code units.
using TNetWideChars = std::vector<char16_t>;

// ===== Text encodings =====
// Encodings convert between text and bytes. Text is UTF-8, but an encoding counts characters in UTF-16
// code units, as the library's wire formats were defined over UTF-16 strings: string indexes are
// 1-based and string counts are UTF-16 code units of the text; character and byte array indexes are
// 0-based. Range errors raise Exception with the texts below. Encoding objects are immutable after
// construction and may be shared by all threads.
class INetTextEncoding {
public:
    virtual ~INetTextEncoding() = default;

    virtual int GetByteCount(const TNetWideChars& chars) const = 0;
    virtual int GetByteCount(const TNetWideChars& chars, int charIndex, int charCount) const = 0;
    virtual int GetByteCount(const std::string& s) const = 0;
    virtual int GetByteCount(const std::string& s, int charIndex, int charCount) const = 0;

    virtual TNetBytes GetBytes(const TNetWideChars& chars) const = 0;
    virtual TNetBytes GetBytes(const TNetWideChars& chars, int charIndex, int charCount) const = 0;
    virtual int GetBytes(const TNetWideChars& chars, int charIndex, int charCount, TNetBytes& bytes,
                         int byteIndex) const = 0;
    virtual TNetBytes GetBytes(const char16_t* chars, int charCount) const = 0;
    virtual int GetBytes(const char16_t* chars, int charCount, TNetBytes& bytes, int byteIndex) const = 0;
    virtual TNetBytes GetBytes(const std::string& s) const = 0;
    virtual TNetBytes GetBytes(const std::string& s, int charIndex, int charCount) const = 0;
    virtual int GetBytes(const std::string& s, int charIndex, int charCount, TNetBytes& bytes,
                         int byteIndex) const = 0;

    virtual int GetCharCount(const TNetBytes& bytes) const = 0;
    virtual int GetCharCount(const TNetBytes& bytes, int byteIndex, int byteCount) const = 0;

    virtual TNetWideChars GetChars(const TNetBytes& bytes) const = 0;
    virtual TNetWideChars GetChars(const TNetBytes& bytes, int byteIndex, int byteCount) const = 0;
    virtual int GetChars(const TNetBytes& bytes, int byteIndex, int byteCount, TNetWideChars& chars,
                         int charIndex) const = 0;
    virtual TNetWideChars GetChars(const uint8_t* bytes, int byteCount) const = 0;
    virtual int GetChars(const uint8_t* bytes, int byteCount, TNetWideChars& chars, int charIndex) const = 0;

    virtual std::string GetString(const TNetBytes& bytes) const = 0;
    virtual std::string GetString(const TNetBytes& bytes, int byteIndex, int byteCount) const = 0;
    virtual std::string GetString(const uint8_t* bytes, int byteCount) const = 0;

    virtual bool GetIsSingleByte() const = 0;
    virtual int GetMaxByteCount(int charCount) const = 0;
    virtual int GetMaxCharCount(int byteCount) const = 0;
    virtual TNetBytes GetPreamble() const = 0;
};

// An empty pointer is the "nil" encoding: the routines that take one use the ekDefault kind instead.
using INetTextEncodingPtr = std::shared_ptr<INetTextEncoding>;

// Checks the ranges of every overload and hands the work to four raw operations on memory. They carry
// a Do prefix so that a subclass overriding them does not hide the public overloads.
class TNetTextEncodingBase : public INetTextEncoding {
public:
    int GetByteCount(const TNetWideChars& chars) const override;
    int GetByteCount(const TNetWideChars& chars, int charIndex, int charCount) const override;
    int GetByteCount(const std::string& s) const override;
    int GetByteCount(const std::string& s, int charIndex, int charCount) const override;

    TNetBytes GetBytes(const TNetWideChars& chars) const override;
    TNetBytes GetBytes(const TNetWideChars& chars, int charIndex, int charCount) const override;
    int GetBytes(const TNetWideChars& chars, int charIndex, int charCount, TNetBytes& bytes,
                 int byteIndex) const override;
    TNetBytes GetBytes(const char16_t* chars, int charCount) const override;
    int GetBytes(const char16_t* chars, int charCount, TNetBytes& bytes, int byteIndex) const override;
    TNetBytes GetBytes(const std::string& s) const override;
    TNetBytes GetBytes(const std::string& s, int charIndex, int charCount) const override;
    int GetBytes(const std::string& s, int charIndex, int charCount, TNetBytes& bytes,
                 int byteIndex) const override;

    int GetCharCount(const TNetBytes& bytes) const override;
    int GetCharCount(const TNetBytes& bytes, int byteIndex, int byteCount) const override;

    TNetWideChars GetChars(const TNetBytes& bytes) const override;
    TNetWideChars GetChars(const TNetBytes& bytes, int byteIndex, int byteCount) const override;
    int GetChars(const TNetBytes& bytes, int byteIndex, int byteCount, TNetWideChars& chars,
                 int charIndex) const override;
    TNetWideChars GetChars(const uint8_t* bytes, int byteCount) const override;
    int GetChars(const uint8_t* bytes, int byteCount, TNetWideChars& chars, int charIndex) const override;

    std::string GetString(const TNetBytes& bytes) const override;
    std::string GetString(const TNetBytes& bytes, int byteIndex, int byteCount) const override;
    std::string GetString(const uint8_t* bytes, int byteCount) const override;

    bool GetIsSingleByte() const override { return FIsSingleByte; }
    TNetBytes GetPreamble() const override { return {}; }

protected:
    bool FIsSingleByte = false;
    int FMaxCharSize = 0;

    // Bytes needed for the characters.
    virtual int DoGetByteCount(const char16_t* chars, int charCount) const = 0;
    // Bytes written; 0 when they do not fit in byteCount.
    virtual int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const = 0;
    // Characters the bytes decode to.
    virtual int DoGetCharCount(const uint8_t* bytes, int byteCount) const = 0;
    // Characters written; 0 when they do not fit in charCount.
    virtual int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const = 0;
};

// A code page encoding. UTF-7, UTF-8 and Windows-1252 (also code page 0, the ANSI code page) are
// converted here; other code pages go through iconv. The flags are those of the conversion calls:
// 0x80 in wcharToMBFlags (WC_ERR_INVALID_CHARS) makes an unpaired surrogate fail a UTF-8 conversion, and
// 8 in mbToWCharFlags (MB_ERR_INVALID_CHARS) makes invalid input fail any decoding; a failed conversion
// gives 0 bytes or characters. Raises ENetException "Invalid codepage (%d)" for an unknown code page.
class TNetMBCSEncoding : public TNetTextEncodingBase {
public:
    explicit TNetMBCSEncoding(uint16_t codePage = 0, uint32_t wcharToMBFlags = 0,
                              uint32_t mbToWCharFlags = 0);
    ~TNetMBCSEncoding() override;

    // The code page actually used (1252 for 0).
    uint16_t CodePage() const { return FCodePage; }

    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;
    TNetBytes GetPreamble() const override;

    class TConverter; // the conversion behind the code page

protected:
    uint16_t FCodePage = 0;
    uint32_t FWCharToMBFlags = 0;
    uint32_t FMBToWCharFlags = 0;

    int DoGetByteCount(const char16_t* chars, int charCount) const override;
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetCharCount(const uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;

private:
    std::unique_ptr<TConverter> FConverter;
};

class TNetUTF7Encoding : public TNetMBCSEncoding {
public:
    TNetUTF7Encoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;
};

class TNetUTF8Encoding : public TNetMBCSEncoding {
public:
    TNetUTF8Encoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;
};

class TNetUTF16LittleEndianEncoding : public TNetTextEncodingBase {
public:
    TNetUTF16LittleEndianEncoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;
    TNetBytes GetPreamble() const override;

protected:
    int DoGetByteCount(const char16_t* chars, int charCount) const override;
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetCharCount(const uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;
};

class TNetUTF16BigEndianEncoding : public TNetUTF16LittleEndianEncoding {
public:
    TNetBytes GetPreamble() const override;

protected:
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;
};

// 7-bit: characters above 127 become "?", bytes above 127 become U+FFFD.
class TNetASCIIEncoding : public TNetTextEncodingBase {
public:
    TNetASCIIEncoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;

protected:
    int DoGetByteCount(const char16_t* chars, int charCount) const override;
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetCharCount(const uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;
};

// Raw bytes: byte n is character n; characters above 255 become "?".
class TId8BitEncoding : public TNetTextEncodingBase {
public:
    TId8BitEncoding();
    int GetMaxByteCount(int charCount) const override;
    int GetMaxCharCount(int byteCount) const override;

protected:
    int DoGetByteCount(const char16_t* chars, int charCount) const override;
    int DoGetBytes(const char16_t* chars, int charCount, uint8_t* bytes, int byteCount) const override;
    int DoGetCharCount(const uint8_t* bytes, int byteCount) const override;
    int DoGetChars(const uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const override;
};

enum TNetEncodingKind { ekDefault, ekOSDefault, ek8Bit, ekASCII, ekUTF16BE, ekUTF16LE, ekUTF7, ekUTF8 };

// What ekDefault stands for (ekDefault here also means ekASCII). Set it, if at all, before any thread
// uses the encodings.
extern TNetEncodingKind GDefaultEncodingKind;

// The process-wide encodings, created on first use (concurrent first calls all get the same object).
INetTextEncodingPtr SharedOSDefaultEncoding();
INetTextEncodingPtr Shared8BitEncoding();
INetTextEncodingPtr SharedASCIIEncoding();
INetTextEncodingPtr SharedUTF16BEEncoding();
INetTextEncodingPtr SharedUTF16LEEncoding();
INetTextEncodingPtr SharedUTF7Encoding();
INetTextEncodingPtr SharedUTF8Encoding();
// Drops the process-wide references (shutdown step); later calls create new ones.
void ReleaseSharedEncodings();

// ekDefault gives the kind of GDefaultEncodingKind; ekOSDefault and unknown values the OS default.
INetTextEncodingPtr SharedEncodingOfKind(TNetEncodingKind kind);
// 1200, 1201, 20127, 65000 and 65001 give the shared encodings; any other code page a new one.
INetTextEncodingPtr EncodingForCodePage(uint16_t codePage);
// Replaces a nil encoding with the shared one of the kind.
void EncodingOrDefault(INetTextEncodingPtr& encoding, TNetEncodingKind kind = ekDefault);
// The encoding, else the fallback, else the shared one of the kind.
INetTextEncodingPtr EncodingOrFallback(const INetTextEncodingPtr& encoding,
                                       const INetTextEncodingPtr& fallback,
                                       TNetEncodingKind kind = ekDefault);
// ===== end of text encodings =====


// ===== Byte arrays, text and IP addresses =====
// (declarations go here)
// ===== end of byte arrays, text and IP addresses =====


// ===== Time, streams and system =====
} // namespace jov

#include <atomic>
#include <exception>
#include <string_view>

#include "DateTime.h"
#include "Format.h"
#include "Objects.h"
#include "Streams.h"
#include "Threads.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetEndOfStream, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetFailedToRetreiveTimeZoneInfo, ENetException);

// --- Ticks ---

// A millisecond tick count that only grows (it wraps at 2^64).
using TNetTicksFunc = uint64_t (*)();
// The process-wide tick source. It starts at a binding step that installs the monotonic clock on the
// first read; concurrent first reads install the same function.
extern std::atomic<TNetTicksFunc> GTickSource;

uint64_t ReadTicks64();
// Milliseconds from oldTicks to newTicks, across a wrap of the counter.
uint64_t TickDifference(uint64_t newTicks, uint64_t oldTicks);
uint64_t TicksSince(uint64_t oldTicks);

// --- Dates ---

// English names for wire texts, Sunday and January first.
inline constexpr std::string_view EnglishDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr std::string_view EnglishMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fixed English settings, so wire texts never depend on the user's locale.
const TFormatSettings& EnglishFormatSettings();

template <typename... A> std::string FormatEnglish(std::string_view format, const A&... args) {
    return Format(EnglishFormatSettings(), format, args...);
}

// The machine's current offset from UTC as a time of day, positive east of UTC: local - offset = UTC.
// Raises ENetFailedToRetreiveTimeZoneInfo when the C library cannot tell.
TDateTime UTCOffset();

// "Sun, 06 Nov 1994 08:49:37 GMT". A date outside the years 1..65535 raises EConvertError.
std::string FormatHTTPDate(TDateTime utc);
// The same for a local time, converted with the offset in force at that date.
std::string FormatHTTPDateFromLocal(TDateTime local);
// "Sun, 06-Nov-1994 08:49:37 GMT", with blanks in place of the dashes when `dashes` is false.
std::string FormatCookieDate(TDateTime utc, bool dashes = true);
std::string FormatCookieDateFromLocal(TDateTime local, bool dashes = true);

// --- Streams ---
// Counts and offsets in byte arrays are 0-based; a count of -1 means all there is. Text indexes are
// 1-based and text counts are UTF-16 code units, as the encodings count them. A nil stream fails an
// assertion; a nil encoding means the ekDefault one (ASCII).

// Reads `count` bytes (-1: to the end) into `bytes` from `offset`, growing the array when it is shorter
// (never shrinking it). Returns the bytes read.
int ReadBytesFromStream(TStream* stream, TNetBytes& bytes, int offset, int count);
// Writes `count` bytes (-1: all) of `bytes` from `offset`, clipped to what the array holds. Returns the
// bytes written.
int WriteBytesToStream(TStream* stream, const TNetBytes& bytes, int offset, int count);
// Reads `size` bytes (-1: to the end) and decodes the bytes read.
std::string ReadTextFromStream(TStream* stream, int size = -1, INetTextEncodingPtr encoding = nullptr);
void WriteTextToStream(TStream* stream, const std::string& text, INetTextEncodingPtr encoding = nullptr);
// Encodes `length` characters (-1: all) from the 1-based `index`, clipped to the text; writes nothing
// for an empty range.
void WriteTextRangeToStream(TStream* stream, const std::string& text, int length = -1, int index = 1,
                            INetTextEncodingPtr encoding = nullptr);
// Bytes from the position to the end (never below 0), at most `limit` unless it is negative.
int64_t StreamBytesLeft(TStream* stream, int64_t limit = -1);

// Reads one line ended by LF, CR LF or CR; the line break is consumed and not returned. A line longer
// than `maxLineLength` (< 0: no limit) is returned in pieces of that length. At the end of the stream
// the result is '' or, with `raiseAtEnd`, ENetEndOfStream.
std::string ReadLnFromStream(TStream* stream, int maxLineLength = -1, bool raiseAtEnd = false,
                             INetTextEncodingPtr encoding = nullptr);

// A stream whose work is done by four operations on byte arrays.
class TNetBaseStream : public TStream {
public:
    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;

protected:
    // Fill `bytes` from `offset` with up to `count` bytes; return how many.
    virtual int ReadIntoBytes(TNetBytes& bytes, int offset, int count) = 0;
    // Take up to `count` bytes of `bytes` from `offset`; return how many.
    virtual int WriteFromBytes(const TNetBytes& bytes, int offset, int count) = 0;
    // Move and return the position.
    virtual int64_t SeekOffset(int64_t offset, TSeekOrigin origin) = 0;
    virtual void SetStreamSize(int64_t size) = 0;
};

// Counts what is written to it without storing it, to learn how many bytes a writer produces.
class TNetCalculateSizeStream : public TNetBaseStream {
public:
    int64_t Size() override { return FSize; }

protected:
    int ReadIntoBytes(TNetBytes& bytes, int offset, int count) override;
    int WriteFromBytes(const TNetBytes& bytes, int offset, int count) override;
    int64_t SeekOffset(int64_t offset, TSeekOrigin origin) override;
    void SetStreamSize(int64_t size) override;

private:
    int64_t FPosition = 0;
    int64_t FSize = 0;
};

// A file opened for reading while writers are kept out.
class TNetReadFileExclusiveStream : public TFileStream {
public:
    explicit TNetReadFileExclusiveStream(const std::string& fileName);
};

// A file opened for reading and writing (writers kept out) and positioned at its end; a missing file
// is created.
class TNetAppendFileStream : public TFileStream {
public:
    explicit TNetAppendFileStream(const std::string& fileName);
};

// --- System ---

// The address of an entry point of a module opened with dlopen; nullptr when the module is nil or lacks
// the name.
void* GetLibraryProc(void* module, const std::string& name);

// Raises the runtime's EOSError for the calling thread's last error (errno).
[[noreturn]] void NetRaiseLastOSError();

// Raises `outer` with the exception being handled (if any) as its inner exception.
template <typename E> [[noreturn]] void RaiseNestedException(E outer) {
    outer.SetInnerException(std::current_exception());
    throw outer;
}

// Atomically stores `value` in `target`; returns what it held.
template <typename T> T* ExchangePointer(T*& target, T* value) {
    return std::atomic_ref<T*>(target).exchange(value, std::memory_order_acq_rel);
}

// Atomically replaces `target` by `value` when it still holds `comparand`; returns what `target` held
// before (equal to `comparand` exactly when the exchange happened). Every other access to `target` by
// more than one thread must go through the std::atomic_* functions as well.
template <typename T>
std::shared_ptr<T> CompareExchangeInterface(std::shared_ptr<T>& target, std::shared_ptr<T> value,
                                            std::shared_ptr<T> comparand) {
    std::atomic_compare_exchange_strong(&target, &comparand, std::move(value));
    return comparand;
}
template <typename T>
std::shared_ptr<T> CompareExchangeInterface(std::atomic<std::shared_ptr<T>>& target, std::shared_ptr<T> value,
                                            std::shared_ptr<T> comparand) {
    target.compare_exchange_strong(comparand, std::move(value));
    return comparand;
}

// There is no leak-reporting memory manager here: objects that live until exit on purpose need no mark.
inline void RegisterExpectedLeak(const void*) {}

// Clears the variable first, then frees the object (nothing for nil).
template <typename T> void FreeObjectAndNil(T*& object) {
    FreeAndNil(object);
}

// Suspends the calling thread; 0 gives up the rest of its time slice.
void SleepMs(uint32_t milliseconds);

// Best effort: the system may refuse a raised priority. The scheduling policy is not used here.
void SetThreadPriorityOf(TThread* thread, TThreadPriority priority, int policy = 0);
// Names a thread for debuggers (at most 15 bytes are kept); TThreadID(-1) is the calling thread.
void NameThreadForDebugger(const std::string& name, TThreadID threadId = TThreadID(-1));
// IsMainThread is the runtime's (Threads.h). True when the caller runs `thread`.
bool IsThreadCurrent(const TThread* thread);

// This platform reports no Windows version. The fixed answers are those of a current NT system, so code
// that tests for a version takes its modern paths.
constexpr int WindowsMajorVersion() {
    return 10;
}
constexpr int WindowsMinorVersion() {
    return 0;
}
// 2: the NT family.
constexpr int WindowsPlatformId() {
    return 2;
}
constexpr bool IsWindowsVersionAtLeast(int major, int minor) {
    return WindowsMajorVersion() > major ||
           (WindowsMajorVersion() == major && WindowsMinorVersion() >= minor);
}

// The case-sensitive substring search: the 1-based position of `sub` in `text`, 0 when it is absent or
// empty. The ANSI code page (Windows-1252) has no lead bytes, so this is always the plain search.
using TNetTextFindFunc = size_t (*)(std::string_view sub, std::string_view text);
extern TNetTextFindFunc GCaseSensitiveFind;

// ===== end of time, streams and system =====

} // namespace jov
