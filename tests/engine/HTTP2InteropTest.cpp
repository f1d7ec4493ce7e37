// Our frame objects against python3-h2 as the other end of one connection, both ways round: octets
// pass as hex lines over the peer's standard input and output, one line each way per turn, so neither
// side owns a socket. Uploads and downloads are larger than the windows, so both sides' WINDOW_UPDATE
// frames have to work.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "HTTP2TestSupport.h"
#include "NetPythonPeer.h"

using namespace jov;
using namespace jov::test;

namespace {

// Each turn prints one 'out' line and reads one line back. pump() sends the least of what is left,
// the stream's window and the largest frame, and keeps the rest in pending until a WINDOW_UPDATE
// arrives. The end needs two finished streams and an empty pending; the last readline then takes
// the answer to the final 'out' line, so the peer is still there when that is written. Four turns
// in a row with nothing either way print 'stuck' instead of hanging.
const char* kScript = R"PY(
import sys
import h2.connection, h2.config, h2.events

def pattern(n):
    return bytes((i * 7) % 251 for i in range(n))

mode = sys.argv[1]
conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=(mode == 'client'), header_encoding=None))
conn.initiate_connection()
pending = {}   # stream -> [data, end_stream]
bodies = {}
heads = {}
finished = []
idle = 0

def queue(sid, data):
    pending[sid] = data

def pump():
    for sid in list(pending):
        data = pending[sid]
        while data:
            n = min(len(data), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if n <= 0:
                break
            conn.send_data(sid, data[:n], end_stream=(n == len(data)))
            data = data[n:]
        if data:
            pending[sid] = data
        else:
            del pending[sid]

if mode == 'client':
    up = pattern(300000)
    conn.send_headers(1, [(b':method', b'POST'), (b':scheme', b'https'), (b':path', b'/upload'),
                          (b':authority', b'localhost'), (b'content-length', str(len(up)).encode())])
    queue(1, up)
    conn.send_headers(3, [(b':method', b'GET'), (b':scheme', b'https'), (b':path', b'/big'),
                          (b':authority', b'localhost'), (b'user-agent', b'h2 peer')], end_stream=True)
    conn.ping(b'12345678')
    pump()
    want = 2
else:
    want = 2

while True:
    out = conn.data_to_send()
    done = len(finished) == want and not pending
    print('out ' + (out.hex() or '-'), flush=True)
    if done:
        for line in finished:
            print(line)
        print('done', flush=True)
        sys.stdin.readline()
        break
    line = sys.stdin.readline()
    if not line:
        break
    data = line.split()[1]
    data = b'' if data == '-' else bytes.fromhex(data)
    idle = idle + 1 if not data and not out else 0
    if idle > 3:
        print('stuck', len(finished), list(pending), flush=True)
        break
    for ev in conn.receive_data(data):
        if isinstance(ev, (h2.events.RequestReceived, h2.events.ResponseReceived)):
            heads[ev.stream_id] = dict(ev.headers)
            bodies[ev.stream_id] = b''
        elif isinstance(ev, h2.events.DataReceived):
            bodies[ev.stream_id] += ev.data
            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            sid = ev.stream_id
            h = heads[sid]
            key = h.get(b':status', h.get(b':path', b'')).decode()
            same = 'pattern' if bodies[sid] == pattern(len(bodies[sid])) else 'differs'
            finished.append('stream %d %s %d %s' % (sid, key, len(bodies[sid]), same))
            if mode == 'server':
                size = int(h.get(b'x-want', b'0'))
                conn.send_headers(sid, [(b':status', b'200'), (b'content-length', str(size).encode()), (b'server', b'h2')],
                                  end_stream=(size == 0))
                if size:
                    queue(sid, pattern(size))
        elif isinstance(ev, h2.events.StreamReset):
            finished.append('reset %d %d' % (ev.stream_id, ev.error_code))
        elif isinstance(ev, h2.events.ConnectionTerminated):
            print('terminated', ev.error_code, ev.additional_data, flush=True)
            sys.exit(1)
    pump()
)PY";

// Has to give the same octets as pattern() in the script. The values repeat every 251 octets, so a
// lost or doubled frame of 16384 octets (69 past a multiple of 251) shifts the rest and shows up
// in the comparison.
TOctets Pattern(size_t n) {
    TOctets out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = uint8_t((i * 7) % 251);
    return out;
}

// An empty turn still needs a second word: the script takes line.split()[1], which would raise on
// a bare "in ".
std::string Hex(const TOctets& b) {
    return b.empty() ? "-" : HexText(b);
}

TOctets Unhex(const std::string& h) {
    return h == "-" ? TOctets() : FromHex(h);
}

// One end of the connection: a read and a write frame object, wired as a connection layer would.
struct TEnd {
    TjovHTTP2_Frame Read, Write;
    // Octets for the peer, collected until Exchange sends them as the next line.
    TOctets Out;
    std::vector<std::string> Pings;

    // The callbacks capture this, so a TEnd has to stay where it was constructed: no copying or
    // moving.
    TEnd(Th2FrameRole aRead, Th2FrameRole aWrite) : Read(aRead), Write(aWrite) {
        auto out = [this](TjovHTTP2_Frame*, const uint8_t* b, size_t n) { Out.insert(Out.end(), b, b + n); };
        // Both objects append to the one Out, so frames the read side emits while parsing keep
        // their place among the write side's.
        Read.OnWriteBytes = out;
        Write.OnWriteBytes = out;
        Read.MaxConcurrentStreams = 100;
        Read.OnReadFrameSettings = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Settings* s) {
            // An ACK carries no values, and answering it would start an endless exchange of ACKs.
            if (s->ACK) return;
            // Applied before the ACK is written, because the ACK tells the peer that the values
            // are in force.
            Write.ApplyPeerSettings(*s);
            Write.WriteSettingsAck();
        };
        Read.OnReadFramePing = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_Ping* p) {
            // Only a request is answered, with the same payload. The log below takes ACKs as well,
            // so a test that sends its own PING would find the reply in Pings.
            if (!p->ACK) Write.WritePing(p->Payload, true);
            Pings.push_back(std::string(p->Payload.begin(), p->Payload.end()));
        };
        Read.OnReadFrameWindowUpdate = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_WindowUpdate* w) {
            // Identifier 0 is the connection's window. A larger window can release queued DATA
            // into Out right here, while Read is still parsing.
            Write.SetWriteDataFramesWindowSize(w->StreamIdentifier, w->WindowSizeIncrement);
        };
        Read.OnReadFrameRSTStream = [this](TjovHTTP2_Frame*, TjovHTTP2_Frame_RSTStream* r) {
            // DATA still queued for a stream the peer has reset must not go out any more.
            Write.DeleteDataFrames(r->StreamIdentifier);
        };
    }

    // Turns until the peer is done: what it wrote is read, what we wrote goes back.
    std::vector<std::string> Exchange(jov::testing::TPythonPeer& aPeer, bool aStripPreface) {
        std::vector<std::string> results;
        bool first = true;
        // The bound turns an exchange that never settles into a failure instead of a hang.
        for (int turn = 0; turn < 10000; turn++) {
            std::string line = aPeer.ReadLine();
            if (line == "done") return results;
            // Result lines come after the last 'out' line and get no answer; only 'out' lines are
            // replied to.
            if (line.rfind("out ", 0) != 0) {
                results.push_back(line);
                // Anything else, such as 'stuck', 'terminated' or 'reset', ends the exchange at
                // once. The line stays in the results, so the caller's comparison fails and shows
                // it.
                if (line.rfind("stream", 0) != 0) return results;
                continue;
            }
            TOctets in = Unhex(line.substr(4));
            // Relies on the peer's first line holding all 24 octets of the preface, which h2 puts
            // out together with its first SETTINGS.
            if (first && aStripPreface) {
                // The client's connection preface is the server component's to consume.
                EXPECT_EQ(std::string(in.begin(), in.begin() + 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
                in.erase(in.begin(), in.begin() + 24);
            }
            first = false;
            // The callbacks run inside this call and fill Out, so the line written next already
            // carries the ACKs, window updates and DATA that this input caused.
            Read.ReadBytes(in);
            aPeer.WriteLine("in " + Hex(Out));
            Out.clear();
        }
        ADD_FAILURE() << "no end";
        return results;
    }
};

} // namespace

TEST(HTTP2Interop, PythonH2ClientAgainstOurServerSide) {
    // If the peer exits early, writing to its closed pipe would otherwise kill the whole test
    // program.
    signal(SIGPIPE, SIG_IGN);
    jov::testing::TPythonPeer peer(kScript, {"client"});
    TEnd server(h2frServerRead, h2frServerWrite);
    server.Write.Frame_Settings()->MaxConcurrentStreams = 100;
    // Goes into Out before the first turn, so SETTINGS is the first frame the peer sees, as the
    // protocol demands.
    server.Write.WriteSettings();
    std::map<uint32_t, TOctets> requests;
    server.Read.OnReadStreamResponse = [&](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
        requests[s->StreamIdentifier] = s->Data;
        // Stream 3 is the script's GET for /big. 250000 octets are nearly four times the initial
        // window of 65535, so the body can finish only through the peer's updates.
        const size_t size = s->StreamIdentifier == 3 ? 250000 : 0;
        server.Write.WriteHeaders(
            s->StreamIdentifier,
            {{":status", "200"}, {"content-length", std::to_string(size)}, {"server", "Ravelnet 4.4.8"}},
            size == 0);
        if (size) {
            TOctets body = Pattern(size);
            server.Write.QueueDataFrame(s->StreamIdentifier, body.data(), body.size(), true);
        }
        // Comes last because everything above still reads from s; it also brings the stream count
        // checked at the end to zero.
        server.Read.DeleteStreamRequest(s->StreamIdentifier);
    };
    auto results = server.Exchange(peer, true);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], Pattern(300000));
    // The script sends stream 3 with end_stream on its HEADERS, so no body arrives.
    EXPECT_TRUE(requests[3].empty());
    // The peer compares what it received with the pattern.
    std::sort(results.begin(), results.end());
    // The fields are stream, status, octets received and the verdict. An empty body equals
    // pattern(0) and so also reads 'pattern'. The lines are sorted first because the order of
    // finishing depends on the windows.
    EXPECT_EQ(results, (std::vector<std::string>{"stream 1 200 0 pattern", "stream 3 200 250000 pattern"}));
    EXPECT_EQ(server.Pings, (std::vector<std::string>{"12345678"}));
    EXPECT_EQ(server.Read.Streams().Count(), 0u);
    EXPECT_EQ(server.Write.WriteDataFrames().Count(), 0u);
}

TEST(HTTP2Interop, OurClientSideAgainstPythonH2Server) {
    signal(SIGPIPE, SIG_IGN);
    jov::testing::TPythonPeer peer(kScript, {"server"});
    TEnd client(h2frClientRead, h2frClientWrite);
    std::map<uint32_t, std::pair<std::string, TOctets>> responses;
    client.Read.OnReadStreamResponse = [&](TjovHTTP2_Frame*, TjovHTTP2_StreamResponse* s) {
        std::string status;
        for (const auto& h : s->Headers)
            if (h.Name == ":status") status = h.Value;
        responses[s->StreamIdentifier] = {status, s->Data};
        client.Read.DeleteStreamRequest(s->StreamIdentifier);
    };
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // The preface has to precede every frame, so it is placed in Out before WriteSettings appends
    // to it.
    client.Out.assign(preface.begin(), preface.end());
    client.Write.WriteSettings();
    // A download of 400000 octets and an upload of 200000 in one request each.
    for (uint32_t sid : {1u, 3u}) {
        // The read side has to know the stream before its response can arrive.
        client.Read.AddStreamRequest(sid, nullptr);
        TjovHTTP2_HeaderList h = RequestHeaders(sid == 1 ? "/down" : "/up", sid == 1 ? "GET" : "POST");
        // The script's server reads x-want as the size of the body to send back; "0" makes it end
        // the stream with its HEADERS.
        h.push_back({"x-want", sid == 1 ? "400000" : "0"});
        h.push_back({"authorization", "Bearer secret"});
        // The GET ends with its HEADERS, while the POST stays open for the DATA queued below.
        client.Write.WriteHeaders(sid, h, sid == 1);
    }
    TOctets up = Pattern(200000);
    // No more than 65535 octets can go into Out now; the rest leaves during Exchange as the peer's
    // updates come in.
    client.Write.QueueDataFrame(3, up.data(), up.size(), true);
    // The first turn is the peer's: its SETTINGS.
    auto results = client.Exchange(peer, false);
    std::sort(results.begin(), results.end());
    // In server mode the peer reports the request's path where the other test has the status.
    EXPECT_EQ(results, (std::vector<std::string>{"stream 1 /down 0 pattern", "stream 3 /up 200000 pattern"}));
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[1].first, "200");
    EXPECT_EQ(responses[1].second, Pattern(400000));
    EXPECT_TRUE(responses[3].second.empty());
}
