/*
 * Checks the JSON text that JWT headers and payloads write and the base64url segments made from
 * it. Most checks compare exact text, because the order of the claims, the choice between number
 * and string and the escapes are all part of what gets signed. The last test takes the opposite
 * way and lets Python decode a header and a payload, so that it is their meaning that is compared.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "jovHTTP_JWT_Classes.h"
#include "jovHTTP_JWT_Helpers.h"

namespace jov {
namespace {

TEST(JWTClaims, HeaderText) {
    TjovHTTP_JWTHeader h;
    h.alg = jwtRS256;
    EXPECT_EQ(h.JSONText(), R"({"alg":"RS256","typ":"JWT"})");
    h.alg = jwtNone;
    h.typ.clear();
    h.kid = "k\"1";
    // An empty alg and typ are still written, whereas kid appears only when set, as the first text
    // without it shows. The quote inside kid is escaped.
    EXPECT_EQ(h.JSONText(), R"({"alg":"","typ":"","kid":"k\"1"})");
    TjovHTTP_JWTHeader copy;
    copy.Assign(&h);
    EXPECT_EQ(copy.JSONText(), h.JSONText());
}

TEST(JWTClaims, PayloadTextTable) {
    struct Case {
        const char* what;
        void (*fill)(TjovHTTP_JWTPayload&);
        const char* json;
    } cases[] = {
        {"empty", [](TjovHTTP_JWTPayload&) {}, "{}"},
        {"only positive times",
         [](TjovHTTP_JWTPayload& p) {
             // Times of zero or less count as not set and are left out, so of the three only exp
             // remains.
             p.iat = 0;
             p.exp = 1;
             p.nbf = -5;
         },
         R"({"exp":1})"},
        {"claim order",
         [](TjovHTTP_JWTPayload& p) {
             // Set in the reverse of the expected order: the text follows the fixed order of the
             // claims, not the order of assignment.
             p.nbf = 3;
             p.exp = 2;
             p.iat = 1;
             p.jti = "j";
             p.aud = "a";
             p.sub = "s";
             p.iss = "i";
         },
         R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})"},
        {"64-bit time", [](TjovHTTP_JWTPayload& p) { p.exp = 4102444800LL * 3; }, R"({"exp":12307334400})"},
        {"JSON-like text stays a string",
         [](TjovHTTP_JWTPayload& p) {
             // Text that looks like an object or array is quoted and escaped, so a claim's value
             // cannot add claims of its own.
             p.sub = R"({"admin":true})";
             p.iss = "[1]";
         },
         R"({"iss":"[1]","sub":"{\"admin\":true}"})"},
        {"escapes", [](TjovHTTP_JWTPayload& p) { p.sub = "a/b\n\xC3\xB6"; }, R"({"sub":"a\/b\n\u00F6"})"},
        {"free pair kinds",
         [](TjovHTTP_JWTPayload& p) {
             // A text that is wholly a boolean or a 64-bit integer is written as such; anything
             // else stays a string. So 42 loses its quotes and 4x keeps them; the smallest 64-bit
             // value is a number, while 9223372036854775808, one above the largest, stays text.
             p.AddKeyValue("b", "true");
             p.AddKeyValue("n", "42");
             p.AddKeyValue("s", "4x");
             p.AddKeyValue("f", false);
             p.AddKeyValue("neg", "-9223372036854775808");
             p.AddKeyValue("big", "9223372036854775808");
             p.AddKeyValue("o", "{\"x\":1}");
         },
         R"({"b":true,"n":42,"s":"4x","f":false,"neg":-9223372036854775808,"big":"9223372036854775808","o":"{\"x\":1}"})"},
        {"free pair replaces a claim in place",
         [](TjovHTTP_JWTPayload& p) {
             p.iss = "me";
             p.sub = "x";
             p.AddKeyValue("iss", "you");
         },
         R"({"iss":"you","sub":"x"})"},
        {"free pair of another kind replaces a claim",
         [](TjovHTTP_JWTPayload& p) {
             p.iat = 5;
             // The pair takes the place of the claim although the number turns into a string, so
             // the name appears only once.
             p.AddKeyValue("iat", "soon");
             p.AddKeyValue("x", "a=b");
         },
         R"({"iat":"soon","x":"a=b"})"},
        {"free pair name is escaped", [](TjovHTTP_JWTPayload& p) { p.AddKeyValue("a\"b", "1"); },
         R"({"a\"b":1})"},
    };
    for (const auto& c : cases) {
        TjovHTTP_JWTPayload p;
        c.fill(p);
        EXPECT_EQ(p.JSONText(), c.json) << c.what;
        // Asking again gives the same text (the claims are written anew each time).
        EXPECT_EQ(p.JSONText(), c.json) << c.what;
    }
    // The two bytes of {} encode to e30 and one padding sign, which JWT segments leave out.
    EXPECT_EQ(EncodeJWTSegment(TjovHTTP_JWTPayload().JSONText()), "e30");
}

TEST(JWTClaims, AssignCopiesClaimsButNotExpiry) {
    TjovHTTP_JWTPayload a, b;
    a.iss = "i";
    a.sub = "s";
    a.aud = "a";
    a.jti = "j";
    a.iat = 1;
    a.exp = 2;
    a.nbf = 3;
    a.Expiry = 60;
    b.Expiry = 7;
    b.Assign(&a);
    EXPECT_EQ(b.JSONText(), a.JSONText());
    // Expiry is a setting for signing and not a claim, so b keeps its own 7.
    EXPECT_EQ(b.Expiry, 7);
    b.ClearKeyValues();
    a.AddKeyValue("x", "1");
    a.ClearKeyValues();
    EXPECT_EQ(a.JSONText(), b.JSONText());
}

TEST(JWTClaims, PythonReadsTheSegments) {
    TjovHTTP_JWTHeader h;
    h.alg = jwtHS256;
    h.kid = "key/1";
    TjovHTTP_JWTPayload p;
    p.sub = "[not json";
    p.iss = "J\xC3\xB6rg \"q\" \\";
    p.exp = 5000000000LL;
    p.AddKeyValue("admin", true);
    p.AddKeyValue("we\"ird", "{raw}");
    // The token goes into the shell command without quotes, which works because base64url text and
    // the dot contain nothing the shell treats specially.
    const std::string token = EncodeJWTSegment(h.JSONText()) + "." + EncodeJWTSegment(p.JSONText());
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys,json,base64\n"
        "for s in sys.argv[1].split(\".\"):\n"
        "  print(json.dumps(json.loads(base64.urlsafe_b64decode(s+\"=\"*(-len(s)%4))),sort_keys=True))' " +
        token;
    std::string out;
    // If the command cannot be started, out stays empty and the comparison below fails.
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[1024];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    // Python sorts the keys and writes the o-umlaut as an escape, so this order differs from the
    // one in the token.
    EXPECT_EQ(out, "{\"alg\": \"HS256\", \"kid\": \"key/1\", \"typ\": \"JWT\"}\n"
                   "{\"admin\": true, \"exp\": 5000000000, \"iss\": \"J\\u00f6rg \\\"q\\\" \\\\\", \"sub\": "
                   "\"[not json\", "
                   "\"we\\\"ird\": \"{raw}\"}\n");
}

} // namespace
} // namespace jov
