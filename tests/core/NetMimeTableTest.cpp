/*
 * Checks a table that maps file extensions to MIME types and back, and the registry-like reader
 * that supplies it with the system's types from a mime.types file. An empty table fills itself on
 * the first miss, while one that holds an entry is left as it is. System types are laid over the
 * built-in list, so tests that need fixed answers either switch LoadTypesFromOS off or point the
 * registry at their own file. That setting outlives a single test, so RegistryFile puts it back
 * when its scope ends.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Registry.h"
#include "StringList.h"
#include "Text.h"
#include "jovNetGlobalProtocols.h"

using namespace jov;

namespace {

const std::string kFixture = std::string(JOV_FIXTURES_DIR) + "/uri/mime.types";

// Points the registry at a file for one test and puts the old setting back afterwards, so no test
// depends on the machine's /etc/mime.types.
class RegistryFile {
public:
    // The old setting is read in the initialiser list, before the body replaces it.
    explicit RegistryFile(const std::string& path) : FOld(win::RegistryMimeTypesFile()) {
        win::SetRegistryMimeTypesFile(path);
    }
    ~RegistryFile() { win::SetRegistryMimeTypesFile(FOld); }

private:
    std::string FOld;
};

// The process id keeps test programs running at the same time from using each other's files.
std::string TempPath(const char* name) {
    return "/tmp/jov_mime_" + std::to_string(::getpid()) + "_" + name;
}

// Replaces the whole file. The stream closes on return, so a reader that comes afterwards finds
// the text complete.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The constructor argument false leaves the table empty, so LoadTypesFromOS can be switched off
// before BuildCache fills it. With true it would already have been filled with the system's types
// merged in.
TOwned<TNetMimeTable> BuiltInTable() {
    auto table = MakeOwned<TNetMimeTable>(false);
    table->LoadTypesFromOS = false;
    table->BuildCache();
    return table;
}

// Copies the list into a vector, which keeps the order and which gtest can compare and print.
std::vector<std::string> Lines(const TStrings& list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list.Count(); ++i)
        lines.push_back(list.Strings(i));
    return lines;
}

// Reports a failed query without stopping the test and then returns an empty string; gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::string ValueOf(win::HKEY key, const char* name) {
    std::string value;
    uint32_t type = 0;
    EXPECT_EQ(win::RegQueryValueEx(key, name, &type, &value), win::ERROR_SUCCESS) << name;
    EXPECT_EQ(type, win::REG_SZ);
    return value;
}

} // namespace

TEST(NetMimeTable, BuiltInListHasItsLinesExtensionsAndTypes) {
    ASSERT_EQ(NetDefaultMimeTypeLineCount, 384);
    TStringList lines;
    FillDefaultMimeTypes(&lines, false);
    ASSERT_EQ(lines.Count(), 384);
    EXPECT_EQ(lines.Strings(0), ".nml=animation/narrative");

    std::set<std::string> extensions;
    int repeated = 0;
    // insert reports false in second for an extension already seen, so this counts the repeats:
    // 384 lines less 12 repeats leave the 372 entries expected below.
    for (int i = 0; i < lines.Count(); ++i)
        if (!extensions.insert(LowerCase(lines.Names(i))).second) ++repeated;
    EXPECT_EQ(repeated, 12);

    const auto table = BuiltInTable();
    TStringList saved;
    table->SaveToStrings(&saved);
    ASSERT_EQ(saved.Count(), 372);
    std::set<std::string> types;
    for (int i = 0; i < saved.Count(); ++i) {
        const std::string ext = saved.Names(i);
        const std::string type = saved.ValueFromIndex(i);
        types.insert(type);
        // Loading lower-cases everything and every extension starts with its dot.
        EXPECT_EQ(ext, LowerCase(ext));
        EXPECT_EQ(type, LowerCase(type));
        EXPECT_EQ(ext[0], '.') << ext;
        EXPECT_FALSE(type.empty()) << ext;
    }
    // Fewer types than the 372 extensions, since several extensions can share one type. That is
    // why the way back needs a rule for which extension is the default.
    EXPECT_EQ(types.size(), 301u);
}

TEST(NetMimeTable, LooksUpTypesOfFileNames) {
    const auto table = BuiltInTable();
    // Upper case is accepted, and the part after the last dot decides, so backup.tar.gz is looked
    // up as .gz. A dot in a directory name does not count, whether the separator is a slash or a
    // backslash. A name with no extension, a lone dot at its end or an unknown extension gives
    // application/octet-stream.
    const struct {
        const char* fileName;
        const char* type;
    } cases[] = {
        {"photo.JPG", "image/jpeg"},
        {"a.png", "image/x-png"},
        {"a.mp3", "audio/x-mpg"}, // its later line "video/mpeg" is ignored
        {"a.mp2", "audio/x-mpg"},
        {"list.m3u", "audio/mpegurl"},
        {"x.xbm", "image/xbm"},
        {"a.asf", "video/x-ms-asf"},
        {"a.asx", "video/x-ms-asf"},
        {"a.cpt", "image/x-corelphotopaint"},
        {"a.rm", "audio/x-pn-realaudio"},
        {"a.wbmp", "image/vnd.wap.wbmp"},
        {"feed.rss", "application/rss+xml"},
        {"a.xml", "text/xml"},
        {"README", "application/octet-stream"},
        {"a.unknownext", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"dir.v2/README", "application/octet-stream"},
        {"C:\\dir.txt\\file", "application/octet-stream"},
        {"/srv/www/index.HTML", "text/html"},
        {"backup.tar.gz", "application/x-gzip"},
        {"x.c++", "text/x-c++src"},
        {"p.pas", "text/x-pascal"},
        {"song.mjf", "audio/x-vnd.audioexplosion.mjuicemediafile"},
        {"a.svgz", "image/svg+xml"},
        {"pkg.mpkg", "vnd.apple.installer+xml"},
        {"page.shtml", "server-parsed-html"},
        {"mail.mht", "message/rfc822"},
        {"a.xht", "application/xhtml+xml"},
        {"a.7z", "application/x-7z-compressed"},
        {".htaccess.js", "text/javascript"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table->GetFileMIMEType(c.fileName), c.type) << c.fileName;

    // The way back also ignores case. An unknown or empty type gives an empty string and no
    // exception.
    const struct {
        const char* type;
        const char* ext;
    } defaults[] = {
        {"IMAGE/JPEG", ".jpg"},
        {"text/html", ".htm"},
        {"video/mpeg", ".mp4"},
        {"application/x-gzip", ".gzip"},
        {"audio/x-vnd.AudioExplosion.MjuiceMediaFile", ".mjf"},
        {"application/vnd.ms-works", ".wcm"},
        {"application/x-msexcel", ".xls"},
        {"audio/x-mpegurl", ""}, // only named by an ignored line
        {"no/such-type", ""},
        {"", ""},
    };
    for (const auto& d : defaults)
        EXPECT_EQ(table->GetDefaultFileExt(d.type), d.ext) << d.type;
}

TEST(NetMimeTable, AddMimeTypeNormalisesAndRefuses) {
    auto table = MakeOwned<TNetMimeTable>(false);
    // The missing dot is added and both parts are put in lower case before they are stored.
    table->AddMimeType("JSON", "Application/JSON");
    EXPECT_EQ(table->GetFileMIMEType("a.json"), "application/json");
    EXPECT_EQ(table->GetDefaultFileExt("application/json"), ".json");

    // The first two differ from the stored .json in case at most, so the check comes after
    // normalising. The row with both parts empty shows that the extension is checked before the
    // type.
    const struct {
        const char* ext;
        const char* type;
        const char* message;
    } refused[] = {
        {".json", "text/plain", "Extension already exits"},
        {".JSON", "text/plain", "Extension already exits"},
        {"", "text/plain", "Extension is empty"},
        {"", "", "Extension is empty"},
        {"txt", "", "Mimetype is empty"},
    };
    for (const auto& r : refused) {
        try {
            // With true as the last argument a refusal raises an exception; the same call with
            // false below is refused silently.
            table->AddMimeType(r.ext, r.type, true);
            ADD_FAILURE() << r.ext << " added";
        } catch (const ENetException& e) {
            EXPECT_EQ(e.Message(), r.message) << r.ext;
        }
        EXPECT_NO_THROW(table->AddMimeType(r.ext, r.type, false));
    }
    // One line is left after ten refused calls, so neither way of refusing changed the table.
    TStringList lines;
    table->SaveToStrings(&lines);
    EXPECT_EQ(Lines(lines), std::vector<std::string>{".json=application/json"});
}

TEST(NetMimeTable, StringsRoundTripAndLoading) {
    const auto table = BuiltInTable();
    for (char sep : {'=', ':', '\t'}) {
        TStringList saved;
        // Saving must clear the target first: a count of 372 and not 373 shows that this line is
        // gone.
        saved.Add("stale line");
        table->SaveToStrings(&saved, sep);
        ASSERT_EQ(saved.Count(), 372);
        auto copy = MakeOwned<TNetMimeTable>(false);
        copy->LoadFromStrings(&saved, sep);
        TStringList again;
        copy->SaveToStrings(&again, sep);
        // Compares the order as well as the content, so saving and loading keep the entries in
        // sequence.
        EXPECT_EQ(Lines(again), Lines(saved)) << sep;
    }

    TStringList lines;
    // The line without a separator, the one without an extension and "bin=" without a type are
    // skipped, and the second .txt loses to the first. The split is at the first separator, so
    // ".a=b=c" gives the type "b=c".
    lines.SetText("TXT=Text/Plain\r\nno separator here\r\n.txt=text/other\r\nhtm=text/html\r\n=empty/ext\r\n"
                  "bin=\r\n.a=b=c\r\n");
    auto loaded = MakeOwned<TNetMimeTable>(false);
    // Absent from the result below: loading replaces what the table held.
    loaded->AddMimeType("old", "x/old");
    loaded->LoadFromStrings(&lines, '=');
    TStringList out;
    loaded->SaveToStrings(&out, '=');
    EXPECT_EQ(Lines(out), (std::vector<std::string>{".txt=text/plain", ".htm=text/html", ".a=b=c"}));

    // A null list is a caller's error and raises an assertion instead of being taken as empty.
    EXPECT_THROW(loaded->LoadFromStrings(nullptr, '='), EAssertionFailed);
    EXPECT_THROW(loaded->SaveToStrings(nullptr, '='), EAssertionFailed);
}

TEST(NetMimeTable, BuildCacheEventReplacesTheFilling) {
    // An event that does nothing is asked again on every miss; nothing is loaded behind its back.
    auto table = MakeOwned<TNetMimeTable>(false);
    // Counts how often the table asks to be filled, which happens on a miss while it is still
    // empty.
    int calls = 0;
    table->OnBuildCache = [&](TObject* sender) {
        EXPECT_EQ(sender, table.get());
        ++calls;
    };
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(table->GetFileMIMEType("a.png"), "application/octet-stream");
        EXPECT_EQ(calls, i);
    }
    // A miss by type asks the event as well, which makes it the fourth call.
    EXPECT_EQ(table->GetDefaultFileExt("image/x-png"), "");
    EXPECT_EQ(calls, 4);

    // An event that fills the table: a hit asks no more.
    table->OnBuildCache = [&](TObject*) {
        ++calls;
        // With false a repeated call of the event would not raise an exception for the known
        // extension.
        table->AddMimeType("png", "image/png", false);
    };
    // The miss runs the event, the fifth call, and the lookup is then repeated on the filled
    // table. The next line is a hit and leaves the count at 5.
    EXPECT_EQ(table->GetFileMIMEType("a.png"), "image/png");
    EXPECT_EQ(table->GetFileMIMEType("b.png"), "image/png");
    EXPECT_EQ(calls, 5);
}

TEST(NetMimeTable, FilledTableIsNeverReloaded) {
    auto table = MakeOwned<TNetMimeTable>(false);
    table->LoadTypesFromOS = false;
    table->AddMimeType("own", "x/own");
    // One entry of the caller's own is enough: the miss does not bring in the built-in list, and
    // the count of 1 below confirms it.
    EXPECT_EQ(table->GetFileMIMEType("a.png"), "application/octet-stream");
    TStringList lines;
    table->SaveToStrings(&lines);
    EXPECT_EQ(lines.Count(), 1);

    // An empty table fills itself on the first miss.
    auto lazy = MakeOwned<TNetMimeTable>(false);
    lazy->LoadTypesFromOS = false;
    // The answer is the type from the built-in list, as the system's types were switched off.
    EXPECT_EQ(lazy->GetFileMIMEType("a.png"), "image/x-png");

    // FillDefaultMimeTypes leaves a list that holds lines alone.
    TStringList own;
    own.Add("keep");
    FillDefaultMimeTypes(&own, false);
    EXPECT_EQ(Lines(own), std::vector<std::string>{"keep"});
}

namespace {

// Replaces the loading of the default types with a single entry and counts how often it is asked
// for.
class CountingTable : public TNetMimeTable {
public:
    using TNetMimeTable::TNetMimeTable;
    int Loads = 0;

protected:
    void LoadDefaultTypes() override {
        ++Loads;
        AddMimeType("only", "x/only");
    }
};

} // namespace

TEST(NetMimeTable, AutoFillReachesTheSubclass) {
    // C++ does not dispatch a virtual call made in a base constructor to the derived class, so the
    // filling has to run once the object is complete. A count of 1 shows that it reached the
    // override.
    auto filled = MakeOwned<CountingTable>(true);
    EXPECT_EQ(filled->Loads, 1);
    EXPECT_EQ(filled->GetFileMIMEType("a.only"), "x/only");
    // A miss on a table that is already filled does not load again, as the unchanged count shows.
    EXPECT_EQ(filled->GetFileMIMEType("a.png"), "application/octet-stream");
    EXPECT_EQ(filled->Loads, 1);

    auto empty = MakeOwned<CountingTable>(false);
    EXPECT_EQ(empty->Loads, 0);
    // Merging the system's types is the default, which is why tests with fixed answers switch it
    // off.
    EXPECT_TRUE(empty->LoadTypesFromOS);
}

TEST(NetMimeTable, SystemTypesMergeIntoTheBuiltInList) {
    // Has to stand before the list is filled, since the system's types are read during that call.
    RegistryFile file(kFixture);
    TStringList lines;
    FillDefaultMimeTypes(&lines, true);
    // Existing lines change in place; new extensions are appended after the built-in lines.
    ASSERT_EQ(lines.Count(), 384 + 5);
    // Values returns the first line with that name. For .mp3 this is the line that was changed in
    // place; the later repeat still says video/mpeg.
    EXPECT_EQ(lines.Values(".png"), "image/png");
    EXPECT_EQ(lines.Values(".mp3"), "audio/mpeg");
    const std::vector<std::string> all = Lines(lines);
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + 384, all.end()),
        (std::vector<std::string>{".fixt=text/x-fixture", ".fx2=text/x-fixture", ".markdown=text/markdown",
                                  ".md=text/markdown", ".onlyext=application/x-onlyext"}));
    // The ignored repeat of .mp3 stays as it was.
    EXPECT_EQ(std::count(all.begin(), all.end(), ".mp3=video/mpeg"), 1);

    // Fills during creation, with LoadTypesFromOS still at its default, so the fixture's types are
    // in the table from the start.
    auto table = MakeOwned<TNetMimeTable>(true);
    const struct {
        const char* fileName;
        const char* type;
    } cases[] = {
        {"a.PNG", "image/png"},
        {"a.mp3", "audio/mpeg"},
        {"a.mpga", "audio/mpeg"},
        {"a.jpg", "image/jpeg"},
        {"a.FX2", "text/x-fixture"},
        {"notes.md", "text/markdown"},
        {"a.onlyext", "application/x-onlyext"},
        {"a.html", "text/html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table->GetFileMIMEType(c.fileName), c.type) << c.fileName;
    // Two extensions have this type, and the one that comes first in the list, .fixt, is the
    // default.
    EXPECT_EQ(table->GetDefaultFileExt("text/x-fixture"), ".fixt");
    EXPECT_EQ(table->GetDefaultFileExt("image/jpeg"), ".jpg");
    EXPECT_EQ(table->GetDefaultFileExt("application/x-empty"), "");
    // Needs no table from the caller and sees the same merged types.
    EXPECT_EQ(MIMETypeOfFile("dir/notes.markdown"), "text/markdown");
    EXPECT_EQ(MIMETypeOfFile("a.png"), "image/png");

    // Without the system's types the built-in list stands alone.
    auto builtIn = BuiltInTable();
    EXPECT_EQ(builtIn->GetFileMIMEType("notes.md"), "application/octet-stream");
}

TEST(NetMimeTable, MissingSystemFileLeavesTheBuiltInList) {
    // Nothing writes this path, so the registry finds no file and contributes no types.
    RegistryFile file(TempPath("missing.types"));
    TStringList lines;
    FillDefaultMimeTypes(&lines, true);
    EXPECT_EQ(lines.Count(), 384);
    EXPECT_EQ(MIMETypeOfFile("a.png"), "image/x-png");
}

// Each call builds a table of its own; the registry's tree is shared behind its lock.
TEST(NetMimeTable, ConcurrentLookupsOfFreshTables) {
    const std::string path = TempPath("concurrent.types");
    WriteFile(path, "image/png png\ntext/markdown md\n");
    RegistryFile file(path);
    // One counter per thread; each thread writes its own element, so no lock is needed, and join
    // comes before they are read.
    std::vector<int> good(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The first thread replaces the file in its sixth round, while the others may be
                // in the middle of a lookup.
                if (t == 0 && i == 5) {
                    // Replaced the way a package update does it: readers see the old file or the new one,
                    // never one cut short while it is being written.
                    WriteFile(path + ".new", "image/png png\ntext/markdown md\napplication/x-new new\n");
                    // rename puts the new file in place in one step, as both names are in the same
                    // directory.
                    std::rename((path + ".new").c_str(), path.c_str());
                }
                // Old and new file agree on png and md, so the answers do not depend on which one
                // was read. The built-in list says image/x-png and has no .md, so the first two
                // can just come from the file; html comes from the built-in list.
                if (MIMETypeOfFile("a.png") == "image/png" && MIMETypeOfFile("b.md") == "text/markdown" &&
                    MIMETypeOfFile("c.html") == "text/html")
                    ++good[static_cast<size_t>(t)];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(good[static_cast<size_t>(t)], 10) << t;
    std::remove(path.c_str());
}

TEST(RegistryStandIn, ReadsKeysMadeFromTheFile) {
    RegistryFile file(kFixture);
    std::vector<std::string> names;
    std::string name;
    // The index runs from 0 until the first result other than success, the usual way to walk the
    // keys.
    for (uint32_t i = 0; win::RegEnumKeyEx(win::HKEY_CLASSES_ROOT, i, name) == win::ERROR_SUCCESS; ++i)
        names.push_back(name);
    // Sorted without regard to case, which puts .FX2 between .fixt and .jpe, and with the spelling
    // of the file kept. The MIME key stands beside the extensions and leads to the types.
    EXPECT_EQ(names, (std::vector<std::string>{".fixt", ".FX2", ".jpe", ".jpeg", ".jpg", ".markdown", ".md",
                                               ".mp3", ".mpga", ".onlyext", ".png", "MIME"}));

    win::HKEY key = nullptr;
    // Opens the key listed as .mp3, so key names are matched without regard to case.
    ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_CLASSES_ROOT, ".MP3", 0, win::KEY_READ, &key), win::ERROR_SUCCESS);
    EXPECT_EQ(ValueOf(key, "content type"), "audio/mpeg");
    // Filled beforehand to show that a failed query leaves the caller's string alone.
    std::string value = "untouched";
    EXPECT_EQ(win::RegQueryValueEx(key, "Extension", nullptr, &value), win::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(value, "untouched");
    // An extension has values but no keys below it.
    EXPECT_EQ(win::RegEnumKeyEx(key, 0, name), win::ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(win::RegCloseKey(key), win::ERROR_SUCCESS);

    win::HKEY types = nullptr;
    // The path goes down several levels at once, and a backslash at its start is accepted.
    ASSERT_EQ(
        win::RegOpenKeyEx(win::HKEY_CLASSES_ROOT, "\\MIME\\Database\\Content Type", 0, win::KEY_READ, &types),
        win::ERROR_SUCCESS);
    names.clear();
    for (uint32_t i = 0; win::RegEnumKeyEx(types, i, name) == win::ERROR_SUCCESS; ++i)
        names.push_back(name);
    // The types are sorted too and keep the file's spelling, as in text/x-Fixture. Those without
    // an extension of their own still get a key.
    EXPECT_EQ(names, (std::vector<std::string>{"application/x-empty", "application/x-onlyext", "audio/mpeg",
                                               "image/jpeg", "image/png", "text/markdown", "text/x-Fixture",
                                               "video/mpeg"}));
    // A sub-key of an open key; each type names the first extension it kept.
    const struct {
        // Opened below, relative to the types key and without regard to case.
        const char* type;
        const char* ext; // nullptr: no value
    } cases[] = {
        {"image/jpeg", ".jpeg"}, {"TEXT/X-FIXTURE", ".fixt"}, {"text/markdown", ".md"},
        {"audio/mpeg", ".mp3"},  {"video/mpeg", nullptr},     {"application/x-empty", nullptr},
    };
    for (const auto& c : cases) {
        // Opened anew for each type and closed at the end of the pass.
        win::HKEY sub = nullptr;
        ASSERT_EQ(win::RegOpenKeyEx(types, c.type, 0, win::KEY_READ, &sub), win::ERROR_SUCCESS) << c.type;
        if (c.ext != nullptr)
            EXPECT_EQ(ValueOf(sub, "Extension"), c.ext) << c.type;
        else
            EXPECT_EQ(win::RegQueryValueEx(sub, "Extension", nullptr, &value), win::ERROR_FILE_NOT_FOUND);
        win::RegCloseKey(sub);
    }
    win::RegCloseKey(types);

    // Starts as something other than null, so the check below proves that a failed open resets the
    // handle.
    win::HKEY none = reinterpret_cast<win::HKEY>(1);
    EXPECT_EQ(win::RegOpenKeyEx(win::HKEY_CLASSES_ROOT, "MIME\\Nothing", 0, win::KEY_READ, &none),
              win::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    // The key exists, but asking for write access along with read access is refused.
    EXPECT_EQ(win::RegOpenKeyEx(win::HKEY_CLASSES_ROOT, ".png", 0, win::KEY_READ | win::KEY_SET_VALUE, &none),
              win::ERROR_ACCESS_DENIED);
    // A null handle gives an error code in each of these three calls; the predefined root, by
    // contrast, may be closed without error.
    EXPECT_EQ(win::RegOpenKeyEx(nullptr, ".png", 0, win::KEY_READ, &none), win::ERROR_INVALID_HANDLE);
    EXPECT_EQ(win::RegEnumKeyEx(nullptr, 0, name), win::ERROR_INVALID_HANDLE);
    EXPECT_EQ(win::RegCloseKey(nullptr), win::ERROR_INVALID_HANDLE);
    EXPECT_EQ(win::RegCloseKey(win::HKEY_CLASSES_ROOT), win::ERROR_SUCCESS);
}

TEST(RegistryStandIn, FollowsTheFileAndItsSetting) {
    const std::string path = TempPath("changing.types");
    WriteFile(path, "text/one one\n");
    RegistryFile file(path);
    std::string name;
    ASSERT_EQ(win::RegEnumKeyEx(win::HKEY_CLASSES_ROOT, 0, name), win::ERROR_SUCCESS);
    EXPECT_EQ(name, ".one");

    win::HKEY held = nullptr;
    // An empty name opens the root itself as a separate handle, which the test keeps across the
    // change of the file.
    ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_CLASSES_ROOT, "", 0, win::KEY_READ, &held), win::ERROR_SUCCESS);

    // A changed file is read again (its size differs, whatever the clock's resolution).
    WriteFile(path, "text/two two\ntext/three three\n");
    // .three comes before .two in the sorted keys although it is the second line of the file.
    ASSERT_EQ(win::RegEnumKeyEx(win::HKEY_CLASSES_ROOT, 0, name), win::ERROR_SUCCESS);
    EXPECT_EQ(name, ".three");
    // A key opened before keeps what it was opened on.
    ASSERT_EQ(win::RegEnumKeyEx(held, 0, name), win::ERROR_SUCCESS);
    EXPECT_EQ(name, ".one");
    win::RegCloseKey(held);

    std::remove(path.c_str());
    // With the file gone the root is empty: not even the MIME key remains, so the path to the
    // types is not found either.
    EXPECT_EQ(win::RegEnumKeyEx(win::HKEY_CLASSES_ROOT, 0, name), win::ERROR_NO_MORE_ITEMS);
    win::HKEY key = nullptr;
    EXPECT_EQ(
        win::RegOpenKeyEx(win::HKEY_CLASSES_ROOT, "\\MIME\\Database\\Content Type", 0, win::KEY_READ, &key),
        win::ERROR_FILE_NOT_FOUND);

    // A new setting takes effect with the next call. Setting it by hand here is harmless to later
    // tests, because file puts back the value it saved at the start.
    win::SetRegistryMimeTypesFile(kFixture);
    EXPECT_EQ(win::RegistryMimeTypesFile(), kFixture);
    ASSERT_EQ(win::RegEnumKeyEx(win::HKEY_CLASSES_ROOT, 0, name), win::ERROR_SUCCESS);
    EXPECT_EQ(name, ".fixt");
    // A directory is no file of types.
    win::SetRegistryMimeTypesFile("/tmp");
    // The setting is accepted, but reading a directory yields no keys, the same result as a
    // missing file.
    EXPECT_EQ(win::RegEnumKeyEx(win::HKEY_CLASSES_ROOT, 0, name), win::ERROR_NO_MORE_ITEMS);
}

TEST(RegistryStandIn, DefaultFileIsTheSystemTable) {
    // Holds after the tests above as well, because each one that changes the setting has a
    // RegistryFile that restores it.
    EXPECT_EQ(win::RegistryMimeTypesFile(), "/etc/mime.types");
}
