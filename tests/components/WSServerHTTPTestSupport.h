// Test support for the server's HTTP side: a server on a free loopback port that records its events, and
// curl runs whose status, head and body are read back exactly.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "NetServerTestSupport.h"
#include "NetWSServerTestSupport.h"
#include "ShellTestSupport.h"
#include "jovWebSocket_Server.h"

namespace jov::testing {

// A server on 127.0.0.1 (or another loopback address) whose events run on the connection threads.
class THTTPTestServer : public TEventLog {
public:
    explicit THTTPTestServer(const std::string& AIP = "127.0.0.1")
        : TEventLog(120, 3000), Server(New<TjovWebSocketHTTPServer>(nullptr)) {
        Port = BindToFreeLoopbackPort(Server.get(), AIP);
        Server->OnConnect = [this](TjovWSConnection* C) { Add("connect:" + C->Guid()); };
        Server->OnError = [this](TjovWSConnection*, const std::string& E) { Add("error:" + E); };
        Server->OnMessage = [this](TjovWSConnection* C, const std::string& T) {
            Add("message:" + T.substr(0, 64) + ":" + std::to_string(T.size()));
            C->WriteData("echo:" + T.substr(0, 64));
        };
        Server->OnCommandGet = [this](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
            Add("get:" + Q->Document);
            R->ContentText = "from the program";
        };
        Server->OnCommandOther = [this](TNetContext*, TNetHTTPRequestInfo* Q, TNetHTTPResponseInfo* R) {
            Add("other:" + Q->Command + ":" + Q->Document);
            R->ContentText = "other from the program";
        };
    }
    ~THTTPTestServer() { Server->SetActive(false); }

    std::string URL(const std::string& APath) const {
        return "http://127.0.0.1:" + std::to_string(Port) + APath;
    }

    TOwned<TjovWebSocketHTTPServer> Server;
    uint16_t Port = 0;
};

struct TCurlReply {
    int Status = 0;
    // curl's exit code: 0 only when the whole answer came (18: cut short, 28: curl's own time ran out).
    int Exit = -1;
    std::string Head;
    std::string Body;
    // The value of a header of the head ("" when absent); the name without regard to case.
    std::string Header(const std::string& AName) const {
        size_t start = 0;
        while (start < Head.size()) {
            size_t end = Head.find("\r\n", start);
            if (end == std::string::npos) end = Head.size();
            const std::string line = Head.substr(start, end - start);
            if (line.size() > AName.size() && line[AName.size()] == ':' &&
                strncasecmp(line.c_str(), AName.c_str(), AName.size()) == 0) {
                size_t v = AName.size() + 1;
                while (v < line.size() && line[v] == ' ')
                    ++v;
                return line.substr(v);
            }
            start = end + 2;
        }
        return {};
    }
};

// Runs curl with the arguments (already quoted as needed); head and body are read from files, so the
// body comes back octet for octet.
inline TCurlReply Curl(const std::string& AArgs) {
    char dir[] = "/tmp/jov-curl-XXXXXX";
    TCurlReply reply;
    if (mkdtemp(dir) == nullptr) return reply;
    const std::string head = std::string(dir) + "/head", body = std::string(dir) + "/body";
    // The exit code is the last line of what the command prints (a -w text of the caller's comes first).
    const std::string out = Shell("curl -s --max-time 20 -D " + head + " -o " + body + " " + AArgs +
                                  " 2>/dev/null; r=$?; echo; echo $r");
    const size_t last = out.find_last_of('\n');
    reply.Exit = std::atoi(out.c_str() + (last == std::string::npos ? 0 : last + 1));
    reply.Head = ReadFile(head);
    reply.Body = ReadFile(body);
    if (reply.Head.rfind("HTTP/", 0) == 0) {
        const size_t blank = reply.Head.find(' ');
        reply.Status = std::atoi(reply.Head.c_str() + blank + 1);
    }
    Shell(std::string("rm -rf ") + dir);
    return reply;
}

} // namespace jov::testing
