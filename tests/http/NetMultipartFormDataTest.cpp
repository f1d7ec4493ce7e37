// The multipart form-data stream: bodies of text fields, caller streams and files of several MiB, read in
// small and odd pieces, parsed by python3's email parser, with the announced size equal to the bytes
// produced; the field setters and their errors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NetProxyPeers.h"
#include "NetPythonPeer.h"
#include "Streams.h"
#include "jovNetHeaderList.h"
#include "jovNetMultipartFormData.h"

namespace jov::testing {
namespace {

// Collects the stream from its current position until Read returns zero or less. The result must
// not depend on APiece, which is what the tests vary; a caller that reads twice has to seek back
// first.
std::string ReadAll(TStream* AStream, int APiece) {
    std::string out;
    std::vector<char> buf(static_cast<size_t>(APiece));
    for (;;) {
        const int64_t n = AStream->Read(buf.data(), APiece);
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

// A linear congruential generator, so equal size and seed give equal bytes in any run. The byte is
// taken from bits 16 to 23 because the low bits of such a generator repeat after short periods.
TBytes PatternBytes(size_t ASize, uint32_t ASeed) {
    TBytes out(ASize);
    uint32_t x = ASeed;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// Text with CR LF line breaks, trailing blanks, "=" signs and 8-bit bytes: what quoted-printable must
// carry through unchanged.
std::string QPText(size_t ALines) {
    std::string out;
    for (size_t i = 0; i < ALines; ++i) {
        // The tail runs from 0 to 96 letters, which puts line ends on both sides of the
        // 76-character limit of quoted-printable. With no tail (i = 0, 97, ...) the line ends in a
        // blank, which that encoding must protect.
        out += "line " + std::to_string(i) + " a=b \xC3\xA9t\xC3\xA9 " + std::string(i % 97, 'x');
        if (i + 1 < ALines) out += "\r\n";
    }
    return out;
}

// Parses the body with the email package and prints, per part: name, filename, content type, charset,
// transfer encoding, payload length and whether the payload equals the expected file; then the defects.
constexpr const char* ParseScript = R"PY(
import sys, email, email.header, hashlib
body = open(sys.argv[1], "rb").read()
boundary = sys.argv[2]
msg = email.message_from_bytes(b"Content-Type: multipart/form-data; boundary=\"" + boundary.encode() + b"\"\r\n\r\n" + body)
defects = len(msg.defects)
parts = msg.get_payload()
for i, p in enumerate(parts):
    defects += len(p.defects)
    name = p.get_param("name", header="content-disposition")
    fn = p.get_filename() or ""
    def dec(t):
        return "".join(x.decode(c or "ascii") if isinstance(x, bytes) else x for x, c in email.header.decode_header(t))
    payload = p.get_payload(decode=True)
    want = open(sys.argv[3] + "/" + str(i), "rb").read()
    print("\t".join([dec(name), dec(fn), p.get_content_type(), p.get_content_charset() or "",
                     p.get("Content-Transfer-Encoding", ""), str(len(payload)), str(payload == want),
                     str(len(p.keys()))]))
print("parts", len(parts), "defects", defects)
)PY";

// What the parser should report for one part. Payload holds the content after the transfer
// encoding is undone, and an empty string means that the parser finds no such attribute.
struct TExpectedPart {
    std::string Name;
    std::string FileName;
    std::string ContentType;
    std::string Charset;
    std::string Transfer;
    std::string Payload;
};

class MultipartBody : public ::testing::Test {
protected:
    TTempFolder Temp;
    TOwned<TNetMultiPartFormDataStream> Stream = MakeOwned<TNetMultiPartFormDataStream>();
    // One entry for each field, in the order the fields are added, because parts are matched by
    // position and not by name.
    std::vector<TExpectedPart> Expected;
    // Keeps the streams handed out by CallerStream alive while Stream reads from them.
    std::vector<TOwned<TStream>> CallerStreams;

    // Returns a plain pointer and keeps the ownership here. The pointer stays valid when the
    // vector grows, since that moves the owners and not the streams.
    TStream* CallerStream(const std::string& AData) {
        CallerStreams.push_back(TOwned<TStream>(New<TBytesStream>(TBytes(AData.begin(), AData.end()))));
        return CallerStreams.back().get();
    }

    // Runs the parser on the body and compares each part with what was put in.
    void ExpectParsedByPython(const std::string& ABody) {
        // The temporary file object is destroyed at the end of the statement, which flushes and
        // closes the file before the parser opens it.
        std::ofstream(Temp.File("body"), std::ios::binary) << ABody;
        mkdir(Temp.File("want").c_str(), 0700);
        // The script compares part i with the file named i, so these numbers must follow the order
        // of the parts.
        for (size_t i = 0; i < Expected.size(); ++i)
            std::ofstream(Temp.File("want/" + std::to_string(i)), std::ios::binary) << Expected[i].Payload;
        // The boundary goes along because the body alone does not announce it; the script puts it
        // into a Content-Type header in front of the body before parsing.
        TPythonPeer py(ParseScript, {Temp.File("body"), Stream->Boundary(), Temp.File("want")});
        for (const TExpectedPart& want : Expected) {
            std::string line = py.ReadLine(60000);
            std::vector<std::string> cols;
            std::stringstream ss(line);
            // Empty columns in the middle are kept. getline would drop an empty last one, but the
            // last column is the header count and so has text.
            for (std::string c; std::getline(ss, c, '\t');)
                cols.push_back(c);
            // Ends the comparison if the script printed something else, such as a short line,
            // before the columns are indexed.
            ASSERT_EQ(cols.size(), 8u) << line;
            EXPECT_EQ(cols[0], want.Name);
            EXPECT_EQ(cols[1], want.FileName);
            EXPECT_EQ(cols[2], want.ContentType) << want.Name;
            EXPECT_EQ(cols[3], want.Charset) << want.Name;
            EXPECT_EQ(cols[4], want.Transfer) << want.Name;
            // The length is compared apart from the content, so a failure tells a cut payload from
            // an altered one.
            EXPECT_EQ(cols[5], std::to_string(want.Payload.size())) << want.Name;
            EXPECT_EQ(cols[6], "True") << want.Name;
            // Content-Disposition, and Content-Type / Content-Transfer-Encoding only: no injected header.
            EXPECT_EQ(cols[7], "3") << want.Name;
        }
        // The script prints this line after the parts. Reading it here shows that there is no
        // extra part, and the defect count covers the message as well as its parts.
        EXPECT_EQ(py.ReadLine(60000), "parts " + std::to_string(Expected.size()) + " defects 0");
    }
};

// Mixes the field kinds and transfer encodings in one body. Each field is followed by its Expected
// entry; a field added without one shifts the positions and fails the comparison.
TEST_F(MultipartBody, FieldsStreamsAndLargeFilesParseWithTheAnnouncedSize) {
    const std::string big = [] {
        // The 13 bytes beyond 5 MiB keep the size from being a multiple of the usual buffer sizes,
        // so the last read of the stream is a partial one.
        TBytes b = PatternBytes(5 * 1024 * 1024 + 13, 7);
        return std::string(b.begin(), b.end());
    }();
    const std::string file = [] {
        TBytes b = PatternBytes(3 * 1024 * 1024 + 1, 99);
        return std::string(b.begin(), b.end());
    }();
    std::ofstream(Temp.File("upload.bin"), std::ios::binary) << file;
    const std::string qp = QPText(20000);

    // Without further arguments a text field is text/plain in us-ascii, sent as quoted-printable.
    Stream->AddFormField("plain", "hello world");
    Expected.push_back({"plain", "", "text/plain", "us-ascii", "quoted-printable", "hello world"});

    TNetFormDataField* utf8 = Stream->AddFormField("utf8",
                                                   "gr\xC3\xBC\xC3\x9F"
                                                   "e",
                                                   "utf-8");
    utf8->SetContentTransfer("8bit");
    Expected.push_back({"utf8", "", "text/plain", "utf-8", "8bit",
                        "gr\xC3\xBC\xC3\x9F"
                        "e"});

    // The charset argument is empty and the type is not a text type, so no charset is expected in
    // the header.
    TNetFormDataField* b64 = Stream->AddFormField("b64", "binary\x01\x02 text", "", "application/x-thing");
    b64->SetContentTransfer("base64");
    Expected.push_back({"b64", "", "application/x-thing", "", "base64", "binary\x01\x02 text"});

    Stream->AddFormField("empty", "");
    Expected.push_back({"empty", "", "text/plain", "us-ascii", "quoted-printable", ""});

    // A field fed from a stream defaults to the "binary" transfer, unlike the text fields above.
    Stream->AddFormField("big", "application/octet-stream", "", CallerStream(big), "big.bin");
    Expected.push_back({"big", "big.bin", "application/octet-stream", "", "binary", big});

    TNetFormDataField* qpStream =
        Stream->AddFormField("qp", "text/plain", "utf-8", CallerStream(qp), "t.txt");
    qpStream->SetContentTransfer("quoted-printable");
    Expected.push_back({"qp", "t.txt", "text/plain", "utf-8", "quoted-printable", qp});

    // 1000001 is 3 * 333333 + 2, so the base64 text ends in an incomplete group that needs one
    // padding character.
    TNetFormDataField* b64Stream =
        Stream->AddFormField("b64s", "application/octet-stream", "", CallerStream(big.substr(0, 1000001)));
    b64Stream->SetContentTransfer("base64");
    Expected.push_back({"b64s", "", "application/octet-stream", "", "base64", big.substr(0, 1000001)});

    // Only the last path component may show up as the file name, not the temporary folder.
    Stream->AddFile("file", Temp.File("upload.bin"), "application/octet-stream");
    Expected.push_back({"file", "upload.bin", "application/octet-stream", "", "binary", file});

    // Names that would break the quoting or start a header of their own.
    TNetFormDataField* evil = Stream->AddFormField("say \"hi\"\\\r\nX-Evil: 1", "v", "", "", "a\"b\r\n.txt");
    evil->SetHeaderEncoding('B');
    evil->SetHeaderCharSet("UTF-8");
    // Quotes and the backslash come back as they were, while CR and LF are written as %0D%0A.
    // "X-Evil" thus stays part of the name, and the header count of 3 confirms it.
    Expected.push_back(
        {"say \"hi\"\\%0D%0AX-Evil: 1", "a\"b%0D%0A.txt", "text/plain", "us-ascii", "quoted-printable", "v"});
    TNetFormDataField* intl = Stream->AddFormField("gr\xC3\xBC\xC3\x9F"
                                                   "e",
                                                   "x");
    // 'B' asks for base64 encoded words, which the script turns back into letters with
    // decode_header before it prints the name.
    intl->SetHeaderEncoding('B');
    intl->SetHeaderCharSet("UTF-8");
    Expected.push_back({"gr\xC3\xBC\xC3\x9F"
                        "e",
                        "", "text/plain", "us-ascii", "quoted-printable", "x"});

    // Asked before anything is read, so the size has to be worked out from the fields, including
    // the growth caused by base64 and quoted-printable.
    const int64_t announced = Stream->Size();
    EXPECT_EQ(Stream->Seek(0, soEnd), announced);
    // Seeking to the end has moved the position; without this step the read would return nothing.
    Stream->Seek(0, soBeginning);
    const std::string body = ReadAll(Stream.get(), 65536);
    EXPECT_EQ(static_cast<int64_t>(body.size()), announced);
    EXPECT_EQ(Stream->Position(), announced);
    // Odd piece sizes, rewinding in between, give the same bytes.
    for (int piece : {4093, 65537, 1 << 20}) {
        Stream->Seek(0, soBeginning);
        EXPECT_EQ(ReadAll(Stream.get(), piece), body) << piece;
    }
    ExpectParsedByPython(body);
}

// With one byte per call each header, boundary and base64 group is split at every possible place,
// so the stream must keep its state between calls.
TEST_F(MultipartBody, OneByteReadsGiveTheSameBody) {
    Stream->AddFormField("a", "b");
    Stream->AddFormField("s", "text/plain", "utf-8", CallerStream("stream\r\ndata"), "n.txt");
    TNetFormDataField* f = Stream->AddFormField("c", "\xC3\xA9=x", "utf-8");
    f->SetContentTransfer("base64");
    Expected = {{"a", "", "text/plain", "us-ascii", "quoted-printable", "b"},
                {"s", "n.txt", "text/plain", "utf-8", "binary", "stream\r\ndata"},
                {"c", "", "text/plain", "utf-8", "base64", "\xC3\xA9=x"}};
    const std::string whole = ReadAll(Stream.get(), 1 << 16);
    Stream->Seek(0, soBeginning);
    EXPECT_EQ(ReadAll(Stream.get(), 1), whole);
    EXPECT_EQ(static_cast<int64_t>(whole.size()), Stream->Size());
    ExpectParsedByPython(whole);
}

TEST(MultipartFormData, OneTextFieldGivesTheExactParts) {
    auto s = MakeOwned<TNetMultiPartFormDataStream>();
    s->AddFormField("a", "b");
    const std::string b = s->Boundary();
    // Pins the bytes themselves: the order of the three headers, the quoted charset, the blank
    // line before the value, and the closing boundary with two more dashes and a line break.
    EXPECT_EQ(ReadAll(s.get(), 100), "--" + b +
                                         "\r\nContent-Disposition: form-data; name=\"a\"\r\n"
                                         "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
                                         "Content-Transfer-Encoding: quoted-printable\r\n\r\nb\r\n--" +
                                         b + "--\r\n");
    EXPECT_EQ(s->RequestContentType(), "multipart/form-data; boundary=" + b);
}

TEST(MultipartFormData, AnEmptyValueGivesItsHeaderAndOneLineBreak) {
    auto s = MakeOwned<TNetMultiPartFormDataStream>();
    TNetFormDataField* f = s->AddFormField("e", "");
    f->SetContentType("application/x-e");
    // An empty transfer encoding leaves the Content-Transfer-Encoding line out altogether instead
    // of writing it without a value.
    f->SetContentTransfer("");
    const std::string b = s->Boundary();
    const std::string want =
        "--" + b +
        "\r\nContent-Disposition: form-data; name=\"e\"\r\nContent-Type: application/x-e\r\n\r\n\r\n--" + b +
        "--\r\n";
    EXPECT_EQ(s->Size(), static_cast<int64_t>(want.size()));
    EXPECT_EQ(ReadAll(s.get(), 3), want);
}

// With no field there is not even a closing boundary, so the announced size is zero as well.
TEST(MultipartFormData, WithoutFieldsTheBodyIsEmpty) {
    auto s = MakeOwned<TNetMultiPartFormDataStream>();
    EXPECT_EQ(s->Size(), 0);
    EXPECT_EQ(ReadAll(s.get(), 10), "");
}

TEST(MultipartFormData, TheBoundaryIsRandom) {
    auto a = MakeOwned<TNetMultiPartFormDataStream>();
    auto b = MakeOwned<TNetMultiPartFormDataStream>();
    EXPECT_NE(a->Boundary(), b->Boundary());
    // The 32 characters are 8 dashes and 24 letters or digits, which is why the search for other
    // characters starts at index 8. A boundary of these characters can go into the content type
    // without quotes.
    ASSERT_EQ(a->Boundary().size(), 32u);
    EXPECT_EQ(a->Boundary().substr(0, 8), "--------");
    EXPECT_EQ(
        a->Boundary().find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 8),
        std::string::npos);
}

// The charset parameter is taken out of the type and stored apart, while other parameters stay:
// the JSON row keeps "; q=1". A text type that names no charset gets us-ascii, other types get
// none.
TEST(MultipartFormData, ContentTypeSettlesTheCharset) {
    struct {
        const char* Value;
        const char* FileName;
        const char* Type;
        const char* Charset;
    } cases[] = {
        {"text/html; charset=utf-8", "", "text/html", "utf-8"},
        {"text/html", "", "text/html", "us-ascii"},
        {"application/json; charset=\"UTF-8\"; q=1", "", "application/json; q=1", "UTF-8"},
        {"image/png", "", "image/png", ""},
        {"", "", "application/octet-stream", ""},
        {"", "page.html", "text/html", "us-ascii"},
    };
    auto s = MakeOwned<TNetMultiPartFormDataStream>();
    for (const auto& c : cases) {
        TNetFormDataField* f = s->Fields().Add();
        // Set before the type, because an empty type is settled from the file name: "page.html"
        // gives text/html, and no name gives application/octet-stream.
        f->SetFileName(c.FileName);
        // A leftover value, so that the rows expecting an empty charset show that SetContentType
        // really clears it.
        f->SetCharset("stale");
        f->SetContentType(c.Value);
        EXPECT_EQ(f->ContentType(), c.Type) << c.Value;
        EXPECT_EQ(f->Charset(), c.Charset) << c.Value;
    }
}

TEST(MultipartFormData, InvalidSettingsRaiseAndKeepThePreviousValue) {
    auto s = MakeOwned<TNetMultiPartFormDataStream>();
    TNetFormDataField* f = s->AddFormField("a", "b");
    EXPECT_THROW(f->SetContentTransfer("gzip"), ENetUnsupportedTransfer);
    EXPECT_EQ(f->ContentTransfer(), "quoted-printable");
    // The encoding is recognised in any letter case and kept as it was spelled, whereas the header
    // encoding below is stored in upper case.
    f->SetContentTransfer("BASE64");
    EXPECT_EQ(f->ContentTransfer(), "BASE64");
    const char before = f->HeaderEncoding();
    EXPECT_THROW(f->SetHeaderEncoding('X'), ENetUnsupportedEncoding);
    EXPECT_EQ(f->HeaderEncoding(), before);
    f->SetHeaderEncoding('q');
    EXPECT_EQ(f->HeaderEncoding(), 'Q');
    EXPECT_THROW(f->SetFieldStream(nullptr), ENetInvalidObjectType);
    EXPECT_THROW(f->FieldStream(), ENetInvalidObjectType);
    // The refused null stream must not have cleared the value first.
    EXPECT_EQ(f->FieldValue(), "b");
    // Texts that go into the part header verbatim must not carry a line break.
    EXPECT_THROW(f->SetContentType("text/plain\r\nX-Evil: 1"), ENetInvalidHeaderText);
    EXPECT_THROW(f->SetCharset("utf-8\r\nX-Evil: 1"), ENetInvalidHeaderText);
    EXPECT_EQ(f->ContentType(), "text/plain");
    // The cast selects the overload that takes a stream. This call and the next fail before a
    // field stays in the list, so the count below is still 1.
    EXPECT_THROW(s->AddFormField("x", "", "", static_cast<TStream*>(nullptr)), ENetInvalidObjectType);
    auto list = MakeOwned<TStringList>();
    EXPECT_THROW(s->AddObject("x", "", "", list.get()), ENetInvalidObjectType);
    EXPECT_EQ(s->Fields().Count(), 1);
    // The directory part is dropped, so a local path does not reach the receiver.
    f->SetFileName("/some/dir/name.txt");
    EXPECT_EQ(f->FileName(), "name.txt");
}

// The content follows from the fields, so the stream can be read and positioned but not written or
// resized.
TEST(MultipartFormData, WritingAndResizingAreRefused) {
    auto s = MakeOwned<TNetMultiPartFormDataStream>();
    EXPECT_THROW(s->Write("x", 1), ENetUnsupportedOperation);
    EXPECT_THROW(s->SetSize(10), ENetUnsupportedOperation);
}

TEST(MultipartFormData, AStreamFieldOwnsOnlyWhatItIsGiven) {
    auto s = MakeOwned<TNetMultiPartFormDataStream>();
    auto mine = MakeOwned<TBytesStream>(TBytes{'a', 'b'});
    TNetFormDataField* f = s->AddObject("f", "application/octet-stream", "", mine.get());
    EXPECT_EQ(f->FieldStream(), mine.get());
    // A field holds either a stream or a value, and asking for the one it does not hold raises.
    EXPECT_THROW(f->FieldValue(), ENetInvalidObjectType);
    // Replacing the stream by a value drops the link; the caller's stream lives on.
    f->SetFieldValue("v");
    EXPECT_FALSE(f->HasStream());
    s->Clear();
    EXPECT_EQ(s->Fields().Count(), 0);
    // Reading the size after Clear shows that neither SetFieldValue nor Clear has freed the
    // caller's stream.
    EXPECT_EQ(mine->Size(), 2);
}

// The failure must not leave a half-made field behind, which would otherwise end up in the next
// body. Which exception it is depends on how the file is opened, so no type is named.
TEST(MultipartFormData, AMissingFileRaisesAndAddsNoField) {
    auto s = MakeOwned<TNetMultiPartFormDataStream>();
    EXPECT_ANY_THROW(s->AddFile("f", "/nonexistent/dir/file.bin"));
    EXPECT_EQ(s->Fields().Count(), 0);
}

TEST(MultipartFormData, TheSizeStaysRightWhenAskedMidRead) {
    auto s = MakeOwned<TNetMultiPartFormDataStream>();
    TNetFormDataField* f = s->AddFormField("q", "text/plain", "", New<TBytesStream>(TBytes(70000, 'z')));
    // Hands the stream over to the field, as nothing in the test keeps a pointer to free it.
    f->SetCanFreeFieldStream(true);
    f->SetContentTransfer("quoted-printable");
    s->AddFormField("v", "value");
    // Larger than the sum of the raw contents: quoted-printable has to break the 70000 letters
    // into short lines, and those soft breaks count.
    const int64_t size = s->Size();
    std::string got;
    char buf[1000];
    // The part header is far shorter than 1000 bytes, so this read stops inside the encoded
    // letters, where the encoder holds state that Size must not disturb.
    got.append(buf, static_cast<size_t>(s->Read(buf, sizeof buf)));
    // Asking the size in the middle must neither move the reading nor change the answer.
    EXPECT_EQ(s->Size(), size);
    got += ReadAll(s.get(), 333);
    EXPECT_EQ(static_cast<int64_t>(got.size()), size);
}

} // namespace
} // namespace jov::testing
