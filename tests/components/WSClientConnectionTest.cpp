// The WebSocket client connection, driven by the engine's TCP client (its read thread calls the read step),
// against servers written elsewhere: python3-websockets, npm ws (plain and TLS) and node's HTTP/2 server
// with the extended CONNECT; and small scripts that answer the upgrade wrongly.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "NetTLSTestSupport.h"
#include "ShellTestSupport.h"
#include "jovNetIOHandler.h"
#include "jovNetSSLOpenSSL.h"
#include "jovTCP_Client.h"
#include "jovWebSocket_Classes_Queues.h"
#include "jovWebSocket_Client.h"
#include "jovWebSocket_Extension_PerMessage_Deflate.h"

namespace jov {
namespace {

using testing::TPythonPeer;

std::string SourceRoot() {
    const std::string file = __FILE__;
    return file.substr(0, file.rfind("/tests/components/"));
}

std::string JsDir() {
    return SourceRoot() + "/tests/integration/js";
}

bool HaveNodeWs() {
    return testing::Shell("test -d " + testing::Quote(JsDir() + "/node_modules/ws") + " && echo yes") ==
           "yes";
}

// ---- peers ----

// python3-websockets: echoes every message, closes with the code a "close <code>" text names; reports the
// request's headers, the subprotocol, the extensions, each message (kind, length, SHA-1) and the close code
// it saw. argv: "deflate" or "plain", the subprotocols it accepts (comma list, may be empty).
constexpr const char* PyWebSocketsServer = R"PY(
import asyncio, hashlib, json, sys, websockets
comp = sys.argv[1] == "deflate"
protos = [p for p in sys.argv[2].split(",") if p] if len(sys.argv) > 2 else []
async def handler(ws, path=None):
    print("HEADERS " + json.dumps(list(ws.request_headers.raw_items())), flush=True)
    print("PATH " + ws.path, flush=True)
    print("PROTO %s" % ws.subprotocol, flush=True)
    print("EXT %s" % ",".join(e.name for e in ws.extensions), flush=True)
    try:
        async for m in ws:
            b = m.encode() if isinstance(m, str) else m
            kind = "text" if isinstance(m, str) else "binary"
            print("GOT %s %d %s" % (kind, len(b), hashlib.sha1(b).hexdigest()), flush=True)
            if isinstance(m, str) and m.startswith("close "):
                await ws.close(int(m.split()[1]), "bye")
                break
            await ws.send(m)
    except websockets.ConnectionClosed:
        pass
    print("CLOSED %s" % ws.close_code, flush=True)
async def main():
    kw = dict(max_size=None, ping_interval=None, compression="deflate" if comp else None)
    if protos: kw["subprotocols"] = protos
    async with websockets.serve(handler, "127.0.0.1", 0, **kw) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// Forwards to the port in argv[1] and reports every frame each way after the upgrade: FIN, RSV1, opcode,
// whether it is masked, its masking key and its length.
constexpr const char* FrameSnifferProxy = R"PY(
import socket, sys, threading
up = int(sys.argv[1])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(8); print(s.getsockname()[1], flush=True)
lock = threading.Lock()
def pump(src, dst, tag):
    buf = bytearray(); head = True
    try:
        while True:
            d = src.recv(1 << 20)
            if not d: break
            dst.sendall(d)
            buf += d
            if head:
                i = buf.find(b"\r\n\r\n")
                if i < 0: continue
                del buf[:i + 4]; head = False
            while len(buf) >= 2:
                b0, b1 = buf[0], buf[1]; n = b1 & 127; p = 2
                if n == 126:
                    if len(buf) < 4: break
                    n = int.from_bytes(buf[2:4], "big"); p = 4
                elif n == 127:
                    if len(buf) < 10: break
                    n = int.from_bytes(buf[2:10], "big"); p = 10
                key = b""
                if b1 & 128:
                    if len(buf) < p + 4: break
                    key = bytes(buf[p:p + 4]); p += 4
                if len(buf) < p + n: break
                with lock:
                    print("%s fin=%d rsv1=%d op=%d masked=%d key=%s len=%d" % (tag, b0 >> 7, (b0 >> 6) & 1,
                          b0 & 15, b1 >> 7, key.hex(), n), flush=True)
                del buf[:p + n]
    except OSError:
        pass
    try: dst.shutdown(socket.SHUT_WR)
    except OSError: pass
while True:
    c, _ = s.accept()
    u = socket.create_connection(("127.0.0.1", up))
    threading.Thread(target=pump, args=(c, u, "C2S"), daemon=True).start()
    threading.Thread(target=pump, args=(u, c, "S2C"), daemon=True).start()
)PY";

// One connection: reads the upgrade request, prints it as hex, and answers as argv[1] says: "ok" (a right
// 101, then a text frame "hi", then waits for the client's close), or one of the faults.
constexpr const char* RawUpgradeServer = R"PY(
import base64, hashlib, socket, sys
mode = sys.argv[1]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(4); print(s.getsockname()[1], flush=True)
c, _ = s.accept()
head = b""
while b"\r\n\r\n" not in head:
    d = c.recv(65536)
    if not d: break
    head += d
print("HEAD " + head.hex(), flush=True)
key = ""
for line in head.decode("latin-1").split("\r\n"):
    if line.lower().startswith("sec-websocket-key:"): key = line.split(":", 1)[1].strip()
accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
status = "HTTP/1.1 401 Unauthorized" if mode == "status401" else "HTTP/1.1 101 Switching Protocols"
lines = [status, "Upgrade: " + ("h2c" if mode == "upgrade" else "WebSocket"), "Connection: Upgrade"]
if mode == "wrongaccept": lines.append("Sec-WebSocket-Accept: " + base64.b64encode(b"x" * 20).decode())
elif mode == "lowercase": lines.append("Sec-WebSocket-Accept: " + accept.lower())
elif mode != "noaccept": lines.append("Sec-WebSocket-Accept: " + accept)
if mode == "protocol": lines.append("Sec-WebSocket-Protocol: other")
if mode == "extension": lines.append("Sec-WebSocket-Extensions: x-custom-ext")
if mode == "deflateunasked": lines.append("Sec-WebSocket-Extensions: permessage-deflate")
if mode == "hugehead": lines.append("X-Filler: " + "a" * (1 << 20))
if mode == "halfhead":
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n")
    c.close()
    print("DONE", flush=True)
    sys.exit(0)
try:
    c.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    if mode == "flood":
        # Writes 16 frames of 1 MiB before it reads anything, then counts what the client sent meanwhile.
        frame = b"\x82\x7f" + (1 << 20).to_bytes(8, "big") + b"f" * (1 << 20)
        for i in range(16): c.sendall(frame)
        got = 0; c.settimeout(20)
        while got < 16 * ((1 << 20) + 14):
            d = c.recv(1 << 20)
            if not d: break
            got += len(d)
        print("READ %d" % got, flush=True)
    if mode == "ok": c.sendall(b"\x81\x02hi")
    if mode == "masked": c.sendall(b"\x81\x82\x01\x02\x03\x04" + bytes([ord("h") ^ 1, ord("i") ^ 2]))
    if mode == "midframe":
        c.sendall(b"\x82\x7e\x10\x00" + b"a" * 100)
        c.close()
        print("CUT", flush=True)
        sys.exit(0)
    c.settimeout(20)
    while c.recv(65536): pass
except OSError:
    pass
print("DONE", flush=True)
)PY";

// npm ws: the same echo and reports as the python server (extensions offered: permessage-deflate;
// subprotocol "superchat" when asked for). argv: "plain" or "tls" and the certificate and key files.
constexpr const char* NodeWsServer = R"JS(
const fs = require('fs'), crypto = require('crypto');
const { WebSocketServer } = require('ws');
const [mode, cert, key] = process.argv.slice(2);
const server = mode === 'tls'
  ? require('https').createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) })
  : require('http').createServer();
const wss = new WebSocketServer({ server, perMessageDeflate: true, maxPayload: 64 << 20,
  handleProtocols: (protocols) => protocols.has('superchat') ? 'superchat' : false });
wss.on('connection', (ws, req) => {
  console.log('HEADERS ' + JSON.stringify(req.rawHeaders));
  console.log('PATH ' + req.url);
  console.log('PROTO ' + (ws.protocol || 'None'));
  console.log('EXT ' + ws.extensions);
  ws.on('message', (data, isBinary) => {
    const b = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    console.log(`GOT ${isBinary ? 'binary' : 'text'} ${b.length} ${crypto.createHash('sha1').update(b).digest('hex')}`);
    const t = isBinary ? '' : b.toString();
    if (t.startsWith('close ')) { ws.close(parseInt(t.slice(6)), 'bye'); return; }
    ws.send(b, { binary: isBinary });
  });
  ws.on('close', (code) => console.log('CLOSED ' + code));
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)JS";

// node's HTTP/2 server with the extended CONNECT (RFC 8441) over TLS with ALPN h2; the WebSocket on each
// CONNECT stream is npm ws' own, run over the stream. It pings the session once the stream is open and
// reports the answer. argv: the certificate and key files, and "ok", "noconnect" (SETTINGS without
// ENABLE_CONNECT_PROTOCOL) or "refuse" (403 to the CONNECT).
constexpr const char* NodeH2Server = R"JS(
const fs = require('fs'), crypto = require('crypto'), http2 = require('http2');
const WebSocket = require('ws');
const [cert, key, mode] = process.argv.slice(2);
const server = http2.createSecureServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key),
  settings: { enableConnectProtocol: mode !== 'noconnect' } });
server.on('stream', (stream, headers) => {
  console.log('HEADERS ' + JSON.stringify(headers));
  if (mode === 'refuse' || headers[':method'] !== 'CONNECT' || headers[':protocol'] !== 'websocket') {
    stream.respond({ ':status': 403 }, { endStream: true }); return;
  }
  const offered = (headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim());
  const answer = { ':status': 200 };
  if (offered.includes('superchat')) answer['sec-websocket-protocol'] = 'superchat';
  stream.respond(answer);
  stream.session.ping((err) => console.log(err ? 'PINGERROR ' + err.message : 'PINGED'));
  stream.setNoDelay = () => {};
  const ws = new WebSocket(null, undefined, {});
  ws.setSocket(stream, Buffer.alloc(0), { maxPayload: 64 << 20, allowSynchronousEvents: true });
  ws.on('message', (data, isBinary) => {
    const b = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    console.log(`GOT ${isBinary ? 'binary' : 'text'} ${b.length} ${crypto.createHash('sha1').update(b).digest('hex')}`);
    const t = isBinary ? '' : b.toString();
    if (t.startsWith('close ')) { ws.close(parseInt(t.slice(6)), 'bye'); return; }
    ws.send(b, { binary: isBinary });
  });
  ws.on('close', (code) => console.log('CLOSED ' + code));
  ws.on('error', (e) => console.log('WSERROR ' + e.message));
});
server.on('sessionError', (e) => console.log('SESSIONERROR ' + e.message));
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)JS";

// Runs a node script (written to a file of its own) as a peer: python starts node in its place, so the
// peer's lines and its end work as for the python peers.
class TNodePeer {
public:
    TNodePeer(const std::string& AScript, const std::vector<std::string>& AArgs) {
        char name[] = "/tmp/jov-wsclient-XXXXXX.js";
        const int fd = mkstemps(name, 3);
        if (fd < 0) throw std::runtime_error("mkstemps failed");
        if (write(fd, AScript.data(), AScript.size()) != static_cast<ssize_t>(AScript.size()))
            throw std::runtime_error("cannot write the script");
        ::close(fd);
        FFile = name;
        std::vector<std::string> args = {FFile};
        args.insert(args.end(), AArgs.begin(), AArgs.end());
        FPeer = std::make_unique<TPythonPeer>("import os, sys\nos.environ['NODE_PATH'] = sys.argv[1]\n"
                                              "os.execv('/usr/bin/node', ['node'] + sys.argv[2:])\n",
                                              [&] {
                                                  std::vector<std::string> all = {JsDir() + "/node_modules"};
                                                  all.insert(all.end(), args.begin(), args.end());
                                                  return all;
                                              }());
    }
    ~TNodePeer() {
        FPeer.reset();
        std::remove(FFile.c_str());
    }
    TPythonPeer& Peer() { return *FPeer; }

private:
    std::string FFile;
    std::unique_ptr<TPythonPeer> FPeer;
};

// The next line of the peer that starts with APrefix; the lines skipped on the way are in the error when
// none comes within AWaitMS of the last line.
std::string LineStarting(TPythonPeer& APeer, const std::string& APrefix, int AWaitMS = 20000) {
    std::string skipped;
    for (;;) {
        std::string line;
        try {
            line = APeer.ReadLine(AWaitMS);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(e.what()) + " (waiting for " + APrefix +
                                     "; skipped: " + skipped.substr(0, 2000) + ")");
        }
        if (line.rfind(APrefix, 0) == 0) return line;
        skipped += line + "\n";
    }
}

std::string HexToText(const std::string& AHex) {
    std::string out;
    for (size_t i = 0; i + 1 < AHex.size(); i += 2)
        out += static_cast<char>(std::stoi(AHex.substr(i, 2), nullptr, 16));
    return out;
}

std::string Sha1Hex(const std::string& AData) {
    // The peers report SHA-1; the test computes it with the openssl command on a file.
    char name[] = "/tmp/jov-wsclient-sha-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    if (write(fd, AData.data(), AData.size()) != static_cast<ssize_t>(AData.size())) return {};
    ::close(fd);
    std::string out = testing::Shell(std::string("openssl sha1 -r ") + name);
    std::remove(name);
    return out.substr(0, 40);
}

std::string Pattern(size_t ACount, unsigned ASeed) {
    std::string s(ACount, '\0');
    uint32_t x = ASeed * 2654435761u + 1;
    for (size_t i = 0; i < ACount; ++i) {
        x = x * 1103515245u + 12345u;
        // Printable ASCII, so the same octets are valid text.
        s[i] = static_cast<char>(' ' + (x >> 16) % 95);
    }
    return s;
}

// ---- the client side: a connection and the TCP client that reads for it ----

class TClientSide {
public:
    std::mutex Lock;
    std::condition_variable Cond;
    std::vector<std::string> Texts;
    std::vector<std::string> Binaries;
    std::vector<std::string> Errors;
    std::atomic<int> EnabledCount{0};
    std::atomic<int> BeforeDisconnectCount{0};
    std::atomic<int> BeforeDisconnectCode{0};
    std::shared_ptr<TjovWSConnectionClient> Conn;
    TNetSSLIOHandlerSocketOpenSSL* TLS = nullptr;
    // Last, so that it (and its read thread) goes first.
    TOwned<TjovNetTCPClient> Client;

    explicit TClientSide(int APort, TwsTransport ATransport = trpRFC6455) {
        Conn = MakeShared<TjovWSConnectionClient>();
        Conn->SetTransport(ATransport);
        Conn->Host = "127.0.0.1";
        Conn->Port = APort;
        Conn->Extensions()->SetMode(appClient);
        Conn->OnMessage = [this](TjovWSConnection*, const std::string& AText) {
            std::lock_guard<std::mutex> guard(Lock);
            Texts.push_back(AText);
            Cond.notify_all();
        };
        Conn->OnBinary = [this](TjovWSConnection*, TMemoryStream* AStream) {
            std::lock_guard<std::mutex> guard(Lock);
            Binaries.emplace_back(static_cast<const char*>(AStream->Memory()),
                                  static_cast<size_t>(AStream->Size()));
            Cond.notify_all();
        };
        Conn->OnEnabled = [this](TObject*) {
            EnabledCount++;
            std::lock_guard<std::mutex> guard(Lock);
            Cond.notify_all();
        };
        Conn->OnBeforeDisconnect = [this](TObject*, int32_t ACode) {
            BeforeDisconnectCount++;
            BeforeDisconnectCode = ACode;
        };
        Client.reset(New<TjovNetTCPClient>(nullptr));
        Client->SetHost("127.0.0.1");
        Client->SetPort(APort);
        // As the component does: the connection takes over once the TCP (and TLS) connection is open.
        Client->OnConnected = [this](TObject*) {
            // As the component's default (UseNagle off).
            if (TNetIOHandlerSocket* socket = Client->Socket()) socket->SetUseNagle(false);
            Conn->DoInitialize(Client.get());
        };
        Client->OnRead = [this](TObject*) { Conn->ReadData(false); };
        // As the component does: the error is reported and the TCP connection dropped.
        Client->OnReadException = [this](TObject*, const std::exception& AException) {
            {
                std::lock_guard<std::mutex> guard(Lock);
                Errors.push_back(AException.what());
                Cond.notify_all();
            }
            try {
                Client->Disconnect(false);
            } catch (...) {
            }
        };
    }
    ~TClientSide() {
        try {
            Client->Disconnect(false);
        } catch (...) {
        }
        Client.reset();
        Conn->ReleaseTCPConnection();
    }

    void UseTLS(const testing::TTLSFiles& AFiles, bool AOfferH2) {
        TLS = New<TjovNetSSLIOHandlerSocketOpenSSL>(Client.get());
        TLS->SSLOptions()->RootCertFile = AFiles.File("ca.pem");
        TLS->SSLOptions()->VerifyMode = SSLVerifyBit(sslvrfPeer);
        if (AOfferH2) TLS->ALPNProtocols()->Add("h2");
        TLS->SetPassThrough(false);
        Client->SetIOHandler(TLS);
    }

    void EnableDeflate() { Conn->Extensions()->PerMessage_Deflate()->Enabled = true; }

    // Polls as well: some conditions (the close code) change without an event.
    template <typename P> bool WaitFor(P APredicate, int AMS = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMS);
        std::unique_lock<std::mutex> guard(Lock);
        while (!APredicate()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            Cond.wait_for(guard, std::chrono::milliseconds(5));
        }
        return true;
    }
    bool WaitEnabled(int AMS = 20000) {
        return WaitFor([&] { return EnabledCount.load() > 0 || !Errors.empty(); }, AMS) &&
               EnabledCount.load() > 0;
    }
    bool WaitTexts(size_t ACount, int AMS = 20000) {
        return WaitFor([&] { return Texts.size() >= ACount || !Errors.empty(); }, AMS) &&
               Texts.size() >= ACount;
    }
    bool WaitBinaries(size_t ACount, int AMS = 20000) {
        return WaitFor([&] { return Binaries.size() >= ACount || !Errors.empty(); }, AMS) &&
               Binaries.size() >= ACount;
    }
    std::string WaitError() {
        WaitFor([&] { return !Errors.empty(); });
        std::lock_guard<std::mutex> guard(Lock);
        return Errors.empty() ? std::string("(no error)") : Errors.front();
    }
    std::string AllErrors() {
        std::lock_guard<std::mutex> guard(Lock);
        std::string all;
        for (const std::string& e : Errors)
            all += e + "; ";
        return all;
    }
};

void WriteBinary(TjovWSConnection& AConn, const std::string& AData, int32_t ASize = 0) {
    TMemoryStream stream;
    stream.WriteBuffer(AData.data(), static_cast<int64_t>(AData.size()));
    AConn.WriteData(&stream, ASize);
}

// ---- the upgrade request, byte for byte ----

TEST(WSClientConnectionTest, UpgradeRequestAsTheServerReadsItByteForByte) {
    TPythonPeer server(RawUpgradeServer, {"ok"});
    const int port = server.ReadPort();
    TClientSide c(port);
    c.Conn->Protocol = "chat,superchat";
    c.Conn->Options()->SetParameters("chat?room=1");
    auto* auth = c.Conn->Authentication();
    auth->Enabled = true;
    auth->Basic()->Enabled = true;
    auth->User = "Jörg";
    auth->Password = "pässword";
    auth->Token()->Enabled = true;
    auth->Token()->AuthToken = "eyJ.payload.sig";
    c.EnableDeflate();
    c.Client->Connect();
    const std::string head = HexToText(LineStarting(server, "HEAD ").substr(5));
    const std::string key = c.Conn->Key();
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(head, "GET /chat?room=1 HTTP/1.1\r\n"
                    "Host: 127.0.0.1:" +
                        std::to_string(port) +
                        "\r\n"
                        "Upgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key +
                        "\r\n"
                        "Origin: 127.0.0.1\r\n"
                        "Sec-WebSocket-Protocol: chat,superchat\r\n"
                        "Authorization: Basic SvZyZzpw5HNzd29yZA==\r\n"
                        "Authorization: Bearer eyJ.payload.sig\r\n"
                        "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n");
    // The raw server answers no subprotocol: a list was sent, so the reply is refused.
    EXPECT_EQ(c.WaitError(), "Protocol not supported .");
}

TEST(WSClientConnectionTest, HostOriginAndKeyRules) {
    struct Case {
        int RequestPort;
        std::string Host, Origin, HostLine, OriginLine;
    };
    const std::vector<Case> cases = {
        {443, "example.org", "", "Host: example.org", "Origin: example.org"},
        {80, "example.org", "https://app.example", "Host: example.org", "Origin: https://app.example"},
        {5430, "example.org", "", "Host: example.org:5430", "Origin: example.org"},
        {8080, "::1", "", "Host: [::1]:8080", "Origin: ::1"},
    };
    std::set<std::string> keys;
    for (const Case& k : cases) {
        TPythonPeer server(RawUpgradeServer, {"ok"});
        TClientSide c(server.ReadPort());
        c.Conn->Host = k.Host;
        c.Conn->Port = k.RequestPort;
        c.Conn->Options()->Origin = k.Origin;
        c.Client->Connect();
        const std::string head = HexToText(LineStarting(server, "HEAD ").substr(5));
        EXPECT_NE(head.find("GET / HTTP/1.1\r\n" + k.HostLine + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\n" + k.OriginLine + "\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Authorization"), std::string::npos);
        ASSERT_TRUE(c.WaitTexts(1)) << c.AllErrors();
        EXPECT_EQ(c.Texts[0], "hi");
        keys.insert(c.Conn->Key());
    }
    EXPECT_EQ(keys.size(), cases.size());
}

TEST(WSClientConnectionTest, SettingsWithLineBreaksAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* What;
        std::function<void(TjovWSConnectionClient&)> Set;
    };
    const std::vector<Case> cases = {
        {"Origin", [](TjovWSConnectionClient& c) { c.Options()->Origin = "https://a\r\nX-Evil: 1"; }},
        {"Protocol", [](TjovWSConnectionClient& c) { c.Protocol = "chat\nX-Evil: 1"; }},
        {"AuthToken",
         [](TjovWSConnectionClient& c) {
             c.Authentication()->Enabled = true;
             c.Authentication()->Token()->Enabled = true;
             c.Authentication()->Token()->AuthToken = "tok\r\nX-Evil: 1";
         }},
        {"User",
         [](TjovWSConnectionClient& c) {
             c.Authentication()->Enabled = true;
             c.Authentication()->Basic()->Enabled = true;
             c.Authentication()->User = "bob\r\n";
         }},
        {"Parameters", [](TjovWSConnectionClient& c) { c.Options()->SetParameters("/a HTTP/1.1\r\nX: y"); }},
    };
    for (const Case& k : cases) {
        TPythonPeer server(RawUpgradeServer, {"ok"});
        TClientSide c(server.ReadPort());
        k.Set(*c.Conn);
        try {
            c.Client->Connect();
            ADD_FAILURE() << k.What << ": connected";
        } catch (const TjovWSException& e) {
            EXPECT_NE(std::string(e.Message()).find("Invalid character"), std::string::npos) << e.Message();
            EXPECT_NE(std::string(e.Message()).find(k.What), std::string::npos) << e.Message();
        }
        // Nothing reached the server: it sees the connection end without a request.
        EXPECT_EQ(LineStarting(server, "HEAD"), "HEAD ") << k.What;
    }
}

// ---- bad servers ----

TEST(WSClientConnectionTest, BadServersEachEndInAClearError) {
    struct Case {
        const char* Mode;
        std::string Error;
        bool Deflate;
        std::string Protocols;
    };
    const std::vector<Case> cases = {
        {"noaccept", "Handshake Error: Invalid Accept Key", false, ""},
        {"wrongaccept", "Handshake Error: Invalid Accept Key", false, ""},
        {"lowercase", "Handshake Error: Invalid Accept Key", false, ""},
        {"protocol", "Protocol not supported other.", false, "chat,superchat"},
        {"protocol", "Protocol not supported other.", false, ""},
        {"extension", "Handshake Error: extension not offered x-custom-ext.", true, ""},
        {"deflateunasked", "Handshake Error: extension not offered permessage-deflate.", false, ""},
        {"status401", "Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]", false, ""},
        {"upgrade", "Error Decoding Header: Upgrade", false, ""},
        {"hugehead", "Handshake Error: reply head larger than 65536 octets", false, ""},
        {"halfhead", "", false, ""},
    };
    for (const Case& k : cases) {
        TPythonPeer server(RawUpgradeServer, {k.Mode});
        TClientSide c(server.ReadPort());
        c.Conn->Protocol = k.Protocols;
        if (k.Deflate) c.EnableDeflate();
        c.Client->Connect();
        const std::string error = c.WaitError();
        if (k.Error.empty())
            // The end of the connection within the head: the handshake's own text, or the socket's when
            // the close came alone.
            EXPECT_TRUE(error == RSWSClientClosedInHandshake || error == RSConnectionClosedGracefully)
                << error;
        else
            EXPECT_EQ(error, k.Error) << k.Mode;
        EXPECT_EQ(c.EnabledCount.load(), 0) << k.Mode;
        // The read thread has ended: the client disconnects at once, and the server sees the close.
        c.Client->Disconnect(false);
        EXPECT_EQ(LineStarting(server, "DONE"), "DONE") << k.Mode;
    }
}

TEST(WSClientConnectionTest, AProtocolErrorOfTheServerFiresBeforeDisconnectOnce) {
    TPythonPeer server(RawUpgradeServer, {"masked"});
    TClientSide c(server.ReadPort());
    c.Conn->CleanDisconnect = true;
    c.Client->Connect();
    EXPECT_EQ(c.WaitError(), "Message must not be masked");
    EXPECT_EQ(c.BeforeDisconnectCount.load(), 1);
    EXPECT_EQ(c.BeforeDisconnectCode.load(), 1002);
    EXPECT_TRUE(c.Texts.empty());
    // Closing afterwards does not fire it again.
    c.Conn->Close(1000);
    EXPECT_EQ(c.BeforeDisconnectCount.load(), 1);
}

TEST(WSClientConnectionTest, ServerThatClosesMidFrameEndsTheReadWithAnError) {
    TPythonPeer server(RawUpgradeServer, {"midframe"});
    TClientSide c(server.ReadPort());
    c.Client->Connect();
    EXPECT_EQ(LineStarting(server, "CUT"), "CUT");
    ASSERT_TRUE(c.WaitEnabled());
    EXPECT_NE(c.WaitError(), "(no error)");
    EXPECT_TRUE(c.Binaries.empty());
    c.Client->Disconnect(false);
}

// ---- python3-websockets ----

class WSClientPyTest : public ::testing::Test {
protected:
    // The longest wait for a python peer's line or the client's next message when the machine is busy (a
    // full parallel test run): each wait ends as soon as what it waits for is there, so it costs nothing
    // on a quiet machine.
    static constexpr int kBusyWaitMS = 120000;

    void Start(const std::string& ACompression, const std::string& AProtocols) {
        FServer = std::make_unique<TPythonPeer>(PyWebSocketsServer,
                                                std::vector<std::string>{ACompression, AProtocols});
        Port = std::stoi(FServer->ReadLine(kBusyWaitMS));
    }
    TPythonPeer& Server() { return *FServer; }
    int Port = 0;

private:
    std::unique_ptr<TPythonPeer> FServer;
};

TEST_F(WSClientPyTest, BearerBasicSubprotocolAndEcho) {
    Start("plain", "superchat");
    TClientSide c(Port);
    c.Conn->Protocol = "chat,superchat";
    c.Conn->Options()->SetParameters("/echo?x=1");
    c.Conn->Authentication()->Enabled = true;
    c.Conn->Authentication()->Basic()->Enabled = true;
    c.Conn->Authentication()->User = "alice";
    c.Conn->Authentication()->Password = "wonder:land";
    c.Conn->Authentication()->Token()->Enabled = true;
    c.Conn->Authentication()->Token()->AuthToken = "abc.def.ghi";
    c.Client->Connect();
    ASSERT_TRUE(c.WaitEnabled()) << c.AllErrors();
    EXPECT_EQ(c.Conn->Protocol, "superchat");
    const std::string headers = LineStarting(Server(), "HEADERS ");
    EXPECT_NE(headers.find(R"(["Authorization", "Basic YWxpY2U6d29uZGVyOmxhbmQ="])"), std::string::npos)
        << headers;
    EXPECT_NE(headers.find(R"(["Authorization", "Bearer abc.def.ghi"])"), std::string::npos) << headers;
    EXPECT_EQ(LineStarting(Server(), "PATH "), "PATH /echo?x=1");
    EXPECT_EQ(LineStarting(Server(), "PROTO "), "PROTO superchat");
    c.Conn->WriteData("hello");
    WriteBinary(*c.Conn, std::string("\x00\x01\xff\xfe", 4));
    ASSERT_TRUE(c.WaitTexts(1));
    ASSERT_TRUE(c.WaitBinaries(1));
    EXPECT_EQ(c.Texts[0], "hello");
    EXPECT_EQ(c.Binaries[0], std::string("\x00\x01\xff\xfe", 4));
    EXPECT_TRUE(c.Errors.empty()) << c.AllErrors();
}

TEST_F(WSClientPyTest, DeflateBothWaysFragmentsAndSixteenMiBThroughAFrameSniffer) {
    Start("deflate", "");
    // Two python processes and 16 MiB through both, compressed: every wait below is the long one.
    TPythonPeer sniffer(FrameSnifferProxy, {std::to_string(Port)});
    TClientSide c(std::stoi(sniffer.ReadLine(kBusyWaitMS)));
    c.EnableDeflate();
    c.Client->Connect();
    ASSERT_TRUE(c.WaitEnabled(kBusyWaitMS)) << c.AllErrors();
    EXPECT_TRUE(c.Conn->Extensions()->ExtensionNegotiated());
    EXPECT_EQ(LineStarting(Server(), "EXT ", kBusyWaitMS), "EXT permessage-deflate");

    const std::string small(2000, 'a');
    c.Conn->WriteData(small);
    ASSERT_TRUE(c.WaitTexts(1, kBusyWaitMS)) << c.AllErrors();
    EXPECT_EQ(c.Texts[0], small);
    // The server saw a masked, compressed frame (far shorter than the text), and answered compressed.
    const std::string c2s = LineStarting(sniffer, "C2S ", kBusyWaitMS);
    EXPECT_NE(c2s.find("fin=1 rsv1=1 op=1 masked=1"), std::string::npos) << c2s;
    EXPECT_LT(std::stoi(c2s.substr(c2s.rfind("len=") + 4)), 100) << c2s;
    const std::string s2c = LineStarting(sniffer, "S2C ", kBusyWaitMS);
    EXPECT_NE(s2c.find("rsv1=1 op=1 masked=0"), std::string::npos) << s2c;

    // A message in fragments of 1000 octets: one message at the server, compressed once.
    const std::string text = Pattern(10000, 1);
    c.Conn->WriteData(text, 1000);
    ASSERT_TRUE(c.WaitTexts(2, kBusyWaitMS)) << c.AllErrors();
    EXPECT_EQ(c.Texts[1], text);
    EXPECT_EQ(LineStarting(Server(), "GOT ", kBusyWaitMS), "GOT text 2000 " + Sha1Hex(small));
    EXPECT_EQ(LineStarting(Server(), "GOT ", kBusyWaitMS), "GOT text 10000 " + Sha1Hex(text));

    // 16 MiB both ways, binary.
    const std::string big = Pattern(16 << 20, 2);
    WriteBinary(*c.Conn, big);
    ASSERT_TRUE(c.WaitBinaries(1, kBusyWaitMS)) << c.AllErrors();
    EXPECT_TRUE(c.Binaries[0] == big);
    EXPECT_EQ(LineStarting(Server(), "GOT ", kBusyWaitMS), "GOT binary 16777216 " + Sha1Hex(big));

    // Every frame the client sent was masked, each with a key of its own.
    c.Conn->Close(1000);
    EXPECT_EQ(LineStarting(Server(), "CLOSED ", kBusyWaitMS), "CLOSED 1000");
    std::set<std::string> masks;
    int frames = 0;
    std::string skipped;
    for (std::string line = c2s;; line = sniffer.ReadLine(kBusyWaitMS)) {
        if (line.rfind("C2S ", 0) != 0) continue;
        ++frames;
        EXPECT_NE(line.find("masked=1"), std::string::npos) << line;
        masks.insert(line.substr(line.find("key="), 12));
        if (line.find("op=8") != std::string::npos) break;
    }
    EXPECT_GE(frames, 4);
    EXPECT_EQ(masks.size(), static_cast<size_t>(frames));
    EXPECT_EQ(c.BeforeDisconnectCount.load(), 1);
}

TEST_F(WSClientPyTest, CloseCodesBothWays) {
    Start("plain", "");
    {
        TClientSide c(Port);
        c.Client->Connect();
        ASSERT_TRUE(c.WaitEnabled()) << c.AllErrors();
        c.Conn->Close(4002);
        EXPECT_EQ(LineStarting(Server(), "CLOSED "), "CLOSED 4002");
        EXPECT_EQ(c.BeforeDisconnectCount.load(), 1);
        EXPECT_EQ(c.BeforeDisconnectCode.load(), 4002);
        // A second close does not fire the event again.
        c.Conn->Close(1000);
        EXPECT_EQ(c.BeforeDisconnectCount.load(), 1);
    }
    {
        TClientSide c(Port);
        c.Client->Connect();
        ASSERT_TRUE(c.WaitEnabled()) << c.AllErrors();
        c.Conn->WriteData("close 4001");
        ASSERT_TRUE(c.WaitFor([&] { return c.Conn->CloseCode.load() != 0; }));
        EXPECT_EQ(c.Conn->CloseCode.load(), 4001);
        // The server reports the code of the answer: a normal closure.
        EXPECT_EQ(LineStarting(Server(), "CLOSED "), "CLOSED 1000");
    }
}

TEST_F(WSClientPyTest, TwoConnectionsWrittenFromOneThreadWithLargeMessages) {
    Start("deflate", "");
    TClientSide a(Port);
    TClientSide b(Port);
    a.EnableDeflate();
    a.Client->Connect();
    b.Client->Connect();
    ASSERT_TRUE(a.WaitEnabled()) << a.AllErrors();
    ASSERT_TRUE(b.WaitEnabled()) << b.AllErrors();
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 6; ++i)
        sent.push_back(Pattern((1 << 20) + i * 4099, 10 + i));
    // One thread writes both, interleaved, while both read threads deliver the echoes.
    for (size_t i = 0; i < sent.size(); ++i) {
        a.Conn->WriteData(sent[i]);
        WriteBinary(*b.Conn, sent[sent.size() - 1 - i], i % 2 ? 65536 : 0);
    }
    ASSERT_TRUE(a.WaitTexts(sent.size())) << a.AllErrors();
    ASSERT_TRUE(b.WaitBinaries(sent.size())) << b.AllErrors();
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(a.Texts[i] == sent[i]) << i;
        EXPECT_TRUE(b.Binaries[i] == sent[sent.size() - 1 - i]) << i;
    }
    EXPECT_TRUE(a.Conn->Extensions()->ExtensionNegotiated());
    EXPECT_FALSE(b.Conn->Extensions()->ExtensionNegotiated());
}

TEST_F(WSClientPyTest, TwoThreadsWritingOneConnectionGetEveryMessageBackWhole) {
    Start("plain", "");
    TClientSide c(Port);
    c.Client->Connect();
    ASSERT_TRUE(c.WaitEnabled()) << c.AllErrors();
    // A small send buffer, so most writes go into the socket in parts. Lengths around the transport's
    // 64 KiB write pieces and its 1.5-piece tail, and far past them: a frame the socket takes only in
    // part, the rest after a wait for room, must not let the other thread's frame in between, nor lose or
    // repeat an octet where the parts meet.
    const int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(static_cast<int>(c.Client->Socket()->Binding()->Handle()), SOL_SOCKET, SO_SNDBUF,
                           &sendBuffer, sizeof sendBuffer),
              0);
    const std::vector<size_t> lengths = {1,     65535,  65536,          65537,         98304,
                                         98305, 131075, (1u << 20) + 7, (2u << 20) + 1};
    std::vector<std::string> sent[2];
    std::map<std::string, unsigned> writerOf;
    for (unsigned t = 0; t < 2; ++t)
        for (size_t i = 0; i < lengths.size(); ++i) {
            sent[t].push_back(Pattern(lengths[i], 40 + t * 16 + static_cast<unsigned>(i)));
            writerOf[sent[t].back()] = t;
        }
    std::string errors[2];
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < 2; ++t)
        writers.emplace_back([&, t] {
            try {
                for (const std::string& text : sent[t])
                    c.Conn->WriteData(text);
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(errors[0] + errors[1], "");
    ASSERT_TRUE(c.WaitTexts(2 * lengths.size(), kBusyWaitMS)) << c.Texts.size() << " " << c.AllErrors();
    // Every echo is one of the messages sent, whole, and each thread's come back in its own order.
    std::vector<std::string> back[2];
    for (const std::string& text : c.Texts) {
        const auto at = writerOf.find(text);
        ASSERT_TRUE(at != writerOf.end()) << "a message of " << text.size() << " octets that was never sent";
        back[at->second].push_back(text);
    }
    for (unsigned t = 0; t < 2; ++t)
        EXPECT_TRUE(back[t] == sent[t]) << "writer " << t;
    EXPECT_TRUE(c.Errors.empty()) << c.AllErrors();
}

TEST(WSClientConnectionTest, SixteenMiBBothWaysAgainstAServerThatReadsOnlyAfterItsWrites) {
    TPythonPeer server(RawUpgradeServer, {"flood"});
    TClientSide c(server.ReadPort());
    c.Client->Connect();
    ASSERT_TRUE(c.WaitEnabled()) << c.AllErrors();
    const std::string piece = Pattern(1 << 20, 5);
    std::string writeError;
    std::thread writer([&] {
        try {
            for (int i = 0; i < 16; ++i)
                WriteBinary(*c.Conn, piece);
        } catch (const std::exception& e) {
            writeError = e.what();
        }
    });
    const bool received = c.WaitBinaries(16);
    // Neither side may stall the other: the read thread drains the server while this side writes.
    if (!received)
        if (TNetIOHandlerSocket* socket = c.Client->Socket()) socket->Shutdown();
    writer.join();
    ASSERT_TRUE(received) << c.Binaries.size() << " " << c.AllErrors() << writeError;
    EXPECT_EQ(writeError, "");
    EXPECT_TRUE(c.Binaries[15] == std::string(1 << 20, 'f'));
    EXPECT_EQ(LineStarting(server, "READ "), "READ " + std::to_string(16 * ((1 << 20) + 14)));
}

TEST(WSClientConnectionTest, RawTCPIsEnabledAtOnceAndCarriesBytesAsTheyAre) {
    TPythonPeer echo(R"PY(
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1); print(s.getsockname()[1], flush=True)
c, _ = s.accept()
while True:
    d = c.recv(65536)
    if not d: break
    c.sendall(d)
)PY");
    TClientSide c(echo.ReadPort(), trpTCP);
    c.Client->Connect();
    EXPECT_EQ(c.EnabledCount.load(), 1);
    EXPECT_TRUE(c.Conn->Key().empty());
    c.Conn->WriteData("raw bytes\n");
    ASSERT_TRUE(c.WaitFor([&] { return !c.Binaries.empty(); })) << c.AllErrors();
    std::string all;
    ASSERT_TRUE(c.WaitFor([&] {
        all.clear();
        for (const std::string& b : c.Binaries)
            all += b;
        return all.size() >= 10;
    }));
    EXPECT_EQ(all, "raw bytes\n");
}

// ---- npm ws, plain and TLS ----

class WSClientNodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GFiles = new testing::TTLSFiles(); }
    static void TearDownTestSuite() {
        delete GFiles;
        GFiles = nullptr;
    }
    void SetUp() override {
        if (!HaveNodeWs()) GTEST_SKIP() << "npm install has not been run in " << JsDir();
        ASSERT_TRUE(LoadOpenSSL());
    }
    static testing::TTLSFiles* GFiles;
};
testing::TTLSFiles* WSClientNodeTest::GFiles = nullptr;

TEST_F(WSClientNodeTest, EchoDeflateSubprotocolAndCloseCodesPlainAndTLS) {
    for (const bool tls : {false, true}) {
        TNodePeer node(NodeWsServer,
                       {tls ? "tls" : "plain", GFiles->File("server.pem"), GFiles->File("server.key")});
        const int port = node.Peer().ReadPort();
        TClientSide c(port);
        if (tls) c.UseTLS(*GFiles, false);
        c.EnableDeflate();
        c.Conn->Protocol = "chat,superchat";
        c.Conn->Authentication()->Enabled = true;
        c.Conn->Authentication()->Token()->Enabled = true;
        c.Conn->Authentication()->Token()->AuthToken = "node.token.sig";
        c.Client->Connect();
        ASSERT_TRUE(c.WaitEnabled()) << tls << c.AllErrors();
        EXPECT_EQ(c.Conn->Protocol, "superchat");
        const std::string headers = LineStarting(node.Peer(), "HEADERS ");
        EXPECT_NE(headers.find(R"("Authorization","Bearer node.token.sig")"), std::string::npos) << headers;
        EXPECT_EQ(LineStarting(node.Peer(), "EXT "), "EXT permessage-deflate");
        EXPECT_TRUE(c.Conn->Extensions()->ExtensionNegotiated());

        const std::string text = Pattern(300000, 3);
        c.Conn->WriteData(text, 70000);
        const std::string big = Pattern(16 << 20, 4);
        WriteBinary(*c.Conn, big);
        ASSERT_TRUE(c.WaitTexts(1)) << c.AllErrors();
        ASSERT_TRUE(c.WaitBinaries(1)) << c.AllErrors();
        EXPECT_TRUE(c.Texts[0] == text);
        EXPECT_TRUE(c.Binaries[0] == big);
        EXPECT_EQ(LineStarting(node.Peer(), "GOT "), "GOT text 300000 " + Sha1Hex(text));
        EXPECT_EQ(LineStarting(node.Peer(), "GOT "), "GOT binary 16777216 " + Sha1Hex(big));

        c.Conn->WriteData("close 4005");
        ASSERT_TRUE(c.WaitFor([&] { return c.Conn->CloseCode.load() != 0; }));
        EXPECT_EQ(c.Conn->CloseCode.load(), 4005);
        // The server reports the code of the client's answer: a normal closure.
        EXPECT_EQ(LineStarting(node.Peer(), "CLOSED "), "CLOSED 1000");
    }
    TNodePeer node(NodeWsServer, {"plain"});
    TClientSide c(node.Peer().ReadPort());
    c.Client->Connect();
    ASSERT_TRUE(c.WaitEnabled()) << c.AllErrors();
    c.Conn->Close(4003);
    EXPECT_EQ(LineStarting(node.Peer(), "CLOSED "), "CLOSED 4003");
}

// ---- WebSocket over HTTP/2 (RFC 8441) against node's http2 server ----

TEST_F(WSClientNodeTest, ExtendedConnectOverHTTP2TextAndBinaryEcho) {
    TNodePeer node(NodeH2Server, {GFiles->File("server.pem"), GFiles->File("server.key"), "ok"});
    const int port = node.Peer().ReadPort();
    TClientSide c(port, trpRFC8441);
    c.UseTLS(*GFiles, true);
    c.Conn->Protocol = "superchat";
    c.Conn->Options()->SetParameters("/h2chat?a=b");
    c.Conn->Authentication()->Enabled = true;
    c.Conn->Authentication()->Token()->Enabled = true;
    c.Conn->Authentication()->Token()->AuthToken = "h2.token";
    c.Client->Connect();
    EXPECT_EQ(c.Conn->ALPNProtocol(), "h2");
    ASSERT_TRUE(c.WaitEnabled()) << c.AllErrors();
    EXPECT_EQ(c.Conn->Transport(), trpRFC8441);
    EXPECT_EQ(c.Conn->HTTP2StreamIdentifier(), 1u);
    EXPECT_EQ(c.Conn->Protocol, "superchat");
    const std::string headers = LineStarting(node.Peer(), "HEADERS ");
    for (const char* field : {R"(":method":"CONNECT")", R"(":protocol":"websocket")", R"(":scheme":"https")",
                              R"(":path":"/h2chat?a=b")", R"("sec-websocket-version":"13")",
                              R"("authorization":"Bearer h2.token")", R"("origin":"127.0.0.1")"})
        EXPECT_NE(headers.find(field), std::string::npos) << field << " in " << headers;

    c.Conn->WriteData("over h2");
    WriteBinary(*c.Conn, std::string("\x01\x02\x00\xff", 4));
    ASSERT_TRUE(c.WaitTexts(1)) << c.AllErrors();
    ASSERT_TRUE(c.WaitBinaries(1)) << c.AllErrors();
    EXPECT_EQ(c.Texts[0], "over h2");
    EXPECT_EQ(c.Binaries[0], std::string("\x01\x02\x00\xff", 4));
    // Larger than every window of the stream and the connection: flow control both ways.
    const std::string big = Pattern(5 << 20, 7);
    c.Conn->WriteData(big, 1 << 20);
    ASSERT_TRUE(c.WaitTexts(2)) << c.AllErrors();
    EXPECT_TRUE(c.Texts[1] == big);
    EXPECT_EQ(LineStarting(node.Peer(), "PINGED"), "PINGED");
    EXPECT_EQ(LineStarting(node.Peer(), "GOT "), "GOT text 7 " + Sha1Hex("over h2"));
    c.Conn->Close(4010);
    EXPECT_EQ(LineStarting(node.Peer(), "CLOSED "), "CLOSED 4010");
    // The server's end of the stream ends the read as a closed socket does; nothing went wrong before.
    EXPECT_EQ(c.WaitError(), "Connection Closed Gracefully.");
    EXPECT_EQ(c.Errors.size(), 1u) << c.AllErrors();

    // A close the server begins, on a second session.
    TClientSide d(port, trpRFC8441);
    d.UseTLS(*GFiles, true);
    d.Client->Connect();
    ASSERT_TRUE(d.WaitEnabled()) << d.AllErrors();
    d.Conn->WriteData("close 4011");
    ASSERT_TRUE(d.WaitFor([&] { return d.Conn->CloseCode.load() != 0; }));
    EXPECT_EQ(d.Conn->CloseCode.load(), 4011);
    // The client answers and ends the stream, the session and the connection itself.
    EXPECT_EQ(LineStarting(node.Peer(), "CLOSED "), "CLOSED 1000");
    // Its read thread has ended (the disconnect came from the connection itself, so no error).
    EXPECT_TRUE(d.WaitFor([&] { return d.Client->TCPReadIfAny()->Finished(); }));
    EXPECT_TRUE(d.Conn->Disconnected());
    EXPECT_EQ(d.BeforeDisconnectCount.load(), 1);
    EXPECT_TRUE(d.Errors.empty()) << d.AllErrors();
}

TEST_F(WSClientNodeTest, ExtendedConnectRefusedByTheServerEndsInAClearError) {
    for (const auto& [mode, error] : std::vector<std::pair<std::string, std::string>>{
             {"noconnect", RSWSClientConnectNotEnabled}, {"refuse", RSWSClientStatusNot200}}) {
        TNodePeer node(NodeH2Server, {GFiles->File("server.pem"), GFiles->File("server.key"), mode});
        TClientSide c(node.Peer().ReadPort(), trpRFC8441);
        c.UseTLS(*GFiles, true);
        c.Client->Connect();
        EXPECT_EQ(c.WaitError(), error) << mode;
        EXPECT_EQ(c.EnabledCount.load(), 0) << mode;
    }
}

TEST_F(WSClientNodeTest, ExtendedConnectFallsBackToTheUpgradeWithoutH2) {
    TNodePeer node(NodeWsServer, {"tls", GFiles->File("server.pem"), GFiles->File("server.key")});
    TClientSide c(node.Peer().ReadPort(), trpRFC8441);
    c.UseTLS(*GFiles, false);
    c.Client->Connect();
    ASSERT_TRUE(c.WaitEnabled()) << c.AllErrors();
    EXPECT_EQ(c.Conn->Transport(), trpRFC6455);
    c.Conn->WriteData("fallback");
    ASSERT_TRUE(c.WaitTexts(1)) << c.AllErrors();
    EXPECT_EQ(c.Texts[0], "fallback");
}

} // namespace
} // namespace jov
