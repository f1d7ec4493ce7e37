#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "NetPythonPeer.h"
#include "Streams.h"
#include "Unicode.h"
#include "jovNetCoderHeader.h"
#include "jovNetCoderQuotedPrintable.h"
#include "jovNetHeaderCoder2022JP.h"
#include "jovNetHeaderCoderBase.h"
#include "jovNetHeaderCoderNet.h"
#include "jovNetHeaderCoderPlain.h"

using namespace jov;
using jov::testing::TPythonPeer;

namespace {

std::string Hex(std::string_view ABytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char b : ABytes) {
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}
std::string Hex(const TNetBytes& ABytes) {
    return Hex(std::string_view(reinterpret_cast<const char*>(ABytes.data()), ABytes.size()));
}
std::string Unhex(const std::string& AHex) {
    std::string out;
    for (size_t i = 0; i + 1 < AHex.size(); i += 2)
        out += static_cast<char>(std::stoi(AHex.substr(i, 2), nullptr, 16));
    return out;
}

// Takes the Net coder out for the test's span, so the Plain and ISO-2022-JP coders are reached.
class TWithoutNetCoder {
public:
    TWithoutNetCoder() { RemoveHeaderCoder(TNetHeaderCoderNet::Instance()); }
    ~TWithoutNetCoder() { AddHeaderCoder(TNetHeaderCoderNet::Instance()); }
};

std::string QP(const std::string& AIn) {
    TOwned<TBytesStream> src = MakeOwned<TBytesStream>();
    src->Write(AIn.data(), static_cast<int64_t>(AIn.size()));
    src->SetPosition(0);
    TOwned<TBytesStream> dst = MakeOwned<TBytesStream>();
    TOwned<TNetEncoderQuotedPrintable> enc = MakeOwned<TNetEncoderQuotedPrintable>();
    enc->Encode(src.get(), dst.get());
    const TBytes& b = dst->Bytes();
    return std::string(b.begin(), b.begin() + dst->Size());
}

// The pieces of an encoded run, each from its opening text to its closing "?=".
std::vector<std::string> Pieces(const std::string& AText, const std::string& AOpening) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = AText.find(AOpening, pos)) != std::string::npos) {
        size_t end = AText.find("?=", pos + AOpening.size());
        out.push_back(AText.substr(pos, end + 2 - pos));
        pos = end + 2;
    }
    return out;
}

} // namespace

// ---- Registry ------------------------------------------------------------------------------------------

TEST(NetHeaderCoderTest, RegistryAsksTheLastRegisteredFirst) {
    EXPECT_EQ(HeaderCoderForCharSet("UTF-8"), TNetHeaderCoderNet::Instance());
    EXPECT_EQ(HeaderCoderForCharSet("ISO-2022-JP"), TNetHeaderCoderNet::Instance());
    EXPECT_EQ(HeaderCoderForCharSet("no-such-charset"), TNetHeaderCoderNet::Instance());
    AddHeaderCoder(TNetHeaderCoderPlain::Instance()); // already there: no second entry
    {
        TWithoutNetCoder without;
        EXPECT_EQ(HeaderCoderForCharSet("iso-8859-1"), TNetHeaderCoderPlain::Instance());
        EXPECT_EQ(HeaderCoderForCharSet("Windows-1252"), TNetHeaderCoderPlain::Instance());
        EXPECT_EQ(HeaderCoderForCharSet("us-ascii"), TNetHeaderCoderPlain::Instance());
        EXPECT_EQ(HeaderCoderForCharSet("iso-2022-jp"), TNetHeaderCoder2022JP::Instance());
        EXPECT_EQ(HeaderCoderForCharSet("UTF-8"), nullptr);
        std::string text = "x";
        EXPECT_FALSE(DecodeHeaderBytes("UTF-8", {'a'}, text));
        EXPECT_EQ(text, "");
        try {
            EncodeHeaderBytes("UTF-8", "a");
            FAIL() << "no error";
        } catch (const ENetHeaderEncodeError& e) {
            EXPECT_EQ(e.Message(), "Could not encode header data using charset \"UTF-8\"");
        }
        // The hooks answer for what no coder handles.
        SetHeaderEncodingNeeded([](const std::string&, const std::string& AData, TNetBytes& VResult) {
            VResult.assign(AData.rbegin(), AData.rend());
            return true;
        });
        EXPECT_EQ(EncodeHeaderBytes("UTF-8", "ab"), (TNetBytes{'b', 'a'}));
        SetHeaderEncodingNeeded(nullptr);
        // Plain: bytes are characters of the same code, characters above 255 become "?".
        EXPECT_EQ(EncodeHeaderBytes("ISO-8859-1", "\xC3\xA9\xE2\x82\xAC"), (TNetBytes{0xE9, '?'}));
        ASSERT_TRUE(DecodeHeaderBytes("ISO-8859-1", {0xE9, 'a'}, text));
        EXPECT_EQ(text, "\xC3\xA9"
                        "a");
    }
    EXPECT_EQ(HeaderCoderForCharSet("UTF-8"), TNetHeaderCoderNet::Instance());
}

TEST(NetHeaderCoderTest, ISO2022JPAgainstPythonsCodec) {
    // Kanji, kana, ASCII between them, half-width katakana with voiced and semi-voiced marks, and a long
    // text; the expected bytes come from python3's own codecs (Shift-JIS in, ISO-2022-JP out; half-width
    // kana are compared with their full-width forms).
    TPythonPeer py(R"PY(
import re, unicodedata
texts = ["\u65e5\u672c\u8a9e", "abc \u30c6\u30ad\u30b9\u30c8 def", "\u6f22\u5b57\u3072\u3089\u304c\u306a\uff21\uff22",
         "\uff76\uff9e\uff77\uff9e\uff8a\uff9f\uff8b\uff9f \uff73\uff9e\uff71\uff64\uff70",
         "\uff7b\uff9e\uff8c\uff9f\uff8e\uff9e\uff8e\uff9f\uff9c",
         ("\u5fc3\u6df1\u3044 \u8868\u73fe x" * 400)]
for t in texts:
    sj = t.encode("shift_jis")
    full = re.sub("[\uff61-\uff9f]+", lambda m: unicodedata.normalize("NFKC", m.group(0)), t)
    print(sj.hex(), full.encode("iso2022_jp").hex(), flush=True)
)PY");
    const TNetHeaderCoder* jp = TNetHeaderCoder2022JP::Instance();
    for (int i = 0; i < 6; ++i) {
        std::string line = py.ReadLine();
        std::string sjis = Unhex(line.substr(0, line.find(' ')));
        std::string jis = Unhex(line.substr(line.find(' ') + 1));
        SCOPED_TRACE(i);
        EXPECT_EQ(Hex(jp->Encode("ISO-2022-JP", Latin1ToUTF8(sjis))), Hex(jis));
        // Decoding gives Shift-JIS back (for full-width text, which has one form).
        if (i != 3 && i != 4) {
            EXPECT_EQ(UTF8ToLatin1(jp->Decode("ISO-2022-JP", TNetBytes(jis.begin(), jis.end()))), sjis);
        }
    }
}

TEST(NetHeaderCoderTest, ISO2022JPOddInput) {
    const TNetHeaderCoder* jp = TNetHeaderCoder2022JP::Instance();
    struct TCase {
        std::string In;
        std::string Out; // Shift-JIS bytes
    } cases[] = {
        {"\x1b$B", ""},                     // only a switch
        {"\x1b$B\x30\x21\x30", "\x88\x9f"}, // a lone last byte in two-byte mode is dropped
        {"a\x1b", "a"},                     // an ESC without two more bytes
        {"\x1b(Jx", "x"},                   // an unknown switch is skipped
        {"\x1b$B\x30\x21\x1b(Bz", "\x88\x9f"
                                  "z"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Hex(UTF8ToLatin1(jp->Decode("ISO-2022-JP", TNetBytes(c.In.begin(), c.In.end())))),
                  Hex(c.Out))
            << Hex(c.In);
    // A lead byte with a trail outside the table writes nothing; user-defined and unused bytes are dropped;
    // characters above 255 are dropped.
    EXPECT_EQ(Hex(jp->Encode("", Latin1ToUTF8(std::string("a\x81\x20"
                                                          "b\xF0\x40"
                                                          "c\x80\xFD",
                                                          9)) +
                                     "\xE2\x82\xAC")),
              Hex(std::string("abc")));
}

// ---- Encoded words -------------------------------------------------------------------------------------

TEST(NetHeaderCoderTest, DecodeAgreesWithPythonsEmailHeader) {
    const std::vector<std::string> inputs = {
        "=?UTF-8?Q?caf=C3=A9?=",
        "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=",
        "=?UTF-8?B?w6nDqMOg?=",
        "plain =?utf-8?q?mid_dle?= text",
        "=?UTF-8?Q?a?=\r\n =?UTF-8?Q?b?=",
        "=?UTF-8?B?4oKs?= =?UTF-8?Q?=E2=82=AC?=",
        "=?windows-1252?Q?=80uro?=",
        "=?UTF-8?B?" + std::string("w6nDqMOg") + "?= " + "=?UTF-8?B?w6k=?=",
        // One character split over two words: joined byte-wise.
        "=?UTF-8?Q?=E2=82?= =?UTF-8?Q?=AC?=",
    };
    std::string script = R"PY(
import sys
from email.header import decode_header, make_header
for line in sys.stdin:
    s = bytes.fromhex(line.strip()).decode("utf-8")
    print(str(make_header(decode_header(s))).encode("utf-8").hex(), flush=True)
)PY";
    TPythonPeer py(script);
    std::string longText;
    for (int i = 0; i < 300; ++i)
        longText += (i ? " " : "") + std::string("=?UTF-8?Q?w=C3=B6rd") + std::to_string(i) + "?=";
    std::vector<std::string> all = inputs;
    all.push_back(longText);
    for (const std::string& in : all) {
        py.WriteLine(Hex(in));
        std::string want = Unhex(py.ReadLine());
        EXPECT_EQ(DecodeEncodedWords(in), want) << in;
    }
    // Without the Net coder, ISO-2022-JP words reach their own coder, which gives Shift-JIS characters.
    TWithoutNetCoder without;
    EXPECT_EQ(Hex(UTF8ToLatin1(DecodeEncodedWords("=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?="))), "93fa967b8cea");
}

TEST(NetHeaderCoderTest, DecodeKeepsWhatItCannotDecode) {
    struct TCase {
        const char* In;
        const char* Out;
    } cases[] = {
        {"", ""},
        {"no words here", "no words here"},
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="}, // unknown encoding
        {"=??Q?abc?=", "=??Q?abc?="},           // no charset
        {"=?UTF-8?B?abc?=", "=?UTF-8?B?abc?="}, // "B" data of 3 characters
        {"=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},     // never closed
        {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="}, // the word may not span tokens
        {"=?UTF-8", "=?UTF-8"},
        {"=?", "=?"},
        {"?=", "?="},
        {"=?UTF-8?Q?ab=3?=", "ab=3"},               // "=" with one character after it: both literal
        {"=?UTF-8?Q?a=ZZb?=", "a b"},               // a pair that is no hex gives a space
        {"=?UTF-8?Q?x?= y =?UTF-8?Q?z?=", "x y z"}, // text between words stays
        {"=?UTF-8*en?Q?lang?=", "lang"},            // language tag dropped
        {"x=?UTF-8?Q?y?=", "xy"},                   // a word inside a token
        {"=?UTF-8?Q?a?= x=?UTF-8?Q?b?=", "a xb"},   // only adjacent words lose the blank between them
        {"=?UTF-8?Q?a?= =?UTF-8?X?b?= =?UTF-8?Q?c?=", "a =?UTF-8?X?b?= c"},
        {"=?UTF-8?B?YQ==YQ==?=", "a"}, // "==" ends the data
    };
    for (const TCase& c : cases)
        EXPECT_EQ(DecodeEncodedWords(c.In), c.Out) << c.In;
    // Very long and hostile inputs end in time and keep their text.
    std::string many(200000, '=');
    EXPECT_EQ(DecodeEncodedWords(many), many);
    std::string opens;
    for (int i = 0; i < 20000; ++i)
        opens += "=?a?Q?";
    EXPECT_LE(DecodeEncodedWords(opens).size(), opens.size());
    // Many words in one token, none between blanks: each is decoded.
    std::string packed;
    for (int i = 0; i < 20000; ++i)
        packed += "=?UTF-8?Q?x?=";
    EXPECT_EQ(DecodeEncodedWords(packed), std::string(20000, 'x'));
}

TEST(NetHeaderCoderTest, EncodeLeavesPlainTextAlone) {
    EXPECT_EQ(EncodeHeaderText("", "", 'Q', "UTF-8"), "");
    EXPECT_EQ(EncodeHeaderText("report 2024.pdf", "", 'B', "UTF-8"), "report 2024.pdf");
    EXPECT_EQ(EncodeHeaderText("caf\xC3\xA9", "", 'B', "UTF-8"), "=?UTF-8?B?Y2Fmw6k=?=");
    EXPECT_EQ(EncodeHeaderText("a caf\xC3\xA9 b\xC3\xA9 c", "", 'Q', "UTF-8"),
              "a =?UTF-8?Q?caf=C3=A9_b=C3=A9?= c");
    // A special makes its word need encoding, and is itself encoded.
    EXPECT_EQ(EncodeHeaderText("say \"hi\"", "\"", 'Q', "UTF-8"), "say =?UTF-8?Q?=22hi=22?=");
    // Text that already holds an encoded word is encoded, so a decoder does not read it as one.
    EXPECT_EQ(DecodeEncodedWords(EncodeHeaderText("=?UTF-8?Q?x?=", "", 'Q', "UTF-8")), "=?UTF-8?Q?x?=");
}

TEST(NetHeaderCoderTest, EncodeNeverPassesALineBreak) {
    for (char enc : {'Q', 'B'}) {
        for (const std::string& in : {std::string("name\r\nX-Injected: 1"), std::string("a \r\n b"),
                                      std::string("\n"), std::string("x\ry")}) {
            std::string out = EncodeHeaderText(in, "", enc, "UTF-8");
            EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos) << out;
            EXPECT_EQ(DecodeEncodedWords(out), in) << out;
        }
    }
    EXPECT_THROW(EncodeHeaderText("a\r\nb", "", '8', "UTF-8"), ENetException);
    EXPECT_EQ(EncodeHeaderText("caf\xC3\xA9", "", '8', "ISO-8859-1"), "caf\xC3\xA9");
}

TEST(NetHeaderCoderTest, LongRunsFoldAndDecodeBack) {
    std::string script = R"PY(
import sys
from email.header import decode_header, make_header
for line in sys.stdin:
    s = bytes.fromhex(line.strip()).decode("ascii")
    print(str(make_header(decode_header(s))).encode("utf-8").hex(), flush=True)
)PY";
    TPythonPeer py(script);
    std::mt19937 rng(7);
    const std::vector<std::string> alphabet = {
        "a",  "Z", " ", "_", "=", "?", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE6\x97\xA5",
        "\t", "."};
    for (char enc : {'Q', 'B'}) {
        for (size_t len : {40u, 200u, 5000u}) {
            std::string in = "\xC3\xA9";
            while (in.size() < len)
                in += alphabet[rng() % alphabet.size()];
            std::string out = EncodeHeaderText(in, "", enc, "UTF-8");
            for (const std::string& piece : Pieces(out, std::string("=?UTF-8?") + enc + "?"))
                EXPECT_LE(piece.size(), 75u) << piece;
            // Folded lines continue with a blank.
            for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 2))
                EXPECT_EQ(out[at + 2], ' ');
            py.WriteLine(Hex(out));
            std::string python = Unhex(py.ReadLine());
            // Python drops the blanks that stood before the first encoded word's fold; compare the text.
            EXPECT_EQ(python, in) << enc << " " << len;
            EXPECT_EQ(DecodeEncodedWords(out), in) << enc << " " << len;
        }
    }
}

// ---- Quoted-printable ----------------------------------------------------------------------------------

TEST(NetHeaderCoderTest, QuotedPrintableLines) {
    struct TCase {
        std::string In;
        std::string Out;
    } cases[] = {
        {"", ""},
        {"hello", "hello\r\n"},
        {"ends with blank ", "ends with blank=20\r\n"},
        {"tab\t", "tab=09\r\n"},
        {"in ner\tblank", "in ner\tblank\r\n"},
        {".starts", "=2Estarts\r\n"},
        {"a=b", "a=3Db\r\n"},
        {"one\ntwo\r\nthree\rfour", "one\r\ntwo\r\nthree\r\nfour\r\n"},
        {"x\n\ny", "x\r\n\r\ny\r\n"},
        {std::string("\x00\x7f\x80\xff", 4), "=00=7F=80=FF\r\n"},
        {std::string(80, 'p'), std::string(70, 'p') + "=\r\n" + std::string(10, 'p') + "\r\n"},
        {std::string(70, 'p') + ".", std::string(70, 'p') + "=\r\n=2E\r\n"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(QP(c.In), c.Out) << Hex(c.In);
}

TEST(NetHeaderCoderTest, QuotedPrintableDecodesBackWithPythonsQuopri) {
    std::mt19937 rng(11);
    std::string in;
    for (int line = 0; line < 400; ++line) {
        size_t len = line % 50 == 0 ? 20000 : rng() % 200;
        for (size_t i = 0; i < len; ++i) {
            uint8_t b = static_cast<uint8_t>(rng() % 256);
            if (b == '\r' || b == '\n') b = '.';
            in += static_cast<char>(b);
        }
        if (line % 7 == 0) in += ' ';
        in += "\n";
    }
    std::string out = QP(in);
    size_t start = 0;
    for (size_t at = out.find("\r\n"); at != std::string::npos; start = at + 2, at = out.find("\r\n", start))
        EXPECT_LE(at - start, 76u);
    for (unsigned char c : out)
        ASSERT_TRUE(c == '\r' || c == '\n' || c == '\t' || (c >= 32 && c < 127));
    std::string expected;
    for (char c : in)
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    TPythonPeer py(R"PY(
import sys, quopri
data = bytes.fromhex(sys.stdin.readline().strip())
print(quopri.decodestring(data).hex(), flush=True)
)PY");
    py.WriteLine(Hex(out));
    EXPECT_EQ(Unhex(py.ReadLine(60000)), expected);
}
