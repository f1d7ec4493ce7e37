/*
 * Exercises the JSON document class through its own interface: texts are built or read, written
 * back with GetText and compared with exact expected strings, so a round trip shows both what the
 * reader kept and how the writer spells it. Small helpers make large or precisely sized inputs,
 * turn limit errors into strings and let Python judge strictness. The read limits, the instance
 * registry and the creating function behind it are process-wide state, so fixtures or the tests
 * themselves put them back before the next test runs. Faulty input normally ends a read quietly
 * with the earlier items kept, while exceeding a text or item limit raises an exception.
 */
#include "jovJSON.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace jov;

namespace {

// Faults in the text are not reported here; they show as items absent from the returned text, down
// to "{}" when nothing was kept.
std::string ReadAndWrite(const std::string& text) {
    auto doc = TjovJSON::Create();
    doc->Read(text);
    return doc->GetText();
}

// Every text is handed to Python's strict json module; returns its exit status (0 = all parsed).
int PythonParsesAll(const std::vector<std::string>& texts) {
    // A writable array, because mkstemp replaces the six X characters in place and the resulting
    // name is used below.
    char path[] = "/tmp/jovjsonXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    // Only the unique name is needed from here on; the stream opens the file again by that name.
    close(fd);
    {
        // The inner scope closes and so flushes the stream before Python opens the file.
        std::ofstream out(path, std::ios::binary);
        // Python decodes line by line, so a text must not contain a raw line break; the reader and
        // writer drop those between tokens.
        for (const auto& t : texts)
            out << t << '\n';
    }
    // With -c, the path after the script becomes sys.argv[1]. A line that json.loads refuses
    // raises an uncaught exception, which gives a nonzero exit.
    std::string cmd = std::string("/usr/bin/python3 -c \"import json,sys\n"
                                  "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                  "    json.loads(line)\n\" ") +
                      path + " 2>&1";
    // std::system returns a wait status rather than the bare exit code, so callers should compare
    // it with zero and nothing finer.
    int rc = std::system(cmd.c_str());
    std::remove(path);
    return rc;
}

// "[1,1,...]" with n elements.
std::string ArrayOfOnes(size_t n) {
    // With n = 0 the text below would be a single character, and the closing bracket would
    // overwrite the opening one.
    if (n == 0) return "[]";
    // Starting from all commas leaves just the brackets and digits to place: n = 3 gives 7
    // characters, with ones at 1, 3 and 5, hence "[1,1,1]".
    std::string text(2 * n + 1, ',');
    text.front() = '[';
    for (size_t i = 0; i < n; ++i)
        text[1 + 2 * i] = '1';
    text.back() = ']';
    return text;
}

// {"s":"xxx..."}, exactly size bytes long.
std::string StringMemberOfSize(size_t size) {
    // The fixed part takes 8 bytes, 6 before the value and 2 after it, so size must be at least 8
    // or the unsigned subtraction wraps. Size 200 gives 192 x characters.
    return "{\"s\":\"" + std::string(size - 8, 'x') + "\"}";
}

// The message of the limit error a read raises, "" when it raises nothing. Any other exception fails.
std::string LimitError(IjovJSON& doc, const std::string& text) {
    try {
        doc.Read(text);
    } catch (const EjovJSONError& e) {
        // An error without a message gets a placeholder, since "" already means that nothing was
        // raised.
        return e.Message().empty() ? "(empty message)" : e.Message();
    }
    return "";
}

// ru_maxrss is a high-water mark, in KiB on Linux, and never falls. The difference between two
// calls is therefore the growth beyond the highest peak reached so far, not the memory in use.
long PeakRSSKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

TEST(JSONWriter, BuildsEveryKindCompactly) {
    auto doc = TjovJSON::Create();
    doc->AddPair("alg", "HS256");
    doc->AddPair("n", int32_t(-5));
    // 2^40 does not fit in 32 bits, so a value narrowed on the way in or out would show up in the
    // text or in AsInt64 below.
    doc->AddPair("big", int64_t(1) << 40);
    doc->AddPair("f", 1.5);
    doc->AddPair("ok", true);
    doc->AddPair("no", false);
    doc->AddObject("o", R"({"x":null})");
    doc->AddArray("l", R"([1,"two",{"three":3}])");
    EXPECT_EQ(doc->GetText(), R"({"alg":"HS256","n":-5,"big":1099511627776,"f":1.5,"ok":true,"no":false,)"
                              R"("o":{"x":null},"l":[1,"two",{"three":3}]})");
    EXPECT_EQ(doc->Node("ok")->JSONType(), jovJSONBoolean);
    EXPECT_EQ(doc->Node("o")->JSONType(), jovJSONObject);
    EXPECT_EQ(doc->Node("l")->JSONType(), jovJSONList);
    EXPECT_EQ(doc->Node("l")->Count(), 3);
    // The value of a container item is its JSON text, written compactly.
    EXPECT_EQ(doc->Node("l")->Value().AsString(), R"([1,"two",{"three":3}])");
    EXPECT_EQ(doc->Node("o")->Value().AsString(), R"({"x":null})");

    // Reading the written text and writing it again must give the same bytes, and the values must
    // still convert to their types.
    auto back = TjovJSON::Create();
    back->Read(doc->GetText());
    EXPECT_EQ(back->GetText(), doc->GetText());
    EXPECT_EQ(back->Node("big")->Value().AsInt64(), int64_t(1) << 40);
    EXPECT_EQ(back->Node("alg")->Value().AsString(), "HS256");
    EXPECT_EQ(back->Node("l")->Item(2)->Node("three")->Value().AsInt64(), 3);
}

TEST(JSONWriter, EmptyDocumentsAndArrays) {
    auto doc = TjovJSON::Create();
    EXPECT_EQ(doc->GetText(), "{}");
    // The same document can be switched to an array while it is empty. Its items still take a name
    // in AddPair, but the name is left out of the text, as the "x" below shows.
    doc->SetIsArray(true);
    EXPECT_EQ(doc->GetText(), "[]");
    doc->AddPair("", int32_t(1));
    doc->AddPair("x", "s");
    EXPECT_EQ(doc->GetText(), R"([1,"s"])");
}

// The start of the string decides: "{" or "[" makes AddPair write it unquoted as JSON, whereas
// "x{" has its brace later and stays a quoted string. Callers passing free text need to know this.
TEST(JSONWriter, StringsStartingLikeJSONAreEmbeddedRaw) {
    auto doc = TjovJSON::Create();
    doc->AddPair("raw", R"({"a":1})");
    doc->AddPair("list", "[1,2]");
    doc->AddPair("plain", "x{");
    EXPECT_FALSE(std::dynamic_pointer_cast<TjovObjectJSON>(doc->Node("raw"))->Quoted());
    EXPECT_EQ(doc->GetText(), R"({"raw":{"a":1},"list":[1,2],"plain":"x{"})");
}

TEST(JSONWriter, AddingAnExistingNameReplacesOnlyTheValue) {
    auto doc = TjovJSON::Create();
    // The returned item is kept to show that the second AddPair for "a" hands back the same object
    // instead of appending another, so references held by callers stay attached to the document.
    auto first = doc->AddPair("a", "text");
    doc->AddPair("b", int32_t(2));
    auto again = doc->AddPair("a", int32_t(7));
    EXPECT_EQ(first, again);
    EXPECT_EQ(doc->Count(), 2);
    EXPECT_EQ(again->JSONType(), jovJSONString);
    // Kind and quoting stay: the number is now written as a quoted string.
    EXPECT_EQ(doc->GetText(), R"({"a":"7","b":2})");
}

TEST(JSONWriter, EscapeStringsEscapesNamesAndValues) {
    auto doc = TjovJSON::Create();
    doc->EscapeStrings = true;
    doc->AddPair("caf\xC3\xA9", "a/b\x7F\"\\\t\x01 \xF0\x9F\x98\x80");
    EXPECT_EQ(doc->Item(0)->Name(), "caf\\u00E9");
    EXPECT_EQ(doc->Item(0)->Value().AsString(), "a\\/b\x7F\\\"\\\\\\t\\u0001 \\uD83D\\uDE00");
    EXPECT_EQ(EscapeJSONText("\b\f\n\r\x0B\x1F"), "\\b\\f\\n\\r\\u000B\\u001F");
}

TEST(JSONWriter, FloatsUseAPointWhateverTheLocale) {
    // Replaces just the decimal point of the classic locale. The std::locale that receives the
    // facet takes ownership of it, so the plain new needs no matching delete.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    auto doc = TjovJSON::Create();
    doc->AddPair("f", 1.5);
    doc->AddPair("third", 1.0 / 3.0);
    doc->AddPair("small", 1e-7);
    doc->AddPair("nan", std::numeric_limits<double>::quiet_NaN());
    std::string text = doc->GetText();
    // The global locale affects the whole process, so it goes back as soon as the text exists,
    // before the comparison and any later test.
    std::locale::global(previous);
    // Doubles are written with up to 15 significant digits, as one third shows, and NaN becomes
    // null because JSON has no spelling for it.
    EXPECT_EQ(text, R"({"f":1.5,"third":0.333333333333333,"small":1e-07,"nan":null})");
}

TEST(JSONWriter, PythonAcceptsWhatTheWriterWrites) {
    std::vector<std::string> texts;
    auto doc = TjovJSON::Create();
    doc->EscapeStrings = true;
    doc->AddPair("s",
                 "quote \" backslash \\ slash / tab \t nl \n del \x7F e \xC3\xA9 emoji \xF0\x9F\x98\x80");
    doc->AddPair("n\"ame", "v");
    // The extreme integers and the very small and large doubles check that the writer's number
    // forms stay within strict JSON grammar.
    doc->AddPair("i", std::numeric_limits<int32_t>::min());
    doc->AddPair("l", std::numeric_limits<int64_t>::max());
    doc->AddPair("d", -2.5e-300);
    doc->AddPair("e", 1e20);
    doc->AddPair("t", true);
    doc->AddObject("o", R"({"a":[],"b":{},"c":[[1],[{"d":null}]]})");
    doc->AddArray("arr", R"([1,-2.5E+3,"x",true,false,null,{"k":"v"},[]])");
    texts.push_back(doc->GetText());
    texts.push_back(ReadAndWrite(R"([{"a":1},[2,[3,[4]]],"\u00e9\n",-0.0,1e5])"));
    // The line breaks in this input disappear in the rewrite, which keeps the result on one line
    // as the Python check requires.
    texts.push_back(ReadAndWrite("{\n  \"spaced\" : [ 1 , 2 ] ,\n  \"x\" : { }\n}"));
    texts.push_back(TjovJSON::Create()->GetText());
    EXPECT_EQ(PythonParsesAll(texts), 0) << texts[0];
    // The check itself refuses what is not strict JSON.
    EXPECT_NE(PythonParsesAll({ReadAndWrite("{\"a\":+5}")}), 0);
}

// What the lenient reader makes of a text, shown by writing it back.
TEST(JSONReader, LenientQuirks) {
    // Each input is paired with its rewritten form. A value that fails to parse loses its whole
    // pair and ends the read, while missing closing brackets are supplied by the writer. Number
    // texts such as +5 and 007 come back as they were spelled, but true, false and null are
    // matched in any case and written in lower case.
    struct Case {
        const char* input;
        const char* text;
    } cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {"", "{}"},
        {" []", "{}"}, // only a first "[" means an array
        {"[1, 2 ,3]", "[1,2,3]"},
        {"{\"a\":1 \"b\":\"x\"}", "{\"a\":1,\"b\":\"x\"}"}, // commas are optional
        {"{\"s\":\"x\\ny\\u00e9\"}", "{\"s\":\"x\\ny\\u00e9\"}"},
        {"{\"t\":TRUE,\"f\":False,\"n\":NULL}", "{\"t\":true,\"f\":false,\"n\":null}"},
        {"{\"a\":1,\"n\":nul}", "{\"a\":1}"}, // fails at nul, keeps what came before
        {"{\"a\":fals}", "{}"},
        {"# comment\n{\"a\":1 # trailing\n}", "{\"a\":1}"},
        {"{\"a\":1.}", "{}"},
        {"{\"a\":1e}", "{}"},
        {"{\"a\":+5,\"b\":-0.50E-3,\"c\":007}", "{\"a\":+5,\"b\":-0.50E-3,\"c\":007}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"}, // duplicates kept in order
        {"{\"a\":\"x\\\\\",\"b\":1}", "{\"a\":\"x\\\\\",\"b\":1}"},
        {"{\"a\":\"x\\\\\" , \"b\":1}", "{\"a\":\"x\\\\\",\"b\":1}"},
        {"{\"a\":\"q\\\"q\"}", "{\"a\":\"q\\\"q\"}"},
        {"{\"a\":\"\\u12\"}", "{}"},
        {"{\"a\":\"open}", "{}"},
        {"{\"a\":1", "{\"a\":1}"},
        {"{\"a\" 1}", "{}"},
        {"{\"a\":\v1}", "{}"}, // vertical tab is no white space
        {"{\"a\":1}trailing", "{\"a\":1}"},
        {"{\"o\":{\"x\":[1,\"s\",{\"y\":null}]},\"l\":[]}",
         "{\"o\":{\"x\":[1,\"s\",{\"y\":null}]},\"l\":[]}"},
        {"[[1,[2]],{\"k\":[]}]", "[[1,[2]],{\"k\":[]}]"},
        {"{\"x\":@}", "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadAndWrite(c.input), c.text) << "input: " << c.input;
}

TEST(JSONReader, KeepsKindsAndRawValues) {
    auto doc = TjovJSON::Create();
    doc->Read(R"({"s":"a\"b","n":-1.25e2,"t":true,"z":null,"o":{"k":"v"},"l":["e",2]})");
    // Fatal on a mismatch, because the lines below dereference the items and a missing one would
    // be a null pointer.
    ASSERT_EQ(doc->Count(), 6);
    EXPECT_EQ(doc->Node("s")->JSONType(), jovJSONString);
    // The reader keeps escapes undecoded: the value is the four characters a, backslash, quote, b.
    // This lets the writer put it back without escaping it again.
    EXPECT_EQ(doc->Node("s")->Value().AsString(), "a\\\"b");
    EXPECT_EQ(doc->Node("n")->JSONType(), jovJSONNumber);
    EXPECT_EQ(doc->Node("n")->Value().AsString(), "-1.25e2");
    EXPECT_DOUBLE_EQ(doc->Node("n")->Value().AsDouble(), -125.0);
    // The number is stored as its text and converted on request, so the exponent form -1.25e2 also
    // yields the integer -125.
    EXPECT_EQ(doc->Node("n")->Value().AsInt64(), -125);
    EXPECT_EQ(doc->Node("t")->JSONType(), jovJSONBoolean);
    EXPECT_EQ(doc->Node("z")->JSONType(), jovJSONNull);
    EXPECT_EQ(doc->Node("o")->Node("k")->Value().AsString(), "v");
    auto list = doc->Node("l");
    EXPECT_EQ(list->Count(), 2);
    // Array elements are items with an empty name; they are reached by index.
    EXPECT_EQ(list->Item(0)->Name(), "");
    EXPECT_EQ(list->Item(1)->Value().AsInt64(), 2);
    EXPECT_EQ(list->Item(2), nullptr);
    EXPECT_EQ(doc->Node("S"), nullptr); // names are case-sensitive
    EXPECT_EQ(doc->Item(-1), nullptr);

    // Reading again starts from an empty document.
    doc->Read("[true]");
    EXPECT_TRUE(doc->IsArray());
    EXPECT_EQ(doc->Count(), 1);
}

TEST(JSONReader, NestingLimit) {
    // Yields depth opening brackets followed by as many closing ones, so nested(2) is "[[]]" and
    // the outermost array counts as the first level.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto doc = TjovJSON::Create();
    EXPECT_EQ(doc->MaxDepth, 128);
    doc->Read(nested(128));
    EXPECT_EQ(doc->GetText(), nested(128));
    // One level too many ends the read without an exception, so the test looks for a text that
    // differs from the input.
    doc->Read(nested(129));
    EXPECT_NE(doc->GetText(), nested(129));

    // MaxDepth belongs to the document and is applied by the next Read.
    doc->MaxDepth = 200;
    doc->Read(nested(129));
    EXPECT_EQ(doc->GetText(), nested(129));

    // Far deeper than any stack would take: a failed read, not a crash.
    doc->MaxDepth = 16;
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "{\"a\":";
    doc->Read(deep);
    // Each kept level costs at most 6 characters, the 5 of {"a": and one closing brace, so 16
    // levels cannot exceed 96.
    EXPECT_LE(doc->GetText().size(), 16u * 6u);
}

TEST(JSONDocument, ReplacingItemsByNameAndIndex) {
    auto doc = TjovJSON::Create();
    doc->AddPair("a", int32_t(1));
    doc->AddPair("b", int32_t(2));
    auto other = TjovJSON::Create();
    auto c = other->AddPair("c", int32_t(3));
    // Replacement swaps the whole item, name included, so "b" becomes "c". The next two calls name
    // an unknown member and an index past the end, and both leave the document unchanged.
    doc->SetNode("b", c);
    doc->SetNode("missing", c);
    doc->SetItem(5, c);
    EXPECT_EQ(doc->GetText(), R"({"a":1,"c":3})");
    // The same item now sits at both positions, so the name appears twice; setting by index does
    // not check for duplicates.
    doc->SetItem(0, c);
    EXPECT_EQ(doc->GetText(), R"({"c":3,"c":3})");

    // An item kept by the caller outlives the document's Clear.
    auto kept = doc->Item(0);
    doc->Clear();
    // Both documents have now let go of the item, and its value must still be readable through the
    // local reference.
    other.reset();
    EXPECT_EQ(doc->Count(), 0);
    EXPECT_EQ(kept->Value().AsInt64(), 3);
}

TEST(JSONDocument, ItemMakesItsNestedDocumentOnFirstUse) {
    auto doc = TjovJSON::Create();
    auto item = doc->AddPair("x", "v");
    // Asking a plain value for children gives zero and null rather than an error.
    EXPECT_EQ(item->Count(), 0);
    EXPECT_EQ(item->Node("k"), nullptr);
    // Adding through JSONObject turns the item into an object, and its former value "v" no longer
    // appears in the text.
    item->JSONObject()->AddPair("k", int32_t(1));
    EXPECT_EQ(item->JSONType(), jovJSONObject);
    EXPECT_EQ(doc->GetText(), R"({"x":{"k":1}})");
    item->Clear();
    EXPECT_EQ(item->Count(), 0);
}

class JSONRegistry : public ::testing::Test {
protected:
    // One test sets the creating function to null; without this reset, later calls to
    // NewJSONInstance would keep returning null.
    void TearDown() override { SetJSONClass(&TjovJSON::Create); }
};

TEST_F(JSONRegistry, InstancesWithoutOwnerLiveUntilFreed) {
    // The registry is shared by the whole process, so counts are compared with this starting value
    // instead of with zero.
    int before = JSONInstanceCount();
    IjovJSONRef doc = NewJSONInstance();
    ASSERT_NE(doc, nullptr);
    // A weak pointer observes the document without keeping it alive, so expired() tells whether
    // the last holder has let go.
    std::weak_ptr<IjovJSON> watch = doc;
    EXPECT_EQ(JSONInstanceCount(), before + 1);
    doc->AddPair("a", "b");
    // Releases the registry's hold and also nulls the caller's reference. As no other reference is
    // left, the document is destroyed here.
    FreeJSONInstance(doc);
    EXPECT_EQ(doc, nullptr);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(JSONInstanceCount(), before);
    FreeJSONInstance(doc); // nothing left to free
}

TEST_F(JSONRegistry, InstancesWithOwnerGoWithTheOwner) {
    auto* owner = New<TComponent>(nullptr);
    IjovJSONRef doc = NewJSONInstance(owner);
    std::weak_ptr<IjovJSON> watch = doc;
    IjovJSONRef second = NewJSONInstance(owner);
    std::weak_ptr<IjovJSON> watchSecond = second;
    // Dropping the caller's reference must not destroy the document, as its lifetime is tied to
    // the owner component.
    doc.reset();
    EXPECT_FALSE(watch.expired()); // the owner still holds it
    // A reference kept while the owner goes keeps the document usable.
    Free(owner);
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(watchSecond.expired());
    second->AddPair("still", true);
    EXPECT_EQ(second->GetText(), R"({"still":true})");
    second.reset();
    EXPECT_TRUE(watchSecond.expired());

    auto* owner2 = New<TComponent>(nullptr);
    IjovJSONRef third = NewJSONInstance(owner2);
    std::weak_ptr<IjovJSON> watchThird = third;
    // Freeing early also detaches the document from its owner, so ComponentCount falls to zero
    // before the owner itself is freed.
    FreeJSONInstance(third);
    EXPECT_TRUE(watchThird.expired());
    EXPECT_EQ(owner2->ComponentCount(), 0);
    Free(owner2);
}

TEST_F(JSONRegistry, EmptyClassGivesNothing) {
    // With no creating function set, NewJSONInstance returns null instead of raising an error.
    SetJSONClass(nullptr);
    EXPECT_EQ(NewJSONInstance(), nullptr);
}

TEST_F(JSONRegistry, ThreadsShareTheRegistry) {
    int before = JSONInstanceCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Eight threads make 1600 create and free calls in total against the one registry.
            // Each document is used by a single thread; what they share is the registration. A
            // wrong text aborts the whole test process.
            for (int i = 0; i < 200; ++i) {
                IjovJSONRef doc = NewJSONInstance();
                doc->AddPair("t", int32_t(t));
                if (doc->GetText() != "{\"t\":" + std::to_string(t) + "}") std::abort();
                FreeJSONInstance(doc);
            }
        });
    for (auto& th : threads)
        th.join();
    // An instance lost or counted twice by a race would leave the total different from its
    // starting value.
    EXPECT_EQ(JSONInstanceCount(), before);
}

TEST_F(JSONRegistry, ShutDownLetsGoOfEveryInstance) {
    IjovJSONRef a = NewJSONInstance();
    std::weak_ptr<IjovJSON> watch = a;
    // From here the registry is the sole holder, so the expiry after ShutDownJSONUnit shows that
    // it released the instance.
    a.reset();
    EXPECT_FALSE(watch.expired());
    ShutDownJSONUnit();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(JSONInstanceCount(), 0);
    // Starts the unit again so that tests running later in this process find a working registry.
    StartUpJSONUnit();
}

// The limits are process-wide; each test puts them back.
class JSONLimits : public ::testing::Test {
protected:
    // Runs before the test body, so the values saved are those in force before the test lowers a
    // limit.
    void SetUp() override {
        FText = GetJSONMaxTextSize();
        FItems = GetJSONMaxItems();
    }
    void TearDown() override {
        SetJSONMaxTextSize(FText);
        SetJSONMaxItems(FItems);
    }

private:
    size_t FText = 0;
    size_t FItems = 0;
};

// Each limit is inclusive: text of exactly 200 bytes passes a limit of 200 and fails one of 199.
// Items are counted at every depth, containers as well as their contents, but the outermost
// document is not counted, so "{}" passes a limit of 0.
TEST_F(JSONLimits, JustUnderAndJustOverEachLimit) {
    const std::string member = StringMemberOfSize(200);
    const std::string nested = R"({"a":[1,2],"b":{"c":{"d":3}}})"; // a, 1, 2, b, c, d
    const std::string bytes = " bytes";
    const std::string items = " items";
    const std::string tooLong = "JSON text is larger than the limit of ";
    const std::string tooMany = "JSON text holds more than the limit of ";
    struct Case {
        const char* what;
        size_t maxText;
        size_t maxItems;
        std::string text;
        std::string error; // empty: the read succeeds and writes the text back
    } cases[] = {
        {"text at the limit", 200, 10, member, ""},
        {"text one byte over", 199, 10, member, tooLong + "199" + bytes},
        {"a long string member counts", 1000, 10, R"({"a":1,"s":")" + std::string(1000, 'y') + "\"}",
         tooLong + "1000" + bytes},
        {"items at the limit", 1000, 100, ArrayOfOnes(100), ""},
        {"one item over", 1000, 100, ArrayOfOnes(101), tooMany + "100" + items},
        {"nested items at the limit", 1000, 6, nested, ""},
        {"nested items count", 1000, 5, nested, tooMany + "5" + items},
        {"empty containers are items", 1000, 2, "[[],{},[]]", tooMany + "2" + items},
        {"no items at all", 1000, 0, "{}", ""},
        {"one item over none", 1000, 0, "[1]", tooMany + "0" + items},
        {"members of an object", 1000, 2, R"({"a":1,"b":"x","c":null})", tooMany + "2" + items},
        // The limit is met before the fault further on: the limit error, not a lenient stop.
        {"over the limit before a fault", 1000, 2, "[1,1,1,@", tooMany + "2" + items},
    };
    for (const auto& c : cases) {
        // Both limits are set for every row, so no case depends on the values left by the one
        // before.
        SetJSONMaxTextSize(c.maxText);
        SetJSONMaxItems(c.maxItems);
        auto doc = TjovJSON::Create();
        EXPECT_EQ(LimitError(*doc, c.text), c.error) << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(doc->GetText(), c.text) << c.what;
        } else {
            // Nothing of a refused text is kept.
            EXPECT_EQ(doc->Count(), 0) << c.what;
            EXPECT_EQ(doc->GetText(), "{}") << c.what;
        }
    }

    // Under the limit the lenient reader is unchanged: a fault keeps what came before it.
    SetJSONMaxItems(3);
    // The three ones just fill the limit and the fault comes before a fourth item, so the read
    // ends leniently. With a limit of 2, as in the last row above, the third one exceeds it first
    // and raises the error.
    auto doc = TjovJSON::Create();
    EXPECT_EQ(LimitError(*doc, "[1,1,1,@"), "");
    EXPECT_EQ(doc->GetText(), "[1,1,1]");
}

TEST_F(JSONLimits, DefaultLimitsAtTheirEdges) {
    EXPECT_EQ(GetJSONMaxTextSize(), 16u * 1024 * 1024);
    EXPECT_EQ(GetJSONMaxItems(), 1000000u);
    auto doc = TjovJSON::Create();
    EXPECT_EQ(LimitError(*doc, StringMemberOfSize(16 * 1024 * 1024)), "");
    // The 8 bytes of punctuation around the value count towards the text limit, so the longest
    // string fitting in such a text is 8 bytes shorter than the limit.
    EXPECT_EQ(doc->Node("s")->Value().AsString().size(), 16u * 1024 * 1024 - 8);
    EXPECT_EQ(LimitError(*doc, StringMemberOfSize(16 * 1024 * 1024 + 1)),
              "JSON text is larger than the limit of 16777216 bytes");
    // The document still held the previous successful read; a refused text leaves it empty instead
    // of restoring that.
    EXPECT_EQ(doc->Count(), 0);

    // A million ones take 2,000,001 bytes, well under the text limit, so the item limit alone
    // decides here.
    EXPECT_EQ(LimitError(*doc, ArrayOfOnes(1000000)), "");
    EXPECT_EQ(doc->Count(), 1000000);
    EXPECT_EQ(LimitError(*doc, ArrayOfOnes(1000001)), "JSON text holds more than the limit of 1000000 items");
    EXPECT_EQ(doc->Count(), 0);
}

TEST_F(JSONLimits, DefaultsAcceptALargeOrdinaryDocument) {
    std::string text = "[";
    const std::string bio(250, 'b');
    // Each record counts as 9 items: the object, its six members and the two tags. The 20,000
    // records make 180,000 items, far below the default of one million.
    for (int i = 0; i < 20000; ++i) {
        if (i) text += ',';
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"user )" + std::to_string(i) +
                R"(","tags":["a","b"],"bio":")" + bio + R"(","ok":true,"score":-1.5e3})";
    }
    text += "]";
    ASSERT_GT(text.size(), 6u * 1024 * 1024);
    auto doc = TjovJSON::Create();
    EXPECT_EQ(LimitError(*doc, text), "");
    ASSERT_EQ(doc->Count(), 20000);
    EXPECT_EQ(doc->Item(19999)->Node("name")->Value().AsString(), "user 19999");
    EXPECT_EQ(doc->Item(19999)->Node("tags")->Count(), 2);
    EXPECT_EQ(doc->GetText(), text);
}

// A text far over a limit is refused before it is built: the read's peak memory stays near the text's
// own size instead of the hundred-odd bytes per item the whole would take.
TEST_F(JSONLimits, OverLimitReadsStayInBoundedMemory) {
    {
        const std::string huge = ArrayOfOnes(32 * 1024 * 1024); // 64 MiB
        // Measured after the text is built, so the growth checked below leaves out the 64 MiB of
        // the input itself.
        const long before = PeakRSSKiB();
        auto doc = TjovJSON::Create();
        EXPECT_EQ(LimitError(*doc, huge), "JSON text is larger than the limit of 16777216 bytes");
        EXPECT_LT(PeakRSSKiB() - before, 64 * 1024);
    }
    {
        // Under the text limit, over the item limit: the reader stops at the item that goes over.
        SetJSONMaxItems(1000);
        // At about 14 MiB this stays below the default text limit of 16 MiB, so the read gets as
        // far as counting items.
        const std::string many = ArrayOfOnes(7 * 1024 * 1024); // 14 MiB, 7 million items
        const long before = PeakRSSKiB();
        auto doc = TjovJSON::Create();
        EXPECT_EQ(LimitError(*doc, many), "JSON text holds more than the limit of 1000 items");
        EXPECT_LT(PeakRSSKiB() - before, 64 * 1024);
    }
}

// The count belongs to one read: documents read one after the other, and documents read inside another
// one's items, each have the whole limit.
TEST_F(JSONLimits, EachReadCountsItsOwnItems) {
    SetJSONMaxItems(3);
    auto a = TjovJSON::Create();
    auto b = TjovJSON::Create();
    EXPECT_EQ(LimitError(*a, "[1,2,3]"), "");
    EXPECT_EQ(LimitError(*b, R"({"x":1,"y":2,"z":3})"), "");
    // The member l and its two elements make exactly 3. The earlier reads, including the one by
    // this same document, use up none of it.
    EXPECT_EQ(LimitError(*a, R"({"l":[1,2]})"), "");
    EXPECT_EQ(b->GetText(), R"({"x":1,"y":2,"z":3})");

    // Texts added as embedded documents are read under the same limits.
    b->AddArray("l", "[1,2,3]");
    EXPECT_EQ(b->Node("l")->Count(), 3);
    // The fourth element exceeds the limit of the embedded read. The exception reaches the caller
    // of AddArray, and the final check shows that no member "m" was left behind.
    EXPECT_THROW(b->AddArray("m", "[1,2,3,4]"), EjovJSONError);
    SetJSONMaxTextSize(20);
    // The embedded text is 28 bytes long, 20 of content and 8 of punctuation, against a limit of
    // 20.
    EXPECT_THROW(b->AddObject("o", R"({"s":")" + std::string(20, 'z') + "\"}"), EjovJSONError);
    EXPECT_EQ(b->GetText(), R"({"x":1,"y":2,"z":3,"l":[1,2,3]})");
}

// Far deeper than the stack would take, at the default nesting limit: a lenient stop, no crash.
TEST(JSONReader, DefaultNestingLimitStopsDeepInput) {
    auto doc = TjovJSON::Create();
    for (const std::string open : {"[", "{\"a\":"}) {
        std::string deep;
        for (int i = 0; i < 300000; ++i)
            deep += open;
        doc->Read(deep);
        // Each level contributes its opening text and one closing bracket, with 2 characters of
        // slack. At 128 levels that allows 258 characters for arrays and 770 for objects, tiny
        // next to the input.
        EXPECT_LE(doc->GetText().size(), cJSONDefaultMaxDepth * (open.size() + 1) + 2) << open;
    }
}
