// A python http.server for the HTTP client component's tests, plain or (with a certificate and key) TLS.
// Every answer echoes what the request carried: the method and body in the body, and the Authorization
// lines, their count, the User-Agent and the connection's number in X- headers. Paths: /redirect?to=URL
// (302), /chunked, /gzip, /cookie (sets a cookie), /big (16 MiB with its SHA-256 in X-SHA256); each also
// under /quiet, which echoes no headers back.
#pragma once

#include <string>
#include <vector>

#include "NetPythonPeer.h"

namespace jov::testing {

inline const char* const HTTPClientComponentPeerScript = R"PY(
import gzip, hashlib, http.server, random, socketserver, ssl, sys, threading, urllib.parse

BIG = random.Random(42).randbytes(16 * 1024 * 1024)
BIG_SHA = hashlib.sha256(BIG).hexdigest()
conns = [0]
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a):
        pass
    def setup(self):
        super().setup()
        with lock:
            conns[0] += 1
            self.conn_no = conns[0]
    def echo_headers(self):
        if self.path.startswith('/quiet'):
            return
        auth = self.headers.get_all('Authorization') or []
        self.send_header('X-Auth-Lines', str(len(auth)))
        self.send_header('X-Auth', '|'.join(auth))
        self.send_header('X-UA', self.headers.get('User-Agent', ''))
        self.send_header('X-Conn', str(self.conn_no))
        self.send_header('X-Cookie', self.headers.get('Cookie', ''))
    def answer(self, body, extra=(), code=200, chunked=False):
        self.send_response(code)
        self.echo_headers()
        for k, v in extra:
            self.send_header(k, v)
        if chunked:
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            for i in range(0, len(body), 7):
                part = body[i:i + 7]
                self.wfile.write(b'%x\r\n' % len(part) + part + b'\r\n')
            self.wfile.write(b'0\r\n\r\n')
            return
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)
    def handle_any(self):
        n = int(self.headers.get('Content-Length', '0') or 0)
        data = self.rfile.read(n) if n else b''
        url = urllib.parse.urlparse(self.path.removeprefix('/quiet'))
        if url.path == '/redirect':
            to = urllib.parse.parse_qs(url.query)['to'][0]
            self.answer(b'moved', [('Location', to)], code=302)
        elif url.path == '/chunked':
            self.answer(b'chunks of a body sent in pieces of seven', chunked=True)
        elif url.path == '/gzip':
            self.answer(gzip.compress(b'a gzip body ' * 100), [('Content-Encoding', 'gzip')])
        elif url.path == '/cookie':
            self.answer(b'cookie set', [('Set-Cookie', 'sid=cookie-secret-42; Path=/')])
        elif url.path == '/big':
            self.answer(BIG, [('X-SHA256', BIG_SHA)])
        else:
            self.answer(self.command.encode() + b' ' + self.path.encode() + b' ' + data)
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_TRACE = do_HEAD = handle_any

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

srv = Server(('127.0.0.1', 0), Handler)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
threading.Thread(target=srv.serve_forever, daemon=True).start()
sys.stdin.read()
)PY";

// Plain without files, TLS with a certificate and key.
class THTTPClientComponentPeer {
public:
    explicit THTTPClientComponentPeer(const std::vector<std::string>& ACertAndKey = {})
        : FPeer(HTTPClientComponentPeerScript, ACertAndKey) {
        Port = std::stoi(FPeer.ReadLine());
    }
    uint16_t Port = 0;

private:
    TPythonPeer FPeer;
};

} // namespace jov::testing
