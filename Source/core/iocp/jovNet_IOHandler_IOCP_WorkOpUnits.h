// The concrete work operations: reads that fill the connection's input buffer (or a stream) and the
// buffer write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Streams.h"
#include "jovNet_IOHandler_IOCP_WorkOpUnit.h"

namespace jov {

// Appends what came to the input buffer and completes.
class TjovNetWorkOpUnitReadAvailable : public TjovNetWorkOpUnitRead {
public:
    bool TakesWaiting() const override;

protected:
    bool DoRead(const uint8_t* AData, int32_t ACount) override;
};

// Reads until Size more bytes are in the input buffer.
class TjovNetWorkOpUnitReadSized : public TjovNetWorkOpUnitRead {
public:
    explicit TjovNetWorkOpUnitReadSized(int32_t ASize) : Size(ASize) {}
    int32_t Size;

protected:
    bool DoRead(const uint8_t* AData, int32_t ACount) override;
};

// Reads until the input buffer holds the terminator (looked for from LastPos, 0-based) or MaxLength bytes.
class TjovNetWorkOpUnitReadLn : public TjovNetWorkOpUnitRead {
public:
    TjovNetWorkOpUnitReadLn(std::string ATerminator, int32_t AMaxLength)
        : MaxLength(AMaxLength), Terminator(std::move(ATerminator)) {}
    int32_t LastPos = 0;
    int32_t MaxLength;
    std::string Terminator;

protected:
    bool DoRead(const uint8_t* AData, int32_t ACount) override;
};

class TjovNetWorkOpUnitStreamBaseRead : public TjovNetWorkOpUnitRead {
public:
    // Not owned; nullptr drops the bytes.
    explicit TjovNetWorkOpUnitStreamBaseRead(TStream* AStream) : Stream(AStream) {}
    TStream* Stream;

protected:
    // The bytes go to the stream, not the input buffer.
    void WillRead(int32_t /*ATotal*/) override {}
};

class TjovNetWorkOpUnitReadSizedStream : public TjovNetWorkOpUnitStreamBaseRead {
public:
    TjovNetWorkOpUnitReadSizedStream(TStream* AStream, int32_t ASize)
        : TjovNetWorkOpUnitStreamBaseRead(AStream), Size(ASize) {}
    int32_t Size;

protected:
    bool DoRead(const uint8_t* AData, int32_t ACount) override;
};

// Writes everything to the stream until the peer closes (the closing completion ends the connection).
class TjovNetWorkOpUnitReadUntilDisconnect : public TjovNetWorkOpUnitStreamBaseRead {
public:
    using TjovNetWorkOpUnitStreamBaseRead::TjovNetWorkOpUnitStreamBaseRead;

protected:
    bool DoRead(const uint8_t* AData, int32_t ACount) override;
};

// Sends a private copy of ASize bytes of ABuffer from AOffset, in chunks of at most 16384 bytes, on the
// thread that starts it. The copy holds only the bytes given, so it is read from its start.
//
// Sends never wait for room on a connection's thread: that thread serves other connections too, and a peer
// that does not read would hold them all. What the socket does not take at once goes to the port as one
// overlapped send (the unit belongs to the port then, parked like a read), and the connection's later
// writes queue behind it there until it completes.
class TjovNetWorkOpUnitWriteBuffer : public TjovNetWorkOpUnitWrite {
public:
    TjovNetWorkOpUnitWriteBuffer(const TNetBytes& ABuffer, int32_t AOffset, int32_t ASize, bool AFreeBuffer);
    // Sends from the caller's bytes, which must stay as they are until StartSending returns: the unit
    // copies only what it leaves with the port. For a write started on the caller's thread.
    struct TBorrow {};
    TjovNetWorkOpUnitWriteBuffer(TBorrow, const TNetBytes& ABuffer, int32_t AOffset, int32_t ASize);
    // Sends all of ABytes, which the unit takes over (no copy, whatever it leaves with the port).
    explicit TjovNetWorkOpUnitWriteBuffer(TNetBytes&& ABytes);
    // Sends ASize octets at AData, which AKeep holds where they are, unchanged, for as long as it is held:
    // what the socket does not take at once stays with the port there, with AKeep, without a copy.
    TjovNetWorkOpUnitWriteBuffer(const uint8_t* AData, int32_t ASize, std::shared_ptr<const void> AKeep);
    // A large buffer is kept for the next large write (see NetGiveLargeBytes).
    ~TjovNetWorkOpUnitWriteBuffer() override;
    // The unit's own copy (empty while it sends from borrowed bytes).
    const TNetBytes& WriteBuffer() const { return FWriteBuffer; }
    bool FreeBuffer;
    // What is left to send, and the position in the copy.
    int32_t Size;
    int32_t Offset;
    // The sizes of the sends, in order (for callers that watch the chunking).
    std::function<void(int32_t AChunk)> OnChunkSent;

    // Starts the write: true when the rest went to the port, which owns the unit from then on (the caller
    // must not touch it); false when every byte is sent and the unit is complete.
    bool StartSending();
    // The port sent ABytes of the rest: true when what is still left went back to the port (which owns
    // the unit again), false when the write is done.
    bool Sent(int32_t ABytes);

protected:
    void DoStart() override { DoWritten(0); }
    void DoWritten(int32_t ABytes) override;

private:
    // Sends what is left; true when the rest went to the port.
    bool SendRest();
    // One gathered send of ACount bytes as descriptors of a chunk each (retried after a partial send); the
    // bytes sent. With a port to take the rest it does not wait (0 when the socket is full); without one
    // it waits for room. AMore: more follows at once (MSG_MORE), so the pieces leave as one push.
    int32_t SendChunks(const uint8_t* AData, int32_t ACount, bool AMore, bool AWait);
    // Waits until the socket takes more (no port to leave the rest with).
    void WaitForRoom();
    // Chunks in one gathered send.
    static constexpr int32_t kGatherChunks = 16;
    // Hands the rest to the port as one overlapped send.
    void PostRest();

    const uint8_t* Data() const { return FBorrowed != nullptr ? FBorrowed : FWriteBuffer.data(); }
    // Copies what is left of borrowed bytes into the unit's own buffer (nothing when it owns its bytes).
    void OwnTheRest();

    TNetBytes FWriteBuffer;
    const uint8_t* FBorrowed = nullptr;
    // Holds borrowed octets for the port (nullptr: they are the caller's only until StartSending returns).
    std::shared_ptr<const void> FKeep;
};

// Sending a file through the model is not built: processing it fails an assertion.
class TjovNetWorkOpUnitWriteFile : public TjovNetWorkOpUnitWrite {
public:
    explicit TjovNetWorkOpUnitWriteFile(std::string AFilename) : Filename(std::move(AFilename)) {}
    std::string Filename;
    int64_t BytesSent = 0;

protected:
    void DoStart() override {}
    void DoWritten(int32_t ABytes) override;
};

} // namespace jov
