// Types shared by the socket-layer base classes, the WebSocket, HTTP/2 and component units; enumerations
// only, no code. They sit in the lowest layer that uses them, so core needs nothing from above it.
#pragma once

#include <cstdint>

namespace jov {

// How a component hands its events (and a timer its ticks) to the owner: on the thread that raised them,
// queued to the main thread, or run on the main thread while the raising thread waits.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

// Message kinds. The values are the frame opcodes on the wire, so a frame's low nibble converts directly;
// opNone (no message in progress) has no wire form and sits outside the 4-bit range.
enum TOpcode : uint8_t {
    opContinuation = 0,
    opText = 1,
    opBinary = 2,
    opClose = 8,
    opPing = 9,
    opPong = 10,
    opNone = 0xFF
};

// Which protocol revision a connection speaks.
enum TwsSpecification { spRFC6455, spHixie76, spRFC8441 };

// Transport of a connection, set by the handshake.
enum TwsTransport {
    trpUndefined,
    trpRFC6455,
    trpHixie76,
    trpFlash,
    trpSSE,
    trpTCP,
    trpHTTP,
    trpRFC8441,
    trpHTTP2,
    trpUDP,
    trpQUIC
};

// How fragments of a message reach the application: collected into one message, one event per fragment,
// or both.
enum TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };

// Which frame of a fragmented write a call produces.
enum TwsStreaming { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

// Send-queue level of a message kind; qmNone writes at once.
enum TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };

// Where raw TCP reads look for the end-of-frame delimiter.
enum TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

// TLS protocol version to enable; tlsUndefined leaves the choice to the TLS library.
enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };

// Which TLS implementation a client uses.
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };

// Which socket I/O engine a server uses.
enum TwsIOHandler { iohDefault, iohIOCP };

// Which generation of OpenSSL entry-point names is bound.
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1 };

// Kind of proxy a client connects through.
enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

// Role an extension negotiates for.
enum TwsApplicationMode { appNone, appServer, appClient };

// Certificate store of a TLS client certificate found by hash, and the store's location.
enum TjovSChannelCertStoreName { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TjovSChannelCertStorePath { scspStoreCurrentUser, scspStoreLocalMachine };

} // namespace jov
