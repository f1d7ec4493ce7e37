/*
 * Carries bytes between a connection and its callers. Received bytes go through ReadFromSource and
 * an optional intercept into FInputBuffer, where the line, number, stream and text readers take
 * them. Outgoing bytes go through Write, wait in FWriteBuffer while buffering is on, and leave
 * through WriteDirect and WriteAll. InitializeComponent must run before any read because it makes
 * FInputBuffer, and Open resets the buffers and the state flags. A closed connection may still
 * hold unread input, so readers look in the buffer before they raise. A registry behind one mutex
 * chooses which transport class to create.
 */
#include "jovNetIOHandler.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Exceptions.h"
#include "Files.h"
#include "Format.h"
#include "Text.h"
#include "Unicode.h"
#include "jovNetAntiFreezeBase.h"

namespace jov {

namespace {

// ReadChar looks for these three bytes in decoded text to tell that a character's bytes are not
// all there yet.
const char* const ReplacementCharUTF8 = "\xEF\xBF\xBD";

std::string EncodeUTF8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s)
        AppendUTF8(out, c);
    return out;
}

// ---- the registry of transport classes ----
struct TRegistry {
    // Guards both fields below; each function that reads or changes them holds it.
    std::mutex Lock;
    std::vector<TNetIOHandlerClass> Classes;
    TNetIOHandlerClass Default = nullptr;
};

// A local static is built on the first call, so a class can be registered from another unit's
// static initialiser whatever the order in which units start. The language makes this first
// construction thread-safe.
TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}

// Cuts at the last "::", so "jov::TFoo" becomes "TFoo"; a name without a scope comes back whole.
std::string ShortClassName(const std::type_info& info) {
    std::string name = DemangledClassName(info);
    size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

} // namespace

// ---- lifecycle ----

TNetIOHandler::~TNetIOHandler() = default;

void TNetIOHandler::BeforeDestruction() {
    // Close while the subclass is whole; a failing close must not stop the destruction.
    try {
        Close();
    } catch (...) {
    }
    TNetComponent::BeforeDestruction();
}

void TNetIOHandler::InitializeComponent() {
    TNetComponent::InitializeComponent();
    // Work is reported when bytes are removed from the buffer, not when they arrive, so read
    // progress follows what the callers have consumed.
    FInputBuffer = std::make_unique<TNetBuffer>([this](TObject*, int bytes) { DoWork(wmRead, bytes); });
    FDefStringEncoding = SharedASCIIEncoding();
}

// Null does not bring back the ASCII encoding set by InitializeComponent; it selects the ekDefault
// encoding instead.
void TNetIOHandler::SetDefStringEncoding(const INetTextEncodingPtr& AValue) {
    FDefStringEncoding = AValue ? AValue : SharedEncodingOfKind(ekDefault);
}

INetTextEncodingPtr TNetIOHandler::TextEncoding(const INetTextEncodingPtr& AEncoding) const {
    return EncodingOrFallback(AEncoding, FDefStringEncoding, ekASCII);
}

// The default marker becomes ReadTimeout if that is positive and an endless wait otherwise; any
// other negative value also waits endlessly. With ReadTimeout at 5000 the marker gives 5000, an
// explicit 200 stays 200, and with ReadTimeout at 0 the marker means no limit.
int TNetIOHandler::EffectiveTimeout(int ATimeout) const {
    if (ATimeout == NetTimeoutDefault) {
        return ReadTimeout > 0 ? ReadTimeout : NetTimeoutInfinite;
    }
    return ATimeout < 0 ? NetTimeoutInfinite : ATimeout;
}

void TNetIOHandler::RaiseClosedByPeer() {
    ENetConnClosedGracefully::Toss(RSConnectionClosedGracefully);
}

// Returns only when the size is acceptable. A cap of 0 or less turns the check off, and a size
// equal to the cap passes: with a cap of 1000, 1000 is accepted while 1001 empties the input,
// closes the connection and raises.
void TNetIOHandler::CheckMaxDataSize(int64_t ASize) {
    if (MaxDataSize <= 0 || ASize <= MaxDataSize) return;
    // The peer sends more than this connection accepts: it ends here.
    if (FInputBuffer) FInputBuffer->Clear();
    // A failing close is swallowed here so that the caller gets the size error and not the close
    // error.
    try {
        Close();
    } catch (...) {
    }
    ENetIOHandlerMaxDataSizeExceeded::Toss(RSMaxDataSizeExceeded);
}

std::string TNetIOHandler::GetDestination() {
    return FDestination;
}

void TNetIOHandler::SetDestination(const std::string& AValue) {
    FDestination = AValue;
}

void TNetIOHandler::SetHost(const std::string& AValue) {
    FHost = AValue;
}

void TNetIOHandler::SetPort(int32_t AValue) {
    FPort = AValue;
}

void TNetIOHandler::UnlinkIntercept() {
    if (FIntercept != nullptr) RemoveFreeNotification(FIntercept);
    FIntercept = nullptr;
}

// The handler keeps a plain pointer to the intercept. FreeNotification asks to be told when that
// component goes away, and Notification then clears the pointer; without the pair a later read or
// write would call a destroyed object.
void TNetIOHandler::SetIntercept(TNetConnectionIntercept* AValue) {
    if (AValue == FIntercept) return;
    UnlinkIntercept();
    FIntercept = AValue;
    if (AValue != nullptr) FreeNotification(AValue);
}

void TNetIOHandler::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent == FIntercept) FIntercept = nullptr;
    TNetComponent::Notification(AComponent, Operation);
}

// Opened is set last, after the flags and both buffers are reset, so nothing left from an earlier
// connection is visible once the handler counts as open.
void TNetIOHandler::Open() {
    SetOpened(false);
    SetClosedGracefully(false);
    WriteBufferClear();
    if (FInputBuffer) FInputBuffer->Clear();
    SetOpened(true);
}

// The local object's destructor does the state changes, so they happen even when the intercept's
// Disconnect throws. Unsent output is dropped, but FInputBuffer is left as it is: ReadFromSource
// relies on this to deliver bytes that arrived before an error.
void TNetIOHandler::Close() {
    struct TFinally {
        TNetIOHandler* Self;
        ~TFinally() {
            Self->SetOpened(false);
            Self->WriteBufferClear();
        }
    } done{this};
    if (FIntercept != nullptr) FIntercept->Disconnect();
}

// Sets the flag and nothing else. Input already buffered stays readable, and Connected keeps
// answering true until it has been consumed.
void TNetIOHandler::CloseGracefully() {
    SetClosedGracefully(true);
}

// Having nothing to wait on, this answer makes ReadFromSource report a time-out.
bool TNetIOHandler::Readable(int) {
    return false;
}

bool TNetIOHandler::InputBufferIsEmpty() const {
    return !FInputBuffer || FInputBuffer->Size() == 0;
}

// A connection the peer has ended still counts as connected while unread input remains, so a loop
// on Connected does not lose the last bytes. Once Opened is false the answer is false, whatever
// the buffer holds.
bool TNetIOHandler::Connected() {
    CheckForDisconnect(false, false);
    if (!Opened()) return false;
    if (InputBufferIsEmpty() && (ClosedGracefully() || !FInputBuffer)) return false;
    return true;
}

// The check inside Connected can itself bring bytes in. The size is therefore noted first, and
// growth counts as data without another read that might wait for the full time-out. A time-out
// (-1) and a disconnect (0) both give false.
bool TNetIOHandler::CheckForDataOnSource(int ATimeout) {
    int before = FInputBuffer ? FInputBuffer->Size() : 0;
    if (!Connected()) return false;
    if (FInputBuffer && FInputBuffer->Size() > before) return true;
    return ReadFromSource(false, ATimeout, false) > 0;
}

// ---- the one place bytes come in ----

namespace {
// A receive lands in a buffer of its thread that is kept from read to read: no allocation and no
// zero-filling of RecvBufferSize bytes per read. The buffer starts at a page and doubles while reads fill
// it, up to RecvBufferSize, so a thread that only ever sees short requests touches little memory. A
// transport whose raw read reads another transport on the same thread (a layered one) gets a buffer of
// its own for the inner read.
class TReceiveScratch {
public:
    // With a RecvBufferSize of 32768, reads that fill the buffer take it from 4096 to 8192, 16384
    // and then 32768, where it stops.
    static constexpr size_t CFirstSize = 4096;
    explicit TReceiveScratch(size_t AMaxSize) : FMaxSize(AMaxSize) {
        // GBusy marks the thread's buffer as lent out. A second scratch made while the first still
        // lives takes its own storage, since sharing would overwrite bytes the outer read has yet
        // to store.
        if (!GBusy) {
            GBusy = true;
            FShared = true;
            // The size is set both ways, because a thread may serve handlers with different
            // limits: a buffer grown to 16384 shrinks to 1024 for a handler whose limit is 1024,
            // so one raw read never gets more room than its handler allows.
            const size_t size = std::min(AMaxSize, std::max(GBuffer.size(), CFirstSize));
            if (GBuffer.size() != size) GBuffer.resize(size);
        } else {
            FOwn.resize(AMaxSize);
        }
    }
    // Only the object that took the shared buffer releases it; a nested one must leave the flag
    // set for the outer read.
    ~TReceiveScratch() {
        if (FShared) GBusy = false;
    }
    TReceiveScratch(const TReceiveScratch&) = delete;
    TReceiveScratch& operator=(const TReceiveScratch&) = delete;
    TNetBytes& Bytes() { return FShared ? GBuffer : FOwn; }
    // A read that filled the buffer: more is likely waiting, so the next read takes more at once.
    void Filled(int ACount) {
        // Private storage is already at its full size, so only the shared buffer grows.
        if (FShared && static_cast<size_t>(ACount) >= GBuffer.size() && GBuffer.size() < FMaxSize)
            GBuffer.resize(std::min(FMaxSize, GBuffer.size() * 2));
    }

private:
    static thread_local TNetBytes GBuffer;
    static thread_local bool GBusy;
    size_t FMaxSize;
    bool FShared = false;
    TNetBytes FOwn;
};
thread_local TNetBytes TReceiveScratch::GBuffer;
thread_local bool TReceiveScratch::GBusy = false;
} // namespace

// Returns the number of bytes added to FInputBuffer, 0 when the connection has ended, or -1 on a
// time-out. The two flags choose whether an end or a time-out raises instead of being returned.
// Callers have to tell 0 from -1, because after a time-out the connection may still be in use.
int TNetIOHandler::ReadFromSource(bool ARaiseExceptionIfDisconnected, int ATimeout,
                                  bool ARaiseExceptionOnTimeout) {
    ATimeout = EffectiveTimeout(ATimeout);
    CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
    if (!HasSource()) {
        if (ARaiseExceptionIfDisconnected) ENetNotConnected::Toss(RSNotConnected);
        return 0;
    }
    int count = 0;
    do {
        count = 0;
        if (!Readable(ATimeout)) {
            if (ARaiseExceptionOnTimeout) ENetReadTimeout::Toss(RSReadTimeout);
            return -1;
        }
        // The wait in Readable can change the connection, so its state is looked at again before
        // the raw read.
        if (!Opened()) {
            if (ARaiseExceptionIfDisconnected) ENetNotConnected::Toss(RSNotConnected);
        } else if (!HasSource()) {
            if (ARaiseExceptionIfDisconnected) ENetClosedSocket::Toss(RSStatusDisconnected);
        } else {
            // The size is at least 1, since a read into an empty buffer could return 0 and be
            // taken for the end of the connection.
            TReceiveScratch scratch(static_cast<size_t>(std::max(RecvBufferSize, 1)));
            TNetBytes& buffer = scratch.Bytes();
            count = ReadDataFromSource(buffer);
            if (count > 0) {
                // A transport may report more than fits; the count is cut to the buffer so the
                // copies below stay inside it.
                count = std::min<int>(count, static_cast<int>(buffer.size()));
                // The buffer may grow here while it holds the received bytes. Growing a vector
                // keeps its contents, and the local reference names the vector itself, not its
                // storage.
                scratch.Filled(count);
                if (FIntercept != nullptr) {
                    // The intercept gets its own vector because it may change both contents and
                    // length. The count then becomes what it left: if it turns 100 bytes into 0,
                    // nothing is stored and the loop reads again.
                    TNetBytes received(buffer.begin(), buffer.begin() + count);
                    FIntercept->Receive(received);
                    count = static_cast<int>(received.size());
                    if (count > 0) FInputBuffer->Write(received);
                } else {
                    FInputBuffer->Write(buffer, count, 0);
                }
            } else if (count < 0) {
                // A negative result is turned into an error code first. A time-out leaves the
                // connection open and returns -1; any other code marks it as ended and closes it.
                int code = CheckCallResult(count);
                if (code == NetIOHandlerTimeoutErrorCode) {
                    if (ARaiseExceptionOnTimeout) ENetReadTimeout::Toss(RSReadTimeout);
                    return -1;
                }
                SetClosedGracefully(true);
                Close();
                // What arrived before the error is still delivered; the error comes once it is consumed.
                if (InputBufferIsEmpty() && ARaiseExceptionIfDisconnected) RaiseTransportError(code);
                count = 0;
            } else {
                // A raw read of 0 bytes is the peer's orderly end. The flag stops the loop, and
                // bytes already buffered stay available.
                SetClosedGracefully(true);
            }
        }
        CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
        // Another pass only while the connection lives: an intercept may have swallowed a whole read.
        // A closed or failed transport would otherwise be asked again and again.
    } while (count == 0 && HasSource() && Opened() && !ClosedGracefully());
    return count;
}

// ---- reads ----

void TNetIOHandler::ReadBytes(TNetBytes& VBuffer, int AByteCount, bool AAppend) {
    // A positive count waits until the whole amount is buffered and only then extracts it, so when
    // a read throws, the bytes received so far stay in the buffer. A count of 0 leaves VBuffer
    // untouched.
    if (AByteCount > 0) {
        while (FInputBuffer->Size() < AByteCount) {
            // A disconnect is not raised inside this call, so bytes that came with the end of the
            // connection are counted first. A time-out does raise, and without that a silent peer
            // would hold the loop.
            int n = ReadFromSource(false, NetTimeoutDefault, true);
            if (n > 0 && FInputBuffer->Size() >= AByteCount) break;
            if (n <= 0) {
                CheckForDisconnect(true, true);
                // A transport whose check does not raise would leave this loop spinning on a dead peer.
                if (ClosedGracefully() || !Opened() || !HasSource()) RaiseClosedByPeer();
            }
        }
        FInputBuffer->ExtractToBytes(VBuffer, AByteCount, AAppend);
    } else if (AByteCount < 0) {
        // A negative count means whatever is there: at most one call to ReadFromSource, and only
        // when the buffer is empty. A time-out is not raised here, so the result may be empty.
        if (InputBufferIsEmpty()) {
            ReadFromSource(false, ReadTimeout, false);
            CheckForDisconnect(true, true);
        }
        FInputBuffer->ExtractToBytes(VBuffer, -1, AAppend);
    }
}

uint8_t TNetIOHandler::ReadByte() {
    TNetBytes b;
    ReadBytes(b, 1, false);
    // ReadBytes either delivers the byte or throws, so the element exists.
    return b[0];
}

namespace {
// Copies the bytes with memcpy because a byte vector may not be read directly through a wider
// type. With AConvert the value passes through SwapNetwork; without it the bytes are taken in the
// host's order. WriteFixed is the counterpart and both ends need the same choice.
template <typename T> T ReadFixed(TNetIOHandler* handler, bool AConvert) {
    TNetBytes b;
    handler->ReadBytes(b, sizeof(T), false);
    T value;
    std::memcpy(&value, b.data(), sizeof(T));
    return AConvert ? SwapNetwork(value) : value;
}
} // namespace

int16_t TNetIOHandler::ReadInt16(bool AConvert) {
    return ReadFixed<int16_t>(this, AConvert);
}
uint16_t TNetIOHandler::ReadUInt16(bool AConvert) {
    return ReadFixed<uint16_t>(this, AConvert);
}
int32_t TNetIOHandler::ReadInt32(bool AConvert) {
    return ReadFixed<int32_t>(this, AConvert);
}
uint32_t TNetIOHandler::ReadUInt32(bool AConvert) {
    return ReadFixed<uint32_t>(this, AConvert);
}
int64_t TNetIOHandler::ReadInt64(bool AConvert) {
    return ReadFixed<int64_t>(this, AConvert);
}
uint64_t TNetIOHandler::ReadUInt64(bool AConvert) {
    return ReadFixed<uint64_t>(this, AConvert);
}

// The count is in bytes, not characters: "é" in UTF-8 needs 2. Zero or less returns an empty
// string without touching the connection.
std::string TNetIOHandler::ReadString(int ABytes, const INetTextEncodingPtr& AByteEncoding) {
    if (ABytes <= 0) return {};
    TNetBytes b;
    ReadBytes(b, ABytes, false);
    return BytesToText(b, 0, ABytes, TextEncoding(AByteEncoding));
}

// Takes one byte at a time and decodes all bytes so far after each, stopping at the first clean
// result, so no byte of the next character is consumed. For "é" in UTF-8, C3 alone decodes to the
// replacement character and is retried, then C3 A9 gives the character.
char32_t TNetIOHandler::ReadChar(const INetTextEncodingPtr& AByteEncoding) {
    INetTextEncodingPtr encoding = TextEncoding(AByteEncoding);
    int most = std::max(encoding->GetMaxByteCount(2), 1);
    TNetBytes bytes;
    std::u32string chars;
    for (int i = 0; i < most; ++i) {
        bytes.push_back(ReadByte());
        std::string text = encoding->GetString(bytes);
        if (!text.empty() && text.find(ReplacementCharUTF8) == std::string::npos) {
            for (size_t pos = 0; pos < text.size();)
                chars += NextCodePoint(text, pos);
            break;
        }
    }
    JOV_ASSERT(chars.size() == 1);
    return chars[0];
}

namespace {
// The terminator's bytes in an encoding: a head is read a line at a time with one terminator, so the
// last one made is kept (encodings never change once made, so the bytes stay right).
// (Shared, so a read nested in this one on the same thread cannot change them under it.)
std::shared_ptr<const TNetBytes> TerminatorBytes(const std::string& ATerminator,
                                                 const INetTextEncodingPtr& AEncoding) {
    struct TLast {
        std::string Text;
        INetTextEncodingPtr Encoding;
        std::shared_ptr<const TNetBytes> Bytes;
    };
    thread_local TLast last;
    // Encodings are compared by object, not by content: a different object is encoded afresh even
    // if it would give the same bytes.
    if (!last.Bytes || last.Encoding != AEncoding || last.Text != ATerminator) {
        // Made before any kept field changes, so if the encoding throws, the old text, encoding
        // and bytes still belong together.
        auto bytes = std::make_shared<const TNetBytes>(TextToBytes(ATerminator, AEncoding));
        last.Text = ATerminator;
        last.Encoding = AEncoding;
        last.Bytes = std::move(bytes);
    }
    return last.Bytes;
}
} // namespace

// Returns the line without its terminator, reading more until the terminator is buffered. A
// time-out returns an empty string with FReadLnTimedout set, so callers must test that flag to
// tell it from a blank line; the partial line stays buffered for the next call. A line over the
// cap raises, or comes back in pieces with FReadLnSplit set, depending on MaxLineAction.
std::string TNetIOHandler::ReadLn(const std::string& ATerminator, int ATimeout, int AMaxLineLength,
                                  const INetTextEncodingPtr& AByteEncoding) {
    // Negative selects the handler's own cap; a result of 0 or less means no cap.
    if (AMaxLineLength < 0) AMaxLineLength = MaxLineLength;
    // A line feed read with the handler's own encoding and line cap: a whole ASCII line in the buffer is
    // taken as TakeBufferedLn takes it (the same text, flags and removals), without the general search.
    const bool plainLF = AByteEncoding == nullptr && (ATerminator.empty() || ATerminator == "\n") &&
                         AMaxLineLength == MaxLineLength;
    std::string line;
    if (plainLF && TakeBufferedLn(line)) return line;
    INetTextEncodingPtr encoding = TextEncoding(AByteEncoding);
    static const std::string CLineFeed = "\n";
    const std::string& terminator = ATerminator.empty() ? CLineFeed : ATerminator;
    const std::shared_ptr<const TNetBytes> termBytes = TerminatorBytes(terminator, encoding);
    const TNetBytes& term = *termBytes;
    const int termLength = static_cast<int>(term.size());
    FReadLnSplit = false;
    FReadLnTimedout = false;
    int start = 0;
    int pos = -1;
    // The clock is read only for a read with a time-out (a line of a response is read without one).
    const uint64_t startTicks = ATimeout >= 0 ? ReadTicks64() : 0;
    for (;;) {
        int size = FInputBuffer->Size();
        if (size > 0) {
            // For a two-byte terminator and 10 bytes held, the next search starts at 9, so a first
            // half at 9 is matched with a second half arriving at 10.
            pos = start < size ? FInputBuffer->IndexOf(term, start) : -1;
            // The next search starts just before the end of what was searched: a terminator may be split
            // between two reads.
            start = std::max(size - termLength + 1, 0);
        }
        // The cap covers a terminator found too far along and a line that has not ended yet. With
        // a cap of 100 and a one-byte terminator, a terminator at position 100 passes and one at
        // 101 does not; without a terminator, 101 held bytes are enough. This bounds how much an
        // endless line can buffer.
        if (AMaxLineLength > 0 && (pos > AMaxLineLength || (pos == -1 && start > AMaxLineLength))) {
            if (MaxLineAction == maException)
                ENetReadLnMaxLineLengthExceeded::Toss(RSReadLnMaxLineLengthExceeded);
            FReadLnSplit = true;
            // Takes exactly the cap in bytes and leaves the rest, terminator included, so the next
            // ReadLn continues the same line.
            return FInputBuffer->ExtractToString(AMaxLineLength, encoding);
        }
        if (pos != -1) break;
        CheckForDisconnect(true, true);
        int n = ReadFromSource(true, ATimeout, false);
        FReadLnTimedout = n == -1;
        // Each read gets the whole time-out, so a peer that trickles bytes could extend the wait
        // without end. The total is checked too: with a limit of 1000 and a byte every 900 ms, the
        // second read ends at 1800 and counts as a time-out.
        if (!FReadLnTimedout && ATimeout >= 0 && TicksSince(startTicks) >= static_cast<uint64_t>(ATimeout))
            FReadLnTimedout = true;
        if (FReadLnTimedout) return {};
        if (n == 0 && (ClosedGracefully() || !Opened() || !HasSource())) {
            CheckForDisconnect(true, true);
            RaiseClosedByPeer();
        }
        if (plainLF && TakeBufferedLn(line)) return line;
    }
    // The text is decoded where the buffer holds it, and the line's end removed after it.
    int lineLength = pos;
    // A line feed terminator also drops one carriage return before it. For "abc\r\n" pos is 4 and
    // the text length 3, so 3 bytes are extracted and then 4 + 1 - 3 = 2 are removed.
    if (terminator == "\n" && pos > 0 && FInputBuffer->PeekByte(pos - 1) == '\r') --lineLength;
    std::string result = lineLength > 0 ? FInputBuffer->ExtractToString(lineLength, encoding) : std::string();
    FInputBuffer->Remove(pos + termLength - lineLength);
    return result;
}

// Takes one complete line straight from the buffer. When it returns false nothing has been removed
// and no flag changed, so ReadLn can go on with its general search over the same bytes.
bool TNetIOHandler::TakeBufferedLn(std::string& VLine) {
    const int size = FInputBuffer != nullptr ? FInputBuffer->Size() : 0;
    if (size <= 0) return false;
    // Points into the buffer's own storage, so the text must be copied out before either Remove
    // below.
    const uint8_t* head = FInputBuffer->Bytes().data() + FInputBuffer->HeadIndex();
    const void* lf = std::memchr(head, '\n', static_cast<size_t>(size));
    if (lf == nullptr) return false;
    const int pos = static_cast<int>(static_cast<const uint8_t*>(lf) - head);
    // A line over the cap is left for ReadLn, which decides between raising and splitting.
    if (MaxLineLength > 0 && pos > MaxLineLength) return false;
    // Whether the encoding keeps ASCII is asked once per encoding; the last one asked is held, so its
    // address cannot come back as another encoding's.
    thread_local INetTextEncodingPtr lastEncoding;
    thread_local bool lastKeepsASCII = false;
    if (FDefStringEncoding != lastEncoding) {
        const auto* base = dynamic_cast<const TNetTextEncodingBase*>(FDefStringEncoding.get());
        lastKeepsASCII = base != nullptr && base->ASCIICompatible();
        lastEncoding = FDefStringEncoding;
    }
    if (!lastKeepsASCII) return false;
    int lineLength = pos;
    if (lineLength > 0 && head[lineLength - 1] == '\r') --lineLength;
    // ASCII only, eight bytes at a time.
    int i = 0;
    for (; i + 8 <= lineLength; i += 8) {
        uint64_t word;
        std::memcpy(&word, head + i, 8);
        // The mask picks the top bit of each of the eight bytes, which is set in any non-ASCII
        // byte, and works in either byte order. A line of 19 bytes is tested as two words, and the
        // loop below handles the last 3.
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < lineLength; ++i)
        if (head[i] >= 0x80) return false;
    VLine.assign(reinterpret_cast<const char*>(head), static_cast<size_t>(lineLength));
    FReadLnSplit = false;
    FReadLnTimedout = false;
    // Removed in the two steps ReadLn takes, so a buffer's removal event sees the same counts.
    if (lineLength > 0) FInputBuffer->Remove(lineLength);
    FInputBuffer->Remove(pos + 1 - lineLength);
    return true;
}

// Switches MaxLineAction to splitting for one call and restores it on both ways out, since the
// setting belongs to the handler and later reads would otherwise split as well. When the read
// throws, AWasSplit keeps its old value.
std::string TNetIOHandler::ReadLnSplit(bool& AWasSplit, const std::string& ATerminator, int ATimeout,
                                       int AMaxLineLength, const INetTextEncodingPtr& AByteEncoding) {
    TNetMaxLineAction old = MaxLineAction;
    MaxLineAction = maSplit;
    std::string result;
    try {
        result = ReadLn(ATerminator, ATimeout, AMaxLineLength, AByteEncoding);
    } catch (...) {
        MaxLineAction = old;
        throw;
    }
    MaxLineAction = old;
    AWasSplit = FReadLnSplit;
    return result;
}

std::string TNetIOHandler::ReadLnRFC(bool& VMsgEnd, const std::string& ALineTerminator,
                                     const std::string& ADelim, const INetTextEncodingPtr& AByteEncoding) {
    std::string line = ReadLn(ALineTerminator, AByteEncoding);
    // The end is tested before the extra dot is removed. In the other order, a text line sent as
    // ".." would become "." and end the message early.
    if (line == ADelim) {
        VMsgEnd = true;
        return line;
    }
    VMsgEnd = false;
    // Undoes the dot that WriteLnRFC adds: "..abc" becomes ".abc". Shorter lines are fine, as
    // compare uses what is there.
    if (line.compare(0, 2, "..") == 0) line.erase(0, 1);
    return line;
}

// Blank lines, after trimming, use up attempts: with a count of 3, two blank lines and then "ok"
// return "ok", while three blank lines raise. A count of 0 or less raises without reading.
std::string TNetIOHandler::ReadLnWait(int AFailCount, const INetTextEncodingPtr& AByteEncoding) {
    for (int attempt = 0; attempt < AFailCount; ++attempt) {
        std::string line = Trim(ReadLn(AByteEncoding));
        // Tested before the text, because a time-out also yields an empty line and would otherwise
        // be counted as a blank one.
        if (FReadLnTimedout) ENetReadTimeout::Toss(RSReadTimeout);
        if (!line.empty()) return line;
    }
    ENetReadLnWaitMaxAttemptsExceeded::Toss(RSReadLnWaitMaxAttemptsExceeded);
}

void TNetIOHandler::ReadStrings(TStrings* ADest, int AReadLinesCount,
                                const INetTextEncodingPtr& AByteEncoding) {
    // A negative count means the number of lines comes first as a 32-bit integer, the form that
    // writing a string list with its line count produces.
    if (AReadLinesCount < 0) AReadLinesCount = ReadInt32();
    ADest->BeginUpdate();
    try {
        for (int i = 0; i < AReadLinesCount; ++i)
            ADest->Add(ReadLn(AByteEncoding));
    } catch (...) {
        ADest->EndUpdate();
        throw;
    }
    ADest->EndUpdate();
}

// Reads a given count, a count sent ahead by the peer (-1), or everything until the disconnect.
// The announced count is 8 or 4 bytes wide depending on LargeStream, so both ends must agree on
// it. With a null stream the data is consumed and dropped.
void TNetIOHandler::ReadStream(TStream* AStream, int64_t AByteCount, bool AReadUntilDisconnect) {
    bool peerCount = false;
    if (AByteCount == -1 && !AReadUntilDisconnect) {
        AByteCount = LargeStream ? ReadInt64() : ReadInt32();
        peerCount = true;
    }
    // A count the peer announced is held against the cap before a byte of it is read; the stream grows
    // with the data that actually arrives, never to the announced size.
    if (peerCount) CheckMaxDataSize(AByteCount);
    // Written as a subtraction because position plus count could overflow the 64-bit range before
    // it was compared.
    if (AStream != nullptr && AByteCount >= 0 && AStream->Position() > INT64_MAX - AByteCount)
        ENetIOHandlerStreamDataTooLarge::Toss(RSDataTooLarge);
    if (AByteCount < 0) AReadUntilDisconnect = true;
    int64_t remaining = AReadUntilDisconnect ? 0 : AByteCount;
    int64_t total = 0;
    // Moves what is buffered into the stream, but no more than is still wanted, so bytes of a
    // following message stay: with 100 remaining and 150 held it takes 100 and leaves 50.
    auto takeHeld = [&]() {
        int64_t held = FInputBuffer->Size();
        int64_t n = AReadUntilDisconnect ? held : std::min(held, remaining);
        if (n <= 0) return;
        if (peerCount) CheckMaxDataSize(total + n);
        if (AStream != nullptr) {
            FInputBuffer->ExtractToStream(AStream, static_cast<int>(n));
        } else {
            FInputBuffer->Remove(static_cast<int>(n));
        }
        total += n;
        if (!AReadUntilDisconnect) remaining -= n;
    };
    // The work total is given as 0 when the length is not known in advance.
    BeginWork(wmRead, AReadUntilDisconnect ? 0 : AByteCount);
    struct TFinally {
        TNetIOHandler* Self;
        TStream* Stream;
        // Runs on success and on failure. It ends the work and cuts the stream at its position, so
        // older, longer content does not remain behind the new data. Errors are swallowed because
        // throwing from a destructor would end the program.
        ~TFinally() {
            Self->EndWork(wmRead);
            try {
                if (Stream != nullptr && Stream->Size() > Stream->Position())
                    Stream->SetSize(Stream->Position());
            } catch (...) {
            }
        }
    } done{this, AStream};
    takeHeld();
    while (AReadUntilDisconnect || remaining > 0) {
        int n;
        try {
            n = ReadFromSource(!AReadUntilDisconnect, NetTimeoutDefault, true);
        } catch (...) {
            // Bytes that came in before the failure still reach the stream, so the caller can see
            // how far the transfer got.
            takeHeld();
            throw;
        }
        takeHeld();
        if (n < 1) {
            CheckForDisconnect(false, false);
            // A counted read that ends early must not look complete.
            if (!AReadUntilDisconnect && remaining > 0) RaiseClosedByPeer();
            break;
        }
        TNetAntiFreezeBase::DoProcess();
    }
}

// Drops buffered bytes first and reads only for the remainder: for 10 bytes with 4 held, it
// removes 4 and then waits for 6 more. Bytes beyond the count stay in the buffer.
void TNetIOHandler::Discard(int64_t AByteCount) {
    JOV_ASSERT(AByteCount >= 0);
    BeginWork(wmRead, AByteCount);
    struct TFinally {
        TNetIOHandler* Self;
        ~TFinally() { Self->EndWork(wmRead); }
    } done{this};
    while (AByteCount > 0) {
        int n = static_cast<int>(std::min<int64_t>(FInputBuffer->Size(), AByteCount));
        if (n > 0) FInputBuffer->Remove(n);
        AByteCount -= n;
        if (AByteCount > 0) {
            if (ReadFromSource(false, NetTimeoutDefault, true) < 1) {
                CheckForDisconnect(true, true);
                if (ClosedGracefully() || !Opened() || !HasSource()) RaiseClosedByPeer();
            }
        }
    }
}

void TNetIOHandler::DiscardAll() {
    BeginWork(wmRead);
    struct TFinally {
        TNetIOHandler* Self;
        ~TFinally() { Self->EndWork(wmRead); }
    } done{this};
    auto drop = [this]() {
        if (FInputBuffer->Size() > 0) FInputBuffer->Remove(FInputBuffer->Size());
    };
    // The loop has no exit of its own; it ends when a disconnect raises. A graceful close is the
    // normal end and is absorbed below, while any other error is passed on.
    try {
        drop();
        for (;;) {
            int n = ReadFromSource(false, NetTimeoutDefault, true);
            drop();
            if (n < 1) {
                CheckForDisconnect(true, true);
                if (ClosedGracefully() || !Opened() || !HasSource()) RaiseClosedByPeer();
            }
        }
    } catch (const ENetConnClosedGracefully&) {
        FInputBuffer->Clear();
    } catch (...) {
        FInputBuffer->Clear();
        throw;
    }
}

// Collects input until the connection ends, then decodes it all in one step, so a character split
// between reads is decoded whole. An idle poll returns -1 and the loop goes on; only 0 ends it.
std::string TNetIOHandler::AllData(const INetTextEncodingPtr& AByteEncoding) {
    std::string result;
    BeginWork(wmRead);
    struct TFinally {
        TNetIOHandler* Self;
        ~TFinally() { Self->EndWork(wmRead); }
    } done{this};
    if (Connected()) {
        try {
            for (;;) {
                int n = ReadFromSource(false, NetAllDataPollInterval, false);
                if (n == 0) break;
                CheckMaxDataSize(FInputBuffer->Size());
            }
        } catch (const ENetIOHandlerMaxDataSizeExceeded&) {
            // This handler has to stand before the general one, which ends the loop quietly and
            // returns what has arrived. Without it, exceeding the size limit would look like a
            // normal end.
            throw;
        } catch (...) {
        }
        result = InputBufferAsString(AByteEncoding);
    }
    return result;
}

// Waits for AString and returns the text before it. With "abcENDxyz" buffered and "END" wanted,
// removing inclusively returns "abcEND" and leaves "xyz"; without removal "abc" is still taken
// out, and "ENDxyz" stays.
std::string TNetIOHandler::WaitFor(const std::string& AString, bool ARemoveFromBuffer, bool AInclusive,
                                   const INetTextEncodingPtr& AByteEncoding, int ATimeout) {
    INetTextEncodingPtr encoding = TextEncoding(AByteEncoding);
    const TNetBytes bytes = TextToBytes(AString, encoding);
    // An empty search text returns at once, without reading.
    if (bytes.empty()) return {};
    const int length = static_cast<int>(bytes.size());
    int start = 0;
    int pos = -1;
    for (;;) {
        int size = FInputBuffer->Size();
        if (size > 0 && start < size) pos = FInputBuffer->IndexOf(bytes, start);
        if (pos != -1) break;
        CheckMaxDataSize(size);
        // Steps back by one less than the search length, so a match split between reads is found:
        // for 3 bytes wanted and 10 held, the next search starts at 8.
        start = std::max(0, size - length + 1);
        if (ReadFromSource(true, ATimeout, true) == 0) {
            CheckForDisconnect(true, true);
            RaiseClosedByPeer();
        }
    }
    if (ARemoveFromBuffer && AInclusive) return FInputBuffer->ExtractToString(pos + length, encoding);
    std::string result = FInputBuffer->ExtractToString(pos, encoding);
    if (ARemoveFromBuffer) FInputBuffer->Remove(length);
    // Appended from the argument, because here the matched bytes are still in the buffer.
    if (AInclusive) result += AString;
    return result;
}

std::string TNetIOHandler::InputBufferAsString(const INetTextEncodingPtr& AByteEncoding) {
    return FInputBuffer->ExtractToString(-1, TextEncoding(AByteEncoding));
}

void TNetIOHandler::InputBufferToStream(TStream* AStream, int AByteCount) {
    FInputBuffer->ExtractToStream(AStream, AByteCount);
}

void TNetIOHandler::Capture(TObject* ADest, const INetTextEncodingPtr& AByteEncoding) {
    int count = 0;
    CaptureLines(ADest, count, AByteEncoding, true, ".");
}

void TNetIOHandler::Capture(TObject* ADest, int& VLineCount, const std::string& ADelim,
                            bool AUsesDotTransparency, const INetTextEncodingPtr& AByteEncoding) {
    CaptureLines(ADest, VLineCount, AByteEncoding, AUsesDotTransparency, ADelim);
}

void TNetIOHandler::Capture(TObject* ADest, const std::string& ADelim, bool AUsesDotTransparency,
                            const INetTextEncodingPtr& AByteEncoding) {
    int count = 0;
    CaptureLines(ADest, count, AByteEncoding, AUsesDotTransparency, ADelim);
}

// Serves all Capture overloads. A string list gets the lines as text, and a stream gets them
// encoded again with CR LF; another type raises before anything is read. VLineCount restarts at 0
// and goes up after each stored line, so after an exception it tells how many were kept.
void TNetIOHandler::CaptureLines(TObject* ADest, int& VLineCount, const INetTextEncodingPtr& AByteEncoding,
                                 bool AUsesDotTransparency, const std::string& ADelim) {
    auto* list = dynamic_cast<TStrings*>(ADest);
    auto* stream = list == nullptr ? dynamic_cast<TStream*>(ADest) : nullptr;
    if (list == nullptr && stream == nullptr) ENetObjectTypeNotSupported::Toss(RSObjectTypeNotSupported);
    INetTextEncodingPtr encoding = TextEncoding(AByteEncoding);
    VLineCount = 0;
    int64_t captured = 0;
    BeginWork(wmRead);
    if (list != nullptr) list->BeginUpdate();
    struct TFinally {
        TNetIOHandler* Self;
        TStrings* List;
        ~TFinally() {
            if (List != nullptr) List->EndUpdate();
            Self->EndWork(wmRead);
        }
    } done{this, list};
    for (;;) {
        std::string line = ReadLn(encoding);
        // A stalled peer must not end a header block early (an empty line) or fill the list with empty
        // lines.
        if (FReadLnTimedout) ENetReadTimeout::Toss(RSReadTimeout);
        // Compared before the leading dot is removed, for the same reason as in ReadLnRFC.
        if (line == ADelim) break;
        if (MaxCapturedLines > 0 && VLineCount > MaxCapturedLines)
            ENetMaxCaptureLineExceeded::Toss(RSMaximumNumberOfCaptureLineExceeded);
        if (AUsesDotTransparency && line.compare(0, 2, "..") == 0) line.erase(0, 1);
        // The 2 stands for the line end, which keeps a flood of empty lines from slipping under
        // the size limit: 500 empty lines count as 1000.
        captured += static_cast<int64_t>(line.size()) + 2;
        CheckMaxDataSize(captured);
        if (list != nullptr) {
            list->Add(line);
        } else {
            TNetBytes bytes = TextToBytes(line + "\r\n", encoding);
            if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        }
        ++VLineCount;
    }
}

// Reads an interactive line one character at a time, applying backspace and tab as they come, and
// returns it as UTF-8. Only a line feed ends the line; carriage return and escape are ignored.
std::string TNetIOHandler::InputLn(const std::string& AMask, bool AEcho, int ATabWidth, int AMaxLineLength,
                                   const INetTextEncodingPtr& AByteEncoding) {
    INetTextEncodingPtr encoding = TextEncoding(AByteEncoding);
    if (AMaxLineLength < 0) AMaxLineLength = MaxLineLength;
    // Kept as code points, so a backspace removes one whole code point even if it took several
    // bytes on the wire.
    std::u32string line;
    char32_t c;
    do {
        c = ReadChar(encoding);
        int length = static_cast<int>(line.size());
        // Once the line is over the cap, further characters are read but neither stored nor
        // echoed, so the rest of the long line is consumed up to its line feed.
        if (AMaxLineLength <= 0 || length <= AMaxLineLength) {
            switch (c) {
            case 8:
                if (length > 0) {
                    line.pop_back();
                    // Moves the cursor back, overwrites the character with a blank and moves back
                    // again, as a terminal's backspace alone does not erase.
                    if (AEcho) Write(std::string("\b \b"), encoding);
                }
                break;
            case 9:
                if (ATabWidth > 0) {
                    // Fills up to the next tab stop: with a width of 8, a line of 3 characters
                    // gets 5 blanks and one of 8 gets a full 8.
                    int blanks = ATabWidth - (length % ATabWidth);
                    line.append(static_cast<size_t>(blanks), U' ');
                    if (AEcho) Write(std::string(static_cast<size_t>(blanks), ' '), encoding);
                } else {
                    line += c;
                    if (AEcho) Write(c, encoding);
                }
                break;
            case 10:
            case 13:
            case 27:
                break;
            default:
                line += c;
                if (AEcho) {
                    if (AMask.empty()) {
                        Write(c, encoding);
                    } else {
                        Write(AMask, encoding);
                    }
                }
            }
        }
    } while (c != U'\n');
    while (!line.empty() && (line.back() == U'\r' || line.back() == U'\n'))
        line.pop_back();
    if (AEcho) WriteLn(encoding);
    return EncodeUTF8(line);
}

// ---- writes ----

void TNetIOHandler::Write(const TNetBytes& ABuffer, int ALength, int AOffset) {
    // The other Write overloads end up here, so buffering applies to them all. An offset at or
    // past the end, as with an empty array, writes nothing and raises nothing.
    if (AOffset < 0 || static_cast<size_t>(AOffset) >= ABuffer.size()) return;
    int length = BytesAvailable(ABuffer, ALength, AOffset);
    if (length < 1) return;
    if (FWriteBuffer) {
        FWriteBuffer->Write(ABuffer, length, AOffset);
        // With a positive threshold, full pieces leave at once: at 1000, a buffer of 2500 bytes
        // sends 1000 twice and keeps 500. Otherwise the bytes wait for a flush or close.
        if (FWriteBufferThreshold > 0) {
            while (FWriteBuffer && FWriteBuffer->Size() >= FWriteBufferThreshold)
                WriteBufferFlush(FWriteBufferThreshold);
        }
    } else {
        WriteDirect(ABuffer, length, AOffset);
    }
}

// Sends at once, past the write buffer. Bytes waiting there are not flushed first, so a direct
// call while buffering is on would overtake them.
void TNetIOHandler::WriteDirect(const TNetBytes& ABuffer, int ALength, int AOffset) {
    CheckForDisconnect(true, true);
    if (AOffset < 0 || static_cast<size_t>(AOffset) > ABuffer.size()) return;
    int length = BytesAvailable(ABuffer, ALength, AOffset);
    TNetBytes copy;
    const TNetBytes* data = &ABuffer;
    int offset = AOffset;
    if (FIntercept != nullptr) {
        // The intercept works on a copy because it may rewrite the data and the caller's array is
        // const. Offset and length are then taken from the copy, whose size may differ.
        copy.assign(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + length);
        FIntercept->Send(copy);
        data = &copy;
        offset = 0;
        length = static_cast<int>(copy.size());
    }
    // The closure holds one reference, so the std::function keeps it in place: three of them made it
    // allocate on every write.
    struct TTarget {
        TNetIOHandler* Self;
        const TNetBytes* Data;
        int Offset;
    } target{this, data, offset};
    WriteAll(length, [&target](int AAt, int ACount) {
        return target.Self->WriteDataToTarget(*target.Data, target.Offset + AAt, ACount);
    });
}

// Repeats until everything is sent, since a transport may take only a part: of 10000 bytes it may
// accept 6000, and the next call asks for 4000 at offset 6000. It either sends the full length or
// throws.
void TNetIOHandler::WriteAll(int ALength, const std::function<int(int AOffset, int ACount)>& ASend) {
    int offset = 0;
    int remaining = ALength;
    while (remaining > 0) {
        int n = ASend(offset, remaining);
        if (n < 0) {
            int code = CheckCallResult(n);
            // A time-out raises but leaves the connection open; other errors close it first.
            if (code != NetIOHandlerTimeoutErrorCode) {
                SetClosedGracefully(true);
                Close();
            }
            RaiseTransportError(code);
            // A transport that reports no error must not make a partial write look complete.
            ENetClosedSocket::Toss(RSStatusDisconnected);
        }
        TNetAntiFreezeBase::DoProcess(false);
        // A send that takes nothing is treated as the peer's close. Without this the loop would
        // repeat with the same remainder forever.
        if (n == 0) SetClosedGracefully(true);
        CheckForDisconnect(true, false);
        if (n == 0) RaiseClosedByPeer();
        DoWork(wmWrite, n);
        offset += n;
        remaining -= n;
    }
}

// Joins head and data so that both go out through one Write, not as two separate sends. AData may
// be null when ACount is 0.
void TNetIOHandler::WriteGathered(const TNetBytes& AHead, const uint8_t* AData, size_t ACount) {
    TNetBytes bytes;
    bytes.reserve(AHead.size() + ACount);
    bytes.insert(bytes.end(), AHead.begin(), AHead.end());
    if (ACount > 0) bytes.insert(bytes.end(), AData, AData + ACount);
    Write(bytes);
}

void TNetIOHandler::Write(const std::string& AOut, const INetTextEncodingPtr& AByteEncoding) {
    if (AOut.empty()) return;
    Write(TextToBytes(AOut, TextEncoding(AByteEncoding)));
}

void TNetIOHandler::Write(char32_t AValue, const INetTextEncodingPtr& AByteEncoding) {
    Write(CharToBytes(AValue, TextEncoding(AByteEncoding)));
}

void TNetIOHandler::Write(uint8_t AValue) {
    // Braces make an array holding this byte; parentheses would make one of that many zero bytes.
    Write(TNetBytes{AValue});
}

namespace {
// Goes through Write, so numbers keep their order with buffered text.
template <typename T> void WriteFixed(TNetIOHandler* handler, T value, bool AConvert) {
    if (AConvert) value = SwapNetwork(value);
    TNetBytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    handler->Write(b);
}
} // namespace

void TNetIOHandler::Write(int16_t AValue, bool AConvert) {
    WriteFixed(this, AValue, AConvert);
}
void TNetIOHandler::Write(uint16_t AValue, bool AConvert) {
    WriteFixed(this, AValue, AConvert);
}
void TNetIOHandler::Write(int32_t AValue, bool AConvert) {
    WriteFixed(this, AValue, AConvert);
}
void TNetIOHandler::Write(uint32_t AValue, bool AConvert) {
    WriteFixed(this, AValue, AConvert);
}
void TNetIOHandler::Write(int64_t AValue, bool AConvert) {
    WriteFixed(this, AValue, AConvert);
}
void TNetIOHandler::Write(uint64_t AValue, bool AConvert) {
    WriteFixed(this, AValue, AConvert);
}

// Text and line end are joined first, so they go out in one write. An empty text still sends the
// line end.
void TNetIOHandler::WriteLn(const std::string& AOut, const INetTextEncodingPtr& AByteEncoding) {
    Write(AOut + "\r\n", AByteEncoding);
}

void TNetIOHandler::WriteLn(const INetTextEncodingPtr& AEncoding) {
    Write(std::string("\r\n"), AEncoding);
}

// Doubles a leading dot so that a text line "." travels as ".." and is not taken for the end of
// the message; ReadLnRFC removes it again.
void TNetIOHandler::WriteLnRFC(const std::string& AOut, const INetTextEncodingPtr& AByteEncoding) {
    if (!AOut.empty() && AOut[0] == '.') {
        WriteLn("." + AOut, AByteEncoding);
    } else {
        WriteLn(AOut, AByteEncoding);
    }
}

void TNetIOHandler::WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator,
                                    const INetTextEncodingPtr& AByteEncoding) {
    for (int i = 0; i < AStrings->Count(); ++i)
        WriteLnRFC(AStrings->Strings(i), AByteEncoding);
    // Sent with WriteLn on purpose: WriteLnRFC would double the dot and the reader would never see
    // the end.
    if (AWriteTerminator) WriteLn(std::string("."), AByteEncoding);
}

void TNetIOHandler::Write(TStrings* AValue, bool AWriteLinesCount, const INetTextEncodingPtr& AByteEncoding) {
    // A buffer opened by the caller is left alone, as opening again would discard its contents and
    // closing would end the caller's buffering. Only a buffer opened here is closed, or cancelled
    // on an error.
    bool ownBuffer = !WriteBufferingActive();
    if (ownBuffer) WriteBufferOpen();
    try {
        if (AWriteLinesCount) Write(static_cast<int32_t>(AValue->Count()));
        for (int i = 0; i < AValue->Count(); ++i)
            WriteLn(AValue->Strings(i), AByteEncoding);
        if (ownBuffer) WriteBufferClose();
    } catch (...) {
        if (ownBuffer) WriteBufferCancel();
        throw;
    }
}

// A negative size sends from the current position to the end, 0 rewinds and sends the whole
// stream, and a positive size sends that many from the current position. For 100 bytes at position
// 30, -1 sends 70, 0 sends 100 and 20 sends 20.
void TNetIOHandler::Write(TStream* AStream, int64_t ASize, bool AWriteByteCount) {
    if (ASize < 0) {
        int64_t pos = AStream->Position();
        ASize = std::max<int64_t>(AStream->Size() - pos, 0);
    } else if (ASize == 0) {
        AStream->SetPosition(0);
        ASize = AStream->Size();
    }
    if (AWriteByteCount) {
        if (LargeStream) {
            Write(static_cast<int64_t>(ASize));
        } else {
            // Checked before the count is written, so an oversized stream raises with nothing
            // sent.
            if (ASize > INT32_MAX) ENetIOHandlerRequiresLargeStream::Toss(RSRequiresLargeStream);
            Write(static_cast<int32_t>(ASize));
        }
    }
    BeginWork(wmWrite, ASize);
    struct TFinally {
        TNetIOHandler* Self;
        ~TFinally() { Self->EndWork(wmWrite); }
    } done{this};
    TNetBytes chunk;
    while (ASize > 0) {
        int64_t want = std::min<int64_t>(ASize, std::max(SendBufferSize, 1));
        chunk.resize(static_cast<size_t>(want));
        int64_t got = AStream->Read(chunk.data(), want);
        // The stream ended before the promised size. It raises because the peer may already have
        // been told the full length.
        if (got < 1) ENetNoDataToRead::Toss(RSNoDataToRead);
        Write(chunk, static_cast<int>(got), 0);
        ASize -= got;
    }
}

int64_t TNetIOHandler::WriteFile(const std::string& AFile, bool) {
    if (!FileExists(AFile)) ENetFileNotFound::Toss(Format(RSFileNotFound, AFile));
    TFileStream stream(AFile, fmOpenRead | fmShareDenyWrite);
    // In pieces read one at a time (or as the transport sends files): never the whole file in memory.
    return WriteFileContent(stream.Handle(), 0, stream.Size());
}

// Sends part of an open file piece by piece and returns the bytes sent. pread takes its offset as
// an argument and does not move the handle's file position, which the caller may still depend on.
int64_t TNetIOHandler::WriteFileContent(int AHandle, int64_t AOffset, int64_t ACount) {
    BeginWork(wmWrite, ACount);
    struct TFinally {
        TNetIOHandler* Self;
        ~TFinally() { Self->EndWork(wmWrite); }
    } done{this};
    // One piece is reused for all reads and is no larger than the content; a count of 0 or less
    // gives an empty piece and the loop does not run.
    TNetBytes piece(static_cast<size_t>(std::clamp<int64_t>(ACount, 0, kNetFilePieceSize)));
    int64_t written = 0;
    while (written < ACount) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(ACount - written, kNetFilePieceSize));
        const ssize_t got = ::pread(AHandle, piece.data(), want, AOffset + written);
        // A signal interrupted the read before any data came, so the same offset is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) RaiseLastOSError(errno);
        // The file became shorter than the length the peer was told.
        if (got == 0) ENetNoDataToRead::Toss(RSNoDataToRead);
        Write(piece, static_cast<int>(got), 0);
        written += got;
    }
    return written;
}

// ---- write buffering ----

void TNetIOHandler::WriteBufferOpen(int AThreshold) {
    // Opening again while a buffer exists discards its unsent bytes and continues with the new
    // threshold.
    if (FWriteBuffer) {
        FWriteBuffer->Clear();
    } else {
        FWriteBuffer = std::make_unique<TNetBuffer>();
    }
    FWriteBufferThreshold = AThreshold;
}

// A negative count, or one above what is held, sends everything.
void TNetIOHandler::WriteBufferFlush(int AByteCount) {
    if (!FWriteBuffer || FWriteBuffer->Size() == 0) return;
    int count = AByteCount < 0 || AByteCount > FWriteBuffer->Size() ? FWriteBuffer->Size() : AByteCount;
    if (count == 0) return;
    TNetBytes bytes;
    // The bytes leave the buffer before they are sent, so after a failed send a later flush does
    // not send them twice.
    FWriteBuffer->ExtractToBytes(bytes, count, false);
    WriteDirect(bytes, count, 0);
}

// Flushes the rest and turns buffering off, even when the flush throws; without the reset, later
// writes would keep collecting in a buffer the caller believes closed.
void TNetIOHandler::WriteBufferClose() {
    try {
        WriteBufferFlush(-1);
    } catch (...) {
        FWriteBuffer.reset();
        throw;
    }
    FWriteBuffer.reset();
}

void TNetIOHandler::WriteBufferClear() {
    if (FWriteBuffer) FWriteBuffer->Clear();
}

void TNetIOHandler::WriteBufferCancel() {
    // Emptied first, so the close that follows finds nothing to flush and sends nothing.
    WriteBufferClear();
    WriteBufferClose();
}

// ---- registry ----

void TNetIOHandler::RegisterIOHandler(TNetIOHandlerClass AClass) {
    if (AClass == nullptr) return;
    TRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.Lock);
    // A class registered again keeps its first place in the list, and that order matters to
    // TryMakeIOHandler.
    if (std::find(registry.Classes.begin(), registry.Classes.end(), AClass) == registry.Classes.end())
        registry.Classes.push_back(AClass);
}

void TNetIOHandler::SetDefaultClass(TNetIOHandlerClass AClass) {
    {
        // The inner block releases the lock before RegisterIOHandler takes the same one;
        // std::mutex is not recursive, so holding it across the call would hang. Null clears the
        // default and registers nothing.
        TRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.Lock);
        registry.Default = AClass;
    }
    RegisterIOHandler(AClass);
}

TNetIOHandlerClass TNetIOHandler::DefaultClass() {
    TRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.Lock);
    return registry.Default;
}

// Returns null when no usable default is set, so the caller has to test the result.
TNetIOHandler* TNetIOHandler::MakeDefaultIOHandler(TComponent* AOwner) {
    TNetIOHandlerClass cls = DefaultClass();
    if (cls == nullptr || cls->Create == nullptr) return nullptr;
    return cls->Create(AOwner);
}

TNetIOHandler* TNetIOHandler::TryMakeIOHandler(TNetIOHandlerClass ABaseType, TComponent*) {
    if (ABaseType == nullptr) return nullptr;
    TNetIOHandlerClass found = nullptr;
    {
        TRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.Lock);
        // Searched from the newest registration back, so a later transport takes precedence over
        // an earlier one that also fits the base type.
        for (auto it = registry.Classes.rbegin(); it != registry.Classes.rend(); ++it) {
            if ((*it)->Create != nullptr && ABaseType->IsBaseOf((*it)->ThrowPointer)) {
                found = *it;
                break;
            }
        }
    }
    // Created after the lock is released, so a constructor that uses the registry does not block
    // on it.
    return found != nullptr ? found->Create(nullptr) : nullptr;
}

// Does the same search as TryMakeIOHandler but raises, naming the wanted type, where that one
// returns null.
TNetIOHandler* TNetIOHandler::MakeIOHandler(TNetIOHandlerClass ABaseType, TComponent* AOwner) {
    TNetIOHandler* result = TryMakeIOHandler(ABaseType, AOwner);
    if (result == nullptr) {
        std::string name = ABaseType != nullptr ? ShortClassName(*ABaseType->Type) : std::string("nil");
        ENetException::Toss(Format(RSIOHandlerTypeNotInstalled, name));
    }
    return result;
}

// Forgets the default as well as the list, so MakeDefaultIOHandler returns null until a default is
// set again.
void TNetIOHandler::ClearRegisteredIOHandlers() {
    TRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.Lock);
    registry.Classes.clear();
    registry.Default = nullptr;
}

} // namespace jov
