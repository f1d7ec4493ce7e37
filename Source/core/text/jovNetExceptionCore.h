// The exceptions of the transports, the TCP connection and client, and the server's schedulers.
#pragma once

#include "jovNetException.h"

namespace jov {

// Reads and writes of a transport.
JOV_DECLARE_NET_EXCEPTION(ENetReadTimeout, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetClosedSocket, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetNotConnected, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetReadLnMaxLineLengthExceeded, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetReadLnWaitMaxAttemptsExceeded, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetNoDataToRead, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetObjectTypeNotSupported, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetFileNotFound, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetMaxCaptureLineExceeded, ENetException);

// Linking connection intercepts.
JOV_DECLARE_NET_EXCEPTION(ENetInterceptCircularLink, ENetException);

// Connecting a socket.
JOV_DECLARE_NET_EXCEPTION(ENetConnectTimeout, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetConnectException, ENetException);

// The TCP client.
JOV_DECLARE_NET_EXCEPTION(ENetAlreadyConnected, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetHostRequired, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetPortRequired, ENetException);

// The server's schedulers.
JOV_DECLARE_NET_EXCEPTION(ENetSchedulerException, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetSchedulerMaxThreadsExceeded, ENetSchedulerException);

} // namespace jov
