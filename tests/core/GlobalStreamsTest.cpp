/*
 * These tests check the stream helpers: reading lines, moving bytes and text, counting sizes, file
 * streams with sharing rules, and a base class that turns byte-array operations into an ordinary
 * stream. Input usually comes from a literal placed in a TBytesStream, and a test compares the
 * returned value, the stream's position and the bytes left behind. The helpers work from the
 * current position, so the expectations inside one test depend on the calls before them and must
 * keep their order. The file tests work in a temporary directory that is made and removed for each
 * test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jovNetGlobal.h"
#include "jovNetStreamVCL.h"

using namespace jov;

namespace {

// Copies through iterators, so the length comes from the string and zero bytes inside it survive.
TNetBytes B(const std::string& s) {
    return TNetBytes(s.begin(), s.end());
}
std::string S(const TNetBytes& b) {
    return std::string(b.begin(), b.end());
}

std::unique_ptr<TBytesStream> StreamOf(const std::string& s) {
    return std::make_unique<TBytesStream>(B(s));
}

// Every line of the stream, read until its end.
std::vector<std::string> AllLines(TStream* stream, int maximum = -1) {
    std::vector<std::string> lines;
    // Comparing position with size, not testing for an empty result, keeps blank lines in the
    // list, since an empty string is also what the reader returns at the end.
    while (stream->Position() < stream->Size()) {
        lines.push_back(ReadLnFromStream(stream, maximum));
        // Without this limit a reader that returns without advancing would hang the test. With it
        // the list stops at 101 entries, which matches no case, and the comparison fails.
        if (lines.size() > 100) break; // a reader that stops moving
    }
    return lines;
}

} // namespace

// Each case is read to the end, so a line break that is consumed twice, or only in part, shows up
// as a missing or an extra empty line. In "\r\r\n" the first CR stands alone and the second pairs
// with the LF, which gives two empty lines. "\n\r" is two breaks as well, because only CR followed
// by LF counts as a pair.
TEST(ReadLnFromStreamTest, LineBreaksOfEveryKind) {
    // With the CR after it this text is 2048 bytes long, so the CR is the last byte of one chunk
    // and the LF the first byte of the next. Changing the length would move the break away from
    // the chunk edge and the cases would no longer test it.
    const std::string x2047(2047, 'x');
    const std::string long5000(5000, 'L');
    // With a maximum the text is cut by size first: 25 bytes at 10 give 10, 10 and 5. When the
    // length is an exact multiple, as with 20 bytes and a break, the break belongs to the second
    // piece, so no empty third line follows.
    struct Case {
        std::string text;
        int maximum;
        std::vector<std::string> lines;
    } cases[] = {
        {"ab\r\ncd\r\n", -1, {"ab", "cd"}},
        {"ab\ncd\n", -1, {"ab", "cd"}},
        {"ab\rcd\r", -1, {"ab", "cd"}},
        {"a\r\nb\nc\rd", -1, {"a", "b", "c", "d"}},
        {"no final break", -1, {"no final break"}},
        {"\r\n\n\r", -1, {"", "", ""}},
        {"\r\r\n", -1, {"", ""}},
        {"\n\r", -1, {"", ""}},
        // A line longer than a read chunk.
        {long5000 + "\r\nend", -1, {long5000, "end"}},
        // A CR that ends a chunk and its LF that starts the next are one line break.
        {x2047 + "\r\nnext\n", -1, {x2047, "next"}},
        {x2047 + "\rnext", -1, {x2047, "next"}},
        {x2047 + "\r", -1, {x2047}},
        {"a\n" + x2047 + "\r\nb", -1, {"a", x2047, "b"}},
        // Long lines come in pieces of the maximum; the break after the last piece is consumed.
        {std::string(25, 'm') + "\r\nz",
         10,
         {std::string(10, 'm'), std::string(10, 'm'), std::string(5, 'm'), "z"}},
        {std::string(25, 'm'), 10, {std::string(10, 'm'), std::string(10, 'm'), std::string(5, 'm')}},
        {std::string(20, 'm') + "\n", 10, {std::string(10, 'm'), std::string(10, 'm')}},
        {long5000 + "\n",
         2100,
         {long5000.substr(0, 2100), long5000.substr(0, 2100), long5000.substr(0, 800)}},
        {std::string(2048, 'm') + "\n" + "q", 2048, {std::string(2048, 'm'), "q"}},
    };
    // The failure message shows the size and the first 12 bytes only, because some texts are
    // thousands of bytes long.
    for (const auto& c : cases) {
        auto s = StreamOf(c.text);
        EXPECT_EQ(AllLines(s.get(), c.maximum), c.lines)
            << "text of " << c.text.size() << " bytes starting \"" << c.text.substr(0, 12) << "\", maximum "
            << c.maximum;
    }
}

TEST(ReadLnFromStreamTest, LeavesThePositionAtTheNextLine) {
    auto s = StreamOf("first\r\nsecond");
    EXPECT_EQ(ReadLnFromStream(s.get()), "first");
    // Five letters and the two bytes of CR LF make 7, the index of the "s" of "second".
    EXPECT_EQ(s->Position(), 7);
    // The CR LF split by the chunk end is consumed whole.
    auto t = StreamOf(std::string(2047, 'x') + "\r\nnext");
    ReadLnFromStream(t.get());
    // 2047 letters plus CR LF. A result of 2048 would mean that the LF was left for the next call,
    // which would then return an empty line.
    EXPECT_EQ(t->Position(), 2049);
    // A piece cut at the maximum stops right after its bytes.
    auto u = StreamOf("0123456789abcdef\n");
    EXPECT_EQ(ReadLnFromStream(u.get(), 10), "0123456789");
    // Six letters of the same line are still to come, so no break is consumed here.
    EXPECT_EQ(u->Position(), 10);
}

TEST(ReadLnFromStreamTest, EndOfStream) {
    auto s = StreamOf("ab\n");
    EXPECT_EQ(ReadLnFromStream(s.get()), "ab");
    // Without the third argument the end of the stream gives an empty string, just like a blank
    // line. A caller that must tell them apart passes true or compares the position with the size.
    EXPECT_EQ(ReadLnFromStream(s.get()), "");
    EXPECT_EQ(s->Position(), 3);
    try {
        ReadLnFromStream(s.get(), -1, true);
        FAIL() << "no exception at the end";
    } catch (const ENetEndOfStream& e) {
        EXPECT_EQ(e.Message(), "End of stream: Class ReadLnFromStream at 3");
    }
    // A position past the end is allowed, and the message reports that position, not the stream's
    // size of 3.
    s->SetPosition(40);
    try {
        ReadLnFromStream(s.get(), -1, true);
        FAIL() << "no exception past the end";
    } catch (const ENetEndOfStream& e) {
        EXPECT_EQ(e.Message(), "End of stream: Class ReadLnFromStream at 40");
    }
    auto empty = StreamOf("");
    EXPECT_THROW(ReadLnFromStream(empty.get(), -1, true), ENetEndOfStream);
    EXPECT_EQ(ReadLnFromStream(empty.get(), -1, false), "");
    // Not at the end: an empty line is no end of stream.
    auto blank = StreamOf("\n");
    // The position is 0 and the size 1, so there is still a line to read even though its text is
    // empty.
    EXPECT_EQ(ReadLnFromStream(blank.get(), -1, true), "");
}

TEST(ReadLnFromStreamTest, DecodesWithTheEncoding) {
    auto s = StreamOf("caf\xC3\xA9\r\ncaf\xC3\xA9\r\n");
    // The encoding applies to the line's bytes only; the CR LF is consumed in the same way with
    // either encoding, so the second call starts at the second "caf".
    EXPECT_EQ(ReadLnFromStream(s.get(), -1, false, SharedUTF8Encoding()), "caf\xC3\xA9");
    // Nil: ASCII, which has no letter for the two bytes.
    EXPECT_EQ(ReadLnFromStream(s.get()), "caf\xEF\xBF\xBD\xEF\xBF\xBD");
    // A missing stream is an assertion failure, not an end of stream.
    EXPECT_THROW(ReadLnFromStream(nullptr), EAssertionFailed);
}

// The arguments after the array are count and offset. The array is enlarged to offset plus count
// when it is shorter, and elements outside the range read keep their values.
TEST(StreamHelperTest, ReadBytesGrowsButNeverShrinks) {
    auto s = StreamOf("0123456789");
    TNetBytes bytes;
    EXPECT_EQ(TNetStreamHelperVCL::ReadBytes(s.get(), bytes, 4, 2), 4);
    // Four bytes at offset 2 need six elements, and the two in front are zero. The explicit length
    // keeps those zeros in the string, and the split literal keeps the digits after "\0" from
    // being read as part of an octal escape.
    EXPECT_EQ(bytes, B(std::string("\0\0"
                                   "0123",
                                   6)));
    // -1: the rest of the stream.
    bytes = B("..........ZZ");
    EXPECT_EQ(TNetStreamHelperVCL::ReadBytes(s.get(), bytes), 6);
    // The stream stood at 4, so six bytes replace the first six of the twelve elements, and the
    // last six stay as they were.
    EXPECT_EQ(S(bytes), std::string("456789....ZZ"));
    EXPECT_EQ(TNetStreamHelperVCL::ReadBytes(s.get(), bytes), 0);
    // More than the stream holds: the array grows to the count asked, the result tells what came.
    s->SetPosition(7);
    bytes.clear();
    // Only 3 bytes are left after position 7, yet the array gets 1 + 5 = 6 elements. The return
    // value, not the array size, tells how much of it is data.
    EXPECT_EQ(TNetStreamHelperVCL::ReadBytes(s.get(), bytes, 5, 1), 3);
    EXPECT_EQ(bytes.size(), 6u);
    EXPECT_EQ(TNetStreamHelperVCL::ReadBytes(s.get(), bytes, 0, 0), 0);
    // The free function takes the offset before the count.
    s->SetPosition(0);
    bytes = B("ab");
    // The array of two grows to 1 + 3 = 4 elements, and the "b" at index 1 is overwritten.
    EXPECT_EQ(ReadBytesFromStream(s.get(), bytes, 1, 3), 3);
    EXPECT_EQ(S(bytes), "a012");
}

// The number written is the smaller of the count and what follows the offset, and -1 stands for
// all that follows. Count 10 at offset 3 of six bytes writes 3. An offset at or past the end
// writes nothing and is no error.
TEST(StreamHelperTest, WriteClipsToTheArray) {
    struct Case {
        int count, offset;
        std::string written;
    } cases[] = {{-1, 0, "abcdef"}, {-1, 4, "ef"}, {3, 1, "bcd"}, {10, 3, "def"},
                 {0, 0, ""},        {2, 6, ""},    {2, 9, ""}};
    for (const auto& c : cases) {
        TBytesStream out;
        EXPECT_EQ(TNetStreamHelperVCL::Write(&out, B("abcdef"), c.count, c.offset),
                  static_cast<int>(c.written.size()));
        EXPECT_EQ(S(out.Bytes()), c.written) << c.count << " at " << c.offset;
        TBytesStream out2;
        // The free function takes offset and count in the opposite order to the class method. Both
        // are ints, so a swap would compile unnoticed.
        EXPECT_EQ(WriteBytesToStream(&out2, B("abcdef"), c.offset, c.count),
                  static_cast<int>(c.written.size()));
        EXPECT_EQ(S(out2.Bytes()), c.written);
    }
    TBytesStream out;
    EXPECT_EQ(TNetStreamHelperVCL::Write(&out, TNetBytes()), 0);
}

TEST(StreamHelperTest, BadArgumentsFailAssertions) {
    TBytesStream out;
    TNetBytes bytes = B("abc");
    try {
        TNetStreamHelperVCL::Write(nullptr, bytes);
        FAIL();
    } catch (const EAssertionFailed& e) {
        // The assertion text names the unit it comes from, so a failure can be traced to its
        // source.
        EXPECT_NE(e.Message().find("jovNetStreamVCL"), std::string::npos) << e.Message();
    }
    EXPECT_THROW(TNetStreamHelperVCL::ReadBytes(nullptr, bytes), EAssertionFailed);
    EXPECT_THROW(TNetStreamHelperVCL::ReadBytes(&out, bytes, 1, -1), EAssertionFailed);
    EXPECT_THROW(TNetStreamHelperVCL::Write(&out, bytes, 1, -1), EAssertionFailed);
    EXPECT_THROW(StreamBytesLeft(nullptr), EAssertionFailed);
    // Text positions start at 1, so index 0 is refused, while for the byte helpers above offset 0
    // is the first element.
    EXPECT_THROW(WriteTextRangeToStream(&out, "abc", 1, 0), EAssertionFailed);
}

// The calls share one stream: after "hello" the position is 5, so a request for 100 can deliver
// just the 6 bytes that remain.
TEST(StreamTextTest, ReadsWhatIsThere) {
    auto s = StreamOf("hello world");
    EXPECT_EQ(ReadTextFromStream(s.get(), 5), "hello");
    EXPECT_EQ(ReadTextFromStream(s.get(), 0), "");
    // More than is left: only the bytes read, no filler.
    EXPECT_EQ(ReadTextFromStream(s.get(), 100), " world");
    EXPECT_EQ(ReadTextFromStream(s.get()), "");
    auto u = StreamOf("\xE2\x82\xAC!");
    EXPECT_EQ(ReadTextFromStream(u.get(), -1, SharedUTF8Encoding()), "\xE2\x82\xAC!");
}

// Length and index count UTF-16 units from 1, although the text is held as UTF-8. The literal is
// split before the "b" because that letter would otherwise be taken as another digit of the hex
// escape.
TEST(StreamTextTest, WritesTheClippedRange) {
    // a, e-acute, euro, a face (two UTF-16 units), b
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                             "b";
    // By units, a is 1, e-acute 2, the euro 3, the face 4 and 5, and b 6. Three units from 3 are
    // therefore the euro and the whole face, seven bytes in UTF-8. Index 7 is one past the last
    // unit and gives an empty range.
    struct Case {
        int length, index;
        std::string written;
    } cases[] = {
        {-1, 1, text},
        {3, 3, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {-1, 6, "b"},
        {100, 2,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
         "b"},
        {0, 1, ""},
        {2, 7, ""},
        {2, 50, ""},
    };
    for (const auto& c : cases) {
        TBytesStream out;
        WriteTextRangeToStream(&out, text, c.length, c.index, SharedUTF8Encoding());
        EXPECT_EQ(S(out.Bytes()), c.written) << c.length << " from " << c.index;
    }
    TBytesStream out;
    WriteTextToStream(&out, "plain ");
    WriteTextToStream(&out, "caf\xC3\xA9");
    WriteTextToStream(&out, "");
    // Without an encoding the text goes out as ASCII, where e-acute becomes a single "?" for the
    // character, not one for each of its UTF-8 bytes.
    EXPECT_EQ(S(out.Bytes()), "plain caf?");
}

TEST(StreamBytesLeftTest, LimitedAndNeverNegative) {
    auto s = StreamOf("0123456789");
    s->SetPosition(3);
    EXPECT_EQ(StreamBytesLeft(s.get()), 7);
    EXPECT_EQ(StreamBytesLeft(s.get(), 5), 5);
    EXPECT_EQ(StreamBytesLeft(s.get(), 70), 7);
    EXPECT_EQ(StreamBytesLeft(s.get(), 0), 0);
    // The position is 15 past the end of ten bytes. The result is held at 0, so it can be used
    // directly as a count.
    s->SetPosition(25);
    EXPECT_EQ(StreamBytesLeft(s.get()), 0);
}

namespace {

// Opens the byte-array operation for direct calls.
class TProbeSizeStream : public TNetCalculateSizeStream {
public:
    using TNetCalculateSizeStream::WriteFromBytes;
};

} // namespace

// The stream stores no bytes; it keeps a position and a size. A write moves the position and
// raises the size only when it ends beyond it, so seeking back and overwriting is measured
// correctly.
TEST(CalculateSizeStreamTest, CountsWritesSeeksAndSizes) {
    TProbeSizeStream s;
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Position(), 0);
    const TNetBytes ten(10, 7);
    EXPECT_EQ(s.Write(ten, 10), 10);
    EXPECT_EQ(s.Size(), 10);
    EXPECT_EQ(s.Position(), 10);
    EXPECT_EQ(s.Seek(-4, soCurrent), 6);
    EXPECT_EQ(s.Write(ten, 2), 2);
    EXPECT_EQ(s.Position(), 8);
    EXPECT_EQ(s.Size(), 10) << "overwriting inside does not grow it";
    EXPECT_EQ(s.Seek(5, soEnd), 15);
    EXPECT_EQ(s.Size(), 10) << "seeking alone does not grow it";
    // One byte written at 15 ends at 16, so the skipped range from 10 to 15 counts towards the
    // size.
    EXPECT_EQ(s.Write(ten, 1), 1);
    EXPECT_EQ(s.Size(), 16);
    // Targets before the start are held at 0 for any origin, so the position is never negative
    // here.
    EXPECT_EQ(s.Seek(-100, soBeginning), 0);
    EXPECT_EQ(s.Seek(-100, soEnd), 0);
    uint8_t buffer[4] = {1, 2, 3, 4};
    // There is nothing to read back, so the result is 0 and the caller's buffer keeps its
    // contents.
    EXPECT_EQ(s.Read(buffer, 4), 0);
    EXPECT_EQ(buffer[0], 1);

    // The seeks above left the position at 0. It has to stand at 16 again to show that growing
    // leaves it alone and shrinking moves it.
    s.Seek(0, soEnd);
    s.SetSize(20);
    EXPECT_EQ(s.Size(), 20);
    EXPECT_EQ(s.Position(), 16);
    s.SetSize(4);
    EXPECT_EQ(s.Position(), 4) << "a position past the new size is pulled back";
    s.SetSize(-5);
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Position(), 0);

    // The byte-array operation clips its count like the other byte helpers.
    EXPECT_EQ(s.WriteFromBytes(ten, 8, 5), 2);
    EXPECT_EQ(s.WriteFromBytes(ten, 0, -1), 10);
    EXPECT_EQ(s.WriteFromBytes(ten, 12, 1), 0);
    EXPECT_EQ(s.Size(), 12);
    EXPECT_THROW(s.WriteFromBytes(ten, -1, 1), EAssertionFailed);
}

TEST(CalculateSizeStreamTest, StopsAtTheLargestPosition) {
    TNetCalculateSizeStream s;
    EXPECT_EQ(s.Seek(INT64_MAX - 2, soBeginning), INT64_MAX - 2);
    // The sum would exceed the range of int64_t, so it stops at the maximum and does not wrap to a
    // negative position.
    EXPECT_EQ(s.Seek(10, soCurrent), INT64_MAX);
    s.Seek(INT64_MAX - 2, soBeginning);
    const TNetBytes five(5, 1);
    // Two positions are left below the maximum, so 2 of 5 bytes are accepted and the short count
    // is returned.
    EXPECT_EQ(s.Write(five, 5), 2);
    EXPECT_EQ(s.Size(), INT64_MAX);
    EXPECT_EQ(s.Write(five, 5), 0);
    // WriteBuffer turns an incomplete write into an exception, where Write just reports the
    // smaller count.
    EXPECT_THROW(s.WriteBuffer(five, 5), EWriteError);
    // The largest position plus INT64_MIN is -1, which is again held at 0.
    EXPECT_EQ(s.Seek(INT64_MIN, soCurrent), 0);
}

TEST(CalculateSizeStreamTest, MeasuresWhatAWriterProduces) {
    auto source = StreamOf(std::string(5000, 's'));
    TNetCalculateSizeStream s;
    // A count of 0 asks for the whole source, not for nothing.
    EXPECT_EQ(s.CopyFrom(source.get(), 0), 5000);
    WriteTextToStream(&s, "tail");
    EXPECT_EQ(s.Size(), 5004);
}

namespace {

// Gives each test its own directory, so file names may repeat between tests and leftovers cannot
// influence the next run.
class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/jovstreamsXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FDir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }

    std::string PathOf(const std::string& name) const { return FDir + "/" + name; }
    static void Put(const std::string& path, const std::string& content) {
        // The temporary stream is destroyed at the end of the statement, so the content is flushed
        // and the file closed before a test opens it.
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string FDir;
};

} // namespace

TEST_F(FileStreamTest, AppendStreamAppendsToAnExistingFile) {
    const std::string path = PathOf("log.txt");
    Put(path, "abc");
    {
        // The inner block destroys the stream before Get reads the file. The second block opens
        // the file again to show that existing content is kept.
        TNetAppendFileStream s(path);
        EXPECT_EQ(s.Position(), 3);
        WriteTextToStream(&s, "def");
    }
    EXPECT_EQ(Get(path), "abcdef");
    {
        TNetAppendFileStream s(path);
        WriteTextToStream(&s, "\r\n");
        // It is open for reading too.
        s.SetPosition(0);
        EXPECT_EQ(ReadLnFromStream(&s), "abcdef");
    }
    EXPECT_EQ(Get(path), "abcdef\r\n");
}

TEST_F(FileStreamTest, AppendStreamCreatesAMissingFile) {
    const std::string path = PathOf("new.txt");
    {
        TNetAppendFileStream s(path);
        EXPECT_EQ(s.Size(), 0);
        WriteTextToStream(&s, "xyz");
    }
    EXPECT_EQ(Get(path), "xyz");
    // A missing file is created, but missing parent directories are not.
    EXPECT_THROW(TNetAppendFileStream(PathOf("no/such/dir.txt")), EFCreateError);
}

TEST_F(FileStreamTest, ExclusiveReadStreamKeepsWritersOut) {
    const std::string path = PathOf("data.bin");
    Put(path, "content");
    {
        TNetReadFileExclusiveStream reader(path);
        // Reading to the end does not release the file; the opens below are refused for as long as
        // the reader object exists.
        EXPECT_EQ(ReadTextFromStream(&reader), "content");
        EXPECT_THROW(TFileStream(path, fmOpenReadWrite | fmShareDenyWrite), EFOpenError);
        // Braces are needed here: with parentheses the statement would declare a new variable
        // called path.
        EXPECT_THROW(TNetAppendFileStream{path}, EFOpenError);
        // Other readers that keep writers out may share the file.
        TNetReadFileExclusiveStream second(path);
        EXPECT_EQ(second.Size(), 7);
        // It reads only.
        EXPECT_EQ(TNetStreamHelperVCL::Write(&reader, B("x")), 0);
    }
    {
        TNetAppendFileStream writer(path);
        WriteTextToStream(&writer, "+");
        // The exclusion works in both directions: a writer that is already open makes the
        // exclusive reader fail.
        EXPECT_THROW(TNetReadFileExclusiveStream{path}, EFOpenError);
    }
    EXPECT_EQ(Get(path), "content+");
    EXPECT_THROW(TNetReadFileExclusiveStream(PathOf("missing")), EFOpenError);
}

namespace {

// Serves a fixed text through the byte-array operations; `extra` makes it claim more than it was asked.
class TTextSourceStream : public TNetBaseStream {
public:
    explicit TTextSourceStream(std::string text, int extra = 0) : FText(std::move(text)), FExtra(extra) {}
    std::string Written;
    // The value -1 shows that no size has been set yet.
    int64_t LastSize = -1;

protected:
    // Copies at most what is left of the text to the given offset, then adds FExtra to the count
    // it reports. The position advances by the bytes really copied.
    int ReadIntoBytes(TNetBytes& bytes, int offset, int count) override {
        const int n = std::min<int>(count, static_cast<int>(FText.size() - FPos));
        std::copy_n(FText.begin() + static_cast<long>(FPos), n, bytes.begin() + offset);
        FPos += static_cast<size_t>(n);
        return n + FExtra;
    }
    // Collects the bytes in call order and ignores the read position, so a test can check what
    // arrived whatever it has read before.
    int WriteFromBytes(const TNetBytes& bytes, int offset, int count) override {
        Written.append(bytes.begin() + offset, bytes.begin() + offset + count);
        return count;
    }
    int64_t SeekOffset(int64_t offset, TSeekOrigin origin) override {
        FPos = static_cast<size_t>(origin == soEnd       ? static_cast<int64_t>(FText.size()) + offset
                                   : origin == soCurrent ? static_cast<int64_t>(FPos) + offset
                                                         : offset);
        return static_cast<int64_t>(FPos);
    }
    void SetStreamSize(int64_t size) override { LastSize = size; }

private:
    std::string FText;
    int FExtra;
    size_t FPos = 0;
};

} // namespace

TEST(BaseStreamTest, CarriesReadsWritesSeeksAndSizes) {
    TTextSourceStream s("line one\nline two\n");
    EXPECT_EQ(s.Size(), 18);
    // Asking for the size must leave the position where it was, or this read would not begin at
    // the first line.
    EXPECT_EQ(ReadLnFromStream(&s), "line one");
    EXPECT_EQ(ReadLnFromStream(&s), "line two");
    char buffer[4] = {'.', '.', '.', '.'};
    // The first line takes 9 bytes and "line " another 5, so 14 is where "two" starts.
    s.SetPosition(14);
    EXPECT_EQ(s.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 4), "two.");
    EXPECT_EQ(s.Write("abc", 3), 3);
    EXPECT_EQ(s.Write("abc", 0), 0);
    // A negative count is treated like 0; Written below still holds just the first three letters.
    EXPECT_EQ(s.Write("abc", -2), 0);
    EXPECT_EQ(s.Written, "abc");
    s.SetSize(42);
    EXPECT_EQ(s.LastSize, 42);
}

TEST(BaseStreamTest, NeverCopiesMoreThanAsked) {
    TTextSourceStream s("abcdef", 1000);
    char buffer[4] = {'.', '.', '.', '.'};
    // The source reports 1003 bytes for a request of 3. The result is limited to the request, and
    // the fourth byte of the buffer proves that nothing was copied beyond it.
    EXPECT_EQ(s.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 4), "abc.");
}
