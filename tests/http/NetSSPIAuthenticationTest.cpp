/*
 * These tests exercise NTLM over SSPI from the bottom up: function table and package, then
 * credentials and client context, then the HTTP scheme objects, and finally a login against a
 * Python server. A context works through a credentials object, which works through a package, so
 * each lower object has to outlive the one above it. At scheme level, Next moves the exchange on
 * and Authentication computes the header value, with the server's challenge handed over through
 * SetAuthParams before the second value is computed. Tokens are compared whole with messages built
 * by NTLMType1Message and NTLMType3Message.
 */
#include <gtest/gtest.h>

#include <string>

#include "NetAuthTestSupport.h"
#include "NetPythonPeer.h"
#include "StringList.h"
#include "jovNetAuthenticationSSPI.h"
#include "jovNetCoderMIME.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetNTLM.h"

using namespace jov;
using jov::testing::THttpReply;
using jov::testing::THttpTestConnection;
using jov::testing::TPythonPeer;

// Python source, joined in this order into the one script that the last test's peer runs.
extern const char* const kNTLMPythonPrelude;
extern const char* const kNTLMServer;

namespace {

// Builds a minimal NTLM type 2 message: signature at offset 0, message type at 8, server challenge
// at 24, and zeros everywhere else. AServerChallenge should be 8 octets; the copy is not bounded,
// and more than 24 would run past the 48-octet buffer.
TNetBytes ChallengeMessage(const TNetBytes& AServerChallenge) {
    TNetBytes m(48, 0);
    // The count of 8 takes in the literal's terminating zero, which is part of the NTLM signature.
    std::copy_n("NTLMSSP", 8, m.begin());
    m[8] = 2;
    std::copy(AServerChallenge.begin(), AServerChallenge.end(), m.begin() + 24);
    return m;
}

// The list dies when this returns, while the tests call Authentication afterwards, so
// SetAuthParams must not rely on the pointer staying valid.
void SetChallenge(TNetAuthentication& AAuth, const std::string& ALine) {
    TStringList lines;
    lines.Add(ALine);
    AAuth.SetAuthParams(&lines);
}

} // namespace

TEST(NetSSPIAuthenticationTest, InterfaceLoadsOurProvider) {
    TSSPIInterface* intf = SSPIInterface();
    ASSERT_NE(intf, nullptr);
    EXPECT_TRUE(intf->IsAvailable());
    win::SecurityFunctionTableW& t = intf->FunctionTable();
    EXPECT_NE(t.EncryptMessage, nullptr); // taken from the library's exports
    TSSPINTLMPackage package;
    EXPECT_EQ(package.Name(), "NTLM");
    EXPECT_EQ(package.MaxToken(), win::NTLM_MAX_TOKEN);
    try {
        // The constructor itself looks the package up, so an unknown name throws here. The message
        // shows the same 32 bits twice, as signed decimal and as hex.
        TCustomSSPIPackage other("Kerberos");
        FAIL() << "no error";
    } catch (const ESSPIException& e) {
        EXPECT_EQ(e.Message(),
                  "SSPI QuerySecurityPackageInfoW returns error #-2146893051(0x80090305): The requested "
                  "security package does not exist");
    }
}

TEST(NetSSPIAuthenticationTest, StatusTexts) {
    EXPECT_EQ(SSPIStatusText(0), "Successfull API call");
    EXPECT_EQ(SSPIStatusText(win::SEC_E_INTERNAL_ERROR), "The Local Security Authority cannot be contacted");
    // The cast is needed because a hex literal above 0x7FFFFFFF is unsigned, whereas the status is
    // a signed 32-bit value.
    EXPECT_EQ(SSPIStatusText(static_cast<int32_t>(0x8009030C)), "The logon attempt failed");
    EXPECT_EQ(SSPIStatusText(static_cast<int32_t>(0x80090348)), "SEC_E_NO_KERB_KEY");
    // SEC_E_NO_CONTEXT, SEC_E_MUTUAL_AUTH_FAILED and an invented status have no text.
    for (uint32_t s : {0x80090361u, 0x80090363u, 0x8009FFFFu})
        EXPECT_EQ(SSPIStatusText(static_cast<int32_t>(s)), "Unknown error");
    // With status 0 the message is the bare call name, without the "returns error" wording.
    EXPECT_EQ(ESSPIException(0, "SomeCall").Message(), "SomeCall");
}

TEST(NetSSPIAuthenticationTest, CredentialsAndContextRules) {
    TSSPINTLMPackage package;
    TSSPIWinNTCredentials cred(&package);
    TSSPIClientConnectionContext ctx(&cred);
    TNetBytes token;
    try {
        ctx.GenerateInitialChallenge("", token);
        FAIL() << "no error";
    } catch (const ESSPIException& e) {
        EXPECT_EQ(e.Message(), "Do AcquireCredentialsHandle first");
    }
    try {
        cred.Handle();
        FAIL() << "no error";
    } catch (const ESSPIException& e) {
        EXPECT_EQ(e.Message(), "No credential handle acquired");
    }
    // The current user has no credentials here: the provider says so, as one without them does.
    try {
        cred.Acquire(scuOutBound);
        FAIL() << "no error";
    } catch (const ESSPIException& e) {
        EXPECT_EQ(e.Message(), "SSPI AcquireCredentialsHandleW returns error #-2146893042(0x8009030E): No "
                               "credentials are available in the security package");
    }
    // The password comes before the user name in this call. It also shows that the failed attempt
    // above leaves the object fit for another Acquire.
    cred.Acquire(scuOutBound, "DOM", "pw", "user");
    EXPECT_TRUE(cred.Acquired());
    try {
        cred.SetUse(scuBoth);
        FAIL() << "no error";
    } catch (const ESSPIException& e) {
        EXPECT_EQ(e.Message(), "Can not change credentials after handle aquired. Use Release first");
    }
    // Authenticated has three outcomes: it throws before a context exists, is false while the
    // status is SEC_I_CONTINUE_NEEDED, and is true once the reply to the challenge has been
    // generated.
    EXPECT_THROW(ctx.Authenticated(), ESSPIException); // no context yet
    ASSERT_TRUE(ctx.GenerateInitialChallenge("", token));
    EXPECT_EQ(ctx.Status(), win::SEC_I_CONTINUE_NEEDED);
    EXPECT_FALSE(ctx.Authenticated());
    EXPECT_EQ(token, NTLMType1Message("DOM", LocalComputerName()));
    ASSERT_TRUE(ctx.UpdateAndGenerateReply(ChallengeMessage(TNetBytes(8, 7)), token));
    // True here means only that the client's side is finished; no server has checked the type 3
    // message.
    EXPECT_TRUE(ctx.Authenticated());
    EXPECT_EQ(token, NTLMType3Message("DOM", LocalComputerName(), "user", TNetBytes(8, 7), "pw"));
    // A message that is no challenge is the provider's invalid token.
    ctx.GenerateInitialChallenge("", token);
    // The buffer has the same 48-octet length as a valid challenge but no signature or type, so it
    // is the content that gets refused.
    EXPECT_THROW(ctx.UpdateAndGenerateReply(TNetBytes(48, 0), token), ESSPIException);
    ctx.Release();
    EXPECT_EQ(ctx.Status(), win::SEC_E_INVALID_HANDLE);
    cred.Release();
    EXPECT_FALSE(cred.Acquired());
    // The same call threw while the handle was held; after Release it must pass, since an
    // exception here would fail the test.
    cred.SetUse(scuBoth);
}

TEST(NetSSPIAuthenticationTest, SchemeStepsWithExplicitCredentials) {
    TOwned<TNetSSPINTLMAuthentication> a = MakeOwned<TNetSSPINTLMAuthentication>();
    // Without a domain in the user name, the local computer name stands in. "CORP\alice" is then
    // split at the backslash into domain and user.
    EXPECT_EQ(a->Domain(), LocalComputerName());
    a->SetUsername("CORP\\alice");
    a->SetPassword("pw");
    EXPECT_EQ(a->Domain(), "CORP");
    EXPECT_EQ(a->Username(), "alice");
    EXPECT_FALSE(a->KeepAlive());
    EXPECT_EQ(a->Next(), wnDoRequest);
    EXPECT_EQ(a->CurrentStep(), 1);
    // NTLM authenticates a connection rather than a single request, so the connection has to stay
    // open once the steps have begun.
    EXPECT_TRUE(a->KeepAlive());
    std::string type1 = a->Authentication();
    ASSERT_EQ(type1.substr(0, 5), "NTLM ");
    EXPECT_EQ(TNetDecoderMIME::DecodeBytes(type1.substr(5)), NTLMType1Message("CORP", LocalComputerName()));
    EXPECT_EQ(a->Next(), wnDoRequest);
    SetChallenge(*a, "NTLM " + TNetEncoderMIME::EncodeBytes(ChallengeMessage(TNetBytes(8, 3))));
    std::string type3 = a->Authentication();
    EXPECT_EQ(a->CurrentStep(), 3);
    EXPECT_EQ(TNetDecoderMIME::DecodeBytes(type3.substr(5)),
              NTLMType3Message("CORP", LocalComputerName(), "alice", TNetBytes(8, 3), "pw"));
    // The client computes the value once more before it reads the next challenge: step 4; a further
    // 401 then fails and forgets the credentials.
    EXPECT_EQ(a->Authentication(), "");
    EXPECT_EQ(a->CurrentStep(), 4);
    EXPECT_EQ(a->Next(), wnFail);
    EXPECT_EQ(a->Username(), "");
    EXPECT_EQ(a->Password(), "");
    EXPECT_EQ(a->Domain(), LocalComputerName());

    // Without a challenge line at step 2: silent end and a reset.
    TOwned<TNetSSPINTLMAuthentication> b = MakeOwned<TNetSSPINTLMAuthentication>();
    b->SetUsername("DOM\\u");
    b->Next();
    b->Authentication();
    b->Next();
    EXPECT_THROW(b->Authentication(), ENetSilentException);
    EXPECT_EQ(b->CurrentStep(), 0);
}

TEST(NetSSPIAuthenticationTest, CurrentUserWithoutCredentials) {
    TOwned<TNetSSPINTLMAuthentication> a = MakeOwned<TNetSSPINTLMAuthentication>();
    // Next succeeds even without a user name; the lack of credentials shows only when the value is
    // computed.
    EXPECT_EQ(a->Next(), wnDoRequest);
    EXPECT_THROW(a->Authentication(), ESSPIException);
    // At the end of the steps without a user name, the program is asked.
    TOwned<TNetSSPINTLMAuthentication> b = MakeOwned<TNetSSPINTLMAuthentication>();
    b->SetUsername("D\\u");
    b->Next();
    b->Authentication();
    b->Next();
    SetChallenge(*b, "NTLM " + TNetEncoderMIME::EncodeBytes(ChallengeMessage(TNetBytes(8, 3))));
    b->Authentication();
    b->Authentication(); // step 3 -> 4
    ASSERT_EQ(b->CurrentStep(), 4);
    // With a name still set, step 4 ends in wnFail, as in the test above. Clearing it at this
    // point leads to wnAskTheProgram instead, and the steps start over from 0.
    b->SetUsername("");
    EXPECT_EQ(b->Next(), wnAskTheProgram);
    EXPECT_EQ(b->CurrentStep(), 0);
}

TEST(NetSSPIAuthenticationTest, NegotiateAnswersUnderItsOwnName) {
    TOwned<TNetAuthentication> a(FindAuthScheme("Negotiate")());
    a->SetUsername("D\\u");
    a->SetPassword("p");
    a->Next();
    EXPECT_EQ(a->Authentication().substr(0, 10), "Negotiate ");
    a->Next();
    TStringList lines;
    // The two lines carry different challenges, octets of 1 and of 9, so the type 3 message
    // reveals which was used. The NTLM line comes first so that simply taking the first line would
    // fail.
    lines.Add("NTLM " + TNetEncoderMIME::EncodeBytes(ChallengeMessage(TNetBytes(8, 1))));
    lines.Add("Negotiate " + TNetEncoderMIME::EncodeBytes(ChallengeMessage(TNetBytes(8, 9))));
    a->SetAuthParams(&lines);
    std::string answer = a->Authentication();
    ASSERT_EQ(answer.substr(0, 10), "Negotiate ");
    // The answer is to the challenge sent under "Negotiate".
    EXPECT_EQ(TNetDecoderMIME::DecodeBytes(answer.substr(10)),
              NTLMType3Message("D", LocalComputerName(), "u", TNetBytes(8, 9), "p"));
}

TEST(NetSSPIAuthenticationTest, SchemeAgainstAVerifyingServer) {
    TPythonPeer server(std::string(kNTLMPythonPrelude) + kNTLMServer);
    const int port = server.ReadPort();
    THttpTestConnection conn(port);
    THttpReply r = conn.Get("/");
    ASSERT_EQ(r.Status, 401);
    TOwned<TNetAuthentication> a(FindAuthScheme("NTLM")());
    a->SetUsername("WORK\\alice");
    a->SetPassword("S3cret!pass");
    // Two rounds on the same connection: the first answers the plain 401 with the type 1 message,
    // the second answers the challenge in the reply to that with type 3. Each reply, kept in r,
    // supplies the header for the next round.
    for (int i = 0; i < 2; ++i) {
        TStringList lines;
        lines.Add(r.Header("WWW-Authenticate"));
        a->SetAuthParams(&lines);
        ASSERT_EQ(a->Next(), wnDoRequest);
        r = conn.Get("/", "Authorization: " + a->Authentication() + "\r\n");
    }
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "v1 WORK alice " + UpperCase(LocalComputerName()));
}
