// Test support for the WebSocket components: a codec connection owned by a shared_ptr that owns its own
// TCP client, bound to a loopback socket whose other end the test holds raw, and read by a thread of its
// own that relays the connection's events to a component the way a server's connection thread does.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Threads.h"
#include "WSTestSupport.h"
#include "jovWebSocket_Classes.h"

namespace jov::testing {

inline long ThisThread() {
    return static_cast<long>(::syscall(SYS_gettid));
}

// A codec connection that owns its TCP client, so it may outlive the fixture that made it.
class TOwningWSConnection : public TjovWSConnection_Net {
public:
    ~TOwningWSConnection() override {
        TCPConnection = nullptr;
        if (FClient) FClient->Disconnect(false);
    }
    std::string GetURL() override { return "/"; }
    void DoHandshake() override {}
    void Adopt(TOwned<TNetTCPClient> AClient) {
        FClient = std::move(AClient);
        TCPConnection = FClient.get();
    }

private:
    TOwned<TNetTCPClient> FClient;
};

// Wires the connection's events to the component's relays.
inline void WireToComponent(TjovWSConnection* AConn, TjovWSComponent_Base* AComp) {
    AConn->OnMessage = [AComp](TjovWSConnection* c, const std::string& t) { AComp->DoNotifyMessage(c, t); };
    AConn->OnBinary = [AComp](TjovWSConnection* c, TMemoryStream* s) { AComp->DoNotifyBinary(c, s); };
    AConn->OnFragmented = [AComp](TjovWSConnection* c, TMemoryStream* s, TOpcode o, bool more) {
        AComp->DoNotifyFragmented(c, s, o, more);
    };
}

// One or more codec connections (server role: they read masked frames) read by one thread, which relays
// connect, the messages, errors and disconnect to the component. The thread holds the only strong
// reference of each connection from Start on and drops it after the disconnect relay.
class TComponentLoopback {
public:
    TComponentLoopback(TjovWSComponent_Base* AComp, int ACount = 1) : FComp(AComp) {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListener, 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
        for (int i = 0; i < ACount; ++i) {
            TOwned<TNetTCPClient> client(New<TNetTCPClient>(nullptr));
            client->SetHost("127.0.0.1");
            client->SetPort(ntohs(a.sin_port));
            client->Connect();
            int peer = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
            SetNoDelay(peer);
            Peers.push_back(peer);
            std::shared_ptr<TOwningWSConnection> conn = MakeShared<TOwningWSConnection>();
            conn->Adopt(std::move(client));
            conn->SetTransport(trpRFC6455);
            conn->Masked = false;
            conn->Enabled = true;
            WireToComponent(conn.get(), AComp);
            Weak.push_back(conn);
            Raw.push_back(conn.get());
            FOwned.push_back(std::move(conn));
        }
    }
    ~TComponentLoopback() {
        for (int peer : Peers)
            if (peer >= 0) ::shutdown(peer, SHUT_RDWR);
        Join();
        for (int peer : Peers)
            if (peer >= 0) ::close(peer);
        ::close(FListener);
    }

    // Starts the reading thread; the connections belong to it from now on.
    void Start() {
        std::vector<std::shared_ptr<TOwningWSConnection>> conns = std::move(FOwned);
        FOwned.clear();
        FThread = std::thread([this, conns = std::move(conns)]() mutable {
            ReaderThread = ThisThread();
            // The input buffers belong to this thread: a close asked for elsewhere leaves them alone.
            for (auto& c : conns)
                c->TCPConnection->SetOwnerThread();
            for (auto& c : conns)
                FComp->DoNotifyConnect(c.get());
            std::vector<bool> done(conns.size(), false);
            size_t left = conns.size();
            while (left > 0) {
                for (size_t i = 0; i < conns.size(); ++i) {
                    if (done[i]) continue;
                    TOwningWSConnection* c = conns[i].get();
                    bool end = c->Disconnected() || !c->TCPConnection->Connected();
                    if (!end) {
                        try {
                            if (c->GetInputSize() == 0)
                                c->TCPConnection->IOHandler()->CheckForDataOnSource(conns.size() > 1 ? 2
                                                                                                     : 20);
                            c->ReadData(true);
                        } catch (const std::exception& e) {
                            FComp->DoExceptionAndDisconnect(c, e.what(), std::current_exception());
                        }
                        end = c->Disconnected() || !c->TCPConnection->Connected();
                    }
                    if (end) {
                        done[i] = true;
                        --left;
                        try {
                            FComp->DoNotifyDisconnect(c);
                        } catch (const std::exception& e) {
                            std::lock_guard<std::mutex> g(Lock);
                            RelayErrors.push_back(e.what());
                        }
                        conns[i].reset();
                    }
                }
            }
            Finished = true;
        });
    }

    void Join() {
        if (FThread.joinable()) FThread.join();
    }

    // Waits for the reading thread to end, running the main-thread queue meanwhile.
    bool JoinDraining(int ATimeoutMS = 30000) {
        const bool ok =
            WaitWhileDraining([this] { return Finished.load(); }, static_cast<uint32_t>(ATimeoutMS));
        if (ok) Join();
        return ok;
    }

    void PeerSend(size_t AIndex, const TNetBytes& ABytes) {
        size_t done = 0;
        while (done < ABytes.size()) {
            ssize_t n = ::send(Peers[AIndex], ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer send failed");
            done += static_cast<size_t>(n);
        }
    }

    std::vector<int> Peers;
    std::vector<std::weak_ptr<TOwningWSConnection>> Weak;
    std::vector<TjovWSConnection*> Raw;
    std::atomic<long> ReaderThread{0};
    std::atomic<bool> Finished{false};
    std::mutex Lock;
    std::vector<std::string> RelayErrors;

private:
    TjovWSComponent_Base* FComp;
    int FListener = -1;
    std::vector<std::shared_ptr<TOwningWSConnection>> FOwned;
    std::thread FThread;
};

// The masked frames a client sends: texts, then a close.
inline TNetBytes MaskedText(const std::string& AText) {
    return RawFrame(0x80 | opText, Bytes(AText), true);
}
inline TNetBytes MaskedClose(int ACode) {
    return RawFrame(0x80 | opClose, ClosePayload(ACode), true);
}

// A connection without a socket that records what the flush and the writers send.
class TRecordingConnection : public TjovWSConnection {
public:
    std::string GetURL() override { return "/"; }
    void DoWriteText(const std::string& AText, int32_t, TwsStreaming) override { Add("T:" + AText); }
    void DoWriteStream(TStream* AStream, int32_t, TwsStreaming) override {
        Add("B:" + std::to_string(AStream->Size()));
    }
    void DoPing(const std::string& AText) override {
        TjovWSConnection::DoPing(AText);
        Add("P:" + AText);
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> g(FLock);
        return FSent;
    }

private:
    void Add(const std::string& AText) {
        std::lock_guard<std::mutex> g(FLock);
        FSent.push_back(AText);
    }
    std::mutex FLock;
    std::vector<std::string> FSent;
};

// The component core with its abstract ticks filled in: the heart-beat pings every connection it was
// given, the other ticks count.
class TTestComponent : public TjovWSComponent {
public:
    using TjovWSComponent::TjovWSComponent;

    void DoHeartBeat() override {
        const int n = ++HeartBeats;
        std::vector<std::shared_ptr<TjovWSConnection>> conns;
        {
            std::lock_guard<std::mutex> g(Lock);
            conns = Pinged;
        }
        for (auto& c : conns)
            c->Ping("hb" + std::to_string(n));
    }
    void DoHeartBeatException(const std::exception& E) override { Note(E); }
    void DoHeartBeatTimeout() override { ++HeartBeatTimeouts; }
    void DoHeartBeatTimeoutException(const std::exception& E) override { Note(E); }
    TjovWSWatchDog_Options* GetWatchDogOptions() override { return WatchDog.get(); }
    void DoWatchDogAttempt() override {
        ++WatchDogTicks;
        TjovWSComponent::DoWatchDogAttempt();
    }
    void DoWatchDogException(const std::exception& E) override { Note(E); }

    void AddPinged(std::shared_ptr<TjovWSConnection> AConn) {
        std::lock_guard<std::mutex> g(Lock);
        Pinged.push_back(std::move(AConn));
    }

    TOwned<TjovWSWatchDog_Options> WatchDog = MakeOwned<TjovWSWatchDog_Options>();
    std::atomic<int> HeartBeats{0};
    std::atomic<int> HeartBeatTimeouts{0};
    std::atomic<int> WatchDogTicks{0};
    std::mutex Lock;
    std::vector<std::string> Exceptions;
    std::vector<std::shared_ptr<TjovWSConnection>> Pinged;

private:
    void Note(const std::exception& E) {
        std::lock_guard<std::mutex> g(Lock);
        Exceptions.push_back(E.what());
    }
};

} // namespace jov::testing
