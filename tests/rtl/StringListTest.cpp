#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Exceptions.h"
#include "Streams.h"
#include "StringList.h"
#include "TestSupport.h"

using namespace jov;
using jov::test::LinesOf;

namespace {

using Lines = std::vector<std::string>;

void Fill(TStrings& list, const Lines& lines) {
    list.Clear();
    for (const auto& s : lines)
        list.Add(s);
}

std::string Show(const Lines& lines) {
    std::string out = "[";
    for (const auto& s : lines)
        out += "<" + s + ">";
    return out + "]";
}

// An object that records its own destruction.
class TTracked : public TObject {
public:
    explicit TTracked(int& freed) : FFreed(freed) {}
    ~TTracked() override { ++FFreed; }

private:
    int& FFreed;
};

std::string Content(TBytesStream& s) {
    return std::string(s.Bytes().begin(), s.Bytes().end());
}

} // namespace

TEST(StringList, SetTextSplitsAtEveryKindOfLineBreak) {
    struct Case {
        std::string text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\n\rb", {"a", "", "b"}}, // LF then CR are two breaks
        {"\r\n", {""}},
        {"\n\n", {"", ""}},
        {"x\r\ny\rz\n", {"x", "y", "z"}},
        {std::string("n\0ul\nb", 6), {std::string("n\0ul", 4), "b"}},
    };
    TStringList list;
    for (const auto& c : cases) {
        list.SetText(c.text);
        EXPECT_EQ(LinesOf(list), c.lines) << Show(c.lines);
    }
}

TEST(StringList, TextEndsEveryLineWithTheLineBreak) {
    TStringList list;
    EXPECT_EQ(list.Text(), "");
    Fill(list, {""});
    EXPECT_EQ(list.Text(), "\r\n");
    Fill(list, {"a", "", "b"});
    EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");

    list.LineBreak = "|";
    EXPECT_EQ(list.Text(), "a||b|");
    list.SetText("x|y\nz|");
    EXPECT_EQ(LinesOf(list), (Lines{"x", "y\nz"}));
}

TEST(StringList, NamesAndValues) {
    TStringList list;
    Fill(list, {"Host=example", "noseparator", "Key=a=b", "empty="});
    EXPECT_EQ(list.Names(0), "Host");
    EXPECT_EQ(list.Names(1), "");
    EXPECT_EQ(list.Names(2), "Key");
    EXPECT_EQ(list.Values("host"), "example"); // names ignore case by default
    EXPECT_EQ(list.Values("KEY"), "a=b");
    EXPECT_EQ(list.Values("missing"), "");
    EXPECT_EQ(list.Values("noseparator"), "");
    EXPECT_EQ(list.IndexOfName("EMPTY"), 3);
    EXPECT_EQ(list.ValueFromIndex(2), "a=b");
    EXPECT_EQ(list.ValueFromIndex(1), "");
    EXPECT_EQ(list.ValueFromIndex(-1), "");

    list.SetValue("key", "c");   // replaces the line, with the name as given
    list.SetValue("New", "1");   // appends
    list.SetValue("Host", "");   // deletes
    list.SetValue("absent", ""); // nothing
    EXPECT_EQ(LinesOf(list), (Lines{"noseparator", "key=c", "empty=", "New=1"}));

    list.SetValueFromIndex(1, "d");
    list.SetValueFromIndex(-1, "v"); // a new line without a name
    list.SetValueFromIndex(2, "");   // deletes
    EXPECT_EQ(LinesOf(list), (Lines{"noseparator", "key=d", "New=1", "=v"}));

    TStringList headers;
    headers.NameValueSeparator = ':';
    Fill(headers, {"Content-Type:text/html", "X=1:2"});
    EXPECT_EQ(headers.Values("content-type"), "text/html");
    EXPECT_EQ(headers.Names(1), "X=1");
    headers.SetValue("Accept", "*/*");
    EXPECT_EQ(headers.Strings(2), "Accept:*/*");

    TStringList exact;
    exact.SetCaseSensitive(true);
    Fill(exact, {"Name=1"});
    EXPECT_EQ(exact.IndexOfName("name"), -1);
    EXPECT_EQ(exact.Values("Name"), "1");
}

TEST(StringList, CommaTextWritesQuotedItemsWhereNeeded) {
    struct Case {
        Lines lines;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{"a", "b", "c"}, "a,b,c"},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a,,b"},
        {{"", ""}, ","},
        {{"a b", "c"}, "\"a b\",c"},
        {{"tab\there"}, "\"tab\there\""},
        {{"x,y"}, "\"x,y\""},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"caf\xC3\xA9"}, "caf\xC3\xA9"},
    };
    TStringList list;
    list.Delimiter = ';'; // CommaText ignores the list's own settings
    list.StrictDelimiter = true;
    for (const auto& c : cases) {
        Fill(list, c.lines);
        EXPECT_EQ(list.CommaText(), c.text) << Show(c.lines);
    }
}

TEST(StringList, CommaTextReadsQuotesBlanksAndEmptyItems) {
    struct Case {
        std::string text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"a,b,c", {"a", "b", "c"}},
        {" a , b ", {"a", "b"}},
        {"a b,c", {"a", "b", "c"}}, // blanks separate too
        {"\"a b\",c", {"a b", "c"}},
        {"\"x,\"\"y\"\"\",z", {"x,\"y\"", "z"}},
        {"\"\"", {""}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a", ""}},
        {"a, ", {"a"}}, // blanks after the last delimiter add nothing
        {"\"open", {"open"}},
        {"\"ab\"cd,e", {"ab", "cd", "e"}},
    };
    TStringList list;
    for (const auto& c : cases) {
        list.SetCommaText(c.text);
        EXPECT_EQ(LinesOf(list), c.lines) << c.text;
    }
}

TEST(StringList, DelimitedTextWithOwnSettings) {
    TStringList list;
    list.Delimiter = ';';
    list.QuoteChar = '\'';

    list.SetDelimitedText("a b;'c;d';'it''s'");
    EXPECT_EQ(LinesOf(list), (Lines{"a", "b", "c;d", "it's"}));

    list.StrictDelimiter = true;
    list.SetDelimitedText(" a b ; c;'x;y'");
    EXPECT_EQ(LinesOf(list), (Lines{" a b ", " c", "x;y"}));
    Fill(list, {" a b ", "c;d", "it's", "\"q\""});
    EXPECT_EQ(list.DelimitedText(), " a b ;'c;d';'it''s';\"q\"");

    // Both modes read back what they wrote.
    const Lines samples[] = {
        {"plain", "two words", " lead", "trail ", "", "semi;colon", "quote's", "comma,ok", "\"dq\""},
        {""},
        {"", "x", ""},
    };
    for (bool strict : {false, true}) {
        list.StrictDelimiter = strict;
        for (const auto& lines : samples) {
            Fill(list, lines);
            const std::string text = list.DelimitedText();
            list.SetDelimitedText(text);
            EXPECT_EQ(LinesOf(list), lines) << text << (strict ? " strict" : "");
        }
    }
}

TEST(StringList, SortedListsKeepOrderAndHandleDuplicates) {
    TStringList list;
    list.SetSorted(true);
    EXPECT_EQ(list.Add("pear"), 0);
    EXPECT_EQ(list.Add("Apple"), 0);
    EXPECT_EQ(list.Add("banana"), 1);
    EXPECT_EQ(list.Add("apple"), 0); // dupIgnore: the index of the one already there
    EXPECT_EQ(LinesOf(list), (Lines{"Apple", "banana", "pear"}));

    int index = -1;
    EXPECT_FALSE(list.Find("cherry", index));
    EXPECT_EQ(index, 2);
    EXPECT_TRUE(list.Find("PEAR", index));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(list.IndexOf("BANANA"), 1);
    EXPECT_EQ(list.IndexOf("kiwi"), -1);

    list.Duplicates = dupError;
    try {
        list.Add("Pear");
        FAIL() << "duplicate accepted";
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Message(), "String list does not allow duplicates");
    }
    list.Duplicates = dupAccept;
    list.Add("PEAR");
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list.IndexOf("pear"), 2); // the first of the equal lines

    for (auto op : std::initializer_list<std::function<void()>>{
             [&] { list.Insert(0, "x"); }, [&] { list.Put(0, "x"); }, [&] { list.Move(0, 1); }}) {
        try {
            op();
            FAIL() << "changed a sorted list in place";
        } catch (const EListError& e) {
            EXPECT_EQ(e.Message(), "Operation not allowed on sorted list");
        }
    }
    EXPECT_EQ(LinesOf(list), (Lines{"Apple", "banana", "PEAR", "pear"}));

    // Unsorting keeps the lines; later adds append.
    list.SetSorted(false);
    list.Add("aardvark");
    EXPECT_EQ(list.Strings(4), "aardvark");
}

TEST(StringList, CaseSensitivityFoldsLatin1Letters) {
    TStringList list;
    Fill(list, {"\xC3\x89t\xC3\xA9", "zulu", "\xC3\xA9t\xC3\xA9"}); // Été, zulu, été
    EXPECT_EQ(list.IndexOf("\xC3\xA9T\xC3\x89"), 0);                // éTÉ
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf("\xC3\xA9T\xC3\x89"), -1);
    EXPECT_EQ(list.IndexOf("\xC3\xA9t\xC3\xA9"), 2);

    // Changing the case rule of a sorted list sorts it again.
    TStringList sorted;
    sorted.Duplicates = dupAccept;
    sorted.SetSorted(true);
    for (const char* s : {"b", "B", "a", "A"})
        sorted.Add(s);
    EXPECT_EQ(sorted.IndexOf("a"), 0);
    EXPECT_EQ(LinesOf(sorted), (Lines{"A", "a", "B", "b"})); // equal lines go before their equals
    sorted.SetCaseSensitive(true);
    EXPECT_EQ(LinesOf(sorted), (Lines{"A", "B", "a", "b"}));
    int index;
    EXPECT_TRUE(sorted.Find("a", index));
    EXPECT_EQ(index, 2);
}

TEST(StringList, ObjectsFollowTheirLines) {
    TObject one, two, three;
    TStringList list;
    list.AddObject("c", &three);
    list.AddObject("a", &one);
    list.AddObject("b", &two);
    list.Sort();
    EXPECT_EQ(LinesOf(list), (Lines{"a", "b", "c"}));
    EXPECT_EQ(list.Objects(0), &one);
    EXPECT_EQ(list.Objects(2), &three);

    list.Move(0, 2);
    EXPECT_EQ(LinesOf(list), (Lines{"b", "c", "a"}));
    EXPECT_EQ(list.Objects(2), &one);
    list.Move(2, 0);
    list.Exchange(0, 2);
    EXPECT_EQ(LinesOf(list), (Lines{"c", "b", "a"}));
    EXPECT_EQ(list.Objects(0), &three);
    EXPECT_EQ(list.IndexOfObject(&two), 1);
    EXPECT_EQ(list.IndexOfObject(nullptr), -1);

    list.CustomSort([](TStringList* l, int i, int j) { return l->Strings(j).compare(l->Strings(i)); });
    EXPECT_EQ(LinesOf(list), (Lines{"c", "b", "a"}));
    list.InsertObject(1, "zz", &one);
    list.CustomSort([](TStringList* l, int i, int j) {
        return static_cast<int>(l->Strings(i).size()) - static_cast<int>(l->Strings(j).size());
    });
    EXPECT_EQ(LinesOf(list), (Lines{"c", "b", "a", "zz"})); // stable among equal lengths
    EXPECT_EQ(list.Objects(3), &one);
    EXPECT_EQ(list.Objects(0), &three);

    list.SetSorted(true);
    EXPECT_EQ(LinesOf(list), (Lines{"a", "b", "c", "zz"}));
    EXPECT_EQ(list.Objects(3), &one);
    EXPECT_EQ(list.Objects(2), &three);
}

TEST(StringList, OwnedObjectsAreFreedWithTheirLines) {
    int freed = 0;
    {
        TStringList list(true);
        for (const char* s : {"a", "b", "c", "d"})
            list.AddObject(s, new TTracked(freed));
        list.Move(0, 3); // moving is no deletion
        EXPECT_EQ(freed, 0);
        list.Delete(0);
        EXPECT_EQ(freed, 1);
        list.AddObject("e", new TTracked(freed));
        list.Clear();
        EXPECT_EQ(freed, 5);
        list.AddObject("f", new TTracked(freed));
    }
    EXPECT_EQ(freed, 6);
}

TEST(StringList, IndexAndCapacityErrors) {
    TStringList list;
    Fill(list, {"a", "b"});
    auto expectIndexError = [](const std::function<void()>& op, const std::string& message) {
        try {
            op();
            ADD_FAILURE() << "no error for " << message;
        } catch (const EStringListError& e) {
            EXPECT_EQ(e.Message(), message);
        }
    };
    expectIndexError([&] { list.Strings(2); }, "List index out of bounds (2)");
    expectIndexError([&] { list.Objects(-1); }, "List index out of bounds (-1)");
    expectIndexError([&] { list.Delete(5); }, "List index out of bounds (5)");
    expectIndexError([&] { list.Insert(3, "x"); }, "List index out of bounds (3)");
    expectIndexError([&] { list.Exchange(0, 2); }, "List index out of bounds (2)");
    expectIndexError([&] { list.Move(0, 2); }, "List index out of bounds (2)");
    expectIndexError([&] { list.Put(-1, "x"); }, "List index out of bounds (-1)");
    expectIndexError([&] { list.SetCapacity(1); }, "List capacity out of bounds (1)");
    EXPECT_EQ(LinesOf(list), (Lines{"a", "b"}));

    list.Insert(2, "c"); // at the end is fine
    list.SetCapacity(100);
    EXPECT_GE(list.Capacity(), 100);
    list.SetCapacity(3);
    EXPECT_EQ(list.Capacity(), 3);
    EXPECT_EQ(LinesOf(list), (Lines{"a", "b", "c"}));
}

TEST(StringList, ChangeNotificationsOutsideUpdates) {
    TStringList list;
    int changing = 0, changed = 0;
    TObject* sender = nullptr;
    list.OnChanging = [&](TObject*) { ++changing; };
    list.OnChange = [&](TObject* s) {
        ++changed;
        sender = s;
    };
    struct Step {
        const char* name;
        std::function<void()> op;
        int notifications;
    } steps[] = {
        {"Add", [&] { list.Add("b"); }, 1},
        {"Insert", [&] { list.Insert(0, "a"); }, 1},
        {"Put", [&] { list.Put(0, "A"); }, 1},
        {"PutObject", [&] { list.PutObject(0, nullptr); }, 1},
        {"Exchange", [&] { list.Exchange(0, 1); }, 1},
        {"Move", [&] { list.Move(0, 1); }, 1},
        {"Delete", [&] { list.Delete(0); }, 1},
        {"Clear", [&] { list.Clear(); }, 1},
        {"Clear empty", [&] { list.Clear(); }, 0},
        {"SetText", [&] { list.SetText("x\ny\nz"); }, 1},
        {"SetCommaText", [&] { list.SetCommaText("p,q"); }, 1},
        {"SetValue", [&] { list.SetValue("k", "v"); }, 1},
        {"Sort", [&] { list.Sort(); }, 1},
        {"nested update",
         [&] {
             list.BeginUpdate();
             list.Add("1");
             list.BeginUpdate();
             list.Delete(0);
             list.EndUpdate();
             list.Add("2");
             list.EndUpdate();
         },
         1},
        {"empty update",
         [&] {
             list.BeginUpdate();
             list.EndUpdate();
         },
         1},
        {"unbalanced EndUpdate", [&] { list.EndUpdate(); }, 0},
        {"Add after it", [&] { list.Add("3"); }, 1},
    };
    for (const auto& step : steps) {
        const int before = changed;
        const int beforeChanging = changing;
        step.op();
        EXPECT_EQ(changed - before, step.notifications) << step.name;
        EXPECT_EQ(changing - beforeChanging, step.notifications) << step.name;
    }
    EXPECT_EQ(sender, &list);
    EXPECT_EQ(list.UpdateCount(), 0);
}

TEST(StringList, AssignAndAddStrings) {
    TObject obj;
    TStringList source;
    source.Delimiter = ';';
    source.QuoteChar = '\'';
    source.NameValueSeparator = ':';
    source.StrictDelimiter = true;
    source.LineBreak = "\n";
    source.Duplicates = dupAccept;
    source.SetCaseSensitive(true);
    source.SetSorted(true);
    source.AddObject("b", &obj);
    source.Add("a");
    source.Add("a");

    TStringList target;
    target.SetSorted(true); // dupIgnore would drop a line if the copy went through Add
    target.Add("old");
    target.Assign(&source);
    EXPECT_EQ(LinesOf(target), (Lines{"a", "a", "b"}));
    EXPECT_EQ(target.Objects(2), &obj);
    EXPECT_EQ(target.Delimiter, ';');
    EXPECT_EQ(target.QuoteChar, '\'');
    EXPECT_EQ(target.NameValueSeparator, ':');
    EXPECT_TRUE(target.StrictDelimiter);
    EXPECT_EQ(target.LineBreak, "\n");
    EXPECT_TRUE(target.Sorted());
    EXPECT_TRUE(target.CaseSensitive());
    EXPECT_EQ(target.Duplicates, dupAccept);
    EXPECT_TRUE(target.Equals(&source));
    EXPECT_FALSE(target.OwnsObjects);

    target.Assign(&target); // assigning a list to itself keeps it
    EXPECT_EQ(target.Count(), 3);

    TStringList more;
    Fill(more, {"x", "y"});
    more.PutObject(1, &obj);
    more.AddStrings(&more); // counted once
    EXPECT_EQ(LinesOf(more), (Lines{"x", "y", "x", "y"}));
    EXPECT_EQ(more.Objects(3), &obj);
    EXPECT_FALSE(more.Equals(&source));
    more.Delete(3);
    more.Delete(2);
    TStringList other;
    Fill(other, {"x", "Y"});
    EXPECT_FALSE(more.Equals(&other)); // exact comparison

    TPersistent notAList;
    EXPECT_THROW(target.Assign(&notAList), EConvertError);
}

TEST(StringList, LoadAndSaveWithEncodings) {
    TStringList list;
    TBytesStream ansi(TBytes{'c', 'a', 'f', 0xE9, '\r', '\n', 0x80});
    list.LoadFromStream(&ansi); // no mark: the default code page
    EXPECT_EQ(LinesOf(list), (Lines{"caf\xC3\xA9", "\xE2\x82\xAC"}));

    TBytesStream utf16(TBytes{0xFF, 0xFE, 'h', 0, 'i', 0, '\n', 0, 0xAC, 0x20});
    list.LoadFromStream(&utf16);
    EXPECT_EQ(LinesOf(list), (Lines{"hi", "\xE2\x82\xAC"}));
    EXPECT_EQ(list.Encoding(), TEncoding::Unicode());
    TBytesStream out;
    list.SaveToStream(&out); // saved back in the encoding it came in, with its mark
    EXPECT_EQ(out.Bytes(),
              (TBytes{0xFF, 0xFE, 'h', 0, 'i', 0, '\r', 0, '\n', 0, 0xAC, 0x20, '\r', 0, '\n', 0}));

    TBytesStream utf8;
    list.SaveToStream(&utf8, TEncoding::UTF8());
    EXPECT_EQ(Content(utf8), "\xEF\xBB\xBFhi\r\n\xE2\x82\xAC\r\n");
    utf8.SetPosition(3); // loading starts at the stream's position
    list.LoadFromStream(&utf8, TEncoding::UTF8());
    EXPECT_EQ(LinesOf(list), (Lines{"hi", "\xE2\x82\xAC"}));
    utf8.SetPosition(0); // a given encoding skips its own mark
    list.LoadFromStream(&utf8, TEncoding::UTF8());
    EXPECT_EQ(list.Strings(0), "hi");

    TStringList fresh;
    fresh.Add("\xC3\xA9");
    TBytesStream def;
    fresh.SaveToStream(&def);
    EXPECT_EQ(def.Bytes(), (TBytes{0xE9, '\r', '\n'}));
}

TEST(StringList, LoadAndSaveFiles) {
    std::string dir = (std::filesystem::temp_directory_path() / "rtlstrings.XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string name = dir + "/list.txt";

    TStringList list;
    Fill(list, {"one", "t\xC3\xA9o"});
    list.SaveToFile(name, TEncoding::UTF8());
    {
        std::ifstream in(name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xEF\xBB\xBFone\r\nt\xC3\xA9o\r\n");
    }
    TStringList back;
    back.LoadFromFile(name);
    EXPECT_TRUE(back.Equals(&list));
    EXPECT_EQ(back.Encoding(), TEncoding::UTF8());

    EXPECT_THROW(back.LoadFromFile(dir + "/missing.txt"), EFOpenError);
    EXPECT_TRUE(back.Equals(&list)); // a failed load keeps the lines
    std::filesystem::remove_all(dir);
}
