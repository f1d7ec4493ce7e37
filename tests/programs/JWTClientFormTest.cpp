// The client program's window made in the test process (offscreen): its controls, settings and default
// validity window, the claims it builds (across midnight, after 2038, non-ASCII issuers), its tokens
// checked by PyJWT for every algorithm, and its tokens and PyJWT's tokens with the same claims admitted by
// the server program's window in the same process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DateTime.h"
#include "Exceptions.h"
#include "FJWT_Client.h"
#include "FJWT_Server.h"
#include "ProgramTestSupport.h"
#include "TestSupport.h"
#include "Vcl.h"
#include "jovHTTP_JWT_Helpers.h"
#include "jovHTTP_JWT_Server.h"

namespace jov {
namespace {

using namespace jov::testing;

constexpr const char* kSecret = "plum-418-lid-harbor";
// What the socket layer says when nobody listens on the port.
constexpr const char* kRefusedText = "Socket Error # 10061 Connection refused.";

std::vector<std::string> LinesOf(TMemo& AMemo) {
    std::vector<std::string> lines;
    TStrings* l = AMemo.Lines();
    for (int i = 0; i < l->Count(); ++i)
        lines.push_back(l->Strings(i));
    return lines;
}

std::string Shown(TMemo& AMemo) {
    std::string s;
    for (const std::string& l : LinesOf(AMemo))
        s += l.substr(0, 200) + "\n";
    return s;
}

bool WaitForLineCount(TMemo& AMemo, size_t ACount, int ATimeoutMS = 20000) {
    return Application->ProcessMessagesUntil([&] { return LinesOf(AMemo).size() >= ACount; }, ATimeoutMS);
}

std::string Hex(const std::string& AText) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : AText) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

std::string B64URL(const std::string& AText) {
    return Base64ToBase64URL(BytesToBase64Text(TNetBytes(AText.begin(), AText.end())));
}

// PyJWT on standard input, one command a line; KEY is "secret:TEXT" or a PEM file:
//   verify ALG KEY TOKEN     -> "ok ISS-AS-UTF8-HEX IAT NBF EXP" or "fail ERROR"
//   mint ALG KEY CLAIMS-B64  -> the token PyJWT signs for those claims (base64url of their JSON)
//   claims JSON-B64          -> "ok ISS-AS-UTF8-HEX NBF EXP" of a JSON text as Python reads it
constexpr const char* kPyJWT = R"PY(
import base64, json, sys, jwt
def key(k):
    return k[7:] if k.startswith("secret:") else open(k).read()
for line in sys.stdin:
    w = line.split()
    try:
        if w[0] == "verify":
            c = jwt.decode(w[3], key(w[2]), algorithms=[w[1]], options={"require": ["iat", "nbf", "exp"]})
            print("ok", c["iss"].encode("utf-8").hex(), c["iat"], c["nbf"], c["exp"])
        elif w[0] == "mint":
            claims = json.loads(base64.urlsafe_b64decode(w[3] + "=" * (-len(w[3]) % 4)).decode("utf-8"))
            print(jwt.encode(claims, key(w[2]), algorithm=w[1]))
        elif w[0] == "claims":
            c = json.loads(base64.urlsafe_b64decode(w[1] + "=" * (-len(w[1]) % 4)).decode("utf-8"))
            print("ok", c["iss"].encode("utf-8").hex(), c["nbf"], c["exp"])
    except Exception as e:
        print("fail", type(e).__name__, str(e).replace("\n", " "))
    sys.stdout.flush()
)PY";

// The nine algorithms in the combo box's order, with the key each side uses. ES384 and ES512 sign on
// their own curves (P-384, P-521), whose keys the settings override names.
struct TAlgorithm {
    const char* Name;
    const char* PrivateKey; // "" for the HS secret
    const char* PublicKey;
    const char* ESFiles; // the curve's key files both windows take ("" keeps the stored P-256 pair)
};
const TAlgorithm kAlgorithms[] = {
    {"HS256", "", "", ""},
    {"HS384", "", "", ""},
    {"HS512", "", "", ""},
    {"RS256", "jwt_rsa_private.pem", "jwt_rsa_public.pem", ""},
    {"RS384", "jwt_rsa_private.pem", "jwt_rsa_public.pem", ""},
    {"RS512", "jwt_rsa_private.pem", "jwt_rsa_public.pem", ""},
    {"ES256", "jwt_ec_private.pem", "jwt_ec_public.pem", ""},
    {"ES384", "jwt_ec384_private.pem", "jwt_ec384_public.pem", "jwt_ec384"},
    {"ES512", "jwt_ec521_private.pem", "jwt_ec521_public.pem", "jwt_ec521"},
};

class JWTClientForm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Keys = new TTempFolder;
        GenerateKeys(Keys->Path);
        GenerateCurveKeys(Keys->Path);
    }
    static void TearDownTestSuite() {
        delete Keys;
        Keys = nullptr;
    }
    void TearDown() override {
        // Clients first: they may still be connected to a server window.
        std::stable_partition(FForms.begin(), FForms.end(),
                              [](TForm* f) { return dynamic_cast<TFRMJWT_Client*>(f) != nullptr; });
        for (TForm* f : FForms)
            Free(f);
        FForms.clear();
        unsetenv("RAVELNET_CONFIG_DIR");
    }

    // A client window whose configuration folder holds the keys; it connects to APort. AESFiles names
    // the curve's key pair ("jwt_ec384") both windows take, "" for the stored one.
    TFRMJWT_Client* MakeClient(int APort, const std::string& AESFiles = "", const std::string& AFolder = "") {
        const std::string folder = AFolder.empty() ? Keys->Path : AFolder;
        WriteClientOverride(folder, APort, AESFiles.empty() ? "" : AESFiles + "_private.pem");
        setenv("RAVELNET_CONFIG_DIR", folder.c_str(), 1);
        auto* f = New<TFRMJWT_Client>(nullptr);
        FForms.push_back(f);
        return f;
    }
    TFRMJWTServer* MakeServer(int& APort, const std::string& AESFiles = "") {
        APort = FreeTCPPort();
        WritePortOverride(Keys->Path, APort, AESFiles.empty() ? "" : AESFiles + "_public.pem");
        setenv("RAVELNET_CONFIG_DIR", Keys->Path.c_str(), 1);
        auto* f = New<TFRMJWTServer>(nullptr);
        FForms.push_back(f);
        EXPECT_TRUE(WaitForLineCount(*f->memoLog, 1));
        return f;
    }
    void FreeForm(TForm* AForm) {
        FForms.erase(std::find(FForms.begin(), FForms.end(), AForm));
        Free(AForm);
    }
    static std::string KeyArg(const TAlgorithm& A, bool APrivate) {
        const char* file = APrivate ? A.PrivateKey : A.PublicKey;
        return *file == '\0' ? std::string("secret:") + kSecret : Keys->Path + "/" + file;
    }
    static void Pick(TFRMJWT_Client& AForm, const std::string& AAlgorithm) {
        TStrings* items = AForm.cboAlgorithm->Items();
        for (int i = 0; i < items->Count(); ++i)
            if (items->Strings(i) == AAlgorithm) return AForm.cboAlgorithm->SetItemIndex(i);
        ADD_FAILURE() << "no item " << AAlgorithm;
    }

    static inline TTempFolder* Keys = nullptr;

private:
    std::vector<TForm*> FForms;
};

TEST_F(JWTClientForm, WindowHasEveryControlTheStoredSettingsAndTheDefaultValidity) {
    const int64_t before = std::time(nullptr);
    TFRMJWT_Client* f = MakeClient(5430);
    const int64_t after = std::time(nullptr);
    EXPECT_EQ(f->Caption(), "jovWebSocket JWT Client");
    EXPECT_EQ(f->ClientWidth(), 638);
    EXPECT_EQ(f->ClientHeight(), 474);
    EXPECT_EQ(f->Position(), poScreenCenter);
    struct TCase {
        TControl* Control;
        const char* Name;
        TWinControl* Parent;
        const char* Text;
    };
    const TCase cases[] = {
        {f->pnlTop, "pnlTop", f, nullptr},
        {f->Label2, "Label2", f->pnlTop, "Algorithm"},
        {f->cboAlgorithm, "cboAlgorithm", f->pnlTop, "RS256"},
        {f->Label1, "Label1", f->pnlTop, "Issuer"},
        {f->txtIssuer, "txtIssuer", f->pnlTop, "talmira"},
        {f->Label4, "Label4", f->pnlTop, "Valid From"},
        {f->dateValidFrom, "dateValidFrom", f->pnlTop, nullptr},
        {f->timeValidFrom, "timeValidFrom", f->pnlTop, nullptr},
        {f->Label3, "Label3", f->pnlTop, "Expire at"},
        {f->dateExpiration, "dateExpiration", f->pnlTop, nullptr},
        {f->timeExpiration, "timeExpiration", f->pnlTop, nullptr},
        {f->btnOpenWebSocket, "btnOpenWebSocket", f->pnlTop, "Open WebSocket"},
        {f->btnCloseWebSocket, "btnCloseWebSocket", f->pnlTop, "Close WebSocket"},
        {f->Button1, "Button1", f->pnlTop, "Button1"},
        {f->memoLog, "memoLog", f, nullptr},
    };
    const std::vector<TControlInfo> shown = ListControls(*f);
    ASSERT_FALSE(shown.empty());
    const TControlInfo& client = shown.front();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_NE(c.Control, nullptr);
        EXPECT_EQ(c.Control->Name(), c.Name);
        EXPECT_EQ(c.Control->Parent(), c.Parent);
        if (c.Text != nullptr) {
            EXPECT_EQ(c.Control->Text(), c.Text);
        }
        // Shown, with a size, inside the window's client area.
        auto it =
            std::find_if(shown.begin(), shown.end(), [&](const TControlInfo& i) { return i.Name == c.Name; });
        ASSERT_NE(it, shown.end());
        EXPECT_GT(it->Width, 0);
        EXPECT_GT(it->Height, 0);
        EXPECT_GE(it->Left, client.Left);
        EXPECT_GE(it->Top, client.Top);
        EXPECT_LE(it->Left + it->Width, client.Left + client.Width);
        EXPECT_LE(it->Top + it->Height, client.Top + client.Height);
    }
    EXPECT_EQ(f->pnlTop->Align(), alTop);
    EXPECT_EQ(f->memoLog->Align(), alClient);
    EXPECT_TRUE(f->memoLog->ReadOnly());
    // The drop-down list of the nine algorithms, RS256 chosen.
    EXPECT_EQ(f->cboAlgorithm->Style(), csDropDownList);
    std::vector<std::string> items;
    for (int i = 0; i < f->cboAlgorithm->Items()->Count(); ++i)
        items.push_back(f->cboAlgorithm->Items()->Strings(i));
    EXPECT_EQ(items, (std::vector<std::string>{"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
                                               "ES384", "ES512"}));
    EXPECT_EQ(f->cboAlgorithm->ItemIndex(), 3);
    // Dates with up-down arrows, times of day.
    for (TDateTimePicker* p : {f->dateValidFrom, f->dateExpiration}) {
        EXPECT_EQ(p->Kind(), dtkDate);
        EXPECT_EQ(p->DateMode(), dmUpDown);
        EXPECT_FALSE(p->CalendarPopup());
    }
    EXPECT_EQ(f->timeValidFrom->Kind(), dtkTime);
    EXPECT_EQ(f->timeExpiration->Kind(), dtkTime);
    // Button1 does nothing; the two others have their handlers.
    EXPECT_FALSE(f->Button1->OnClick);
    EXPECT_TRUE(f->btnOpenWebSocket->OnClick);
    EXPECT_TRUE(f->btnCloseWebSocket->OnClick);
    EXPECT_EQ(f->ServerHost, "127.0.0.1");

    // The token's stored settings: no algorithm and no claims yet, the shared secret and both keys.
    TjovHTTP_JWT_Client_Options& o = f->JWTClient->JWTOptions();
    EXPECT_EQ(f->JWTClient->Owner(), f);
    EXPECT_EQ(o.Header().alg, jwtNone);
    EXPECT_EQ(o.Header().typ, "JWT");
    EXPECT_EQ(o.Payload().exp, 0);
    EXPECT_EQ(o.Payload().iat, 0);
    EXPECT_EQ(o.Payload().nbf, 0);
    EXPECT_EQ(o.Payload().Expiry, 0);
    EXPECT_EQ(o.Algorithms().HS().Secret, kSecret);
    // The key files' lines (the list ends each with CR LF).
    auto lines = [](std::string t) {
        t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
        return t;
    };
    EXPECT_EQ(lines(o.Algorithms().RS().PrivateKey().Text()), ReadFile(Keys->Path + "/jwt_rsa_private.pem"));
    EXPECT_EQ(lines(o.Algorithms().ES().PrivateKey().Text()), ReadFile(Keys->Path + "/jwt_ec_private.pem"));
    EXPECT_TRUE(LinesOf(*f->memoLog).empty()) << Shown(*f->memoLog);

    // Valid from now (to the second) for 600 seconds.
    const int64_t from = TFRMJWT_Client::PickedUnixTime(*f->dateValidFrom, *f->timeValidFrom);
    const int64_t to = TFRMJWT_Client::PickedUnixTime(*f->dateExpiration, *f->timeExpiration);
    EXPECT_GE(from, before);
    EXPECT_LE(from, after);
    EXPECT_EQ(to - from, 600);
}

// Key files that are missing or hold no private key: one line each; HS still signs, the others fail with
// the signer's message.
TEST_F(JWTClientForm, MissingOrBrokenKeyFilesAreOneLineEach) {
    TTempFolder folder;
    WriteFile(folder.Path + "/jwt_ec_private.pem", ReadFile(Keys->Path + "/jwt_ec_public.pem"));
    TFRMJWT_Client* f = MakeClient(5430, "", folder.Path);
    const std::vector<std::string> lines = LinesOf(*f->memoLog);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"#Key file not found: " + folder.Path + "/jwt_rsa_private.pem",
                                     "#Key file not readable: " + folder.Path +
                                         "/jwt_ec_private.pem: not a PEM private key"}));
    EXPECT_EQ(lines.size(), 2u);
    Pick(*f, "HS256");
    f->BuildClaims(Now());
    EXPECT_NE(f->JWTClient->Sign(), "");
    for (const char* alg : {"RS256", "ES256"}) {
        Pick(*f, alg);
        f->BuildClaims(Now());
        try {
            f->JWTClient->Sign();
            ADD_FAILURE() << alg << " signed without a key";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Unable to load private key") << alg;
        }
    }
}

// The validity window is two whole local date-times split into the pickers: near midnight its end is on
// the next day (time of day + 600 s alone would wrap to a token that expired before it was made).
TEST_F(JWTClientForm, ValidityWindowNearMidnightEndsOnTheNextDay) {
    TFRMJWT_Client* f = MakeClient(5430);
    struct TCase {
        const char* Zone;
        TDateTime From;
        TDateTime To;
    };
    const TCase cases[] = {
        {"UTC", EncodeDateTime(2026, 12, 17, 23, 55, 0, 0), EncodeDateTime(2026, 12, 18, 0, 5, 0, 0)},
        {"UTC", EncodeDateTime(2026, 12, 31, 23, 59, 59, 0), EncodeDateTime(2027, 1, 1, 0, 9, 59, 0)},
        {"UTC", EncodeDateTime(2028, 2, 28, 23, 50, 0, 0), EncodeDateTime(2028, 2, 29, 0, 0, 0, 0)},
        {"Asia/Tokyo", EncodeDateTime(2026, 6, 30, 23, 58, 30, 0), EncodeDateTime(2026, 7, 1, 0, 8, 30, 0)},
        {"UTC", EncodeDateTime(2026, 12, 17, 12, 0, 0, 0), EncodeDateTime(2026, 12, 17, 12, 10, 0, 0)},
    };
    for (const TCase& c : cases) {
        jov::test::TimeZoneScope zone(c.Zone);
        SCOPED_TRACE(FormatDateTime("yyyy-mm-dd hh:nn:ss", c.From));
        f->SetValidity(c.From);
        EXPECT_DOUBLE_EQ(f->dateExpiration->Date(), DateOf(c.To));
        EXPECT_DOUBLE_EQ(f->timeExpiration->Time(), TimeOf(c.To));
        EXPECT_DOUBLE_EQ(f->dateValidFrom->Date(), DateOf(c.From));
        f->BuildClaims(c.From);
        const TjovHTTP_JWTPayload& p = f->JWTClient->JWTOptions().Payload();
        EXPECT_EQ(p.exp - p.nbf, 600);
        EXPECT_EQ(p.nbf, DateTimeToUnix(c.From, false));
        EXPECT_EQ(p.iat, p.nbf);
    }
}

// Claims are 64-bit Unix seconds of the picked local date-times: after 2038 and after 2106 they stay what
// they are, in the JSON text and as PyJWT reads them.
TEST_F(JWTClientForm, ClaimsAre64BitUnixSecondsPastTheYear2038) {
    jov::test::TimeZoneScope zone("UTC");
    TFRMJWT_Client* f = MakeClient(5430);
    Pick(*f, "HS256");
    struct TCase {
        TDateTime Exp;
        int64_t Unix;
    };
    const TCase cases[] = {
        {EncodeDateTime(2038, 1, 19, 3, 14, 8, 0), 2147483648LL},
        {EncodeDateTime(2040, 2, 29, 12, 0, 0, 0), 2214129600LL},
        {EncodeDateTime(2106, 2, 7, 6, 28, 16, 0), 4294967296LL},
    };
    TPythonPeer pyjwt(kPyJWT);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Unix);
        f->SetValidity(Now());
        f->dateExpiration->SetDateTime(c.Exp);
        f->timeExpiration->SetDateTime(c.Exp);
        f->BuildClaims(Now());
        const TjovHTTP_JWTPayload& p = f->JWTClient->JWTOptions().Payload();
        EXPECT_EQ(p.exp, c.Unix);
        const std::string token = f->JWTClient->Sign();
        const std::string payload =
            DecodeJWTSegment(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
        EXPECT_NE(payload.find("\"exp\":" + std::to_string(c.Unix)), std::string::npos) << payload;
        pyjwt.WriteLine("verify HS256 secret:" + std::string(kSecret) + " " + token);
        EXPECT_EQ(pyjwt.ReadLine(), "ok " + Hex("talmira") + " " + std::to_string(p.iat) + " " +
                                        std::to_string(p.nbf) + " " + std::to_string(c.Unix));
    }
}

// Every algorithm of the list signs a token that PyJWT verifies with the public half, with the claims
// the window shows; an issuer with letters beyond ASCII is signed as UTF-8 and reads back the same.
TEST_F(JWTClientForm, EveryAlgorithmSignsATokenPyJWTAcceptsWithTheSameClaims) {
    TPythonPeer pyjwt(kPyJWT);
    for (const TAlgorithm& a : kAlgorithms) {
        SCOPED_TRACE(a.Name);
        TFRMJWT_Client* f = MakeClient(5430, a.ESFiles);
        Pick(*f, a.Name);
        for (const std::string issuer :
             {"talmira", "Zoë Łukasz", "\"quoted\" / back\\slash \xF0\x9F\x94\x91"}) {
            f->txtIssuer->SetText(issuer);
            f->BuildClaims(Now());
            const TjovHTTP_JWTPayload& p = f->JWTClient->JWTOptions().Payload();
            EXPECT_EQ(JWTAlgorithmToText(f->JWTClient->JWTOptions().Header().alg), a.Name);
            const std::string token = f->JWTClient->Sign();
            ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
            pyjwt.WriteLine(std::string("verify ") + a.Name + " " + KeyArg(a, false) + " " + token);
            EXPECT_EQ(pyjwt.ReadLine(), "ok " + Hex(issuer) + " " + std::to_string(p.iat) + " " +
                                            std::to_string(p.nbf) + " " + std::to_string(p.exp));
        }
        FreeForm(f);
    }
}

// The claims the window builds, signed by the window and by PyJWT, go to the server program's window in
// this process through a python3-websockets client: both are admitted for every algorithm, and the
// server logs the same claims for both.
TEST_F(JWTClientForm, ServerWindowAdmitsTheClientsTokensAndPyJWTsWithTheSameClaims) {
    TPythonPeer pyjwt(kPyJWT);
    for (const std::string es : {"", "jwt_ec384", "jwt_ec521"}) {
        SCOPED_TRACE(es);
        int port = 0;
        TFRMJWTServer* server = MakeServer(port, es);
        TFRMJWT_Client* client = MakeClient(port, es);
        TPythonPeer ws(kClientScript, {"127.0.0.1", std::to_string(port)});
        for (const TAlgorithm& a : kAlgorithms) {
            if (es != a.ESFiles) continue;
            SCOPED_TRACE(a.Name);
            Pick(*client, a.Name);
            client->txtIssuer->SetText("Zoë Łukasz");
            client->BuildClaims(Now());
            const std::string ours = client->JWTClient->Sign();
            const std::string claims = client->JWTClient->JWTOptions().Payload().JSONText();
            pyjwt.WriteLine(std::string("mint ") + a.Name + " " + KeyArg(a, true) + " " + B64URL(claims));
            const std::string theirs = pyjwt.ReadLine();
            ASSERT_EQ(std::count(theirs.begin(), theirs.end(), '.'), 2) << theirs;
            for (const std::string& token : {ours, theirs}) {
                const size_t before = LinesOf(*server->memoLog).size();
                ws.WriteLine(std::string(a.Name) + " " + token);
                EXPECT_EQ(ws.ReadLine(), std::string(a.Name) + " admitted JWT Token Successful");
                ASSERT_TRUE(WaitForLineCount(*server->memoLog, before + 1)) << Shown(*server->memoLog);
                const std::string logged = LinesOf(*server->memoLog).back();
                ASSERT_EQ(logged.rfind("#Valid JWT: ", 0), 0u) << logged;
                // The payload as the server decoded it: the same claims, the issuer as UTF-8.
                const std::string payload = logged.substr(logged.find("} {") + 2);
                const TjovHTTP_JWTPayload& p = client->JWTClient->JWTOptions().Payload();
                pyjwt.WriteLine("claims " + B64URL(payload));
                EXPECT_EQ(pyjwt.ReadLine(), "ok " + Hex("Zoë Łukasz") + " " + std::to_string(p.nbf) + " " +
                                                std::to_string(p.exp))
                    << payload;
            }
        }
        FreeForm(client);
        FreeForm(server);
    }
}

// ---- the whole road: the client window clicks "Open WebSocket" against the server window ----

// Lets whatever is still on its way arrive, so a test can say that nothing more came.
void Settle(int AMS = 300) {
    Application->ProcessMessagesUntil([] { return false; }, AMS);
}

std::vector<std::string> Road(const std::string& AGreeting = "JWT Token Successful") {
    return {"#connected", AGreeting, "#disconnected"};
}

// With the stored settings (RS256, "talmira", now .. now + 600 s) one click gives the connect, the
// server's greeting and the disconnect on the client, and one valid token on the server.
TEST_F(JWTClientForm, OpenWebSocketWithTheDefaultsConnectsIsGreetedAndDisconnects) {
    int port = 0;
    TFRMJWTServer* server = MakeServer(port);
    TFRMJWT_Client* client = MakeClient(port);
    client->btnOpenWebSocket->Click();
    ASSERT_TRUE(WaitForLineCount(*client->memoLog, 3)) << Shown(*client->memoLog);
    ASSERT_TRUE(WaitForLineCount(*server->memoLog, 2)) << Shown(*server->memoLog);
    Settle();
    EXPECT_EQ(LinesOf(*client->memoLog), Road());
    const std::vector<std::string> logged = LinesOf(*server->memoLog);
    ASSERT_EQ(logged.size(), 2u) << Shown(*server->memoLog);
    const TjovHTTP_JWTPayload& p = client->JWTClient->JWTOptions().Payload();
    EXPECT_EQ(logged[1], "#Valid JWT: {\"alg\":\"RS256\",\"typ\":\"JWT\"} {\"iss\":\"talmira\",\"iat\":" +
                             std::to_string(p.iat) + ",\"exp\":" + std::to_string(p.exp) +
                             ",\"nbf\":" + std::to_string(p.nbf) + "}");
    EXPECT_EQ(p.exp - p.nbf, 600);
    // The token went as "Authorization: Bearer", through the linked JWT component.
    EXPECT_EQ(client->WSClient->Authentication()->Token()->AuthName, "Bearer");
    EXPECT_EQ(client->WSClient->Authentication()->Token()->JWT, client->JWTClient);
    EXPECT_FALSE(client->WSClient->Authentication()->URL()->Enabled);
    EXPECT_EQ(client->WSClient->Host, "127.0.0.1");
    EXPECT_EQ(client->WSClient->Port, port);

    // An issuer far longer than usual, with letters beyond ASCII (a token of about 6 KB, within the
    // server's cap on one request line): the server decodes exactly the claims the client wrote.
    std::string issuer;
    for (int i = 0; i < 200; ++i)
        issuer += "Zoë Łukasz ";
    client->txtIssuer->SetText(issuer);
    client->memoLog->Lines()->Clear();
    client->btnOpenWebSocket->Click();
    ASSERT_TRUE(WaitForLineCount(*client->memoLog, 3)) << Shown(*client->memoLog);
    ASSERT_TRUE(WaitForLineCount(*server->memoLog, 3)) << Shown(*server->memoLog);
    Settle();
    EXPECT_EQ(LinesOf(*client->memoLog), Road());
    EXPECT_EQ(LinesOf(*server->memoLog).back(), "#Valid JWT: {\"alg\":\"RS256\",\"typ\":\"JWT\"} " +
                                                    client->JWTClient->JWTOptions().Payload().JSONText());
}

// Every algorithm of the list, on the curves ES384 and ES512 need.
TEST_F(JWTClientForm, EveryAlgorithmGoesTheWholeRoad) {
    for (const std::string es : {"", "jwt_ec384", "jwt_ec521"}) {
        SCOPED_TRACE(es);
        int port = 0;
        TFRMJWTServer* server = MakeServer(port, es);
        TFRMJWT_Client* client = MakeClient(port, es);
        for (const TAlgorithm& a : kAlgorithms) {
            if (es != a.ESFiles) continue;
            SCOPED_TRACE(a.Name);
            client->memoLog->Lines()->Clear();
            const size_t before = LinesOf(*server->memoLog).size();
            Pick(*client, a.Name);
            client->btnOpenWebSocket->Click();
            ASSERT_TRUE(WaitForLineCount(*client->memoLog, 3)) << Shown(*client->memoLog);
            ASSERT_TRUE(WaitForLineCount(*server->memoLog, before + 1)) << Shown(*server->memoLog);
            Settle(100);
            EXPECT_EQ(LinesOf(*client->memoLog), Road());
            EXPECT_EQ(
                LinesOf(*server->memoLog).back().rfind(std::string("#Valid JWT: {\"alg\":\"") + a.Name, 0),
                0u)
                << LinesOf(*server->memoLog).back();
        }
        FreeForm(client);
        FreeForm(server);
    }
}

// An expiry in the past: the server refuses the token, the client logs one exception and nothing else.
TEST_F(JWTClientForm, AnExpiryInThePastIsRefusedWithOneExceptionLine) {
    int port = 0;
    TFRMJWTServer* server = MakeServer(port);
    TFRMJWT_Client* client = MakeClient(port);
    const TDateTime past = IncSecond(Now(), -120);
    client->dateExpiration->SetDateTime(past);
    client->timeExpiration->SetDateTime(past);
    client->btnOpenWebSocket->Click();
    ASSERT_TRUE(WaitForLineCount(*client->memoLog, 1)) << Shown(*client->memoLog);
    ASSERT_TRUE(WaitForLineCount(*server->memoLog, 2)) << Shown(*server->memoLog);
    Settle(500);
    const std::vector<std::string> lines = LinesOf(*client->memoLog);
    ASSERT_EQ(lines.size(), 1u) << Shown(*client->memoLog);
    EXPECT_EQ(lines[0].rfind("#exception: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("#exception: ").size());
    ASSERT_EQ(LinesOf(*server->memoLog).size(), 2u) << Shown(*server->memoLog);
    EXPECT_EQ(LinesOf(*server->memoLog)[1].rfind("#Invalid JWT: ", 0), 0u) << Shown(*server->memoLog);

    // The next click with a valid window goes through.
    client->memoLog->Lines()->Clear();
    client->SetValidity(Now());
    client->btnOpenWebSocket->Click();
    ASSERT_TRUE(WaitForLineCount(*client->memoLog, 3)) << Shown(*client->memoLog);
    EXPECT_EQ(LinesOf(*client->memoLog), Road());
}

// Nobody listens: one line, "JWT Error" and the socket error's text; "Close WebSocket" while not
// connected logs nothing.
TEST_F(JWTClientForm, NoServerIsOneJWTErrorLineAndCloseWhileNotConnectedLogsNothing) {
    const int port = FreeTCPPort();
    TFRMJWT_Client* client = MakeClient(port);
    client->btnCloseWebSocket->Click();
    Settle();
    EXPECT_TRUE(LinesOf(*client->memoLog).empty()) << Shown(*client->memoLog);
    client->btnOpenWebSocket->Click();
    ASSERT_TRUE(WaitForLineCount(*client->memoLog, 1));
    Settle(500);
    const std::vector<std::string> lines = LinesOf(*client->memoLog);
    ASSERT_EQ(lines.size(), 1u) << Shown(*client->memoLog);
    EXPECT_EQ(lines[0], "#exception: JWT Error " + std::string(kRefusedText)) << lines[0];
    client->btnCloseWebSocket->Click();
    Settle();
    EXPECT_EQ(LinesOf(*client->memoLog).size(), 1u) << Shown(*client->memoLog);
}

// Ten clicks in a row, each after the last road ended: ten connections, each greeted, nothing left over.
TEST_F(JWTClientForm, TenClicksInARowAreTenConnections) {
    int port = 0;
    TFRMJWTServer* server = MakeServer(port);
    TFRMJWT_Client* client = MakeClient(port);
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        client->btnOpenWebSocket->Click();
        ASSERT_TRUE(WaitForLineCount(*client->memoLog, 3 * static_cast<size_t>(i)))
            << Shown(*client->memoLog);
        for (const std::string& l : Road())
            expected.push_back(l);
    }
    ASSERT_TRUE(WaitForLineCount(*server->memoLog, 11)) << Shown(*server->memoLog);
    Settle();
    EXPECT_EQ(LinesOf(*client->memoLog), expected);
    int valid = 0;
    for (const std::string& l : LinesOf(*server->memoLog))
        valid += l.rfind("#Valid JWT: ", 0) == 0;
    EXPECT_EQ(valid, 10);
    EXPECT_EQ(client->WSClient->Connection(), nullptr);
    EXPECT_FALSE(client->WSClient->Active());
}

// Two client windows and the server window on one thread, clicked together: each client logs only its
// own road.
TEST_F(JWTClientForm, TwoClientWindowsOnOneThreadKeepTheirOwnLogs) {
    int port = 0;
    TFRMJWTServer* server = MakeServer(port);
    TFRMJWT_Client* a = MakeClient(port);
    TFRMJWT_Client* b = MakeClient(port);
    Pick(*b, "HS512");
    for (int round = 0; round < 3; ++round) {
        a->btnOpenWebSocket->Click();
        b->btnOpenWebSocket->Click();
        ASSERT_TRUE(WaitForLineCount(*a->memoLog, 3 * static_cast<size_t>(round + 1))) << Shown(*a->memoLog);
        ASSERT_TRUE(WaitForLineCount(*b->memoLog, 3 * static_cast<size_t>(round + 1))) << Shown(*b->memoLog);
    }
    ASSERT_TRUE(WaitForLineCount(*server->memoLog, 7)) << Shown(*server->memoLog);
    Settle();
    EXPECT_EQ(LinesOf(*a->memoLog).size(), 9u) << Shown(*a->memoLog);
    EXPECT_EQ(LinesOf(*b->memoLog).size(), 9u) << Shown(*b->memoLog);
    EXPECT_EQ(LinesOf(*server->memoLog).size(), 7u) << Shown(*server->memoLog);
}

} // namespace
} // namespace jov
