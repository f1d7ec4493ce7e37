// Keys and certificates made by the openssl command for one test suite (a CA, servers, a client), and the
// openssl command's client and server run as peers. Everything lives in a private temporary folder.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetProxyPeers.h"
#include "NetServerTestSupport.h"

namespace jov::testing {

// Runs a shell command (bounded by `timeout`), its standard output and error together.
inline std::string RunShell(const std::string& ACommand, int* AExitCode = nullptr, int ASeconds = 30) {
    const std::string command = "timeout " + std::to_string(ASeconds) + " sh -c '" + ACommand + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (AExitCode != nullptr) *AExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

inline std::string ReadTextFile(const std::string& AName) {
    std::ifstream in(AName, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The suite's keys and certificates: a CA, servers for localhost (P-256 and RSA-2048) and for
// "sni.test", a client, a self-signed stranger, and the localhost key encrypted with KeyPassword.
class TTLSFiles {
public:
    TTLSFiles() {
        Dir.Write("localhost.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        Dir.Write("sni.ext", "subjectAltName=DNS:sni.test\n");
        Dir.Write("client.ext", "extendedKeyUsage=clientAuth\n");
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
            "-subj \"/CN=Test CA/O=Ravelnet Tests\" -days 30");
        Issue("server", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "/CN=localhost/O=Ravelnet Tests",
              "localhost.ext");
        Issue("rsa", "-newkey rsa:2048", "/CN=localhost/O=Ravelnet RSA", "localhost.ext");
        Issue("sni", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "/CN=sni.test", "sni.ext");
        Issue("client", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "/CN=client", "client.ext");
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key "
            "-out stranger.pem -subj /CN=stranger -days 30");
        Run("openssl pkey -in server.key -aes256 -passout \"pass:" + KeyPassword + "\" -out server-enc.key");
    }

    std::string File(const std::string& AName) const { return Dir.File(AName); }

    TTempFolder Dir;
    const std::string KeyPassword = "s3cret pass";

private:
    void Run(const std::string& ACommand) {
        int rc = 0;
        std::string out = RunShell("cd " + Dir.Path() + " && " + ACommand, &rc, 120);
        if (rc != 0) throw std::runtime_error("openssl failed: " + ACommand + "\n" + out);
    }
    void Issue(const std::string& AName, const std::string& AKey, const std::string& ASubject,
               const std::string& AExt) {
        Run("openssl req " + AKey + " -nodes -keyout " + AName + ".key -out " + AName + ".csr -subj \"" +
            ASubject + "\"");
        Run("openssl x509 -req -in " + AName +
            ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out " + AName + ".pem -extfile " + AExt);
    }
};

// `openssl s_server` on a free loopback port, its output in a file of the folder.
class TSServer {
public:
    TSServer(const TTLSFiles& AFiles, const std::vector<std::string>& AArgs,
             const std::string& ACert = "server") {
        Port = FreeTCPPort();
        FLog = AFiles.File("s_server" + std::to_string(Port) + ".log");
        std::vector<std::string> argv = {"/usr/bin/openssl",
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:" + std::to_string(Port),
                                         "-cert",
                                         AFiles.File(ACert + ".pem"),
                                         "-key",
                                         AFiles.File(ACert + ".key")};
        argv.insert(argv.end(), AArgs.begin(), AArgs.end());
        FProcess = std::make_unique<TServerProcess>(argv, FLog);
        WaitAccepting("127.0.0.1", Port, "openssl s_server");
    }
    std::string Output() const { return ReadTextFile(FLog); }

    uint16_t Port = 0;

private:
    std::string FLog;
    std::unique_ptr<TServerProcess> FProcess;
};

} // namespace jov::testing
