// Traffic-log intercepts: the line formats, credential redaction, the file's mode, and the server log
// that gives each accepted connection a log of its own in one shared file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "NetLogTestSupport.h"
#include "NetServerTestSupport.h"
#include "jovNetCustomTCPServer.h"
#include "jovNetException.h"
#include "jovNetLogFile.h"
#include "jovNetServerInterceptLogFile.h"
#include "jovNetTCPClient.h"

using namespace jov;

namespace {

class NetLogTest : public jov::testing::TLogDirTest {
protected:
    NetLogTest() : TLogDirTest("netlog") {}
};

// Copies by length, so a zero octet inside the text survives.
TNetBytes Bytes(const std::string& AText) {
    return TNetBytes(AText.begin(), AText.end());
}

// The name and the options are set before the log is made active, since the name cannot be changed
// while the file is open. The caller owns the open log, and the tests that read the file back
// first let the log go out of scope.
TOwned<TNetLogFile> OpenLog(const std::string& APath, bool ALogTime, bool AReplaceCRLF = true) {
    TOwned<TNetLogFile> log = MakeOwned<TNetLogFile>(nullptr);
    log->SetFilename(APath);
    log->LogTime = ALogTime;
    log->ReplaceCRLF = AReplaceCRLF;
    log->SetActive(true);
    return log;
}

} // namespace

TEST_F(NetLogTest, LineFormatsOfTheFileLog) {
    struct TCase {
        const char* Name;
        bool ReplaceCRLF;
        std::string Recv;
        std::string Sent;
        std::vector<std::string> Expected;
    };
    // The binary case gives explicit lengths because a literal would otherwise end at its zero
    // octet: 2 octets of data, and 9 expected, which are the 7 of "Recv : " plus those 2. Its
    // empty send still produces a line.
    const std::vector<TCase> cases = {
        {"crlf",
         true,
         "A\r\n",
         "x\ry\nz",
         {"Stat Connected.", "Recv : A<EOL>", "Sent : x<CR>y<LF>z", "Stat Disconnected."}},
        {"binary",
         true,
         std::string("\x00\xFF", 2),
         "",
         {"Stat Connected.", std::string("Recv : \x00\xFF", 9), "Sent : ", "Stat Disconnected."}},
        {"raw", false, "ab", "c", {"Stat Connected.", "Recv : ab", "Sent : c", "Stat Disconnected."}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = Path(std::string(c.Name) + ".log");
        {
            // The inner block destroys the log before the file is read below.
            TOwned<TNetLogFile> log = OpenLog(path, false, c.ReplaceCRLF);
            log->Connect(log.get());
            TNetBytes in = Bytes(c.Recv);
            log->Receive(in);
            TNetBytes out = Bytes(c.Sent);
            log->Send(out);
            log->Disconnect();
            // The log passes the data on unchanged.
            EXPECT_EQ(in, Bytes(c.Recv));
            EXPECT_EQ(out, Bytes(c.Sent));
        }
        // Without replacement the file is compared as a whole, which also shows the CR LF that
        // ends each record. That ending is written whether or not line ends inside the data are
        // replaced.
        if (c.ReplaceCRLF) {
            EXPECT_EQ(Lines(path), c.Expected);
        } else {
            EXPECT_EQ(ReadFile(path), "Stat Connected.\r\nRecv : ab\r\nSent : c\r\nStat Disconnected.\r\n");
        }
    }
}

TEST_F(NetLogTest, TimeStampsAndFormattedLines) {
    const std::string path = Path("time.log");
    {
        // Made by hand instead of through OpenLog, which would already have made the log active.
        // LogTime is left at its default, and the stamps below show that this means on.
        TOwned<TNetLogFile> log = MakeOwned<TNetLogFile>(nullptr);
        log->SetFilename(path);
        // A formatted line opens the log by itself.
        log->LogFormatLine("%s=%d\r\n", {"n", 7});
        EXPECT_TRUE(log->Active());
        TNetBytes in = Bytes("hi");
        log->Receive(in);
    }
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u);
    // Accepts a date alone or a date followed by a 12-hour time.
    const std::regex stamp(R"(\d{1,2}/\d{1,2}/\d{4}( \d{1,2}:\d{2}:\d{2} (AM|PM))?)");
    std::smatch m;
    // A formatted line starts with the stamp and has no direction word. The CR LF of the format
    // string is data like any other, so it shows as <EOL>.
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("(.+) n=7<EOL>"))) << lines[0];
    EXPECT_TRUE(std::regex_match(m[1].str(), stamp)) << m[1];
    // For data the stamp stands between the direction word and the colon, the place that stays
    // empty in "Recv : hi" when LogTime is off.
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("Recv (.+): hi"))) << lines[1];
    EXPECT_TRUE(std::regex_match(m[1].str(), stamp)) << m[1];
}

TEST_F(NetLogTest, FilenameIsFixedWhileOpenAndTheFileIsPrivate) {
    const std::string path = Path("private.log");
    TOwned<TNetLogFile> log = OpenLog(path, true);
    try {
        log->SetFilename(Path("other.log"));
        FAIL() << "no exception";
    } catch (const ENetException& e) {
        EXPECT_EQ(e.Message(), "Unable to set Filename while log file is open.");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Closing the log lifts the ban on a new name.
    log->SetActive(false);
    log->SetFilename(Path("other.log"));
    EXPECT_EQ(log->Filename(), Path("other.log"));
}

TEST_F(NetLogTest, AppendsAcrossOpens) {
    const std::string path = Path("append.log");
    // The log of each pass is destroyed at the end of the loop body, so the second pass opens a
    // file that already holds a line and must not truncate it.
    for (int i = 0; i < 2; ++i) {
        TOwned<TNetLogFile> log = OpenLog(path, false);
        TNetBytes b = Bytes("run" + std::to_string(i));
        log->Send(b);
    }
    EXPECT_EQ(Lines(path), (std::vector<std::string>{"Sent : run0", "Sent : run1"}));
}

// Credentials never reach the file, however the header is cut between blocks.
TEST_F(NetLogTest, CredentialHeadersAreRedactedAcrossAnySplit) {
    // Mixes header names to redact, one of them in lower case, with two that merely contain such a
    // name: X-Cookie and Authorizationx must be logged in full, so a match has to cover the whole
    // name.
    const std::string request = "GET / HTTP/1.1\r\n"
                                "Host: h\r\n"
                                "authorization: Basic c2VjcmV0MQ==\r\n"
                                "Proxy-Authorization: Basic secret2\r\n"
                                "Cookie: sid=secret3\r\n"
                                "X-Cookie: kept\r\n"
                                "Authorizationx: kept2\r\n"
                                "\r\n";
    const std::string reply = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=secret4; HttpOnly\r\n\r\n";
    // A piece of 1 cuts inside every name, value and CR LF pair; 3 and 7 shift the cuts to other
    // places; the last size hands the request over whole. The reply is cut by the same sizes.
    for (size_t piece : {size_t(1), size_t(3), size_t(7), request.size()}) {
        SCOPED_TRACE(piece);
        // Two logs on one thread, fed in turns: each keeps its own place in the header lines.
        const std::string paths[2] = {Path("redact" + std::to_string(piece) + "a.log"),
                                      Path("redact" + std::to_string(piece) + "b.log")};
        {
            TOwned<TNetLogFile> logs[2] = {OpenLog(paths[0], false), OpenLog(paths[1], false)};
            for (auto& log : logs)
                log->Connect(log.get());
            // substr stops at the end of the text, so the last piece may be shorter than the
            // others.
            for (size_t pos = 0; pos < request.size(); pos += piece) {
                for (auto& log : logs) {
                    TNetBytes b = Bytes(request.substr(pos, piece));
                    log->Receive(b);
                    // What goes on is never changed: only the log line is.
                    EXPECT_EQ(b, Bytes(request.substr(pos, piece)));
                }
            }
            for (size_t pos = 0; pos < reply.size(); pos += piece) {
                for (auto& log : logs) {
                    TNetBytes b = Bytes(reply.substr(pos, piece));
                    log->Send(b);
                }
            }
        }
        for (const std::string& path : paths) {
            const std::string text = ReadFile(path);
            // This search alone proves little for small pieces, where a leaked secret would be
            // spread over many log lines with a prefix before each part. The comparison of the
            // joined text below covers that case.
            for (const char* secret : {"c2VjcmV0MQ", "secret2", "secret3", "secret4"})
                EXPECT_EQ(text.find(secret), std::string::npos) << secret;
            // Gather what was logged of each direction and compare with the redacted form.
            std::string recv;
            std::string sent;
            for (const std::string& line : Lines(path)) {
                // The prefix is 7 characters long. "Stat" lines match neither test and drop out.
                if (line.rfind("Recv : ", 0) == 0) recv += line.substr(7);
                if (line.rfind("Sent : ", 0) == 0) sent += line.substr(7);
            }
            // A CR LF pair cut between two blocks shows as <CR> and <LF>.
            auto joined = [](std::string AText) {
                // Starts over from the front after each replacement and ends because <EOL> cannot
                // form a new <CR><LF>. For example "Host: h<CR><LF>" becomes "Host: h<EOL>".
                for (size_t p; (p = AText.find("<CR><LF>")) != std::string::npos;)
                    AText.replace(p, 8, "<EOL>");
                return AText;
            };
            // The header name keeps its spelling and the line keeps its end; just the value is
            // replaced, once, however many pieces it came in.
            EXPECT_EQ(joined(recv),
                      "GET / HTTP/1.1<EOL>Host: h<EOL>authorization: [redacted]<EOL>"
                      "Proxy-Authorization: [redacted]<EOL>Cookie: [redacted]<EOL>X-Cookie: kept<EOL>"
                      "Authorizationx: kept2<EOL><EOL>");
            EXPECT_EQ(joined(sent), "HTTP/1.1 200 OK<EOL>Set-Cookie: [redacted]<EOL><EOL>");
        }
    }
}

// Drives the redactor directly, without a log or a file, so the output can be compared octet for
// octet.
TEST_F(NetLogTest, KeepSchemeShowsTheSchemeAndMasksTheSecret) {
    // Forty letters are too many to pass for a scheme, so the value is masked whole even though a
    // blank follows the word.
    const std::string long_word(40, 'k');
    // Besides the masking, the second case shows two blanks after the colon becoming one, and the
    // last one shows a header that ends in a bare LF keeping that ending. Cookie values have no
    // scheme, so nothing of them is shown.
    const struct {
        std::string In, Out;
    } cases[] = {
        {"Authorization: Bearer eyJ.x.y\r\n", "Authorization: Bearer ***\r\n"},
        {"proxy-authorization:  Basic dTpw\r\n", "proxy-authorization: Basic ***\r\n"},
        // A value without a blank may be the secret itself: no word of it is written.
        {"Authorization: s3cr3t\r\n", "Authorization: ***\r\n"},
        {"Authorization: " + long_word + " x\r\n", "Authorization: ***\r\n"},
        {"Cookie: sid=s3cr3t\r\nX: kept\r\n", "Cookie: ***\r\nX: kept\r\n"},
        {"Set-Cookie: sid=s3cr3t; Path=/\n", "Set-Cookie: ***\n"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t(1), size_t(5), c.In.size()}) {
            SCOPED_TRACE(c.In + " in pieces of " + std::to_string(piece));
            // A new redactor for each run, because it carries its place in the header line from
            // one Filter call to the next.
            TNetLogRedactor redactor;
            redactor.KeepScheme = true;
            std::string out;
            for (size_t pos = 0; pos < c.In.size(); pos += piece)
                out += redactor.Filter(std::string_view(c.In).substr(pos, piece));
            EXPECT_EQ(out, c.Out);
        }
    }
}

TEST_F(NetLogTest, ServerLogWithoutFilenameUsesTheProgramNameAndAnUnboundPeer) {
    TOwned<TNetServerInterceptLogFile> server = MakeOwned<TNetServerInterceptLogFile>(nullptr);
    server->LogTime = false;
    TOwned<TNetConnectionIntercept> log(server->Accept(nullptr));
    auto* connectionLog = dynamic_cast<TNetServerInterceptLogFileConnection*>(log.get());
    ASSERT_NE(connectionLog, nullptr);
    EXPECT_TRUE(connectionLog->Active());
    // Taken over from the server log, where it was switched off above.
    EXPECT_FALSE(connectionLog->LogTime);
    TNetBytes b = Bytes("x\r\n");
    log->Receive(b);
    // With no name set, the server log uses the program's own path with the extension changed to
    // .log, and it stores that name in Filename.
    const std::string expectedName = ChangeFileExt(GetApplicationExeName(), ".log");
    EXPECT_EQ(server->Filename, expectedName);
    // Read while the log is still open, so the line must have reached the file by the time Receive
    // returned.
    const std::string text = ReadFile(expectedName);
    // Both logs are destroyed before the file is removed; text already holds a copy of what it
    // contained.
    server.reset();
    log.reset();
    std::filesystem::remove(expectedName);
    // There is no "Stat Connected." line, since Connect was not called on the log.
    EXPECT_EQ(text, "0.0.0.0:0 Recv : x<EOL>\r\n");
}

// Two connections served at once log through one file: each line whole, each with its own peer.
TEST_F(NetLogTest, ServerLogOfConcurrentRealConnections) {
    const std::string path = Path("server.log");
    TOwned<TNetServerInterceptLogFile> log = MakeOwned<TNetServerInterceptLogFile>(nullptr);
    log->Filename = path;
    TOwned<TNetCustomTCPServer> server(New<TNetCustomTCPServer>(nullptr));
    server->SetIntercept(log.get());
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->IP = "127.0.0.1";
    // Port 0 lets the system choose a free port; the real number is read back from the binding
    // once the server is active.
    binding->Port = 0;
    // Serves one line per connection and then disconnects, so each client round makes a connection
    // of its own in the log.
    server->OnExecute = [](TNetContext* AContext) {
        TNetIOHandler* io = AContext->Connection()->IOHandler();
        const std::string line = io->ReadLn("\n", 5000);
        if (!line.empty()) io->WriteLn("echo " + line);
        AContext->Connection()->Disconnect(false);
    };
    server->SetActive(true);
    const uint16_t port = server->Bindings()->Items(0)->Port;
    constexpr int kClients = 2;
    constexpr int kRounds = 20;
    // Longer than one read block, shorter than the longest line the server reads.
    constexpr size_t kLine = 12000;
    // Sized before the threads start. Thread t writes just the slots t * 20 to t * 20 + 19, so no
    // two threads touch the same string and no lock is needed.
    std::vector<std::string> clientPorts(kClients * kRounds);
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int r = 0; r < kRounds; ++r) {
                    TOwned<TNetTCPClient> client(New<TNetTCPClient>(nullptr));
                    client->Connect("127.0.0.1", port);
                    // The client's local port is the peer port the server logs. It has to be read
                    // before Disconnect, while the socket is still bound.
                    clientPorts[t * kRounds + r] =
                        "127.0.0.1:" + std::to_string(client->Socket()->Binding()->Port);
                    // A long line, so the two connections' writes overlap in the file.
                    client->IOHandler()->WriteLn(std::string(kLine, static_cast<char>('a' + t)));
                    // Tests for the prefix, so an empty or foreign answer is not counted.
                    if (client->IOHandler()->ReadLn("\n", 5000).rfind("echo ", 0) == 0) ++answered;
                    client->Disconnect();
                }
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole test program, so
                // it is turned into a failure of this test.
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(answered.load(), kClients * kRounds);
    // A client can be done before the server has logged the end of its connection. The test waits
    // for 2 * 20 = 40 disconnect lines, so the comparison below sees complete logs.
    ASSERT_TRUE(jov::testing::WaitUntil([&] {
        const std::string text = ReadFile(path);
        size_t n = 0;
        // Moving p one character on keeps find from returning the same match again.
        for (size_t p = 0; (p = text.find("Stat Disconnected.", p)) != std::string::npos; ++p)
            ++n;
        return n == static_cast<size_t>(kClients * kRounds);
    }));
    server->SetActive(false);
    // Group 1 is the peer, 3 the kind of status line, 4 the direction, 6 the text. The text may
    // hold just small letters and blanks, so a record with another one's peer or stamp written
    // into it does not match.
    const std::regex line(
        R"((127\.0\.0\.1:\d+) (Stat (Connected\.|Disconnected\.)|(Recv|Sent) \d+/\d+/\d{4}( \d+:\d\d:\d\d [AP]M)?: ([a-z ]+)(<EOL>)?))");
    // What each connection's log received, per peer; a peer can come back on loopback (its port reused
    // once the other end's TIME_WAIT allows it), so each "Connected." starts another connection.
    std::map<std::string, std::vector<std::string>> received;
    for (const std::string& l : Lines(path)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 120);
        // Opens an empty entry for this connection, to which the data lines that follow are added.
        if (m[3] == "Connected.") received[m[1]].emplace_back();
        if (m[4] == "Recv") {
            ASSERT_FALSE(received[m[1]].empty()) << "data before the connect line of " << m[1];
            // A line of 12000 octets arrives in several reads and is logged in as many records,
            // which are put together here. The <EOL> lies outside group 6 and is left out.
            received[m[1]].back() += m[6];
        }
    }
    // Built from the recorded ports in the same shape as received. Two rounds that happened to get
    // the same port end up as two entries under one peer.
    std::map<std::string, std::vector<std::string>> expected;
    for (int t = 0; t < kClients; ++t)
        for (int r = 0; r < kRounds; ++r)
            expected[clientPorts[t * kRounds + r]].push_back(std::string(kLine, static_cast<char>('a' + t)));
    // Every client's line, whole and unmixed, under its own peer.
    for (auto& [peer, lines] : expected) {
        // A peer that was never logged gets an empty list here, so it fails the comparison instead
        // of being skipped.
        std::vector<std::string>& got = received[peer];
        // Both sides are sorted because the clients run at the same time, and a port reused by the
        // other one could appear in either order.
        std::sort(got.begin(), got.end());
        std::sort(lines.begin(), lines.end());
        // Compared as a plain condition, so a failure prints the two counts and not lines of 12000
        // letters.
        EXPECT_TRUE(got == lines) << peer << ": " << got.size() << " connections logged, " << lines.size()
                                  << " made";
    }
}

// A log made active while its stored properties are read opens when loading ends; in a designer it
// never opens a file.
TEST_F(NetLogTest, ActiveAppliesAfterLoadingAndNotInTheDesigner) {
    TOwned<TNetLogFile> log = MakeOwned<TNetLogFile>(nullptr);
    log->SetFilename(Path("loaded.log"));
    log->BeginLoading();
    // Between BeginLoading and EndLoading this is just remembered; the file is opened by
    // EndLoading.
    log->SetActive(true);
    EXPECT_EQ(log->FileStream(), nullptr);
    log->EndLoading();
    EXPECT_TRUE(log->Active());
    EXPECT_NE(log->FileStream(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(Path("loaded.log")));

    // In the designer Active still reads back as true, so the property keeps its value, but there
    // is neither a stream nor a file behind it.
    TOwned<TNetLogFile> designed = MakeOwned<TNetLogFile>(nullptr);
    designed->SetFilename(Path("designed.log"));
    designed->SetDesigning(true);
    designed->SetActive(true);
    EXPECT_TRUE(designed->Active());
    EXPECT_EQ(designed->FileStream(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(Path("designed.log")));
}
