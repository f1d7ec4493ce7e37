/*
 * Exercises the stream classes from memory up to files and pipes. The memory tests pin down
 * position and size, then a stream that moves only a few bytes per call shows that ReadBuffer,
 * WriteBuffer and CopyFrom keep going after a short transfer and raise when no more comes. The
 * file tests run in a temporary folder made for each test and check the content with the standard
 * library, so that a fault shared by reading and writing cannot hide. Their inner blocks matter: a
 * stream closes its file and gives up its share lock at the closing brace.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "Streams.h"

using namespace jov;

namespace {

std::string Content(TCustomMemoryStream& s) {
    // The length comes from Size, so NUL bytes count, and the whole content is returned wherever
    // the position stands.
    return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

TBytes B(std::string_view s) {
    return TBytes(s.begin(), s.end());
}

// A stream that moves at most `chunk` bytes per call and holds at most `capacity` bytes, like a pipe
// or a full disk.
class TTrickleStream : public TMemoryStream {
public:
    using TMemoryStream::Read;
    using TMemoryStream::Write;
    TTrickleStream(int64_t chunk, int64_t capacity) : FChunk(chunk), FCapacity(capacity) {}
    int64_t Read(void* buffer, int64_t count) override {
        ++Calls;
        return TMemoryStream::Read(buffer, std::min(count, FChunk));
    }
    int64_t Write(const void* buffer, int64_t count) override {
        ++Calls;
        // Clamped at zero because the position may lie beyond the capacity: at 12 with a capacity
        // of 10 the difference is -2, which must not reach the write as a count.
        const int64_t room = std::max<int64_t>(0, FCapacity - Position());
        return TMemoryStream::Write(buffer, std::min({count, FChunk, room}));
    }
    int Calls = 0;

private:
    int64_t FChunk, FCapacity;
};

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "rtlstreams.XXXXXX").string();
        // mkdtemp writes the real name over the X characters, so it needs a buffer it may change,
        // and FDir is set from it only afterwards.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        FDir = templ;
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }
    std::string Path(const std::string& name) const { return (FDir / name).string(); }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteFile(const std::string& path, const std::string& data) {
        // The temporary stream is closed at the end of the statement, so the data is in the file
        // when this returns.
        std::ofstream(path, std::ios::binary) << data;
    }
    std::filesystem::path FDir;
};

} // namespace

TEST(MemoryStream, SeeksFromEachOriginAndPastTheEnd) {
    TMemoryStream s;
    s.WriteBuffer("0123456789", 10);
    EXPECT_EQ(s.Seek(3, soBeginning), 3);
    EXPECT_EQ(s.Seek(2, soCurrent), 5);
    EXPECT_EQ(s.Seek(-1, soEnd), 9);
    char c = 0;
    EXPECT_EQ(s.Read(&c, 1), 1);
    EXPECT_EQ(c, '9');
    EXPECT_EQ(s.Read(&c, 1), 0); // at the end

    // Past the end: allowed, the size changes only once something is written.
    EXPECT_EQ(s.Seek(4, soEnd), 14);
    EXPECT_EQ(s.Size(), 10);
    EXPECT_EQ(s.Read(&c, 1), 0);
    // One byte at position 14 makes the size 15, and the gap from 10 to 13 reads as zeros.
    s.WriteBuffer("x", 1);
    EXPECT_EQ(s.Size(), 15);
    EXPECT_EQ(Content(s), std::string("0123456789\0\0\0\0x", 15));
}

TEST(MemoryStream, SetSizeTruncatesAndExtends) {
    TMemoryStream s;
    s.WriteBuffer("abcdefgh", 8);
    s.SetSize(3); // the position (8) is pulled back to the new end
    EXPECT_EQ(s.Position(), 3);
    EXPECT_EQ(Content(s), "abc");

    s.SetPosition(1);
    s.SetSize(6); // extension keeps the position and adds zero bytes
    EXPECT_EQ(s.Position(), 1);
    EXPECT_EQ(Content(s), std::string("abc\0\0\0", 6));

    s.Clear();
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Position(), 0);
}

TEST(MemoryStream, ManySmallWritesKeepEveryByte) {
    TMemoryStream s;
    for (int i = 0; i < 100000; ++i) {
        // Taken modulo 256 this runs through all 256 values before it repeats, since 7 is odd, so
        // a block shifted by less than 256 bytes cannot match by accident.
        const auto b = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(s.Write(&b, 1), 1);
    }
    ASSERT_EQ(s.Size(), 100000);
    const auto* mem = static_cast<const uint8_t*>(s.Memory());
    for (int i = 0; i < 100000; i += 997)
        ASSERT_EQ(mem[i], static_cast<uint8_t>(i * 7));
}

TEST(Stream, ReadBufferAndWriteBufferRetryPartialTransfersAndRaiseWhenShort) {
    TTrickleStream s(3, 10);
    s.WriteBuffer("abcdefgh", 8); // three partial writes
    EXPECT_EQ(s.Calls, 3);
    s.SetPosition(0);
    char buf[8] = {};
    s.ReadBuffer(buf, 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");

    try {
        // The position is 8 after the read, so two bytes go in, the next call takes none and the
        // error follows. Those two bytes stay, which makes the stream 10 long and leaves 3 bytes
        // after position 7 below.
        s.WriteBuffer("0123", 4); // only 2 bytes of room left
        FAIL() << "no error";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message(), "Stream write error");
    }
    s.SetPosition(7);
    try {
        s.ReadBuffer(buf, 4); // 3 bytes left
        FAIL() << "no error";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message(), "Stream read error");
    }
    // A read-only memory stream takes no bytes at all.
    TCustomMemoryStream readOnly;
    EXPECT_THROW(readOnly.WriteBuffer("x", 1), EWriteError);
    // Nothing is left to transfer when the count is zero, so even this stream does not raise.
    EXPECT_NO_THROW(readOnly.WriteBuffer("x", 0));
}

TEST(Stream, ByteArrayFormsCheckTheirRange) {
    TMemoryStream s;
    const TBytes data = B("hello world");
    EXPECT_EQ(s.Write(data, 6, 5), 5);
    EXPECT_EQ(s.Write(data, 5, 0), 0);
    TBytes out(8, '.');
    s.SetPosition(0);
    // Offset 2 plus count 6 just fits the 8 bytes of the array. The last place keeps its dot
    // because the stream runs out first.
    EXPECT_EQ(s.Read(out, 2, 6), 5); // only five bytes there
    EXPECT_EQ(out, B("..world."));
    EXPECT_THROW(s.Write(data, 6, 6), EArgumentOutOfRangeException);
    EXPECT_THROW(s.Write(data, -1, 1), EArgumentOutOfRangeException);
    EXPECT_THROW(s.Read(out, 0, 9), EArgumentOutOfRangeException);
    EXPECT_THROW(s.ReadBuffer(out, 8, 1), EArgumentOutOfRangeException);
}

TEST(Stream, CopyFrom) {
    TStringStream source("0123456789");
    TMemoryStream dest;

    source.SetPosition(10);
    EXPECT_EQ(dest.CopyFrom(&source, 0), 10); // 0: the whole source, from its start
    EXPECT_EQ(Content(dest), "0123456789");

    source.SetPosition(4);
    EXPECT_EQ(dest.CopyFrom(&source, 3), 3); // from the source's position
    EXPECT_EQ(Content(dest), "0123456789456");
    EXPECT_EQ(source.Position(), 7);

    // The source stands at 7 with three bytes left, and a count that was asked for must be met in
    // full.
    EXPECT_THROW(dest.CopyFrom(&source, 4), EReadError);

    // Larger than one copy buffer, through a source that delivers in small pieces.
    TTrickleStream big(1000, 1 << 30);
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += static_cast<char>('a' + i % 26);
    big.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    TMemoryStream copy;
    // The source hands over at most 1000 bytes per read, so a copy that took a short read for the
    // end would stop there.
    EXPECT_EQ(copy.CopyFrom(&big, 0), 200000);
    EXPECT_EQ(Content(copy), text);
}

TEST(StringStream, EncodingsAndPartialReads) {
    TStringStream utf8("h\xC3\xA9llo");
    EXPECT_EQ(utf8.Size(), 6);
    // The count is in bytes, not characters: the accented letter takes two, so three bytes give
    // two characters.
    EXPECT_EQ(utf8.ReadString(3), "h\xC3\xA9");
    EXPECT_EQ(utf8.Position(), 3);
    EXPECT_EQ(utf8.ReadString(100), "llo");
    EXPECT_EQ(utf8.ReadString(5), "");
    utf8.WriteString(" \xE2\x82\xAC");
    EXPECT_EQ(utf8.DataString(), "h\xC3\xA9llo \xE2\x82\xAC");
    EXPECT_EQ(utf8.Bytes().size(), 10u);

    TStringStream utf16("a\xC3\xA9", TEncoding::Unicode());
    EXPECT_EQ(utf16.Bytes(), (TBytes{'a', 0, 0xE9, 0}));
    utf16.SetPosition(4);
    // This character lies outside the 16-bit range and becomes a surrogate pair, four bytes, which
    // takes the size from 4 to 8.
    utf16.WriteString("\xF0\x9F\x98\x80");
    EXPECT_EQ(utf16.Size(), 8);
    EXPECT_EQ(utf16.DataString(), "a\xC3\xA9\xF0\x9F\x98\x80");
    utf16.SetPosition(2);
    EXPECT_EQ(utf16.ReadString(2), "\xC3\xA9");

    TStringStream be("A", TEncoding::BigEndianUnicode());
    EXPECT_EQ(be.Bytes(), (TBytes{0, 'A'}));

    TStringStream fromBytes(TBytes{'o', 'k', 0xFF});
    // 0xFF cannot occur in UTF-8, so it decodes to the replacement character U+FFFD.
    EXPECT_EQ(fromBytes.DataString(), "ok\xEF\xBF\xBD");
    EXPECT_EQ(fromBytes.Encoding(), TEncoding::UTF8());
}

TEST(BytesStream, BytesHoldExactlyTheContent) {
    TBytesStream s(B("abc"));
    EXPECT_EQ(s.Size(), 3);
    EXPECT_EQ(s.Position(), 0);
    // The stream starts at position 0, so without this the writes would go over "abc" and the size
    // would end at 100, not 103.
    s.Seek(0, soEnd);
    for (int i = 0; i < 50; ++i)
        s.WriteBuffer("xy", 2);
    EXPECT_EQ(s.Bytes().size(), 103u);
    s.SetSize(4);
    EXPECT_EQ(s.Bytes(), B("abcx"));
}

TEST_F(TempDir, MemoryStreamFilesAndStreams) {
    TMemoryStream s;
    s.WriteBuffer("payload", 7);
    s.SetPosition(3); // saving writes everything regardless of the position
    s.SaveToFile(Path("m.bin"));
    EXPECT_EQ(ReadFile(Path("m.bin")), "payload");

    TMemoryStream back;
    back.LoadFromFile(Path("m.bin"));
    EXPECT_EQ(Content(back), "payload");

    TStringStream source("0123");
    source.SetPosition(4);
    back.LoadFromStream(&source); // the whole source, from its start
    EXPECT_EQ(Content(back), "0123");
    TStringStream sink;
    back.SaveToStream(&sink);
    EXPECT_EQ(sink.DataString(), "0123");
}

TEST_F(TempDir, FileStreamCreateWriteReopenAndResize) {
    const std::string name = Path("f.txt");
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer("hello world", 11);
        EXPECT_EQ(f.Size(), 11);
        EXPECT_EQ(f.FileName(), name);
    }
    {
        TFileStream f(name, fmOpenReadWrite);
        EXPECT_EQ(f.Position(), 0);
        EXPECT_EQ(f.Seek(-5, soEnd), 6);
        char buf[5];
        f.ReadBuffer(buf, 5);
        EXPECT_EQ(std::string(buf, 5), "world");
        f.SetSize(5); // truncates and moves to the new end
        EXPECT_EQ(f.Position(), 5);
        f.WriteBuffer("!", 1);
        f.SetSize(8);
    }
    EXPECT_EQ(ReadFile(name), std::string("hello!\0\0", 8));
    {
        TFileStream f(name, fmOpenRead);
        EXPECT_EQ(f.Write("x", 1), 0); // opened read-only
        EXPECT_THROW(f.SetSize(1), EOSError);
    }
    // fmCreate empties an existing file.
    { TFileStream f(name, fmCreate); }
    EXPECT_EQ(ReadFile(name), "");
}

TEST_F(TempDir, FileStreamOpenErrorsNameTheFileAndTheReason) {
    const std::string missing = Path("missing.txt");
    try {
        TFileStream f(missing, fmOpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
    }
    const std::string nowhere = Path("no/such/dir/x.txt");
    try {
        TFileStream f(nowhere, fmCreate);
        FAIL() << "created a file in a missing folder";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(), "Cannot create file \"" + nowhere + "\". No such file or directory");
    }
    // Linux lets a folder be opened for reading, so the refusal needs a check of its own.
    EXPECT_THROW(TFileStream(FDir.string(), fmOpenRead), EFOpenError); // a folder is not a file

    // A relative name is reported with its full path.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(FDir);
    try {
        // The folder sub does not exist, so the dots must be resolved in the text of the path and
        // not by asking the file system.
        TFileStream f("./sub/../gone.txt", fmOpenReadWrite);
        // ADD_FAILURE goes on where FAIL would return, so the old working folder, which the whole
        // process shares, is restored before TearDown removes this one.
        ADD_FAILURE() << "opened a missing file";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"" + Path("gone.txt") + "\". No such file or directory");
    }
    std::filesystem::current_path(cwd);
}

TEST_F(TempDir, FileStreamPermissionBits) {
    // The mask holds for the whole process, so it is fixed here to make the result independent of
    // the caller's and put back before the checks. Masking 022 takes the write bit from group and
    // others, which 0600 does not have anyway.
    const mode_t old = ::umask(022);
    { TFileStream f(Path("default"), fmCreate); }
    { TFileStream f(Path("private"), fmCreate, 0600); }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(Path("default").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(Path("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempDir, FileStreamShareModes) {
    const std::string name = Path("shared.log");
    WriteFile(name, "keep me");
    const std::string conflict =
        "Cannot open file \"" + name +
        "\". The process cannot access the file because it is being used by another process";
    {
        // Readers that deny writing share the file with each other, but not with a writer that does.
        TFileStream r1(name, fmOpenRead | fmShareDenyWrite);
        TFileStream r2(name, fmOpenRead | fmShareDenyWrite);
        try {
            // All these streams live in one process, so the lock has to belong to the open file. A
            // lock held per process would not conflict with itself and this open would succeed.
            TFileStream w(name, fmOpenReadWrite | fmShareDenyWrite);
            FAIL() << "writer opened beside deny-write readers";
        } catch (const EFOpenError& e) {
            EXPECT_EQ(e.Message(), conflict);
        }
        // A create that is refused leaves the content alone.
        EXPECT_THROW(TFileStream(name, fmCreate | fmShareExclusive), EFCreateError);
        // The file may be emptied only after the lock is granted. Truncating during the open would
        // lose the text before the refusal.
        EXPECT_THROW(TFileStream(name, 0xFFFF), EFCreateError);
        // Opening without a share mode takes no lock.
        TFileStream plain(name, fmOpenRead | fmShareDenyNone);
    }
    EXPECT_EQ(ReadFile(name), "keep me");
    {
        TFileStream excl(name, fmOpenReadWrite | fmShareExclusive);
        EXPECT_THROW(TFileStream(name, fmOpenRead | fmShareDenyWrite), EFOpenError);
        EXPECT_THROW(TFileStream(name, fmOpenRead | fmShareDenyRead), EFOpenError);
        EXPECT_THROW(TFileStream(name, fmOpenReadWrite | fmShareExclusive), EFOpenError);
    }
    {
        // The append-style modes: read-write denying writes, and create-or-truncate denying writes.
        TFileStream append(name, 0x0022);
        append.Seek(0, soEnd);
        append.WriteBuffer(" too", 4);
        EXPECT_THROW(TFileStream(name, 0x0020), EFOpenError);
        EXPECT_THROW(TFileStream(name, 0xFF22), EFCreateError);
    }
    EXPECT_EQ(ReadFile(name), "keep me too");
    // Once the holders are gone the file opens again.
    TFileStream again(name, 0xFF22);
    EXPECT_EQ(again.Size(), 0);
}

TEST(HandleStream, PipeReadsAndWrites) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        THandleStream in(fds[0]), out(fds[1]);
        // Four bytes fit the buffer of the pipe, so this returns although nobody is reading yet.
        out.WriteBuffer("ping", 4);
        char buf[4];
        in.ReadBuffer(buf, 4);
        EXPECT_EQ(std::string(buf, 4), "ping");
        EXPECT_EQ(in.Seek(0, soCurrent), -1); // a pipe cannot seek
        EXPECT_EQ(in.Handle(), fds[0]);
    }
    // The handle stream does not close what it was given.
    EXPECT_EQ(::close(fds[0]), 0);
    EXPECT_EQ(::close(fds[1]), 0);
}
