/*
 * Checks URI handling with tables of inputs and expected results: splitting text into parts,
 * putting the parts together again, turning back-slashes into slashes, and percent-encoding and
 * decoding. A TNetURI is filled by its constructor or by SetURI, its public fields may then be
 * changed, and composing builds the text from their current values, raising when the protocol or
 * host is empty. The encoders and decoders are static and work on UTF-8 strings, with an optional
 * other encoding for the escaped bytes. The last test covers the character helpers for UTF-16 and
 * UTF-8 text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Unicode.h"
#include "jovNetURI.h"
#include "jovNetUriUtils.h"

using namespace jov;

namespace {

// One input and the parts expected from it. Path runs up to and including the last slash, Document
// is what follows, and Params and Bookmark come without their ? and #. A missing part is an empty
// string, except that a URI with a host and no path gets "/".
struct SplitCase {
    const char* input;
    const char* protocol;
    const char* username;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* document;
    const char* params;
    const char* bookmark;
    // Set when the host stood in a pair of square brackets; the brackets themselves are not kept
    // in host.
    bool ipv6;
};

void ExpectSplit(const TNetURI& u, const SplitCase& c) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(u.Protocol, c.protocol);
    EXPECT_EQ(u.Username, c.username);
    EXPECT_EQ(u.Password, c.password);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.Path, c.path);
    EXPECT_EQ(u.Document, c.document);
    EXPECT_EQ(u.Params, c.params);
    EXPECT_EQ(u.Bookmark, c.bookmark);
    EXPECT_EQ(u.IPVersion, c.ipv6 ? Net_IPv6 : Net_IPv4);
}

} // namespace

TEST(NetURI, SplitsTextIntoParts) {
    // Which separator counts is the point of many rows. User info ends at the last @, so "a@b@h"
    // has the user "a@b"; its first colon starts the password, so "u:p:q" gives "p:q". A password
    // without a user is dropped. The port starts at the first colon after the host and keeps the
    // rest, as in "8080:9". A # in front of the ? marks no fragment, so "a#b?c" has the document
    // "a#b". Slashes inside the query do not extend the path.
    const SplitCase cases[] = {
        {"http://user:pw@[::1]:8080/a/b.html?x=1#top", "http", "user", "pw", "::1", "8080", "/a/", "b.html", "x=1",
         "top", true},
        {"http://host", "http", "", "", "host", "", "/", "", "", "", false},
        {"/a/b?c", "", "", "", "", "", "/a/", "b", "c", "", false},
        {"http://a@b@h/", "http", "a@b", "", "h", "", "/", "", "", "", false},
        {"http://@h/", "http", "", "", "h", "", "/", "", "", "", false},
        {"http://:secret@h/", "http", "", "", "h", "", "/", "", "", "", false},
        {"http://u:@h/", "http", "u", "", "h", "", "/", "", "", "", false},
        {"ftp://u:p:q@h:21/x", "ftp", "u", "p:q", "h", "21", "/", "x", "", "", false},
        {"http://h:8080:9/d", "http", "", "", "h", "8080:9", "/", "d", "", "", false},
        {"http://h?q#f", "http", "", "", "h", "", "/", "", "q", "f", false},
        {"http://h#f?g", "http", "", "", "h#f", "", "/", "", "g", "", false},
        {"http://h/p/#f", "http", "", "", "h", "", "/p/", "", "", "f", false},
        {"http://h/a?b/c", "http", "", "", "h", "", "/", "a", "b/c", "", false},
        {"http://[fe80::1%25eth0]/", "http", "", "", "fe80::1%25eth0", "", "/", "", "", "", true},
        {"http://[::1]x:81/", "http", "", "", "::1", "81", "/", "", "", "", true},
        {"http://]h[:1/", "http", "", "", "]h[", "1", "/", "", "", "", false},
        {"http://[::1/", "http", "", "", "[", ":1", "/", "", "", "", false},
        {"doc.html", "", "", "", "", "", "", "doc.html", "", "", false},
        {"a#b?c", "", "", "", "", "", "", "a#b", "c", "", false},
        {"dir/#frag", "", "", "", "", "", "dir/", "", "", "frag", false},
        {"", "", "", "", "", "", "", "", "", "", false},
        // A scheme counts only at the start of the text.
        {"/login?next=http://other.host/", "", "", "", "", "", "/", "login", "next=http://other.host/", "", false},
        {"/r/http://evil/x", "", "", "", "", "", "/r/http://evil/", "x", "", "", false},
        {"1http://h/", "", "", "", "", "", "1http://h/", "", "", "", false},
        {"://h/x", "", "", "", "", "", "://h/", "x", "", "", false},
        {"svn+ssh.v-2://h/x", "svn+ssh.v-2", "", "", "h", "", "/", "x", "", "", false},
        // Back-slashes stand for slashes up to the query or fragment.
        {"http:\\\\host\\dir\\f.txt?a=\\b#\\c", "http", "", "", "host", "", "/dir/", "f.txt", "a=\\b", "\\c", false},
        {"\\dir\\f?next=http:\\\\x\\y", "", "", "", "", "", "/dir/", "f", "next=http:\\\\x\\y", "", false},
    };
    for (const SplitCase& c : cases) {
        TNetURI u(c.input);
        ExpectSplit(u, c);
        // Setting a new text clears what the last one left behind.
        TNetURI reused("https://old:pw@[::2]:1/z/y?q#b");
        // The object held an IPv6 host and a value in every part, so anything SetURI fails to
        // reset shows up against the same expectations.
        reused.SetURI(c.input);
        ExpectSplit(reused, c);
    }
}

TEST(NetURI, ReadsBackWithoutUserInfoAndFragment) {
    const std::string full = "http://user:pw@[::1]:8080/a/b.html?x=1#top";
    TNetURI u(full);
    // Host holds "::1" without brackets, so composing has to put them back; otherwise the colons
    // of the address would mix with the one before the port.
    EXPECT_EQ(u.URI(), "http://[::1]:8080/a/b.html?x=1");
    EXPECT_EQ(u.GetFullURI({ofAuthInfo, ofBookmark}), full);
    EXPECT_EQ(u.GetFullURI({ofBookmark}), "http://[::1]:8080/a/b.html?x=1#top");
    EXPECT_EQ(u.GetFullURI({ofAuthInfo}), "http://user:pw@[::1]:8080/a/b.html?x=1");
    EXPECT_EQ(u.GetPathAndParams(), "/a/b.html?x=1");

    // Parts changed after parsing show up in the rebuilt text.
    u.Password.clear();
    // Emptying a part also removes its separator: no ":" after the user and no "?" after the
    // document.
    u.Params.clear();
    u.Host = "example.org";
    // Changed together with Host, so that the two fields go on describing the same host.
    u.IPVersion = Net_IPv4;
    // Called without options, GetFullURI includes both user info and fragment.
    EXPECT_EQ(u.GetFullURI(), "http://user@example.org:8080/a/b.html#top");
    EXPECT_EQ(u.GetPathAndParams(), "/a/b.html");
}

// The protocol is matched without regard to case but written back as given. The port is compared
// as text, so "80" is dropped for http while "080" stays. A default counts for its own protocol
// alone: 443 stays with http, and 80 with https. For ws and wss the port is kept.
TEST(NetURI, DefaultPortOfTheProtocolIsLeftOut) {
    const struct {
        const char* input;
        const char* composed;
    } cases[] = {
        {"HTTPS://h:443/", "HTTPS://h/"},
        {"https://h:80/", "https://h:80/"},
        {"ws://h:80/", "ws://h:80/"},
        {"Http://h:80/x", "Http://h/x"},
        {"http://h:080/", "http://h:080/"},
        {"http://h:443/", "http://h:443/"},
        {"ftp://h:21/f", "ftp://h/f"},
        {"ftp://h:2121/f", "ftp://h:2121/f"},
        {"wss://h:443/", "wss://h:443/"},
        {"http://[::1]:80/", "http://[::1]/"},
    };
    for (const auto& c : cases) EXPECT_EQ(TNetURI(c.input).URI(), c.composed) << c.input;
}

// The protocol is checked before the host, so the empty text, which lacks both, reports the
// protocol.
TEST(NetURI, ComposingNeedsProtocolAndHost) {
    const struct {
        const char* input;
        const char* message;
    } cases[] = {
        {"/a/b?c", "Protocol field is empty"},
        {"", "Protocol field is empty"},
        {"http:///path", "Host field is empty"},
        {"http://user@/", "Host field is empty"},
    };
    for (const auto& c : cases) {
        TNetURI u(c.input);
        // Tries the three ways of composing in turn; each must raise with the same message.
        for (int round = 0; round < 3; ++round) {
            try {
                if (round == 0) (void)u.URI();
                if (round == 1) (void)u.GetFullURI();
                if (round == 2) (void)TNetURI::URLEncode(c.input);
                // Reached when nothing was raised, so a missing exception counts as a failure.
                ADD_FAILURE() << c.input << " composed";
            } catch (const ENetURIException& e) {
                EXPECT_EQ(e.Message(), c.message) << c.input;
            }
        }
    }
    // The exception belongs to the socket layer's family.
    EXPECT_THROW((void)TNetURI("x").URI(), ENetException);
}

// Works on the string in place and stops at the first ? or #, so back-slashes in a query or
// fragment survive. Text in front of a colon is left alone too: "a\b:c\d" becomes "a\b:c/d". A
// colon inside the query does not count for this.
TEST(NetURI, NormalizePathTurnsBackSlashesIntoSlashes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"http://h\\a?x=\\y#\\z", "http://h/a?x=\\y#\\z"},
        {"\\a\\b#c\\d", "/a/b#c\\d"},
        {"C:\\dir\\file.txt", "C:/dir/file.txt"},
        {"x:\\", "x:/"},
        {"a\\b:c\\d", "a\\b:c/d"},
        {"\\p?u=http:\\\\h\\q", "/p?u=http:\\\\h\\q"},
        {"", ""},
        {"\\", "/"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        TNetURI::NormalizePath(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// An escape takes two characters after %, or four after %u, and vanishes whole if they are no
// number: "%4g1" leaves "1" and "%uzzzzA" leaves "A". A short escape still counts, so "%4" at the
// end gives the byte 04, and in "%4 x" the space is used up as the second character. A plus sign
// stays a plus sign.
TEST(NetURI, URLDecodeDropsMalformedEscapes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a%20b", "a b"},
        {"%u00e9", "\xC3\xA9"},
        {"%U20AC", "\xE2\x82\xAC"},
        {"%zz", ""},
        {"x%", "x"},
        {"%4", std::string("\x04", 1)},
        {"a+b", "a+b"},
        {"%41%42%43", "ABC"},
        {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
        {"%4g1", "1"},
        {"%u12", "\x12"},
        {"%uzzzzA", "A"},
        {"%4 x", "\x04x"},
        {"%00", std::string(1, '\0')},
        {"100%", "100"},
        // A character that no byte can hold keeps its encoded form.
        {"\xE2\x82\xAC %E2%82%AC", "\xE2\x82\xAC \xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(TNetURI::URLDecode(c.in), c.out) << c.in;

    // A character up to U+00FF adds its own byte, so text read as 8-bit characters gives back its bytes.
    const std::string wire8bit = Latin1ToUTF8("caf\xC3\xA9");
    // Latin1ToUTF8 has turned the bytes C3 and A9 into two separate characters. Decoding gives
    // each back as one byte, and the pair is then read as UTF-8 for a single letter.
    EXPECT_EQ(TNetURI::URLDecode(wire8bit), "caf\xC3\xA9");
    // The escape bytes go through the chosen encoding.
    EXPECT_EQ(TNetURI::URLDecode("caf%E9", Shared8BitEncoding()), "caf\xC3\xA9");
    EXPECT_EQ(TNetURI::URLDecode("%u00e9", SharedUTF16LEEncoding()), "\xC3\xA9");
}

// The two encoders differ in the plus sign, which params keep and a path writes as %2B. An escape
// that is already complete stays, so "%41" is not encoded twice, while a % without two hex digits
// after it becomes %25: "%4g" turns into "%254g". Characters beyond ASCII are escaped byte by
// byte.
TEST(NetURI, ParamsAndPathEncode) {
    const struct {
        std::string in;
        std::string params;
        std::string path;
    } cases[] = {
        {"a b&c=d+e", "a%20b&c=d+e", "a%20b&c=d%2Be"},
        {"100%", "100%25", "100%25"},
        {"%41", "%41", "%41"},
        {"%4", "%254", "%254"},
        {"%4g", "%254g", "%254g"},
        {"\xC3\xA9", "%C3%A9", "%C3%A9"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80", "%F0%9F%98%80"},
        {"*<>#%\"{}|\\^[]`", "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60", "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
        {"&=?/;!$'(),:@~-_.", "&=?/;!$'(),:@~-_.", "&=?/;!$'(),:@~-_."},
        {std::string("\x01\t\n \x7F", 5), "%01%09%0A%20\x7F", "%01%09%0A%20\x7F"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TNetURI::ParamsEncode(c.in), c.params) << c.in;
        EXPECT_EQ(TNetURI::PathEncode(c.in), c.path) << c.in;
        // What the encoders write decodes back to the source (existing escapes aside).
        if (c.in.find('%') == std::string::npos) {
            // Inputs with a percent sign are left out, because an existing "%41" would come back
            // as "A".
            EXPECT_EQ(TNetURI::URLDecode(c.params), c.in) << c.in;
        }
    }
    // In the 8-bit encoding the accented letter is the single byte E9. The euro sign has no place
    // there and becomes a question mark, which is escaped as %3F.
    EXPECT_EQ(TNetURI::ParamsEncode("caf\xC3\xA9 \xE2\x82\xAC", Shared8BitEncoding()), "caf%E9%20%3F");
}

TEST(NetURI, URLEncodeCodesPathDocumentAndQuery) {
    // The plus sign shows which rule applies where: %2B in the document, unchanged in the query.
    // User info and fragment are gone, as in the text from URI().
    EXPECT_EQ(TNetURI::URLEncode("http://u:p@h:81/a b/c+d.html?q=a b+c&r=%41#frag"),
              "http://h:81/a%20b/c%2Bd.html?q=a%20b+c&r=%41");
    EXPECT_EQ(TNetURI::URLEncode("https://h/\xC3\xA9t\xC3\xA9"), "https://h/%C3%A9t%C3%A9");
    EXPECT_EQ(TNetURI::URLEncode("http://h"), "http://h/");
}

TEST(NetUriUtils, CharacterHelpers) {
    // Indexes into UTF-16 text count from 1. The emoji takes units 3 and 4, so "z" is at 5, and 0
    // and 6 are both out of range.
    const std::u16string text = u"a\u00e9\U0001F600z";
    EXPECT_EQ(CharLengthAt(text, 1), 1);
    EXPECT_EQ(CharLengthAt(text, 2), 1);
    EXPECT_EQ(CharLengthAt(text, 3), 2);
    EXPECT_EQ(CharLengthAt(text, 5), 1);
    EXPECT_EQ(CodePointAt(text, 3), U'\U0001F600');
    EXPECT_EQ(CodePointAt(text, 4), char32_t(0xDE00)); // the low half on its own
    EXPECT_EQ(CodePointAt(text, 2), U'\u00e9');
    // A high half with no low half after it counts as one unit and is returned as it stands,
    // without an error.
    const std::u16string lone = u"\xD800x";
    EXPECT_EQ(CharLengthAt(lone, 1), 1);
    EXPECT_EQ(CodePointAt(lone, 1), char32_t(0xD800));
    for (int bad : {0, -1, 6}) {
        EXPECT_THROW(CharLengthAt(text, bad), EArgumentOutOfRangeException);
        EXPECT_THROW(CodePointAt(text, bad), EArgumentOutOfRangeException);
    }

    const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";
    // Indexes into UTF-8 text are byte offsets from 0, but the length is still given in UTF-16
    // units: the emoji at offset 3 takes four bytes and yields 2, and the accented letter at
    // offset 1 takes two bytes and yields 1.
    EXPECT_EQ(CharLengthAt(utf8, 0), 1);
    EXPECT_EQ(CharLengthAt(utf8, 1), 1);
    EXPECT_EQ(CharLengthAt(utf8, 3), 2);
    EXPECT_EQ(CodePointAt(utf8, 3), U'\U0001F600');
    EXPECT_THROW(CodePointAt(utf8, utf8.size()), EArgumentOutOfRangeException);

    // Compares whole characters and not bytes, so a letter stored as two bytes is found.
    EXPECT_TRUE(StringHasChar("*<>\xC3\xA9", U'\u00e9'));
    EXPECT_TRUE(StringHasChar("*<>", U'<'));
    EXPECT_FALSE(StringHasChar("*<>", U'a'));
    EXPECT_FALSE(StringHasChar("", U'a'));
}
