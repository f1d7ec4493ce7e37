/*
 * Checks the string list against lines worked out by hand, then against a plain vector that goes
 * through the same changes. The first tests cover the text forms, with line breaks, names and
 * values, quoted and delimited items, and then sorting, attached objects, errors, notifications,
 * copying and encodings. The later ones aim at the single block of text that holds the lines:
 * replaced and deleted lines leave dead bytes there, compaction moves the rest, and neither may
 * show in the lines, their order or their objects. LinesOf reads a list back as a vector for the
 * comparisons.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "Exceptions.h"
#include "Streams.h"
#include "StringList.h"
#include "TestSupport.h"
#include "Text.h"

using namespace jov;
using jov::test::LinesOf;

namespace {

using Lines = std::vector<std::string>;

// Lines go in through Add, so a sorted list would reorder them. Clearing removes the lines but not
// settings such as Delimiter, which the callers rely on.
void Fill(TStrings& list, const Lines& lines) {
    list.Clear();
    for (const auto& s : lines)
        list.Add(s);
}

// Each line gets its own brackets so that empty lines can be told apart in a failure message: two
// of them print as [<><>], an empty list as [].
std::string Show(const Lines& lines) {
    std::string out = "[";
    for (const auto& s : lines)
        out += "<" + s + ">";
    return out + "]";
}

// An object that records its own destruction.
class TTracked : public TObject {
public:
    // The counter is held by reference and must outlive the object, which is why the tests declare
    // it outside the block that holds the list.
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
    // A break ends a line instead of separating two, so a text that ends in one adds no empty line
    // after it, while a lone break is one empty line. The last text is given with its length of 6,
    // since a plain literal would stop at the NUL.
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
    // With a line break of its own the list no longer splits at LF, and the final bar ends z
    // without starting another line.
    list.SetText("x|y\nz|");
    EXPECT_EQ(LinesOf(list), (Lines{"x", "y\nz"}));
}

TEST(StringList, NamesAndValues) {
    TStringList list;
    Fill(list, {"Host=example", "noseparator", "Key=a=b", "empty="});
    EXPECT_EQ(list.Names(0), "Host");
    EXPECT_EQ(list.Names(1), "");
    // The name stops at the first separator and the rest is the value, further separators
    // included: Key=a=b gives Key and a=b.
    EXPECT_EQ(list.Names(2), "Key");
    EXPECT_EQ(list.Values("host"), "example"); // names ignore case by default
    EXPECT_EQ(list.Values("KEY"), "a=b");
    EXPECT_EQ(list.Values("missing"), "");
    // Values answers with an empty string both for a missing name and for a line without a
    // separator; IndexOfName below still finds a name whose value is empty.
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
    // Appending comes before the deletion, so index 2 in the next call still means empty= and
    // New=1 moves up into its place.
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
    // A lone empty line has to be written as a pair of quotes, because an empty text stands for no
    // lines; beside a delimiter an empty item needs none. Quotes inside a quoted item are doubled.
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
    // A closing quote ends its item even without a delimiter, so "ab"cd gives two items, and a
    // quote left open takes the rest of the text. A delimiter with nothing at all behind it still
    // adds an empty item.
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
    // In strict mode the delimiter alone separates, so blanks stay part of the items at both ends
    // and in the middle.
    list.SetDelimitedText(" a b ; c;'x;y'");
    EXPECT_EQ(LinesOf(list), (Lines{" a b ", " c", "x;y"}));
    // When writing in strict mode blanks need no quotes, but a line with the delimiter or the
    // current quote character does; the double quote is an ordinary character here.
    Fill(list, {" a b ", "c;d", "it's", "\"q\""});
    EXPECT_EQ(list.DelimitedText(), " a b ;'c;d';'it''s';\"q\"");

    // Both modes read back what they wrote.
    const Lines samples[] = {
        {"plain", "two words", " lead", "trail ", "", "semi;colon", "quote's", "comma,ok", "\"dq\""},
        {""},
        {"", "x", ""},
    };
    // The loose mode is the harder one: two words, the leading blank and the trailing blank
    // survive only inside quotes. The sample with one empty line must not come back as an empty
    // list.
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
    // On a miss Find gives the place where the line would go, here between banana at 1 and pear at
    // 2. A hit can give the same number, so only the result tells the two apart.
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
    // A new line goes ahead of those equal to it, so PEAR takes index 2 and pushes pear to 3.
    list.Add("PEAR");
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list.IndexOf("pear"), 2); // the first of the equal lines

    // These three let the caller choose what stands at a position, which could break the order
    // that Find needs, so the list refuses them while it is sorted.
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
    // Under the exact rule the letters must match in case one by one, and no line has the spelling
    // searched for next.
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
    // Once case counts, capitals come before small letters, so a moves from index 1 to 2. Find
    // needs the lines in the order of the current rule, which is why the change has to sort again.
    EXPECT_EQ(LinesOf(sorted), (Lines{"A", "B", "a", "b"}));
    int index;
    EXPECT_TRUE(sorted.Find("a", index));
    EXPECT_EQ(index, 2);
}

TEST(StringList, ObjectsFollowTheirLines) {
    // The objects live on the stack and the list is made without ownership, or clearing it would
    // delete them.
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

    // The callback gets two indexes and reads the lines through the list. Comparing j with i
    // instead of i with j turns the order round.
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
        // One from the deletion plus the four still held, for c, d, a and e.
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
    // Insert accepts an index equal to the count, 2 here, as the place behind the last line; 3 is
    // the first it refuses.
    expectIndexError([&] { list.Insert(3, "x"); }, "List index out of bounds (3)");
    expectIndexError([&] { list.Exchange(0, 2); }, "List index out of bounds (2)");
    expectIndexError([&] { list.Move(0, 2); }, "List index out of bounds (2)");
    expectIndexError([&] { list.Put(-1, "x"); }, "List index out of bounds (-1)");
    expectIndexError([&] { list.SetCapacity(1); }, "List capacity out of bounds (1)");
    EXPECT_EQ(LinesOf(list), (Lines{"a", "b"}));

    list.Insert(2, "c"); // at the end is fine
    list.SetCapacity(100);
    // A larger request may be rounded up, so only the lower limit is checked; shrinking to the
    // count below is exact.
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
    // The steps run in order on one list and each builds on what the last one left: Clear empty
    // needs the Clear before it. An operation that changes many lines, such as SetText, still
    // counts as one change.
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
             // Only the outermost EndUpdate reports, so this inner pair adds nothing and three
             // changes come out as one notification.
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
    // The unbalanced EndUpdate must leave the count at 0. At -1 the count would no longer mean
    // that no update is open, and the Add after it could stay silent.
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

    // Clearing the target before copying would empty the source too, as they are the same list.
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
    // 0xE9 is the accented e and 0x80 the euro sign, which Latin-1 does not have at that place.
    // The last line has no break and still counts.
    TBytesStream ansi(TBytes{'c', 'a', 'f', 0xE9, '\r', '\n', 0x80});
    list.LoadFromStream(&ansi); // no mark: the default code page
    EXPECT_EQ(LinesOf(list), (Lines{"caf\xC3\xA9", "\xE2\x82\xAC"}));

    TBytesStream utf16(TBytes{0xFF, 0xFE, 'h', 0, 'i', 0, '\n', 0, 0xAC, 0x20});
    list.LoadFromStream(&utf16);
    EXPECT_EQ(LinesOf(list), (Lines{"hi", "\xE2\x82\xAC"}));
    EXPECT_EQ(list.Encoding(), TEncoding::Unicode());
    TBytesStream out;
    list.SaveToStream(&out); // saved back in the encoding it came in, with its mark
    // The text came in with a bare LF and no break at the end. It goes out with CR LF after both
    // lines, because the list keeps lines and not the breaks it read.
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
    // A list that has loaded nothing saves in the default code page: one byte for the letter and
    // no mark.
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

// ---- the one block of text behind the lines ----

namespace {

// What a list should hold: the lines and their objects in order.
using Model = std::vector<std::pair<std::string, TObject*>>;

void ExpectHolds(const TStringList& list, const Model& model, const std::string& where) {
    // The count is checked first because the loop indexes the model by it. A failed assertion
    // leaves only this helper, not the test that called it, so the text in where says which step
    // it was.
    ASSERT_EQ(list.Count(), static_cast<int>(model.size())) << where;
    for (int i = 0; i < list.Count(); ++i) {
        ASSERT_EQ(list.Strings(i), model[static_cast<size_t>(i)].first) << where << ", line " << i;
        ASSERT_EQ(list.Objects(i), model[static_cast<size_t>(i)].second) << where << ", line " << i;
    }
}

// A line of 0 to `longest` characters, some of them NUL, blank or non-ASCII.
std::string RandomLine(std::mt19937& random, size_t longest) {
    static const char kChars[] = "abcXYZ019 =:\t\xC3\xA9";
    std::uniform_int_distribution<size_t> length(0, longest);
    // The two bytes of the accented letter are picked one at a time, so lines may hold half a
    // character. The list has to keep such bytes as they are.
    std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 1); // the terminating NUL too
    std::string s(length(random), ' ');
    for (char& c : s)
        c = kChars[pick(random)];
    return s;
}

} // namespace

TEST(StringList, PutAndDeleteCyclesKeepLinesAndObjects) {
    std::mt19937 random(1234);
    TObject tags[8];
    auto tag = [&] { return &tags[random() % 8]; };
    TStringList list;
    Model model;
    for (int i = 0; i < 200; ++i) {
        std::string s = RandomLine(random, 40);
        TObject* obj = tag();
        list.AddObject(s, obj);
        model.emplace_back(s, obj);
    }
    // Mostly replacing and deleting, so dead bytes pile up and the block is compacted over and over;
    // below 150 lines deleting turns into inserting, so the list stays about that long.
    for (int step = 0; step < 20000; ++step) {
        const int count = list.Count();
        const int index = count > 0 ? static_cast<int>(random() % static_cast<unsigned>(count)) : 0;
        // Two of the ten values insert, four replace and four delete, so the list loses a fifth of
        // a line per step on average: from 200 lines it takes about 250 steps to reach 150.
        unsigned op = random() % 10;
        if (op >= 6 && count < 150) op = 0;
        const std::string where = "step " + std::to_string(step) + " op " + std::to_string(op);
        if (op == 0) {
            std::string s = RandomLine(random, 60);
            TObject* obj = tag();
            list.InsertObject(index, s, obj);
            model.insert(model.begin() + index, {s, obj});
        } else if (op == 1) {
            std::string s = RandomLine(random, 60);
            list.Add(s);
            model.emplace_back(s, nullptr);
        } else if (op <= 5) {
            // Longer, shorter, empty and same-length lines all take other paths.
            std::string s = RandomLine(random, op == 5 ? 0 : 80);
            list.Put(index, s);
            model[static_cast<size_t>(index)].first = s;
        } else if (op <= 7) {
            list.Delete(index);
            model.erase(model.begin() + index);
        } else if (op == 8) {
            list.Delete(0); // from the front
            model.erase(model.begin());
        } else {
            // Deletions run only with 150 lines or more, so count - 1 is a valid index.
            list.Delete(count - 1); // the last line, whose bytes may end the block
            model.pop_back();
        }
        if (step % 97 == 0) ExpectHolds(list, model, where);
    }
    ExpectHolds(list, model, "at the end");
    EXPECT_EQ(LinesOf(list), [&] {
        Lines lines;
        for (const auto& [s, obj] : model)
            lines.push_back(s);
        return lines;
    }());
}

TEST(StringList, OwnedObjectsAreFreedThroughCompactions) {
    int freed = 0;
    {
        TStringList list(true);
        for (int i = 0; i < 100; ++i)
            list.AddObject("line number " + std::to_string(i), new TTracked(freed));
        // The length goes from 0 to 60 in tens and then falls back to 0, so every third line keeps
        // growing and is then emptied, which leaves dead bytes behind.
        for (int round = 0; round < 50; ++round)
            for (int i = 0; i < list.Count(); i += 3)
                list.Put(i, std::string(static_cast<size_t>(round % 7) * 10, 'p'));
        EXPECT_EQ(freed, 0); // replacing a line keeps its object
        // The count falls as i rises; at i = 50 both are 50 and the index starts again from 0. At
        // least 41 lines are left before each deletion, so the division never meets a zero.
        for (int i = 0; i < 60; ++i)
            list.Delete(i % list.Count());
        EXPECT_EQ(freed, 60);
        EXPECT_EQ(list.Count(), 40);
    }
    EXPECT_EQ(freed, 100);
}

TEST(StringList, LinesWithNulBytesAndEmptyLines) {
    // Built from a count and a character, as a literal "\0" would be taken for an empty string.
    const std::string nul(1, '\0');
    const std::string a0b = "a" + nul + "b";
    const std::string a0c = "a" + nul + "c";
    TStringList list;
    list.Add("");
    list.Add(a0b);
    list.Add(nul);
    list.Add("");
    list.Add(a0b + nul + nul);
    EXPECT_EQ(LinesOf(list), (Lines{"", a0b, nul, "", a0b + nul + nul}));
    EXPECT_EQ(list.Strings(1).size(), 3u);
    EXPECT_EQ(list.IndexOf(a0b), 1);
    EXPECT_EQ(list.IndexOf("A" + nul + "B"), 1); // NUL does not end the comparison early
    // The stored length counts, so a followed by NUL and b is not the same as a.
    EXPECT_EQ(list.IndexOf("a"), -1);
    EXPECT_EQ(list.IndexOf(a0c), -1);
    EXPECT_EQ(list.IndexOf(""), 0);
    EXPECT_EQ(list.Text(), "\r\n" + a0b + "\r\n" + nul + "\r\n\r\n" + a0b + nul + nul + "\r\n");

    // Empty lines around lines that change length and lines at the end of the block that go.
    list.Put(0, a0c);
    list.Put(3, "x");
    list.Put(1, "");
    list.Delete(4); // dead bytes are now more than half the block
    list.Delete(3); // the line whose bytes end the block
    EXPECT_EQ(LinesOf(list), (Lines{a0c, "", nul}));
    list.Add("");
    list.Delete(0);
    list.Delete(1);
    // Two lines are left without a single byte of text, so a block with no live bytes must not be
    // taken for an empty list.
    EXPECT_EQ(LinesOf(list), (Lines{"", ""}));
    list.Put(1, a0b);
    list.Insert(0, "");
    EXPECT_EQ(LinesOf(list), (Lines{"", "", a0b}));

    TStringList sorted;
    sorted.Duplicates = dupAccept;
    sorted.SetSorted(true);
    for (const std::string& s : {a0c, std::string("a"), a0b, nul, std::string(), a0b, std::string()})
        sorted.Add(s);
    // NUL sorts below every letter and a line goes after its own beginning, so a comes before a,
    // NUL, b.
    EXPECT_EQ(LinesOf(sorted), (Lines{"", "", nul, "a", a0b, a0b, a0c}));
    int index = -1;
    EXPECT_TRUE(sorted.Find(a0b, index));
    EXPECT_EQ(index, 4);
    EXPECT_FALSE(sorted.Find("a" + nul, index));
    EXPECT_EQ(index, 4);
    EXPECT_TRUE(sorted.Find("", index));
    EXPECT_EQ(index, 0);

    TStringList names;
    names.Add("k" + nul + "=v");
    names.Add("k=" + nul);
    EXPECT_EQ(names.IndexOfName("k"), 1);
    EXPECT_EQ(names.Values("k"), nul);
    EXPECT_EQ(names.IndexOfName("k" + nul), 0);
}

TEST(StringList, LargeListSortedAndSearched) {
    constexpr int kLines = 100000;
    std::vector<std::string> lines;
    lines.reserve(kLines);
    // 1000003 is prime, so the products leave 100000 different remainders and no two lines are
    // equal. The largest product, 99999 * 7919 = 791892081, still fits an int.
    for (int i = 0; i < kLines; ++i)
        lines.push_back("Line-" + std::to_string(i * 7919 % 1000003) + (i % 3 ? ": value" : ""));
    std::shuffle(lines.begin(), lines.end(), std::mt19937(99));

    TStringList list;
    // These pointers are only numbers and are never followed, so the list must not own them.
    // Adding 1 keeps the first from being null.
    for (size_t i = 0; i < lines.size(); ++i)
        list.AddObject(lines[i], reinterpret_cast<TObject*>(i + 1)); // the object says where it came from
    EXPECT_EQ(list.IndexOf(lines[kLines - 1]), kLines - 1);
    EXPECT_EQ(list.IndexOf("LINE-0"),
              list.IndexOfObject(reinterpret_cast<TObject*>(std::find(lines.begin(), lines.end(), "Line-0") -
                                                            lines.begin() + 1)));
    EXPECT_EQ(list.IndexOf("Line-0: valu"), -1);

    list.Sort();
    ASSERT_EQ(list.Count(), kLines);
    for (int i = 1; i < kLines; ++i)
        ASSERT_LE(AnsiCompareText(list.Strings(i - 1), list.Strings(i)), 0) << i;
    for (int i = 0; i < kLines; ++i) {
        // Sorting may move a line but not part it from its object, so the number in the object
        // must still lead back to the same text.
        const auto from = reinterpret_cast<size_t>(list.Objects(i)) - 1;
        ASSERT_EQ(list.Strings(i), lines[from]) << i;
    }

    list.SetSorted(true);
    for (int i = 0; i < kLines; ++i) {
        int index = -1;
        ASSERT_TRUE(list.Find(lines[static_cast<size_t>(i)], index)) << lines[static_cast<size_t>(i)];
        // As no two lines are equal, each search has one right answer. Going through all the
        // starting places also shows that sorting lost none.
        ASSERT_EQ(reinterpret_cast<size_t>(list.Objects(index)) - 1, static_cast<size_t>(i));
    }
    int index = -1;
    // Every line starts with this text and is longer, so it would go in front of them all; zzz
    // would go behind.
    EXPECT_FALSE(list.Find("Line-", index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(list.Find("zzz", index));
    EXPECT_EQ(index, kLines);
    EXPECT_EQ(list.Add("line-0"), list.IndexOf("LINE-0")); // dupIgnore
    EXPECT_EQ(list.Count(), kLines);
    list.SetSorted(false);
    list.Clear();
}

TEST(StringList, SortExchangeAndMoveAfterCompaction) {
    TObject tags[5];
    TStringList list;
    Model model;
    for (int i = 0; i < 5; ++i) {
        const std::string s = std::string(1, static_cast<char>('e' - i)) + std::string(30, '.');
        list.AddObject(s, &tags[i]);
        model.emplace_back(s, &tags[i]);
    }
    // Shrinking lines in place, then growing them, leaves more than half the block dead many times over.
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 5; ++i) {
            std::string& s = model[static_cast<size_t>(i)].first;
            // Lengths wander between 1 and 45 while the first letter stays for the sort. The
            // filler changes with each round, so bytes left over from the round before would be
            // seen.
            s = s.substr(0, 1) + std::string(static_cast<size_t>((round * 7 + i * 3) % 45), "-+*"[round % 3]);
            list.Put(i, s);
        }
        ExpectHolds(list, model, "round " + std::to_string(round));
    }
    list.Sort();
    std::stable_sort(model.begin(), model.end(),
                     [](const auto& a, const auto& b) { return AnsiCompareText(a.first, b.first) < 0; });
    ExpectHolds(list, model, "sorted");
    EXPECT_EQ(list.Strings(0)[0], 'a');

    list.Exchange(0, 4);
    std::swap(model[0], model[4]);
    list.Move(1, 3);
    // Taking b from 1 to 3 is a left rotation by one over places 1 to 3: b c d becomes c d b.
    std::rotate(model.begin() + 1, model.begin() + 2, model.begin() + 4);
    list.Move(4, 0);
    std::rotate(model.begin(), model.begin() + 4, model.end());
    ExpectHolds(list, model, "exchanged and moved");

    // The permuted lines compact correctly too.
    for (int i = 0; i < 5; ++i) {
        model[static_cast<size_t>(i)].first += "!";
        list.Put(i, model[static_cast<size_t>(i)].first);
    }
    list.Delete(2);
    model.erase(model.begin() + 2);
    list.SetCapacity(list.Count());
    ExpectHolds(list, model, "put after the permutations");
    list.CustomSort([](TStringList* l, int a, int b) { return l->Strings(b).compare(l->Strings(a)); });
    std::stable_sort(model.begin(), model.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    ExpectHolds(list, model, "custom sorted");
}

TEST(StringList, NoSpareRoomThenMoreLines) {
    TStringList list;
    Fill(list, {"GET / HTTP/1.1", "Host: 127.0.0.1", "Upgrade: websocket", "Connection: Upgrade"});
    // Capacity equal to the count leaves no spare room, so the next Add has to grow the list.
    list.SetCapacity(list.Count());
    EXPECT_EQ(list.Capacity(), 4);
    list.Add("Sec-WebSocket-Version: 13");
    list.Insert(0, "");
    EXPECT_GE(list.Capacity(), 6);
    EXPECT_EQ(LinesOf(list), (Lines{"", "GET / HTTP/1.1", "Host: 127.0.0.1", "Upgrade: websocket",
                                    "Connection: Upgrade", "Sec-WebSocket-Version: 13"}));

    // With dead bytes in the block, which the shrinking compacts away.
    list.Put(2, "Host: localhost:8080");
    list.Put(3, "Upgrade: WebSocket");
    list.Delete(0);
    list.SetCapacity(list.Count());
    EXPECT_EQ(list.Capacity(), 5);
    EXPECT_EQ(LinesOf(list), (Lines{"GET / HTTP/1.1", "Host: localhost:8080", "Upgrade: WebSocket",
                                    "Connection: Upgrade", "Sec-WebSocket-Version: 13"}));
    list.Put(4, "Sec-WebSocket-Version: 8");
    list.Add("Origin: http://127.0.0.1");
    list.Delete(1);
    EXPECT_EQ(list.IndexOf("origin: HTTP://127.0.0.1"), 4);
    EXPECT_EQ(LinesOf(list), (Lines{"GET / HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade",
                                    "Sec-WebSocket-Version: 8", "Origin: http://127.0.0.1"}));

    // Spare room asked for keeps the text as it is; an emptied list keeps none.
    list.SetCapacity(10);
    EXPECT_GE(list.Capacity(), 10);
    EXPECT_EQ(list.Count(), 5);
    while (list.Count() > 0)
        list.Delete(0);
    list.SetCapacity(0);
    EXPECT_EQ(list.Capacity(), 0);
    list.Add("again");
    EXPECT_EQ(LinesOf(list), (Lines{"again"}));
}

TEST(StringList, TextPastFourGiBIsRefused) {
    // Address space only: reading any of it would fault, so a line this long is refused before a byte of
    // it is copied.
    constexpr size_t kSize = (size_t{1} << 32) + 1;
    void* huge = ::mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(huge, MAP_FAILED);
    const std::string_view tooLong(static_cast<const char*>(huge), kSize);
    // UINT32_MAX is 4294967295, so with the two bytes of ab the total is 4294967297, the number
    // most of the refusals below report.
    const std::string_view justTooLong = tooLong.substr(0, UINT32_MAX); // fits alone, not beside "ab"

    TStringList list;
    list.Add("ab");
    list.Add("cd");
    // The bytes of cd are dead after this. The totals below leave them out: 4294967295 + 2 counts
    // only ab.
    list.Put(1, "");
    int notifications = 0;
    list.OnChanging = [&](TObject*) { ++notifications; };
    list.OnChange = [&](TObject*) { ++notifications; };
    auto expectRefused = [&](const std::function<void()>& op, const std::string& bytes) {
        try {
            op();
            ADD_FAILURE() << "accepted " << bytes;
        } catch (const EStringListError& e) {
            EXPECT_EQ(e.Message(), "String list text exceeds 4 GiB (" + bytes + " bytes)");
        }
    };
    expectRefused([&] { list.Add(tooLong); }, "4294967299");
    expectRefused([&] { list.Add(justTooLong); }, "4294967297");
    expectRefused([&] { list.Insert(0, justTooLong); }, "4294967297");
    expectRefused([&] { list.Put(1, justTooLong); }, "4294967297");
    expectRefused([&] { list.Put(0, justTooLong); }, "4294967297"); // the line it replaces still counts
    // A refusal comes before the handlers are called, so nobody hears of a change that did not
    // take place.
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(LinesOf(list), (Lines{"ab", ""}));
    list.Add("ef");
    EXPECT_EQ(LinesOf(list), (Lines{"ab", "", "ef"}));
    ::munmap(huge, kSize);
}
