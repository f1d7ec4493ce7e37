/*
 * Checks the file name functions first, which work on text alone, and then the functions that ask
 * the file system. Tests that need real files use a fixture that makes a fresh directory for each
 * test and removes it afterwards by a fixed list of names. Two tests change environment variables
 * for the whole process and put them back at their end, so they must not run beside threads that
 * read the environment.
 */
#include <gtest/gtest.h>

#include "Files.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace jov;

// The path keeps its last slash and the directory drops it, with two exceptions: the root stays
// "/", and a doubled slash as in "a//b" is left whole. The extension starts at the last dot after
// the last slash, so "dir.d/file" has none, while ".bashrc" is all extension.
TEST(Files, NameParts) {
    struct Case {
        const char* name;
        const char* path;
        const char* dir;
        const char* file;
        const char* ext;
    } cases[] = {
        {"/var/log/app.log", "/var/log/", "/var/log", "app.log", ".log"},
        {"dir/sub/name.tar.gz", "dir/sub/", "dir/sub", "name.tar.gz", ".gz"},
        {"name", "", "", "name", ""},
        {"/name", "/", "/", "name", ""},
        {"a//b", "a//", "a//", "b", ""},
        {"dir.d/file", "dir.d/", "dir.d", "file", ""},
        {"dir/", "dir/", "dir", "", ""},
        {"file.", "", "", "file.", "."},
        {".bashrc", "", "", ".bashrc", ".bashrc"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractFilePath(c.name), c.path) << c.name;
        EXPECT_EQ(ExtractFileDir(c.name), c.dir) << c.name;
        EXPECT_EQ(ExtractFileName(c.name), c.file) << c.name;
        EXPECT_EQ(ExtractFileExt(c.name), c.ext) << c.name;
    }
    EXPECT_EQ(ChangeFileExt("/srv/app.exe", ".log"), "/srv/app.log");
    EXPECT_EQ(ChangeFileExt("/srv/app", ".log"), "/srv/app.log");
    EXPECT_EQ(ChangeFileExt("/srv.d/app", ".log"), "/srv.d/app.log");
    // Only the last extension is replaced, here by nothing, so "a.b" keeps its own.
    EXPECT_EQ(ChangeFileExt("a.b.c", ""), "a.b");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp"), "/tmp/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/tmp/"), "/tmp/");
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/tmp/"), "/tmp");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/tmp"), "/tmp");
    // The root gets no special treatment here, unlike in ExtractFileDir: its only character is the
    // delimiter, and it is removed.
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "");
}

TEST(Files, ExpandFileName) {
    EXPECT_EQ(ExpandFileName("/a/./b/../c"), "/a/c");
    EXPECT_EQ(ExpandFileName("/a//b/"), "/a/b/");
    // Going up from the root stays at the root.
    EXPECT_EQ(ExpandFileName("/../x"), "/x");
    EXPECT_EQ(ExpandFileName("/"), "/");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // If the tests run in the root directory, cwd is already "/" and joining it as it stands would
    // give "//rel/f.txt", so it is replaced by an empty string.
    EXPECT_EQ(ExpandFileName("rel/f.txt"), std::string(cwd == std::string("/") ? "" : cwd) + "/rel/f.txt");
    EXPECT_EQ(ExpandFileName(""), "");
}

TEST(Files, ProgramAndTempDirectory) {
    const std::string exe = GetApplicationExeName();
    EXPECT_TRUE(FileExists(exe)) << exe;
    EXPECT_EQ(exe.front(), '/');

    const char* old = std::getenv("TMPDIR");
    // Copied before the first setenv, because the pointer from getenv may no longer be valid once
    // the variable changes.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(GetTempDirectory(), "/var/tmp/");
    // An empty variable counts as unset and gives the same "/tmp/".
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(GetTempDirectory(), "/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(GetTempDirectory(), "/tmp/");
    if (old) setenv("TMPDIR", saved.c_str(), 1);
}

namespace {

class FilesOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string,
        // and tmpl holds the real directory name afterwards.
        std::string tmpl = GetTempDirectory() + "jovfiles.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        FRoot = tmpl + "/";
    }
    void TearDown() override {
        // Only what the tests made: files first, then directories deepest first.
        for (const char* f : {"file.txt", "link", "dirlink", "a/b/c/inner.txt"})
            unlink((FRoot + f).c_str());
        // rmdir removes only empty directories, hence the order. A test that makes a new name must
        // add it to these lists, or the root directory will stay behind. Names that a test did not
        // create just fail without effect.
        for (const char* d : {"a/b/c/d", "a/b/c", "a/b", "a", "x"})
            rmdir((FRoot + d).c_str());
        rmdir(FRoot.c_str());
    }
    // The stream is a temporary, so the file is written and closed by the end of the statement and
    // can be checked at once.
    void Write(const std::string& name) { std::ofstream(FRoot + name) << "data"; }
    std::string FRoot;
};

} // namespace

TEST_F(FilesOnDisk, ExistenceFollowsLinks) {
    Write("file.txt");
    ASSERT_EQ(symlink((FRoot + "file.txt").c_str(), (FRoot + "link").c_str()), 0);
    // The link points back at the root directory itself. Cleanup uses unlink, which removes the
    // link and does not follow it.
    ASSERT_EQ(symlink(FRoot.c_str(), (FRoot + "dirlink").c_str()), 0);
    EXPECT_TRUE(FileExists(FRoot + "file.txt"));
    EXPECT_TRUE(FileExists(FRoot + "link"));
    EXPECT_FALSE(FileExists(FRoot + "dirlink"));
    EXPECT_TRUE(DirectoryExists(FRoot + "dirlink"));
    EXPECT_FALSE(FileExists(FRoot));
    EXPECT_TRUE(DirectoryExists(FRoot));
    EXPECT_FALSE(DirectoryExists(FRoot + "file.txt"));
    EXPECT_FALSE(FileExists(FRoot + "missing"));
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(DirectoryExists(""));
}

TEST_F(FilesOnDisk, DeleteFileRemovesFilesOnly) {
    Write("file.txt");
    ASSERT_TRUE(ForceDirectories(FRoot + "x"));
    EXPECT_FALSE(DeleteFile(FRoot + "x"));
    EXPECT_TRUE(DirectoryExists(FRoot + "x"));
    EXPECT_TRUE(DeleteFile(FRoot + "file.txt"));
    EXPECT_FALSE(FileExists(FRoot + "file.txt"));
    EXPECT_FALSE(DeleteFile(FRoot + "file.txt"));
}

TEST_F(FilesOnDisk, ForceDirectoriesMakesEveryLevel) {
    EXPECT_TRUE(ForceDirectories(FRoot + "a/b/c/d/"));
    EXPECT_TRUE(DirectoryExists(FRoot + "a/b/c/d"));
    EXPECT_TRUE(ForceDirectories(FRoot + "a/b/c")); // already there
    EXPECT_TRUE(ForceDirectories("/"));
    EXPECT_FALSE(ForceDirectories(""));
    // A file in the way is a failure, not a success.
    Write("a/b/c/inner.txt");
    // inner.txt is a plain file, so no directory can be made below it.
    EXPECT_FALSE(ForceDirectories(FRoot + "a/b/c/inner.txt/deeper"));
}

TEST_F(FilesOnDisk, FileAgeIsLocalLastWriteTime) {
    Write("file.txt");
    // 2040-05-06 07:08:09.250 UTC, past the 32-bit limit.
    const TDateTime utc = EncodeDateTime(2040, 5, 6, 7, 8, 9, 250);
    const int64_t ms = DateTimeToUnixMs(utc);
    struct timeval tv[2];
    // The time is split for utimes: whole seconds here, and on the next line the remaining 250 ms
    // times 1000, which is 250000 microseconds.
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(ms / 1000);
    tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ASSERT_EQ(utimes((FRoot + "file.txt").c_str(), tv), 0);

    const char* oldTZ = std::getenv("TZ");
    const std::string savedTZ = oldTZ ? oldTZ : "";
    // In a POSIX zone string the sign is reversed, so CET-1 is one hour ahead of UTC. Summer time
    // runs from the last Sunday of March to the last Sunday of October, so in May the offset is
    // two hours and 07:08 UTC must read as 09:08.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    TDateTime age = 0;
    EXPECT_TRUE(FileAge(FRoot + "file.txt", age));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", age), "2040-05-06 09:08:09.250");
    if (oldTZ)
        setenv("TZ", savedTZ.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library keeps the zone it has read, so it must be told again after the variable is
    // restored, or later tests would run in the test's zone.
    tzset();

    EXPECT_FALSE(FileAge(FRoot + "missing", age));
    EXPECT_FALSE(FileAge(FRoot, age)); // a directory has no file age
}
