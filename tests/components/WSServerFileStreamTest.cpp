// Files of the document root are sent in pieces on every connection model: four readers that are slow at
// first download a sparse file larger than 256 MiB at once, and the server's resident memory stays within a
// few MiB of where it was while each reader gets the file octet for octet. HEAD answers with the head that
// GET sends for the same file, document root and built-in files alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetPythonPeer.h"
#include "ShellTestSupport.h"
#include "WSServerModelFixture.h"
#include "WSServerTestSupport.h"

namespace jov {
namespace {

using jov::testing::AllModels;
using jov::testing::ModelName;
using jov::testing::Quote;
using jov::testing::Shell;
using jov::testing::TPythonPeer;
using jov::testing::WSServerModelTest;

// Larger than 256 MiB, and not a whole number of any piece size.
constexpr int64_t kBigFileSize = (256LL << 20) + (3LL << 20) + 4097;
constexpr int kReaders = 4;

// Four readers at once (over TLS when a CA file is given, else "-"), each with a small receive buffer: they
// read a little for the first seconds (so the server has four downloads in flight that it cannot send ahead
// of), then as fast as they can. Each prints "DONE <status> <Content-Length> <bytes of body> <SHA-256 of the
// body>".
const char* kReadersScript = R"PY(
import sys, socket, ssl, threading, time, hashlib
port, path, readers, slow, ca = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
out = threading.Lock()
def reader():
    status, length, got, h = 0, -1, 0, hashlib.sha256()
    try:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(60)
        s.connect(("127.0.0.1", port))
        if ca != "-":
            s = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname="localhost")
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            c = s.recv(4096)
            if not c: break
            buf += c
        head, _, body = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        for l in lines[1:]:
            n, _, v = l.partition(":")
            if n.strip().lower() == "content-length": length = int(v.strip())
        h.update(body); got = len(body)
        until = time.monotonic() + slow
        while time.monotonic() < until:
            c = s.recv(4096)
            if not c: break
            h.update(c); got += len(c)
            time.sleep(0.02)
        mem = bytearray(1 << 20)
        view = memoryview(mem)
        while True:
            n = s.recv_into(view)
            if n == 0: break
            h.update(view[:n]); got += n
    except Exception as e:
        with out: print("FAILED", type(e).__name__, e, flush=True)
    with out: print("DONE", status, length, got, h.hexdigest(), flush=True)
threads = [threading.Thread(target=reader) for _ in range(readers)]
for t in threads: t.start()
for t in threads: t.join()
print("END", flush=True)
)PY";

// The resident memory of this process in bytes.
int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

class WSServerFileStreamTest : public WSServerModelTest {
protected:
    static void SetUpTestSuite() {
        WSServerModelTest::SetUpTestSuite();
        char dir[] = "/tmp/jov-filestream-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        Root = dir;
        // Sparse: a hole-ridden file costs the disk only its few written blocks. Random blocks at the start,
        // across the 4 GiB-bit-free middle and at the very end make a wrong offset or a lost piece show in
        // the hash.
        const std::string big = Root + "/big.bin";
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kBigFileSize), 0);
        std::mt19937_64 random(47);
        std::vector<uint8_t> block(1 << 20);
        for (const int64_t at : {int64_t(0), int64_t(100) << 20, kBigFileSize / 2 + 12345,
                                 kBigFileSize - static_cast<int64_t>(block.size())}) {
            for (uint8_t& b : block)
                b = static_cast<uint8_t>(random());
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
        }
        ::close(fd);
        BigHash = Shell("sha256sum " + Quote(big) + " | cut -d' ' -f1");
        ASSERT_EQ(BigHash.size(), 64u);
        std::ofstream(Root + "/page.html", std::ios::binary) << "<p>a page of the document root</p>\n";
        std::ofstream(Root + "/empty.txt", std::ios::binary);
    }
    static void TearDownTestSuite() {
        Shell("rm -rf " + Quote(Root));
        WSServerModelTest::TearDownTestSuite();
    }

    void DownloadBySlowReaders(const std::string& ACAFile, int64_t ALimit,
                               const std::string& APath = "/big.bin");

    static inline std::string Root;
    static inline std::string BigHash;
};

// The head of a response as sent, without its Date line (it ticks between two requests).
std::string HeadWithoutDate(const std::string& AHead) {
    std::string out;
    size_t start = 0;
    while (start < AHead.size()) {
        size_t end = AHead.find("\r\n", start);
        if (end == std::string::npos) end = AHead.size();
        const std::string line = AHead.substr(start, end - start);
        if (line.rfind("Date:", 0) != 0) out += line + "\r\n";
        start = end + 2;
    }
    return out;
}

// The head and the body of one request on a connection of its own; with AHeadOnly the connection is left
// as soon as the head came.
void Exchange(uint16_t APort, const std::string& AMethod, const std::string& APath, bool AHeadOnly,
              std::string& VHead, std::string& VBody) {
    jov::testing::TRawClient client(APort);
    client.Send(AMethod + " " + APath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string all = client.ReadUntil("\r\n\r\n");
    const size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    VHead = all.substr(0, end + 2);
    VBody = all.substr(end + 4);
    if (!AHeadOnly) VBody += client.ReadAll();
}

// Four slow readers download the big file at once: each gets it whole, and the server's resident memory
// grows by less than ALimit meanwhile (it grew by the file's size for each reader when files were read
// into memory).
void WSServerFileStreamTest::DownloadBySlowReaders(const std::string& ACAFile, int64_t ALimit,
                                                   const std::string& APath) {
    Server->SetDocumentRoot(Root);
    Server->SetActive(true);
    TNetServerIOHandler* io = Server->GetHTTPServer()->IOHandler();
    EXPECT_EQ(dynamic_cast<TjovNetServerIOHandlerIOCP*>(io) != nullptr ||
                  dynamic_cast<TjovNetServerIOHandlerIOCPOpenSSL*>(io) != nullptr,
              GetParam().Model == iohIOCP);
    {
        // Settle: the first connection of a model starts its threads and buffers (and its TLS context).
        TPythonPeer warm(kReadersScript, {std::to_string(Port), "/page.html", "1", "0", ACAFile});
        ASSERT_EQ(warm.ReadLine(60000).rfind("DONE 200 ", 0), 0u);
    }

    const int64_t before = ResidentBytes();
    std::atomic<int64_t> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            const int64_t now = ResidentBytes();
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::string> lines;
    try {
        TPythonPeer peer(kReadersScript,
                         {std::to_string(Port), APath, std::to_string(kReaders), "1", ACAFile});
        for (;;) {
            const std::string line = peer.ReadLine(120000);
            if (line == "END") break;
            lines.push_back(line);
        }
    } catch (const std::exception& E) {
        lines.push_back(std::string("PEER ") + E.what());
    }
    done.store(true);
    sampler.join();

    const std::string expected =
        "DONE 200 " + std::to_string(kBigFileSize) + " " + std::to_string(kBigFileSize) + " " + BigHash;
    ASSERT_EQ(lines.size(), static_cast<size_t>(kReaders)) << ::testing::PrintToString(lines);
    for (const std::string& line : lines)
        EXPECT_EQ(line, expected);
    const int64_t growth = peak.load() - before;
    EXPECT_LT(growth, ALimit) << "resident memory grew by " << (growth >> 20) << " MiB";
    std::cout << "[ resident ] grew by " << (growth >> 10) << " KiB while serving the downloads\n";
}

TEST_P(WSServerFileStreamTest, SlowReadersOfAHugeFileCostBoundedMemory) {
    DownloadBySlowReaders("-", 32LL << 20);
}

// A program's handler that serves a file by name goes the same way.
TEST_P(WSServerFileStreamTest, SlowReadersOfAFileTheProgramServesCostBoundedMemory) {
    Server->OnCommandGet = [](TNetContext* C, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
        if (Q->Document == "/served") R->ServeFile(C, Root + "/big.bin");
    };
    DownloadBySlowReaders("-", 32LL << 20, "/served");
}

// TLS cannot hand the file to the kernel: it is read and encrypted a piece at a time. Every record is
// written from memory freed again at once, and under the address sanitizer freed memory stays resident
// in its quarantine for a while: a gigabyte of records costs some 20 MiB more there than it does
// without it (a few MiB), still far from the file's size per reader.
TEST_P(WSServerFileStreamTest, SlowTLSReadersOfAHugeFileCostBoundedMemory) {
    UseTLS();
    DownloadBySlowReaders(Files->File("ca.pem"), 64LL << 20);
}

TEST_P(WSServerFileStreamTest, HeadAnswersWithTheHeadOfGet) {
    Server->SetDocumentRoot(Root);
    Server->FallBack()->Flash()->Enabled = true;
    Server->FallBack()->ServerSentEvents()->Enabled = true;
    Server->Options()->HTMLFiles = true;
    Server->SetActive(true);
    ExpectModel();
    // Document-root files (one of them empty, one larger than any piece, whose GET the client leaves
    // after the head: the server's send then meets a reset, which must end that connection alone, never
    // the process by SIGPIPE) and the built-in files.
    for (const std::string path : {"/page.html", "/empty.txt", "/big.bin", "/Ravelnet.js", "/ravelnet.js",
                                   "/RavelnetFlash.js", "/Ravelnet.html", "/WebSocketMain.swf"}) {
        SCOPED_TRACE(path);
        const bool big = path == "/big.bin";
        std::string getHead, getBody, head, headBody;
        Exchange(Port, "GET", path, big, getHead, getBody);
        Exchange(Port, "HEAD", path, false, head, headBody);
        EXPECT_EQ(getHead.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << getHead;
        const std::string length = "Content-Length: " + std::to_string(big ? kBigFileSize : getBody.size());
        EXPECT_NE(getHead.find("\r\n" + length + "\r\n"), std::string::npos) << getHead;
        EXPECT_EQ(HeadWithoutDate(head), HeadWithoutDate(getHead));
        EXPECT_EQ(headBody, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Models, WSServerFileStreamTest, ::testing::ValuesIn(AllModels()), ModelName);

} // namespace
} // namespace jov
