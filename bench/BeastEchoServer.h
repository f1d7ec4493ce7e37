// The reference echo server of the WebSocket benchmarks: Boost.Beast, one io_context on one thread pinned
// to core 0, one frame per message, answering each message with its copy.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "BenchSupport.h"

namespace jov::bench {

namespace net = boost::asio;
namespace beast = boost::beast;

class TBeastEchoServer {
public:
    TBeastEchoServer() : FAcceptor(FIO) {
        net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        FAcceptor.open(ep.protocol());
        FAcceptor.set_option(net::socket_base::reuse_address(true));
        FAcceptor.bind(ep);
        FAcceptor.listen(4096);
        FPort = FAcceptor.local_endpoint().port();
        Accept();
        TPin pin(0);
        FThread = std::thread([this] { FIO.run(); });
    }
    ~TBeastEchoServer() {
        FIO.stop();
        FThread.join();
    }
    uint16_t Port() const { return FPort; }
    // The CPU time the server's thread has used, in seconds (so a client in this process can leave it out of
    // its own).
    double CPUSeconds() {
        clockid_t clock;
        timespec t{};
        if (pthread_getcpuclockid(FThread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0)
            return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

private:
    struct TSession : std::enable_shared_from_this<TSession> {
        explicit TSession(net::ip::tcp::socket&& ASocket) : Ws(std::move(ASocket)) {}
        void Start() {
            Ws.next_layer().set_option(net::ip::tcp::no_delay(true));
            // One frame per message, as the servers it is compared with write: by default Beast splits
            // what it writes into 4,096-byte frames, which made it slower at 16 KiB (14.5k against 26.5k
            // messages per second on one connection here).
            Ws.auto_fragment(false);
            // Large enough for the largest message any benchmark sends.
            Ws.read_message_max(64 << 20);
            Ws.async_accept([self = shared_from_this()](beast::error_code e) {
                if (!e) self->Read();
            });
        }
        void Read() {
            Ws.async_read(Buffer, [self = shared_from_this()](beast::error_code e, size_t) {
                if (e) return;
                self->Ws.text(self->Ws.got_text());
                self->Ws.async_write(self->Buffer.data(), [self](beast::error_code e2, size_t) {
                    if (e2) return;
                    self->Buffer.consume(self->Buffer.size());
                    self->Read();
                });
            });
        }
        beast::websocket::stream<net::ip::tcp::socket> Ws;
        beast::flat_buffer Buffer;
    };
    void Accept() {
        FAcceptor.async_accept([this](beast::error_code e, net::ip::tcp::socket s) {
            if (!e) std::make_shared<TSession>(std::move(s))->Start();
            Accept();
        });
    }

    net::io_context FIO{1};
    net::ip::tcp::acceptor FAcceptor;
    uint16_t FPort = 0;
    std::thread FThread;
};

} // namespace jov::bench
