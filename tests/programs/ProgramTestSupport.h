// Support for the tests of the server program: a configuration folder made by scripts/genkeys with a
// settings override (the port), tokens minted by PyJWT with its keys, a python3-websockets client, curl.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "NetPythonPeer.h"
#include "NetServerTestSupport.h"
#include "ShellTestSupport.h"

namespace jov::testing {

const std::string kRepoDir = std::string(JOV_FIXTURES_DIR) + "/../..";

inline void WriteFile(const std::string& AName, const std::string& AText) {
    std::ofstream f(AName, std::ios::binary | std::ios::trunc);
    f << AText;
}

inline int ModeOf(const std::string& APath) {
    struct stat st {};
    if (::stat(APath.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// A fresh folder; removed when the object goes.
class TTempFolder {
public:
    TTempFolder() {
        char tmpl[] = "/tmp/jov-prog-XXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TTempFolder() { Shell("rm -rf " + Quote(Path)); }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    std::string Path;
};

// Runs scripts/genkeys into AFolder; its output.
inline std::string GenerateKeys(const std::string& AFolder) {
    return Shell("RAVELNET_CONFIG_DIR=" + Quote(AFolder) + " " + Quote(kRepoDir + "/scripts/genkeys") +
                 " 2>&1");
}

// The settings override of the window: the port it starts on, and optionally another ES public key file.
inline void WritePortOverride(const std::string& AFolder, int APort, const std::string& AESKeyFile = "") {
    std::string text = "{\"txtDefaultPort\": {\"Text\": \"" + std::to_string(APort) + "\"}";
    if (!AESKeyFile.empty())
        text += ", \"JWTServer\": {\"JWTOptions\": {\"Algorithms\": {\"ES\": {\"PublicKeyFile\": \"" +
                AESKeyFile + "\"}}}}";
    WriteFile(AFolder + "/FJWT_Server.json", text + "}\n");
}

// The client window's settings override: the server port it connects to, and optionally another ES
// private key file.
inline void WriteClientOverride(const std::string& AFolder, int APort, const std::string& AESKeyFile = "") {
    std::string text = "{\"FRMJWT_Client\": {\"ServerPort\": " + std::to_string(APort) + "}";
    if (!AESKeyFile.empty())
        text += ", \"JWTClient\": {\"JWTOptions\": {\"Algorithms\": {\"ES\": {\"PrivateKeyFile\": \"" +
                AESKeyFile + "\"}}}}";
    WriteFile(AFolder + "/FJWT_Client.json", text + "}\n");
}

// ES384 and ES512 sign on their own curves (P-384, P-521): pairs for them beside the generated ones.
inline void GenerateCurveKeys(const std::string& AFolder) {
    for (const char* c : {"384", "521"}) {
        const std::string pre = Quote(AFolder + "/jwt_ec" + c);
        Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-" + std::string(c) + " -out " +
              pre + "_private.pem 2>/dev/null && openssl pkey -in " + pre + "_private.pem -pubout -out " +
              pre + "_public.pem 2>/dev/null");
    }
}

// What the minting script printed for one token: the token and its decoded header and payload.
struct TMinted {
    std::string Token, Header, Payload;
};

// Mints, with the keys of the configuration folder (argument 1) and the secret (argument 2), one line
// "name token header payload" per token: every algorithm family (ES384 and ES512 on their own curves), a
// token with a very large claim, and tokens that must be refused (among them ES384 and ES512 signed with
// the P-256 key, which PyJWT allows).
inline constexpr const char* kMintScript = R"PY(
import sys, time, jwt, base64
folder, secret = sys.argv[1], sys.argv[2]
rsa = open(folder + "/jwt_rsa_private.pem").read()
ec = open(folder + "/jwt_ec_private.pem").read()
T = int(time.time())
claims = {"iss": "talmira", "iat": T - 5, "nbf": T - 5, "exp": T + 600}
def seg(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4)).decode()
def out(name, tok):
    h, p = (tok.split(".") + ["", ""])[:2]
    try:
        print(name, tok, seg(h), seg(p))
    except Exception:
        print(name, tok, "-", "-")
curve = {"256": ec, "384": open(folder + "/jwt_ec384_private.pem").read(),
         "512": open(folder + "/jwt_ec521_private.pem").read()}
for bits in ("256", "384", "512"):
    out("HS" + bits, jwt.encode(claims, secret, algorithm="HS" + bits))
    out("RS" + bits, jwt.encode(claims, rsa, algorithm="RS" + bits))
    out("ES" + bits, jwt.encode(claims, curve[bits], algorithm="ES" + bits))
out("ES384p256", jwt.encode(claims, ec, algorithm="ES384"))
out("ES512p256", jwt.encode(claims, ec, algorithm="ES512"))
# About 7 KB of token: far beyond a usual one, within the 8 KB cap on one request line.
out("HSlarge", jwt.encode(dict(claims, sub="x" * 5000), secret, algorithm="HS256"))
out("wrongsecret", jwt.encode(claims, secret + "!", algorithm="HS256"))
out("expired", jwt.encode({"iss": "talmira", "iat": T - 700, "nbf": T - 700, "exp": T - 100}, secret,
                          algorithm="HS256"))
out("notyet", jwt.encode(dict(claims, nbf=T + 3600), secret, algorithm="HS256"))
out("twoparts", "eyJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJ0YWxtaXJhIn0")
out("nonsense", "not-a-token")
print("done")
sys.stdout.flush()
)PY";

inline std::map<std::string, TMinted> MintTokens(const std::string& AFolder, const std::string& ASecret) {
    TPythonPeer mint(kMintScript, {AFolder, ASecret});
    std::map<std::string, TMinted> tokens;
    for (;;) {
        std::istringstream line(mint.ReadLine());
        std::string name;
        line >> name;
        if (name == "done") break;
        TMinted m;
        line >> m.Token >> m.Header >> m.Payload;
        tokens[name] = m;
    }
    return tokens;
}

// A python3-websockets client driven by lines on its standard input (arguments: host, port):
//   NAME TOKEN          one upgrade ("-": no Authorization line) -> "NAME admitted FIRST-MESSAGE" or
//                       "NAME refused REASON"
//   many N TOKEN        N upgrades at once                       -> "many K" (K got "JWT Token Successful")
inline constexpr const char* kClientScript = R"PY(
import asyncio, sys, websockets
host, port = sys.argv[1], int(sys.argv[2])
async def one(name, token):
    headers = {} if token == "-" else {"Authorization": "Bearer " + token}
    try:
        async with websockets.connect("ws://%s:%d/" % (host, port), extra_headers=headers,
                                      open_timeout=15, close_timeout=2, max_size=None) as ws:
            msg = await asyncio.wait_for(ws.recv(), 15)
            return "%s admitted %s" % (name, msg)
    except Exception as e:
        return "%s refused %s" % (name, type(e).__name__)
async def main():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        w = line.split()
        if w[0] == "many":
            res = await asyncio.gather(*[one("c%d" % i, w[2]) for i in range(int(w[1]))])
            print("many", sum(1 for r in res if r.endswith(" admitted JWT Token Successful")))
        else:
            print(await one(w[0], w[1]))
        sys.stdout.flush()
asyncio.run(main())
)PY";

struct TCurlReply {
    int Status = 0;
    std::string Body;
};

inline TCurlReply Curl(const std::string& AArgs) {
    TTempFolder dir;
    const std::string body = dir.Path + "/body";
    TCurlReply r;
    const std::string code =
        Shell("curl -s --max-time 20 -o " + Quote(body) + " -w '%{http_code}' " + AArgs + " 2>/dev/null");
    r.Status = std::atoi(code.c_str());
    r.Body = ReadFile(body);
    return r;
}

} // namespace jov::testing
