/*
 * Checks the NTLM hashes, the three messages of the handshake and the scheme object that steps
 * through them. Hashes and responses are compared with published values and with a Python
 * computation; the messages are taken apart with the small byte readers below. The scheme expects
 * a fixed order: Next moves to the following step, Authentication builds the header value for it,
 * and SetAuthParams supplies the server's challenge before the last message is built. A Python
 * server that verifies the answers finally runs the whole exchange over real connections. The
 * Python helper functions are one script text, put in front of each script that needs them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "NetAuthTestSupport.h"
#include "NetPythonPeer.h"
#include "StringList.h"
#include "jovNetAuthenticationNTLM.h"
#include "jovNetCoderMIME.h"
#include "jovNetFIPS.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetNTLM.h"

using namespace jov;
using jov::testing::THttpReply;
using jov::testing::THttpTestConnection;
using jov::testing::TPythonPeer;

namespace {

// Lower-case digits, as Python's hex() prints them, because results from both sides are compared
// as text.
std::string Hex(const TNetBytes& ABytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (uint8_t b : ABytes) {
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

// Takes two digits at a time; a single digit left at the end is ignored, and std::stoi throws if a
// pair does not start with a hex digit.
TNetBytes Unhex(const std::string& AHex) {
    TNetBytes out;
    for (size_t i = 0; i + 1 < AHex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(AHex.substr(i, 2), nullptr, 16)));
    return out;
}

// Little-endian, as the message fields are. The top byte is made unsigned before the shift, since
// a value of 0x80 or more shifted by 24 does not fit a signed int. The caller makes sure that four
// bytes exist at that place.
uint32_t U32(const TNetBytes& m, size_t at) {
    return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}
// Low byte first: the bytes 07 B2 give 0xB207.
uint16_t U16(const TNetBytes& m, size_t at) {
    return static_cast<uint16_t>(m[at] | (m[at + 1] << 8));
}

// The payload a security buffer of the message points at, bounds-checked.
TNetBytes Field(const TNetBytes& m, size_t at) {
    // A security buffer takes eight bytes: the length, the length again as the allocated size,
    // then the offset from the start of the message. For at = 12 these sit at 12, 14 and 16.
    uint16_t len = U16(m, at);
    EXPECT_EQ(U16(m, at + 2), len);
    uint32_t off = U32(m, at + 4);
    EXPECT_LE(off + len, m.size());
    // EXPECT_LE records a failure but goes on, so this return keeps the iterators below inside the
    // message.
    if (off + len > m.size()) return {};
    return TNetBytes(m.begin() + off, m.begin() + off + len);
}

// Right for ASCII only, where the UTF-16 unit is the character followed by a zero byte.
TNetBytes UTF16LE(const std::string& AAscii) {
    TNetBytes out;
    for (char c : AAscii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

} // namespace

// MD4 (the published test vectors) for the hashes that need it, and python3-ntlm-auth's DES. hashlib's
// OpenSSL 3 has no MD4, so the script carries its own.
extern const char* const kNTLMPythonPrelude;
// The extern declaration above gives the constant external linkage, which a const at namespace
// scope lacks by default. In the script, resp pads a 16-byte hash with zeros to 21 bytes, splits
// it into three 7-byte DES keys and encrypts the challenge with each, which makes a 24-byte
// response.
const char* const kNTLMPythonPrelude = R"PY(
import struct, hashlib, hmac, sys
def md4(data):
    def rol(v, s):
        v &= 0xffffffff
        return ((v << s) | (v >> (32 - s))) & 0xffffffff
    F = lambda x, y, z: (x & y) | (~x & z)
    G = lambda x, y, z: (x & y) | (x & z) | (y & z)
    H = lambda x, y, z: x ^ y ^ z
    rounds = [(F, list(range(16)), (3, 7, 11, 19), 0),
              (G, [0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15], (3, 5, 9, 13), 0x5a827999),
              (H, [0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15], (3, 9, 11, 15), 0x6ed9eba1)]
    msg = bytearray(data) + b"\x80"
    while len(msg) % 64 != 56:
        msg.append(0)
    msg += struct.pack("<Q", len(data) * 8)
    h = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476]
    for off in range(0, len(msg), 64):
        X = struct.unpack("<16I", msg[off:off + 64])
        s = list(h)
        for fn, order, shifts, const in rounds:
            for j, k in enumerate(order):
                t = (0, 3, 2, 1)[j % 4]
                s[t] = rol(s[t] + fn(s[(t + 1) % 4], s[(t + 2) % 4], s[(t + 3) % 4]) + X[k] + const, shifts[j % 4])
        h = [(a + b) & 0xffffffff for a, b in zip(h, s)]
    return struct.pack("<4I", *h)
assert md4(b"").hex() == "31d6cfe0d16ae931b73c59d7e0c089c0"
assert md4(b"abc").hex() == "a448017aaf21d8525fc10ae87aa6729d"
from ntlm_auth.des import DES
def des_blocks(key, data):
    return b"".join(DES(DES.key56_to_key64(key[i:i + 7])).encrypt(data) for i in range(0, len(key), 7))
def lm_hash(pw):
    up = "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in pw)
    b = up.encode("cp1252", errors="replace")[:14].ljust(14, b"\0")
    return des_blocks(b, b"KGS!@#$%")
def nt_hash(pw):
    return md4(pw.encode("utf-16-le"))
def resp(h, chal):
    return des_blocks(h.ljust(21, b"\0"), chal)
)PY";

TEST(NetNTLMTest, PublishedVectors) {
    // The NTLMv1 example of the protocol's documentation: password "Password", challenge 0123456789abcdef.
    const TNetBytes challenge = Unhex("0123456789abcdef");
    // The LM hash works on the upper-cased password, padded to 14 bytes and cut into two DES keys:
    // here "PASSWOR", and "D" followed by zeros.
    EXPECT_EQ(Hex(LMHash("Password")), "e50ad92fe673450930a80f8c0a5b027b");
    EXPECT_EQ(Hex(NTHash("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
    EXPECT_EQ(Hex(LMResponse("Password", challenge)), "98f0c4d0369b4567fea66138811999832e6e9354604419db");
    EXPECT_EQ(Hex(NTResponse("Password", challenge)), "6735bf6d1f9e8fd1349db357e055478bb3ca9f0a9375bbcb");
}

TEST(NetNTLMTest, ResponsesMatchAnIndependentComputation) {
    // Passwords around the LM limit of 14 bytes, empty, non-ASCII and far longer than usual.
    const std::vector<std::string> passwords = {"Password",         "",
                                                "SecREt01",         "exactly14chars",
                                                "fifteen chars!!",  "P\xC3\xA4sswort",
                                                "\xE2\x82\xAC uro", std::string(3000, 'x') + "end"};
    // Reads one password and challenge per line and answers with six columns. The flush is needed
    // because output to a pipe is buffered and the test would wait for an answer that has not been
    // sent.
    std::string script = std::string(kNTLMPythonPrelude) + R"PY(
for line in sys.stdin:
    pw, chal = line.rstrip("\n").split("\t")
    pw = bytes.fromhex(pw).decode("utf-8"); chal = bytes.fromhex(chal)
    nt = resp(nt_hash(pw), chal).hex()
    print(lm_hash(pw).hex(), nt_hash(pw).hex(), resp(lm_hash(pw), chal).hex(), nt, nt, nt, flush=True)
)PY";
    TPythonPeer py(script);
    const TNetBytes challenge = Unhex("a1b2c3d4e5f60718");
    for (const std::string& pw : passwords) {
        SCOPED_TRACE(pw.substr(0, 20));
        // The password travels as hex, so non-ASCII text and blanks cannot upset the tab-separated
        // line; the empty password is simply an empty first column.
        py.WriteLine(Hex(TNetBytes(pw.begin(), pw.end())) + "\t" + Hex(challenge));
        std::string want = py.ReadLine();
        // The authenticate message carries the NT response in both its LM and NT fields.
        const TNetBytes type3 = NTLMType3Message("d", "w", "u", challenge, pw);
        // The order must match the script's print: LM hash, NT hash, LM response, NT response,
        // then the LM field at offset 12 and the NT field at offset 20.
        std::string got = Hex(LMHash(pw)) + " " + Hex(NTHash(pw)) + " " + Hex(LMResponse(pw, challenge)) +
                          " " + Hex(NTResponse(pw, challenge)) + " " + Hex(Field(type3, 12)) + " " +
                          Hex(Field(type3, 20));
        EXPECT_EQ(got, want);
    }
}

TEST(NetNTLMTest, NegotiateMessageLayout) {
    TNetBytes m = NTLMType1Message("", "ws1");
    // 32 bytes of header and the three letters of "WS1".
    ASSERT_EQ(m.size(), 35u);
    // The length is given because the signature includes its NUL, which the plain constructor
    // would drop.
    EXPECT_EQ(std::string(m.begin(), m.begin() + 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(U32(m, 8), 1u);
    EXPECT_EQ(U32(m, 12), 0x0000B207u);
    EXPECT_EQ(U16(m, 16), 0);
    // The domain is empty, so both its buffer and that of the workstation point at 32, directly
    // behind the header.
    EXPECT_EQ(U32(m, 20), 32u);
    EXPECT_EQ(U16(m, 24), 3);
    EXPECT_EQ(U32(m, 28), 32u);
    EXPECT_EQ(std::string(m.begin() + 32, m.end()), "WS1");

    TNetBytes d = NTLMType1Message("dom\xC3\xA9", "w");
    // This message uses single-byte text in upper case. The letter outside ASCII, two bytes in
    // UTF-8, becomes a single "?", and the domain comes before the workstation.
    EXPECT_EQ(std::string(d.begin() + 32, d.end()), "DOM?W");
    // BuildNTLMType1 gives the same message as base64, the form that goes into the header.
    EXPECT_EQ(TNetDecoderMIME::DecodeBytes(BuildNTLMType1("", "ws1")), m);
}

TEST(NetNTLMTest, AuthenticateMessageLayout) {
    const TNetBytes challenge = Unhex("0123456789abcdef");
    TNetBytes m = NTLMType3Message("Domain", "Ws", "User", challenge, "Password");
    EXPECT_EQ(std::string(m.begin(), m.begin() + 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(U32(m, 8), 3u);
    EXPECT_EQ(U32(m, 16), 64u); // LM response right after the header
    // The LM field carries the NT response (the published one for this password and challenge), so
    // nothing made from the weak LM hash goes out.
    EXPECT_EQ(Hex(Field(m, 12)), "6735bf6d1f9e8fd1349db357e055478bb3ca9f0a9375bbcb");
    EXPECT_EQ(Hex(Field(m, 20)), "6735bf6d1f9e8fd1349db357e055478bb3ca9f0a9375bbcb");
    EXPECT_NE(Field(m, 12), LMResponse("Password", challenge));
    EXPECT_EQ(Field(m, 28), UTF16LE("DOMAIN"));
    EXPECT_EQ(Field(m, 36), UTF16LE("User")); // the user name keeps its case
    EXPECT_EQ(Field(m, 44), UTF16LE("WS"));
    // Payload in order, nothing after the workstation.
    EXPECT_EQ(U32(m, 24), 88u);
    EXPECT_EQ(U32(m, 32), 112u);
    EXPECT_EQ(U32(m, 48) + U16(m, 44), m.size());
    EXPECT_EQ(U16(m, 52), 0);
    EXPECT_EQ(U32(m, 56), m.size()); // the empty session key points at the end
    EXPECT_EQ(U32(m, 60), 0x00018205u);

    // Fields that do not fit the 16-bit lengths are refused instead of being cut.
    EXPECT_THROW(NTLMType3Message("d", "w", std::string(40000, 'u'), challenge, "p"), ENetException);
}

TEST(NetNTLMTest, ChallengeMessageIsChecked) {
    // The smallest message accepted: signature at 0, type 2 at offset 8, and the server challenge
    // in bytes 24 to 31.
    TNetBytes good(48, 0);
    // Copying 8 characters takes the literal's closing NUL along, which is part of the signature.
    std::copy_n("NTLMSSP", 8, good.begin());
    good[8] = 2;
    for (int i = 0; i < 8; ++i)
        good[24 + i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(Hex(NTLMServerChallenge(good)), "a0a1a2a3a4a5a6a7");
    // One byte short. A wrong length raises a different exception from a wrong signature or type,
    // so callers can tell the two apart.
    EXPECT_THROW(NTLMServerChallenge(TNetBytes(good.begin(), good.begin() + 47)), EAssertionFailed);
    TNetBytes wrongType = good;
    wrongType[8] = 3;
    EXPECT_THROW(NTLMServerChallenge(wrongType), ENetException);
    TNetBytes wrongSig = good;
    wrongSig[0] = 'X';
    EXPECT_THROW(NTLMServerChallenge(wrongSig), ENetException);
}

TEST(NetNTLMTest, SchemeSplitsTheUserName) {
    TOwned<TNetNTLMAuthentication> a = MakeOwned<TNetNTLMAuthentication>();
    a->SetUsername("CORP\\alice");
    EXPECT_EQ(a->Domain(), "CORP");
    EXPECT_EQ(a->User(), "alice");
    EXPECT_EQ(a->Username(), "CORP\\alice");
    a->SetUsername("bob");
    EXPECT_EQ(a->Domain(), "");
    EXPECT_EQ(a->User(), "bob");
    // The first backslash is the one that splits, so later ones stay in the user name. The case
    // before shows that a name without a domain clears the one set earlier.
    a->SetUsername("a\\b\\c");
    EXPECT_EQ(a->Domain(), "a");
    EXPECT_EQ(a->User(), "b\\c");
    EXPECT_EQ(a->Steps(), 3);
    EXPECT_TRUE(a->KeepAlive());
}

TEST(NetNTLMTest, SchemeStepsAndFailures) {
    TOwned<TNetNTLMAuthentication> a = MakeOwned<TNetNTLMAuthentication>();
    // Without a user name there is nothing to send, so the scheme asks for one and does not start
    // the exchange.
    EXPECT_EQ(a->Next(), wnAskTheProgram);
    a->SetUsername("u");
    a->SetPassword("p");
    EXPECT_EQ(a->Next(), wnDoRequest);
    EXPECT_EQ(a->CurrentStep(), 1);
    EXPECT_EQ(a->Authentication().substr(0, 5), "NTLM ");
    EXPECT_EQ(a->Next(), wnDoRequest);
    EXPECT_EQ(a->CurrentStep(), 2);
    // No challenge line: the request ends silently and the scheme starts over.
    EXPECT_THROW(a->Authentication(), ENetSilentException);
    EXPECT_EQ(a->CurrentStep(), 0);

    // Two calls, since the silent failure went back to step 0 and the challenge is answered in
    // step 2.
    a->Next();
    a->Next();
    TStringList lines;
    lines.Add("NTLM " + TNetEncoderMIME::EncodeBytes(TNetBytes(20, 1)));
    a->SetAuthParams(&lines);
    EXPECT_THROW(a->Authentication(), EAssertionFailed); // shorter than a challenge message
    // The assertion, unlike the missing challenge above, leaves the step at 2, so this call leads
    // to 3.
    a->Next();
    EXPECT_EQ(a->CurrentStep(), 3);
    // A 401 after the last message ends the exchange.
    EXPECT_EQ(a->Next(), wnFail);
    EXPECT_EQ(a->CurrentStep(), 0);
}

TEST(NetNTLMTest, ANewNegotiationAnswersItsOwnChallenge) {
    // Builds a challenge message whose eight challenge bytes all equal AFill, so an answer to the
    // wrong challenge is easy to spot.
    auto challengeLine = [](uint8_t AFill) {
        TNetBytes m(48, 0);
        std::copy_n("NTLMSSP", 8, m.begin());
        m[8] = 2;
        std::fill(m.begin() + 24, m.begin() + 32, AFill);
        TStringList* lines = new TStringList;
        lines->Add("NTLM " + TNetEncoderMIME::EncodeBytes(m));
        return std::unique_ptr<TStringList>(lines);
    };
    // Skips the five characters of "NTLM " and takes the NT response out of the decoded message.
    auto ntOf = [](const std::string& AValue) {
        TNetBytes m = TNetDecoderMIME::DecodeBytes(AValue.substr(5));
        return Hex(Field(m, 20));
    };
    TOwned<TNetNTLMAuthentication> a = MakeOwned<TNetNTLMAuthentication>();
    a->SetUsername("u");
    a->SetPassword("p");
    a->Next();
    a->Authentication();
    a->Next();
    // The list is destroyed at the end of this statement, before Authentication runs, so the
    // scheme cannot depend on it after the call.
    a->SetAuthParams(challengeLine(1).get());
    EXPECT_EQ(ntOf(a->Authentication()), Hex(NTResponse("p", TNetBytes(8, 1))));
    // The same step again answers the same challenge.
    EXPECT_EQ(ntOf(a->Authentication()), Hex(NTResponse("p", TNetBytes(8, 1))));
    // Moves to step 3; the call after it fails and resets the scheme, which makes the following
    // Next begin a new negotiation.
    a->Next();
    EXPECT_EQ(a->Next(), wnFail);
    // Started over: a new negotiate message, a new challenge, and the answer is to that one.
    a->Next();
    a->Authentication();
    a->Next();
    a->SetAuthParams(challengeLine(2).get());
    // A challenge kept from the first exchange would give the answer for bytes of 1 instead of 2.
    EXPECT_EQ(ntOf(a->Authentication()), Hex(NTResponse("p", TNetBytes(8, 2))));
}

TEST(NetNTLMTest, FIPSModeForbidsTheNTResponse) {
    if (!SetFIPSMode(true)) GTEST_SKIP() << "the crypto binding offers no FIPS mode here";
    EXPECT_THROW(NTResponse("p", TNetBytes(8, 0)), ENetFIPSAlgorithmNotAllowed);
    // Turned off again because other tests in the same process need NTResponse to work. The check
    // above is an EXPECT, so a failure there does not skip this line.
    SetFIPSMode(false);
}

// An NTLM server: "NTLM" challenge, then a challenge message with a random server challenge, then it
// checks the authenticate message (NTLMv1, NTLM2 session or NTLMv2 responses, user, domain) and answers
// 200 with what it read; an NTLMv1 answer reads "v1" when its LM field repeats the NT response and
// "v1+lm" when it carries the LM response. curl --ntlm checks the server; then the scheme runs against it.
extern const char* const kNTLMServer;
// The server keeps the challenge in the handler object, which lives as long as its connection, so
// both messages must arrive on the same one. The challenge is deleted after one check and cannot
// be answered twice. Port 0 lets the system pick a free port, which is printed as the first line.
const char* const kNTLMServer = R"PY(
import os, base64, hashlib, hmac, struct
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
USERS = {"alice": "S3cret!pass", "bob": "other"}
def field(m, at):
    ln, _, off = struct.unpack_from("<HHI", m, at)
    return m[off:off + ln]
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, code, header=None, body=b""):
        self.send_response(code)
        if header: self.send_header("WWW-Authenticate", header)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        a = self.headers.get("Authorization", "")
        if not a.startswith("NTLM "): return self.reply(401, "NTLM")
        m = base64.b64decode(a[5:])
        if m[:8] != b"NTLMSSP\0": return self.reply(400)
        kind = struct.unpack_from("<I", m, 8)[0]
        if kind == 1:
            self.chal = os.urandom(8)
            flags = 0x00028205 | (struct.unpack_from("<I", m, 12)[0] & 0x00080000)
            t2 = b"NTLMSSP\0" + struct.pack("<IHHII", 2, 0, 0, 48, flags) + self.chal + b"\0" * 8 + struct.pack("<HHI", 0, 0, 48)
            return self.reply(401, "NTLM " + base64.b64encode(t2).decode())
        if kind != 3 or not hasattr(self, "chal"): return self.reply(400)
        lm, nt = field(m, 12), field(m, 20)
        dom, user, ws = (field(m, at).decode("utf-16-le") for at in (28, 36, 44))
        pw = USERS.get(user)
        ok = False
        if pw is not None:
            if len(nt) == 24 and lm[8:] == b"\0" * 16 and lm[:8] != b"\0" * 8:
                ok = hmac.compare_digest(nt, resp(nt_hash(pw), hashlib.md5(self.chal + lm[:8]).digest()[:8]))
                kind = "ntlm2"
            elif len(nt) == 24:
                # With the LM response turned off a client repeats the NT response in the LM field.
                ok = hmac.compare_digest(nt, resp(nt_hash(pw), self.chal))
                kind = "v1" if lm == nt else "v1+lm" if lm == resp(lm_hash(pw), self.chal) else "v1?"
            else:
                key = hmac.new(nt_hash(pw), (user.upper() + dom).encode("utf-16-le"), "md5").digest()
                ok = hmac.compare_digest(nt[:16], hmac.new(key, self.chal + nt[16:], "md5").digest())
                kind = "v2"
        del self.chal
        if not ok: return self.reply(401, "NTLM")
        self.reply(200, None, ("%s %s %s %s" % (kind, dom, user, ws)).encode())
srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

TEST(NetNTLMTest, SchemeAgainstAVerifyingServer) {
    // The helper script comes first because the server calls its nt_hash, lm_hash and resp.
    TPythonPeer server(std::string(kNTLMPythonPrelude) + kNTLMServer);
    const int port = server.ReadPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The verifier accepts a widely used client.
    FILE* p =
        popen(("curl -s -o /dev/null -w '%{http_code}' --ntlm -u 'alice:S3cret!pass' " + url).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char code[8] = {};
    size_t n = fread(code, 1, 3, p);
    pclose(p);
    EXPECT_EQ(std::string(code, n), "200");

    // Two schemes on one thread, each on its own connection, interleaved.
    struct TClient {
        // NTLM authenticates a connection and not a single request, so a client has to send its
        // messages over the one it started with.
        std::unique_ptr<THttpTestConnection> Conn;
        TOwned<TNetNTLMAuthentication> Auth;
        // The latest reply; its WWW-Authenticate line is what the next step answers.
        THttpReply Last;
    };
    TClient c[2];
    const char* users[2] = {"dom\\alice", "bob"};
    const char* passwords[2] = {"S3cret!pass", "other"};
    for (int i = 0; i < 2; ++i) {
        c[i].Conn = std::make_unique<THttpTestConnection>(port);
        c[i].Auth = MakeOwned<TNetNTLMAuthentication>();
        c[i].Auth->SetUsername(users[i]);
        c[i].Auth->SetPassword(passwords[i]);
        c[i].Last = c[i].Conn->Get("/");
        ASSERT_EQ(c[i].Last.Status, 401);
    }
    // One turn of the handshake: hand over the server's line, move on, send the message. The
    // parameters go in first because Authentication reads the challenge from them.
    auto step = [&](TClient& cl) {
        TStringList lines;
        lines.Add(cl.Last.Header("WWW-Authenticate"));
        cl.Auth->SetAuthParams(&lines);
        EXPECT_EQ(cl.Auth->Next(), wnDoRequest);
        cl.Last = cl.Conn->Get("/", "Authorization: " + cl.Auth->Authentication() + "\r\n");
    };
    // Round 0 sends both negotiate messages and round 1 both answers. Each scheme thus waits with
    // its own challenge while the other is served, and a challenge shared between objects would
    // make the server refuse.
    for (int round = 0; round < 2; ++round)
        for (TClient& cl : c)
            step(cl);
    EXPECT_EQ(c[0].Last.Status, 200);
    EXPECT_EQ(c[1].Last.Status, 200);
    const std::string ws = UpperCase(LocalComputerName());
    // "v1" is the server's word for an LM field that repeats the NT response. The domain and
    // workstation arrive in upper case, the user name as it was typed.
    EXPECT_EQ(c[0].Last.Body, "v1 DOM alice " + ws);
    // Two blanks in a row, because the domain between them is empty.
    EXPECT_EQ(c[1].Last.Body, "v1  bob " + ws);

    // A wrong password: the server refuses, and the next decision gives up.
    THttpTestConnection conn(port);
    TOwned<TNetNTLMAuthentication> bad = MakeOwned<TNetNTLMAuthentication>();
    bad->SetUsername("alice");
    bad->SetPassword("wrong");
    // Conn stays empty here, as the connection is a local object that is used through the pointer
    // below.
    TClient cl{nullptr, std::move(bad), conn.Get("/")};
    THttpTestConnection* raw = &conn;
    // The same two rounds as above: first the negotiate message, then the answer made with the
    // wrong password.
    for (int i = 0; i < 2; ++i) {
        TStringList lines;
        lines.Add(cl.Last.Header("WWW-Authenticate"));
        cl.Auth->SetAuthParams(&lines);
        cl.Auth->Next();
        cl.Last = raw->Get("/", "Authorization: " + cl.Auth->Authentication() + "\r\n");
    }
    EXPECT_EQ(cl.Last.Status, 401);
    // The scheme does not see the refusal as final yet: this call still allows a request, and the
    // one after it gives up.
    EXPECT_EQ(cl.Auth->Next(), wnDoRequest); // to step 3
    EXPECT_EQ(cl.Auth->Next(), wnFail);
}
