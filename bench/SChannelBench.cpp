// The TLS client over the security provider next to the OpenSSL client transport, in one run against the
// library's OpenSSL server on loopback (TLS 1.3, ECDSA P-256, the certificate check off on both, as the
// OpenSSL client does not check by default): bulk MB/s (64 MiB sent to the client; and 64 MiB written and
// echoed back at once, both directions counted) and new handshakes per second from one client thread. The two
// clients alternate in three rounds and each keeps its best round; each row reports schannel, openssl and
// their ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetSSLOpenSSL.h"
#include "jovSSL_SChannel_Net.h"

using namespace jov;
using namespace jov::bench;

namespace {

// The transfer loops count in whole blocks and 64 MiB is exactly 1024 of them. A bulk size that is
// no multiple of the block would move more bytes than the rates are worked out from.
constexpr int kBlock = 65536;
constexpr int kBulkBytes = 64 * 1024 * 1024;
constexpr double kHandshakeSeconds = 2.0;

struct TKeyFiles {
    TKeyFiles() {
        // mkdtemp overwrites the six X in place, so the name has to be a writable array, not a
        // pointer to a literal.
        char name[] = "/tmp/jovschbenchXXXXXX";
        if (::mkdtemp(name) != nullptr) Dir = name;
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Key() +
              " -out " + Cert() + " -subj /CN=localhost -days 2");
    }
    ~TKeyFiles() {
        if (!Dir.empty()) Shell("rm -rf " + Dir);
    }
    std::string Key() const { return Dir + "/key.pem"; }
    std::string Cert() const { return Dir + "/cert.pem"; }
    std::string Dir;
};

// Echoes in blocks of 64 KiB.
struct TEchoServer {
    explicit TEchoServer(const TKeyFiles& AKeys) {
        Tls.reset(New<TNetServerIOHandlerSSLOpenSSL>(nullptr));
        Tls->SSLOptions()->CertFile = AKeys.Cert();
        Tls->SSLOptions()->KeyFile = AKeys.Key();
        Tls->SSLOptions()->SetSSLVersions(SSLVersionBit(sslvTLSv1_3));
        Server.reset(New<TNetCustomTCPServer>(nullptr));
        TNetSocketHandle* binding = Server->Bindings()->Add();
        binding->IP = "127.0.0.1";
        binding->Port = FreePort();
        Port = binding->Port;
        Server->ListenQueue = 512;
        Server->SetIOHandler(Tls.get());
        // The cast relies on the handler set just above giving every accepted connection an
        // OpenSSL socket handler. Turning pass-through off here puts the connection on TLS before
        // OnExecute reads its first line.
        Server->OnConnect = [](TNetContext* AContext) {
            static_cast<TNetSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler())
                ->SetPassThrough(false);
        };
        // "echo": every block comes back; "down": the bulk goes to the client.
        Server->OnExecute = [](TNetContext* AContext) {
            TNetIOHandler* io = AContext->Connection()->IOHandler();
            // The first line of a connection picks its mode, and anything but "down" means echo.
            if (io->ReadLn() == "down") {
                TNetBytes block(kBlock, 0xA5);
                for (int sent = 0; sent < kBulkBytes; sent += kBlock)
                    io->Write(block);
                return;
            }
            TNetBytes block;
            // The loop has no exit of its own, so it is left only by an exception from the read or
            // the write.
            for (;;) {
                io->ReadBytes(block, kBlock, false);
                io->Write(block);
            }
        };
        Server->SetActive(true);
    }
    ~TEchoServer() { Server->SetActive(false); }
    // Declared before Server and so destroyed after it, because the server holds a plain pointer
    // to this handler.
    TOwned<TNetServerIOHandlerSSLOpenSSL> Tls;
    TOwned<TNetCustomTCPServer> Server;
    uint16_t Port = 0;
};

using TMaker = std::function<TOwned<TNetIOHandlerStack>(uint16_t)>;

// Returns a handler that is set up but not yet connected; the caller owns it and calls Open.
// Pass-through goes off before that, because HandshakesPerSecond calls nothing but Open and Close
// and needs the handshake to happen in between.
TOwned<TNetIOHandlerStack> MakeSChannel(uint16_t APort) {
    auto* io = New<TjovNetSSLIOHandlerSocketSChannel>(nullptr);
    io->SetHost("127.0.0.1");
    io->SetPort(APort);
    io->TLSVersion = tls1_3;
    io->Certificate()->VerifyCertificate = false;
    io->SetPassThrough(false);
    return TOwned<TNetIOHandlerStack>(io);
}

TOwned<TNetIOHandlerStack> MakeOpenSSL(uint16_t APort) {
    auto* io = New<TNetSSLIOHandlerSocketOpenSSL>(nullptr);
    io->SetHost("127.0.0.1");
    io->SetPort(APort);
    io->SSLOptions()->SetSSLVersions(SSLVersionBit(sslvTLSv1_3));
    io->SetPassThrough(false);
    return TOwned<TNetIOHandlerStack>(io);
}

double DownloadMBps(const TMaker& AMake, uint16_t APort) {
    TOwned<TNetIOHandlerStack> io = AMake(APort);
    io->Open();
    // The clock starts after Open, so the handshake is not part of the bulk rate.
    const auto started = std::chrono::steady_clock::now();
    io->WriteLn("down");
    TNetBytes back;
    for (int got = 0; got < kBulkBytes; got += kBlock)
        io->ReadBytes(back, kBlock, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    io->Close();
    // MB here means 10^6 bytes: 67,108,864 bytes in 0.5 s give 134.2.
    return kBulkBytes / seconds / 1e6;
}

double EchoMBps(const TMaker& AMake, uint16_t APort) {
    TOwned<TNetIOHandlerStack> io = AMake(APort);
    io->Open();
    io->WriteLn("echo");
    TNetBytes data(kBlock, 0x5A);
    const auto started = std::chrono::steady_clock::now();
    // The writing needs a thread of its own. The server sends each block back before it reads the
    // next, so if nobody read here while 64 MiB were written, the socket buffers would fill and
    // both sides would wait on each other's write.
    std::thread writer([&] {
        for (int sent = 0; sent < kBulkBytes; sent += kBlock)
            io->Write(data);
    });
    TNetBytes back;
    for (int got = 0; got < kBulkBytes; got += kBlock)
        io->ReadBytes(back, kBlock, false);
    // Joined before the handler is closed, as the thread still uses it and the data block.
    writer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    io->Close();
    return 2.0 * kBulkBytes / seconds / 1e6;
}

double HandshakesPerSecond(const TMaker& AMake, uint16_t APort) {
    long count = 0;
    const auto started = std::chrono::steady_clock::now();
    double seconds = 0;
    // The time is checked after each connection, so the last one may run past the limit. Dividing
    // by the time really taken allows for that, and at least one connection is always counted.
    while (seconds < kHandshakeSeconds) {
        TOwned<TNetIOHandlerStack> io = AMake(APort);
        io->Open();
        io->Close();
        ++count;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    return count / seconds;
}

void Compare(benchmark::State& AState, double (*ARow)(const TMaker&, uint16_t), const char* AUnit) {
    StartLibraryOnce();
    // Made before the server, so the key files are removed only after the server has stopped.
    TKeyFiles keys;
    TEchoServer server(keys);
    double schannel = 0, openssl = 0;
    for (auto _ : AState) {
        // Taking turns spreads a slow spell of the machine over both clients. Rounds of 800, 900
        // and 850 report 900.
        for (int round = 0; round < 3; ++round) {
            schannel = std::max(schannel, ARow(&MakeSChannel, server.Port));
            openssl = std::max(openssl, ARow(&MakeOpenSSL, server.Port));
        }
    }
    AState.counters[std::string("schannel_") + AUnit] = schannel;
    AState.counters[std::string("openssl_") + AUnit] = openssl;
    AState.counters["ratio"] = openssl > 0 ? schannel / openssl : 0;
}

void BM_SChannelDownload(benchmark::State& AState) {
    Compare(AState, &DownloadMBps, "MBps");
}

// Both directions at once: a writer thread and a reader on one session.
void BM_SChannelEcho(benchmark::State& AState) {
    Compare(AState, &EchoMBps, "MBps");
}

void BM_SChannelHandshakes(benchmark::State& AState) {
    Compare(AState, &HandshakesPerSecond, "per_s");
}

} // namespace

// One iteration already holds six measurements, so the framework must not repeat it. Its time
// column covers all six together; the results are in the counters.
BENCHMARK(BM_SChannelDownload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SChannelEcho)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Six runs of at least 2 s each make this one last 12 s or more.
BENCHMARK(BM_SChannelHandshakes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
