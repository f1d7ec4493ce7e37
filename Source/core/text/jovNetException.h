// The socket layer's exception root and the handle errors every unit shares.
#pragma once

#include "Exceptions.h"

namespace jov {

// Declares a socket-layer exception class; Name::Toss(message) raises a new Name.
#define JOV_DECLARE_NET_EXCEPTION(Name, Base)                                                                \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        [[noreturn]] static void Toss(const std::string& message) { throw Name(message); }                   \
    }

// A handler for ENetException also catches the other classes declared here, since each derives
// from it directly or through ENetSilentException or ENetSocketHandleError. The inherited
// constructors take the message, while Toss is declared anew in each class, so that Name::Toss
// throws exactly Name and not its base.
JOV_DECLARE_NET_EXCEPTION(ENetException, Exception);
JOV_DECLARE_NET_EXCEPTION(ENetSilentException, ENetException);
// Caught by handlers for ENetSilentException too, so a catch clause for that class must stand
// before one for ENetException to be reached.
JOV_DECLARE_NET_EXCEPTION(ENetConnClosedGracefully, ENetSilentException);
// Base of the six classes that follow, which one handler can therefore take together.
JOV_DECLARE_NET_EXCEPTION(ENetSocketHandleError, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetPackageSizeTooBig, ENetSocketHandleError);
JOV_DECLARE_NET_EXCEPTION(ENetNotAllBytesSent, ENetSocketHandleError);
JOV_DECLARE_NET_EXCEPTION(ENetCouldNotBindSocket, ENetSocketHandleError);
JOV_DECLARE_NET_EXCEPTION(ENetCanNotBindPortInRange, ENetSocketHandleError);
JOV_DECLARE_NET_EXCEPTION(ENetInvalidPortRange, ENetSocketHandleError);
JOV_DECLARE_NET_EXCEPTION(ENetCannotSetIPVersionWhenConnected, ENetSocketHandleError);

} // namespace jov
