// The transport of one connection: turns the raw reads and writes of a concrete transport (plain socket,
// TLS, completion port) into buffered byte, line, number, string and stream operations with time-outs, an
// optional write buffer, an intercept chain that sees every byte, and work-progress events. The unit also
// holds the process-wide registry of transport classes.
//
// Time-outs of the reads: -1 means ReadTimeout, -2 means no limit, 0 or more are milliseconds. Text
// operations use the encoding given, else DefStringEncoding, else 7-bit ASCII. Numbers are big-endian on
// the wire unless the caller asks otherwise.
//
// A handler has no lock of its own: one thread reads and writes a connection at a time.
//
// Subclasses that override one Write/ReadLn overload bring the others back with
// `using TNetIOHandler::Write;`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "Streams.h"
#include "StringList.h"
#include "jovNetBuffer.h"
#include "jovNetComponent.h"
#include "jovNetException.h"
#include "jovNetExceptionCore.h"
#include "jovNetGlobal.h"
#include "jovNetIntercept.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetIOHandler, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetIOHandlerRequiresLargeStream, ENetIOHandler);
JOV_DECLARE_NET_EXCEPTION(ENetIOHandlerStreamDataTooLarge, ENetIOHandler);
// More data than MaxDataSize allows was due or arrived; the handler is closed before it is raised.
JOV_DECLARE_NET_EXCEPTION(ENetIOHandlerMaxDataSizeExceeded, ENetIOHandler);

inline constexpr const char* RSReadTimeout = "Read timed out.";
inline constexpr const char* RSNotConnected = "Not Connected";
inline constexpr const char* RSStatusDisconnected = "Disconnected.";
inline constexpr const char* RSConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char* RSReadLnMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr const char* RSReadLnWaitMaxAttemptsExceeded = "Max line read attempts exceeded.";
inline constexpr const char* RSRequiresLargeStream =
    "Set LargeStream to True to send streams greater than 2GB";
inline constexpr const char* RSDataTooLarge = "Data is too large for stream";
inline constexpr const char* RSNoDataToRead = "No data to read.";
// The piece in which WriteFileContent reads a file.
inline constexpr int kNetFilePieceSize = 64 * 1024;
inline constexpr const char* RSObjectTypeNotSupported = "Object type not supported.";
inline constexpr const char* RSMaximumNumberOfCaptureLineExceeded = "Maximum number of line allowed exceeded";
inline constexpr const char* RSFileNotFound = "File \"%s\" not found";
inline constexpr const char* RSIOHandlerTypeNotInstalled = "No IOHandler of type %s is installed.";
inline constexpr const char* RSMaxDataSizeExceeded = "Maximum data size exceeded.";

// The Winsock code of a timed-out call; the one error that never closes a handler.
inline constexpr int NetIOHandlerTimeoutErrorCode = 10060;
// The time-out argument that means "no limit".
inline constexpr int NetTimeoutInfinite = -2;
inline constexpr int NetTimeoutDefault = -1;

inline constexpr int NetDefaultMaxLineLength = 16384;
inline constexpr int NetDefaultRecvBufferSize = 32768;
inline constexpr int NetDefaultSendBufferSize = 32768;
// Default cap of what Capture, WaitFor, AllData and a peer-announced ReadStream may gather.
inline constexpr int64_t NetDefaultMaxDataSize = 64 * 1024 * 1024;
// AllData polls the transport in steps of this many milliseconds.
inline constexpr int NetAllDataPollInterval = 250;

// What ReadLn does with a line longer than its maximum.
enum TNetMaxLineAction { maException, maSplit };

class TNetIOHandler;

// A transport class: what the registry needs to test inheritance and to create an instance. Get one
// with IOHandlerClassOf<T>().
struct TNetIOHandlerClassRec {
    const std::type_info* Type;
    // nullptr for an abstract class.
    TNetIOHandler* (*Create)(TComponent* AOwner);
    // Throws a null pointer of the class (so a catch clause can test what it derives from).
    void (*ThrowPointer)();
    // True when the class thrown by AThrower derives from (or is) this class.
    bool (*IsBaseOf)(void (*AThrower)());
};
using TNetIOHandlerClass = const TNetIOHandlerClassRec*;

template <typename T> TNetIOHandlerClass IOHandlerClassOf() {
    static_assert(std::is_base_of_v<TNetIOHandler, T>);
    static const TNetIOHandlerClassRec rec{&typeid(T),
                                           [](TComponent* AOwner) -> TNetIOHandler* {
                                               if constexpr (std::is_abstract_v<T>) {
                                                   (void)AOwner;
                                                   return nullptr;
                                               } else {
                                                   return New<T>(AOwner);
                                               }
                                           },
                                           []() { throw static_cast<T*>(nullptr); },
                                           [](void (*AThrower)()) -> bool {
                                               try {
                                                   AThrower();
                                               } catch (T*) {
                                                   return true;
                                               } catch (...) {
                                                   return false;
                                               }
                                               return false;
                                           }};
    return &rec;
}

class TNetIOHandler : public TNetComponent {
public:
    explicit TNetIOHandler(TComponent* AOwner = nullptr) : TNetComponent(AOwner) {}
    // Frees the buffers. Close runs in BeforeDestruction, while the subclass is still whole.
    ~TNetIOHandler() override;
    void BeforeDestruction() override;

    // ---- settings and state ----
    // Stream sizes on the wire are 64-bit instead of 32-bit.
    bool LargeStream = false;
    // Milliseconds; used by connecting subclasses (0 or -1 = no limit).
    int32_t ConnectTimeout = 0;
    // Limit of Capture in lines; 0 or less = none.
    int32_t MaxCapturedLines = -1;
    TNetMaxLineAction MaxLineAction = maException;
    // Longest line ReadLn accepts, in bytes; 0 or less = no limit.
    int32_t MaxLineLength = NetDefaultMaxLineLength;
    // Milliseconds a read waits for data; -1 or 0 = wait without limit.
    int32_t ReadTimeout = -1;
    // Bytes asked of the transport per raw read.
    int32_t RecvBufferSize = NetDefaultRecvBufferSize;
    // Chunk size when writing a stream.
    int32_t SendBufferSize = NetDefaultSendBufferSize;
    // Most bytes that Capture, WaitFor and AllData gather, and that a ReadStream whose count the peer
    // announced accepts; 0 or less = no limit. Going over it closes the handler and raises
    // ENetIOHandlerMaxDataSizeExceeded.
    int64_t MaxDataSize = NetDefaultMaxDataSize;

    // The peer closed, or the transport failed.
    bool ClosedGracefully() const { return FClosedGracefully.load(std::memory_order_acquire); }
    // Between Open and Close.
    bool Opened() const { return FOpened.load(std::memory_order_acquire); }
    // The last ReadLn returned a split part of an over-long line.
    bool ReadLnSplit() const { return FReadLnSplit; }
    // The last ReadLn ended by time-out.
    bool ReadLnTimedout() const { return FReadLnTimedout; }

    std::string Destination() { return GetDestination(); }
    const std::string& Host() const { return FHost; }
    int32_t Port() const { return FPort; }
    TNetConnectionIntercept* Intercept() const { return FIntercept; }

    // Received bytes not yet consumed.
    TNetBuffer* InputBuffer() const { return FInputBuffer.get(); }
    // Present only while write buffering is on.
    TNetBuffer* WriteBuffer() const { return FWriteBuffer.get(); }
    int32_t WriteBufferThreshold() const { return FWriteBufferThreshold; }

    const INetTextEncodingPtr& DefStringEncoding() const { return FDefStringEncoding; }
    // An empty encoding stores the ekDefault one.
    void SetDefStringEncoding(const INetTextEncodingPtr& AValue);

    // ---- virtual operations ----
    // Host, a colon and the port.
    virtual std::string GetDestination();
    // Reads lines into a string list or a stream until a line equals ADelim (an empty ADelim ends at the
    // first empty line); see Capture.
    virtual void CaptureLines(TObject* ADest, int& VLineCount, const INetTextEncodingPtr& AByteEncoding,
                              bool AUsesDotTransparency, const std::string& ADelim);
    // Stored as given here; socket transports parse it into Host and Port.
    virtual void SetDestination(const std::string& AValue);
    virtual void SetHost(const std::string& AValue);
    virtual void SetPort(int32_t AValue);
    // Not owned; cleared when the intercept is freed.
    virtual void SetIntercept(TNetConnectionIntercept* AValue);

    // Raw read into VBuffer (sized by the caller, at most RecvBufferSize): the count read, 0 when the peer
    // closed, negative for an error.
    virtual int ReadDataFromSource(TNetBytes& VBuffer) = 0;
    // Raw write of ALength bytes of ABuffer from AOffset: the count written or a negative error.
    virtual int WriteDataToTarget(const TNetBytes& ABuffer, int AOffset, int ALength) = 0;
    // The transport exists.
    virtual bool HasSource() = 0;
    // The error code of a negative raw result (NetIOHandlerTimeoutErrorCode for a time-out).
    virtual int CheckCallResult(int AResult) = 0;
    // Raises the exception for an error code; must not return.
    virtual void RaiseTransportError(int AErrorCode) = 0;

    virtual void AfterAccept() {}
    // Open, and data is buffered or the peer has not closed; buffered data keeps a closed connection
    // connected until it is consumed.
    virtual bool Connected();
    virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true,
                                    bool AIgnoreBuffer = false) = 0;
    // Reads once when nothing came in meanwhile; True when data arrived.
    virtual bool CheckForDataOnSource(int ATimeout = 0);
    virtual void Close();
    virtual void CloseGracefully();
    // ALength -1: all of ABuffer from AOffset (clipped). Goes through the write buffer when one is open.
    virtual void Write(const TNetBytes& ABuffer, int ALength = -1, int AOffset = 0);
    // AHead and then ACount octets at AData, as one Write of both; the caller keeps its memory. Here they
    // are gathered into one array first; a transport with nothing between it and its socket sends them
    // as they are (see the subclasses), so a large payload is not copied once more on its way out.
    virtual void WriteGathered(const TNetBytes& AHead, const uint8_t* AData, size_t ACount);
    virtual void Open();
    // Data can be read within AMSec milliseconds (negative: no limit). False here.
    virtual bool Readable(int AMSec = NetTimeoutDefault);
    virtual void Write(const std::string& AOut, const INetTextEncodingPtr& AByteEncoding = nullptr);
    // AOut followed by CR LF, in one write.
    virtual void WriteLn(const std::string& AOut, const INetTextEncodingPtr& AByteEncoding = nullptr);
    // A line beginning with "." gets one more "." in front.
    virtual void WriteLnRFC(const std::string& AOut = "", const INetTextEncodingPtr& AByteEncoding = nullptr);
    // Every line with WriteLn, through a write buffer of its own unless one is open; with
    // AWriteLinesCount the line count first (32-bit, network order).
    virtual void Write(TStrings* AValue, bool AWriteLinesCount = false,
                       const INetTextEncodingPtr& AByteEncoding = nullptr);
    // ASize < 0: from the position to the end; 0: the whole stream from its start; > 0: that many bytes.
    // With AWriteByteCount the size goes first (64-bit with LargeStream, else 32-bit; network order).
    virtual void Write(TStream* AStream, int64_t ASize = 0, bool AWriteByteCount = false);
    // Writes the whole file; returns its size. AEnableTransferFile lets subclasses use a kernel copy.
    virtual int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false);
    // Writes ACount bytes of the open file AHandle from AOffset (the descriptor's own position is left
    // alone) in pieces of kNetFilePieceSize read one at a time, so a file of any size costs one piece of
    // memory; subclasses may use a kernel copy. A file shorter than that raises ENetNoDataToRead: the peer
    // was promised ACount bytes. Returns ACount.
    virtual int64_t WriteFileContent(int AHandle, int64_t AOffset, int64_t ACount);
    // Reads until the peer closes (polling), then returns everything held as text.
    virtual std::string AllData(const INetTextEncodingPtr& AByteEncoding = nullptr);
    // Terminal-style line input with echo.
    virtual std::string InputLn(const std::string& AMask = "", bool AEcho = true, int ATabWidth = 8,
                                int AMaxLineLength = -1, const INetTextEncodingPtr& AByteEncoding = nullptr);
    // AByteCount > 0: exactly that many; < 0: what is held (one read when nothing is); 0: nothing.
    virtual void ReadBytes(TNetBytes& VBuffer, int AByteCount, bool AAppend = true);
    // One line without its terminator (an empty ATerminator means LF; with LF a CR before it is dropped).
    // On time-out returns "" with ReadLnTimedout set, leaving buffered bytes in place.
    virtual std::string ReadLn(const std::string& ATerminator, int ATimeout = NetTimeoutDefault,
                               int AMaxLineLength = -1, const INetTextEncodingPtr& AByteEncoding = nullptr);
    // ReadLn("\n") of a line the input buffer already holds whole, taken without the general read:
    // only when ReadLn would hand the bytes back as they are (ASCII in an encoding that keeps ASCII,
    // within MaxLineLength). VLine gets the line, without its CR; false, with nothing taken, otherwise.
    bool TakeBufferedLn(std::string& VLine);
    // The first non-empty (trimmed) line of at most AFailCount.
    virtual std::string ReadLnWait(int AFailCount = 2147483647,
                                   const INetTextEncodingPtr& AByteEncoding = nullptr);
    // AByteCount -1 without AReadUntilDisconnect: the count is read first (64-bit with LargeStream, else
    // 32-bit). A negative count reads until the peer closes. AStream may be nullptr (bytes dropped).
    virtual void ReadStream(TStream* AStream, int64_t AByteCount = -1, bool AReadUntilDisconnect = false);
    // Empties the write buffer, then closes it: nothing is sent.
    virtual void WriteBufferCancel();
    virtual void WriteBufferClear();
    // Flushes everything, then frees the buffer (also when the flush fails).
    virtual void WriteBufferClose();
    // Sends AByteCount bytes (-1 = all) from the head of the write buffer; buffering stays on.
    virtual void WriteBufferFlush(int AByteCount = -1);
    // Starts (or restarts, emptied) write buffering; AThreshold > 0 flushes whenever that much is held.
    virtual void WriteBufferOpen(int AThreshold = -1);

    // ---- reads ----
    // Pulls bytes from the transport into InputBuffer: the count added, 0 when the peer closed or there is
    // no transport, -1 on time-out when not raising.
    int ReadFromSource(bool ARaiseExceptionIfDisconnected = true, int ATimeout = NetTimeoutDefault,
                       bool ARaiseExceptionOnTimeout = true);
    bool InputBufferIsEmpty() const;

    uint8_t ReadByte();
    int16_t ReadInt16(bool AConvert = true);
    int16_t ReadSmallInt(bool AConvert = true) { return ReadInt16(AConvert); }
    uint16_t ReadUInt16(bool AConvert = true);
    uint16_t ReadWord(bool AConvert = true) { return ReadUInt16(AConvert); }
    int32_t ReadInt32(bool AConvert = true);
    int32_t ReadLongInt(bool AConvert = true) { return ReadInt32(AConvert); }
    uint32_t ReadUInt32(bool AConvert = true);
    uint32_t ReadLongWord(bool AConvert = true) { return ReadUInt32(AConvert); }
    int64_t ReadInt64(bool AConvert = true);
    uint64_t ReadUInt64(bool AConvert = true);
    std::string ReadString(int ABytes, const INetTextEncodingPtr& AByteEncoding = nullptr);
    // One character (a Unicode code point).
    char32_t ReadChar(const INetTextEncodingPtr& AByteEncoding = nullptr);

    std::string ReadLn(const INetTextEncodingPtr& AByteEncoding = nullptr) {
        return ReadLn("\n", NetTimeoutDefault, -1, AByteEncoding);
    }
    std::string ReadLn(const std::string& ATerminator, const INetTextEncodingPtr& AByteEncoding) {
        return ReadLn(ATerminator, NetTimeoutDefault, -1, AByteEncoding);
    }
    std::string ReadLn(const char* ATerminator, const INetTextEncodingPtr& AByteEncoding) {
        return ReadLn(std::string(ATerminator), NetTimeoutDefault, -1, AByteEncoding);
    }
    // ReadLn with maSplit for this one call.
    std::string ReadLnSplit(bool& AWasSplit, const std::string& ATerminator = "\n",
                            int ATimeout = NetTimeoutDefault, int AMaxLineLength = -1,
                            const INetTextEncodingPtr& AByteEncoding = nullptr);
    // A line equal to ADelim sets VMsgEnd; otherwise a leading ".." loses its first dot.
    std::string ReadLnRFC(bool& VMsgEnd, const std::string& ALineTerminator = "\n",
                          const std::string& ADelim = ".",
                          const INetTextEncodingPtr& AByteEncoding = nullptr);
    // A negative count is read first (32-bit, network order).
    void ReadStrings(TStrings* ADest, int AReadLinesCount = -1,
                     const INetTextEncodingPtr& AByteEncoding = nullptr);
    void Discard(int64_t AByteCount);
    // Reads and drops everything until the peer closes.
    void DiscardAll();
    // Reads until AString arrives.
    std::string WaitFor(const std::string& AString, bool ARemoveFromBuffer = true, bool AInclusive = false,
                        const INetTextEncodingPtr& AByteEncoding = nullptr, int ATimeout = NetTimeoutDefault);
    // All held bytes (removed).
    std::string InputBufferAsString(const INetTextEncodingPtr& AByteEncoding = nullptr);
    void InputBufferToStream(TStream* AStream, int AByteCount = -1);

    // Capture into a string list or a stream (anything else raises ENetObjectTypeNotSupported). Without a
    // delimiter: "." with dot transparency.
    void Capture(TObject* ADest, const INetTextEncodingPtr& AByteEncoding = nullptr);
    void Capture(TObject* ADest, int& VLineCount, const std::string& ADelim = ".",
                 bool AUsesDotTransparency = true, const INetTextEncodingPtr& AByteEncoding = nullptr);
    void Capture(TObject* ADest, const std::string& ADelim, bool AUsesDotTransparency = true,
                 const INetTextEncodingPtr& AByteEncoding = nullptr);

    // ---- writes ----
    // Sends through the intercept chain and the transport, bypassing the write buffer.
    void WriteDirect(const TNetBytes& ABuffer, int ALength = -1, int AOffset = 0);
    // A character (code point) encoded.
    void Write(char32_t AValue, const INetTextEncodingPtr& AByteEncoding = nullptr);
    void Write(const char* AOut, const INetTextEncodingPtr& AByteEncoding = nullptr) {
        Write(std::string(AOut), AByteEncoding);
    }
    void Write(uint8_t AValue);
    // With AConvert in network byte order (big-endian).
    void Write(int16_t AValue, bool AConvert = true);
    void Write(uint16_t AValue, bool AConvert = true);
    void Write(int32_t AValue, bool AConvert = true);
    void Write(uint32_t AValue, bool AConvert = true);
    void Write(int64_t AValue, bool AConvert = true);
    void Write(uint64_t AValue, bool AConvert = true);
    // CR LF alone.
    void WriteLn(const INetTextEncodingPtr& AEncoding = nullptr);
    void WriteLn(const char* AOut, const INetTextEncodingPtr& AByteEncoding = nullptr) {
        WriteLn(std::string(AOut), AByteEncoding);
    }
    // WriteLnRFC for each line, then with AWriteTerminator the line ".".
    void WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator = true,
                         const INetTextEncodingPtr& AByteEncoding = nullptr);
    bool WriteBufferingActive() const { return FWriteBuffer != nullptr; }

    // ---- transport class registry (process-wide) ----
    // Adds the class once.
    static void RegisterIOHandler(TNetIOHandlerClass AClass);
    // Makes the class the default and registers it.
    static void SetDefaultClass(TNetIOHandlerClass AClass);
    static TNetIOHandlerClass DefaultClass();
    // A new instance of the default class owned by AOwner; nullptr when there is none.
    static TNetIOHandler* MakeDefaultIOHandler(TComponent* AOwner = nullptr);
    // The most recently registered class that derives from ABaseType, created without an owner (the
    // caller takes ownership; AOwner is not used); nullptr when none does.
    static TNetIOHandler* TryMakeIOHandler(TNetIOHandlerClass ABaseType, TComponent* AOwner = nullptr);
    // TryMakeIOHandler, else raises ENetException naming the base type.
    static TNetIOHandler* MakeIOHandler(TNetIOHandlerClass ABaseType, TComponent* AOwner = nullptr);
    template <typename T> static T* TryMakeIOHandler(TComponent* AOwner = nullptr) {
        return static_cast<T*>(TryMakeIOHandler(IOHandlerClassOf<T>(), AOwner));
    }
    template <typename T> static T* MakeIOHandler(TComponent* AOwner = nullptr) {
        return static_cast<T*>(MakeIOHandler(IOHandlerClassOf<T>(), AOwner));
    }
    // Empties the registry (shutdown, tests).
    static void ClearRegisteredIOHandlers();

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    void InitializeComponent() override;
    // Raises ENetConnClosedGracefully; the subclasses' CheckForDisconnect calls it.
    [[noreturn]] void RaiseClosedByPeer();
    // -1 becomes ReadTimeout, or no limit (-2) when ReadTimeout is -1 or 0.
    int EffectiveTimeout(int ATimeout) const;
    // The encoding given, else DefStringEncoding, else ASCII.
    INetTextEncodingPtr TextEncoding(const INetTextEncodingPtr& AEncoding) const;
    // Closes the handler and raises ENetIOHandlerMaxDataSizeExceeded when ASize passes MaxDataSize.
    void CheckMaxDataSize(int64_t ASize);
    void SetOpened(bool AValue) { FOpened.store(AValue, std::memory_order_release); }
    void SetClosedGracefully(bool AValue) { FClosedGracefully.store(AValue, std::memory_order_release); }
    // The write loop of WriteDirect over ALength octets: ASend(offset, count) is one raw write of the
    // octets from offset on (the count written or a negative error), repeated until all are written.
    void WriteAll(int ALength, const std::function<int(int AOffset, int ACount)>& ASend);

    std::unique_ptr<TNetBuffer> FInputBuffer;
    std::unique_ptr<TNetBuffer> FWriteBuffer;
    int32_t FWriteBufferThreshold = 0;
    // (Beside the threshold: apart, each left a hole, and a connection's transport took a size class more.)
    int32_t FPort = 0;
    TNetConnectionIntercept* FIntercept = nullptr;
    std::string FDestination;
    std::string FHost;
    INetTextEncodingPtr FDefStringEncoding;
    bool FReadLnSplit = false;
    bool FReadLnTimedout = false;

private:
    // Drops the intercept link in both directions.
    void UnlinkIntercept();

    std::atomic<bool> FOpened{false};
    std::atomic<bool> FClosedGracefully{false};
};

} // namespace jov
