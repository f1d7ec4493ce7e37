// The TCP layer of the engine's connections (the last messages received, the raw-TCP delimiter) and the
// TCP-layer option classes, which are the socket-layer ones plus the watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Streams.h"
#include "jovNetGlobal.h"
#include "jovSocket_Classes.h"

namespace jov {

class TjovTCPConnection_Base : public TjovSocketConnection {
public:
    TjovTCPConnection_Base();
    ~TjovTCPConnection_Base() override;

    // Ends the connection without a close handshake; the frame layer fills it in.
    virtual void DropConnection() {}

    // The last text message received. The reading thread writes it while a writer may wait on it, so
    // both go through the lock.
    std::string MsgReceived() const;
    void SetMsgReceived(const std::string& AValue);
    // The last binary message received; owned, made when first asked for.
    TMemoryStream* MsgBinaryReceived() const { return FMsgBinaryReceived.Get(); }

    // Text reported together with RawException.
    std::string MsgException() const;
    void SetMsgException(const std::string& AValue);

    std::atomic<bool> MustDisconnect{false};

    // Raw TCP messages: where the reader looks for the delimiter, and the delimiter itself. Set before
    // the connection is read.
    TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = eofScanNone;
    TNetBytes TCPEndOfFrame;
    void AddTCPEndOfFrame(uint8_t aByte) { TCPEndOfFrame.push_back(aByte); }
    void ClearTCPEndOfFrame() { TCPEndOfFrame.clear(); }

private:
    // The last message received and the exception text.
    TjovSeldomTexts<2> FMsgTexts;
    TLazyOwned<TMemoryStream> FMsgBinaryReceived;
};

class TjovTCPConnection : public TjovTCPConnection_Base {};

class TjovTCPComponent_Base : public TjovSocketComponent_Base {
public:
    using TjovSocketComponent_Base::TjovSocketComponent_Base;
};

class TjovTCPKeepAlive : public TjovSocketKeepAlive {};
class TjovTCPLogFile : public TjovSocketLogFile {};
class TjovTCPThrottle : public TjovSocketThrottle {};
class TjovTCPOpenSSL_Options : public TjovSocketOpenSSL_Options {};
class TjovTCPTLS_Options_Base : public TjovSocketTLS_Options_Base {};
class TjovTCPTLS_Options : public TjovSocketTLS_Options {};
class TjovTCPProxy_Options : public TjovSocketProxy_Options {};

class TjovTCPWatchDog_Options : public TPersistent {
public:
    void Assign(TPersistent* Source) override;

    bool Enabled = false;
    // Seconds between attempts.
    int32_t Interval = 60;
    // 0: no limit.
    int32_t Attempts = 0;
};

} // namespace jov
