/*
 * Converts text between bytes and UTF-16 units with the library's encodings and checks the results
 * against a golden file, tables of limits and errors, and runs on several threads. Strings passed
 * in and out are UTF-8, yet their positions and counts are in UTF-16 units and start at 1, while
 * array indexes start at 0. The Shared functions hand out one object per encoding for the whole
 * process until ReleaseSharedEncodings drops them. Code pages without such an object get a new one
 * from each EncodingForCodePage call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "Unicode.h"
#include "jovNetCharsets.h"
#include "jovNetGlobal.h"

using namespace jov;

namespace {

// A dash stands for an empty value, since a column read with >> cannot be empty. Otherwise two
// digits make a byte, so "41FF" gives 0x41 and 0xFF; a single digit left at the end is ignored.
TNetBytes Hex(const std::string& h) {
    TNetBytes out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Low byte first: AC 20 becomes 0x20AC. An odd last byte is dropped.
TNetWideChars Units(const TNetBytes& le) {
    TNetWideChars out;
    for (size_t i = 0; i + 1 < le.size(); i += 2)
        out.push_back(static_cast<char16_t>(le[i] | (le[i + 1] << 8)));
    return out;
}

// Finds a high surrogate with no low one after it, or a low one with no high one before it.
bool HasLoneSurrogate(const TNetWideChars& u) {
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i] >= 0xD800 && u[i] <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
            u[i + 1] <= 0xDFFF) {
            // Steps over the low half together with the loop's own increment; otherwise the next
            // round would take it for a lone one.
            ++i;
            continue;
        }
        if (u[i] >= 0xD800 && u[i] <= 0xDFFF) return true;
    }
    return false;
}

std::string Text(const TNetWideChars& u) {
    return UTF16ToUTF8(u.data(), u.size());
}

// Names are those of the golden file, and "cp932" becomes code page 932. An unknown name gives
// null, which the golden test turns into a failure.
INetTextEncodingPtr EncodingNamed(const std::string& name) {
    if (name == "ascii") return SharedASCIIEncoding();
    if (name == "8bit") return Shared8BitEncoding();
    if (name == "utf8") return SharedUTF8Encoding();
    if (name == "utf16le") return SharedUTF16LEEncoding();
    if (name == "utf16be") return SharedUTF16BEEncoding();
    if (name == "utf7") return SharedUTF7Encoding();
    if (name.rfind("cp", 0) == 0) return std::make_shared<TNetMBCSEncoding>(std::stoi(name.substr(2)));
    return nullptr;
}

// Runs fn and returns the message of the Exception it raises ("" when none).
std::string ErrorOf(const std::function<void()>& fn) {
    // Catches only Exception and types derived from it; anything else passes through and fails the
    // test.
    try {
        fn();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

} // namespace

// Every line of the golden file (generated from Python's codecs) through the array and string overloads.
TEST(Encoding, MatchesGoldenByteSequences) {
    std::ifstream in(std::string(JOV_FIXTURES_DIR) + "/encodings/golden.txt");
    ASSERT_TRUE(in) << "golden.txt missing";
    // Each name keeps one object for the whole file, so state left behind by one conversion could
    // upset a later line.
    std::map<std::string, INetTextEncodingPtr> encodings;
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        // Four columns: encoding, direction, input and expected output, the last two in hex. E
        // turns UTF-16LE units into bytes; anything else is treated as decoding bytes into units.
        std::string name, dir, input, expected;
        fields >> name >> dir >> input >> expected;
        SCOPED_TRACE(line);
        // Refers to the map's own slot, which is null at first, so filling enc also fills the map.
        auto& enc = encodings[name];
        if (!enc) enc = EncodingNamed(name);
        ASSERT_TRUE(enc);
        ++cases;
        if (dir == "E") {
            const TNetWideChars chars = Units(Hex(input));
            const TNetBytes want = Hex(expected);
            EXPECT_EQ(enc->GetBytes(chars), want);
            // The count has to match the real conversion, because callers can size their arrays by
            // it.
            EXPECT_EQ(enc->GetByteCount(chars), static_cast<int>(want.size()));
            // Well-formed UTF-8 cannot hold half of a surrogate pair, so such lines test only the
            // array overloads.
            if (!HasLoneSurrogate(chars)) {
                const std::string s = Text(chars);
                EXPECT_EQ(enc->GetBytes(s), want);
                EXPECT_EQ(enc->GetByteCount(s), static_cast<int>(want.size()));
            }
        } else {
            const TNetBytes bytes = Hex(input);
            const TNetWideChars want = Units(Hex(expected));
            EXPECT_EQ(enc->GetChars(bytes), want);
            EXPECT_EQ(enc->GetCharCount(bytes), static_cast<int>(want.size()));
            EXPECT_EQ(enc->GetString(bytes), Text(want));
        }
    }
    // An empty or truncated file would otherwise pass without checking much.
    EXPECT_GT(cases, 300);
}

TEST(Encoding, NilEncodingIsSevenBitAscii) {
    INetTextEncodingPtr enc;
    // Replaces a null pointer in the caller's variable; with no kind given the result is the ASCII
    // encoding.
    EncodingOrDefault(enc);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc, SharedASCIIEncoding());
    // What ASCII cannot express becomes a question mark when encoding and U+FFFD when decoding.
    // The 8-bit encoding instead maps byte 0xE9 straight to U+00E9.
    EXPECT_EQ(enc->GetBytes(std::string("\u00e9")), TNetBytes{0x3F});
    EXPECT_EQ(enc->GetChars(TNetBytes{0xE9}), TNetWideChars{0xFFFD});
    EXPECT_EQ(Shared8BitEncoding()->GetChars(TNetBytes{0xE9}), TNetWideChars{0xE9});

    // A non-nil encoding stays; the fallback comes before the kind.
    INetTextEncodingPtr utf8 = SharedUTF8Encoding();
    // The kind is ignored here, because the pointer is already set.
    EncodingOrDefault(utf8, ek8Bit);
    EXPECT_EQ(utf8, SharedUTF8Encoding());
    // The order is the given encoding, then the fallback, then the kind, which counts only when
    // both pointers are null.
    EXPECT_EQ(EncodingOrFallback(nullptr, SharedUTF7Encoding()), SharedUTF7Encoding());
    EXPECT_EQ(EncodingOrFallback(utf8, SharedUTF7Encoding()), utf8);
    EXPECT_EQ(EncodingOrFallback(nullptr, nullptr, ekUTF16BE), SharedUTF16BEEncoding());
}

TEST(Encoding, SharedEncodingsByKindAndCodePage) {
    EXPECT_EQ(SharedEncodingOfKind(ekDefault), SharedASCIIEncoding());
    EXPECT_EQ(SharedEncodingOfKind(ek8Bit), Shared8BitEncoding());
    EXPECT_EQ(SharedEncodingOfKind(ekUTF16LE), SharedUTF16LEEncoding());
    EXPECT_EQ(SharedEncodingOfKind(ekUTF7), SharedUTF7Encoding());
    EXPECT_EQ(SharedEncodingOfKind(ekOSDefault), SharedOSDefaultEncoding());
    // A value outside the enumeration is treated like ekOSDefault.
    EXPECT_EQ(SharedEncodingOfKind(static_cast<TNetEncodingKind>(42)), SharedOSDefaultEncoding());

    // The setting is global and looked up on each call, so a change takes effect at once and has
    // to be undone for the other tests.
    const TNetEncodingKind saved = GDefaultEncodingKind;
    GDefaultEncodingKind = ekUTF8;
    EXPECT_EQ(SharedEncodingOfKind(ekDefault), SharedUTF8Encoding());
    GDefaultEncodingKind = ekDefault;
    EXPECT_EQ(SharedEncodingOfKind(ekDefault), SharedASCIIEncoding());
    // Reached even when a check above has failed, since EXPECT does not leave the test.
    GDefaultEncodingKind = saved;

    EXPECT_EQ(EncodingForCodePage(65001), EncodingForCodePage(65001));
    EXPECT_EQ(EncodingForCodePage(65001), SharedUTF8Encoding());
    EXPECT_EQ(EncodingForCodePage(65000), SharedUTF7Encoding());
    EXPECT_EQ(EncodingForCodePage(1200), SharedUTF16LEEncoding());
    EXPECT_EQ(EncodingForCodePage(1201), SharedUTF16BEEncoding());
    EXPECT_EQ(EncodingForCodePage(20127), SharedASCIIEncoding());
    // Code page 1252 has no shared object here, so two calls give two objects.
    const auto a = EncodingForCodePage(1252), b = EncodingForCodePage(1252);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->GetBytes(std::string("\u20ac")), TNetBytes{0x80});

    // The OS default is the ANSI code page, Windows-1252, whose undefined bytes survive a round trip.
    const auto os = SharedOSDefaultEncoding();
    EXPECT_EQ(std::dynamic_pointer_cast<TNetMBCSEncoding>(os)->CodePage(), 1252);
    const TNetBytes undefined{0x81, 0x8D, 0x8F, 0x90, 0x9D};
    // Each of these bytes becomes the control character of the same number, which is what makes
    // the way back possible.
    EXPECT_EQ(os->GetChars(undefined), (TNetWideChars{0x81, 0x8D, 0x8F, 0x90, 0x9D}));
    EXPECT_EQ(os->GetBytes(os->GetChars(undefined)), undefined);

    // Released references are created again on the next use.
    const INetTextEncoding* before = SharedUTF8Encoding().get();
    // Keeps the old object alive. Without it the new one could land at the freed address, and the
    // comparison of pointers would fail by chance.
    const auto held = SharedUTF8Encoding();
    ReleaseSharedEncodings();
    EXPECT_NE(SharedUTF8Encoding().get(), before);
    // Releasing drops only the shared reference; an encoding that somebody still holds goes on
    // working.
    EXPECT_EQ(held->GetBytes(std::string("A")), TNetBytes{0x41});
}

TEST(Encoding, PropertiesAndPreambles) {
    struct Case {
        INetTextEncodingPtr enc;
        bool singleByte;
        // Upper bounds and not exact sizes. The table fits (10 + 1) * 3 = 33 for UTF-8, (10 + 1) *
        // 2 = 22 for UTF-16 and 3 * 10 + 2 = 32 for UTF-7. The code page encodings fit 11 times
        // the longest character, so 11, 22 or 44. Eleven bytes of UTF-16 count as six units plus
        // one, which gives 7.
        int maxBytesOf10, maxCharsOf10, maxCharsOf11;
        TNetBytes preamble;
    };
    // UTF-8 and UTF-16 appear twice: as shared objects and as code page encodings. Both forms have
    // the same preamble but different bounds, so a buffer size computed for one need not suit the
    // other.
    const Case cases[] = {
        {SharedASCIIEncoding(), true, 10, 10, 11, {}},
        {Shared8BitEncoding(), true, 10, 10, 11, {}},
        {SharedUTF8Encoding(), false, 33, 11, 12, {0xEF, 0xBB, 0xBF}},
        {SharedUTF7Encoding(), false, 32, 10, 11, {}},
        {SharedUTF16LEEncoding(), false, 22, 6, 7, {0xFF, 0xFE}},
        {SharedUTF16BEEncoding(), false, 22, 6, 7, {0xFE, 0xFF}},
        {std::make_shared<TNetMBCSEncoding>(1252), true, 11, 10, 11, {}},
        {std::make_shared<TNetMBCSEncoding>(932), false, 22, 10, 11, {}},
        {std::make_shared<TNetMBCSEncoding>(54936), false, 44, 10, 11, {}},
        {std::make_shared<TNetMBCSEncoding>(65001), false, 44, 10, 11, {0xEF, 0xBB, 0xBF}},
        {std::make_shared<TNetMBCSEncoding>(12000), false, 44, 10, 11, {0xFF, 0xFE, 0x00, 0x00}},
        {std::make_shared<TNetMBCSEncoding>(12001), false, 44, 10, 11, {0x00, 0x00, 0xFE, 0xFF}},
        {std::make_shared<TNetMBCSEncoding>(1200), false, 44, 10, 11, {0xFF, 0xFE}},
        {std::make_shared<TNetMBCSEncoding>(1201), false, 44, 10, 11, {0xFE, 0xFF}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The cases carry no names, so the index tells which row failed.
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        EXPECT_EQ(c.enc->GetIsSingleByte(), c.singleByte);
        EXPECT_EQ(c.enc->GetMaxByteCount(10), c.maxBytesOf10);
        EXPECT_EQ(c.enc->GetMaxCharCount(10), c.maxCharsOf10);
        EXPECT_EQ(c.enc->GetMaxCharCount(11), c.maxCharsOf11);
        EXPECT_EQ(c.enc->GetPreamble(), c.preamble);
    }
    // Huge counts saturate rather than overflow.
    EXPECT_EQ(SharedUTF8Encoding()->GetMaxByteCount(INT_MAX), INT_MAX);
}

TEST(Encoding, UTF16ByteOrderAndOddLength) {
    EXPECT_EQ(SharedUTF16BEEncoding()->GetBytes(std::string("A")), (TNetBytes{0x00, 0x41}));
    EXPECT_EQ(SharedUTF16LEEncoding()->GetBytes(std::string("A")), (TNetBytes{0x41, 0x00}));
    // A trailing odd byte is not part of any character.
    EXPECT_EQ(SharedUTF16LEEncoding()->GetChars(TNetBytes{0x41, 0x00, 0x42}), TNetWideChars{u'A'});
    // Three bytes hold one whole unit, and the count leaves out the third byte just as the
    // conversion does.
    EXPECT_EQ(SharedUTF16BEEncoding()->GetCharCount(TNetBytes{0x00, 0x41, 0x00}), 1);
}

TEST(Encoding, CodePagesAndCharsetNames) {
    // The lookup ignores case and knows several spellings without the dash, but an inner or
    // trailing space makes a name unknown. Unknown and empty names give 0.
    const std::pair<const char*, int> names[] = {
        {"utf8", 65001},       {"UtF8", 65001},        {"UTF-8", 65001},      {"utf-8", 65001},
        {"UTF-16", 1200},      {"UTF16", 1200},        {"utf16le", 1200},     {"UTF16BE", 1201},
        {"unicodeFFFE", 1201}, {"UTF32", 12000},       {"UTF32LE", 12000},    {"utf32be", 12001},
        {"UTF7", 65000},       {"utf-7", 65000},       {"ISO-8859-1", 28591}, {"Latin1", 28591},
        {"Shift_JIS", 932},    {"windows-1252", 1252}, {"US-ASCII", 20127},   {"csIBM037", 37},
        {"GB18030", 54936},    {"koi8-r", 20866},      {"x-unknown", 0},      {"", 0},
        {"utf 8", 0},          {"UTF-8 ", 0},
    };
    for (const auto& [name, cp] : names)
        EXPECT_EQ(CharsetCodePage(name), cp) << name;
    // Entry 0 has an empty name, so the walk over the table further down starts at 1.
    EXPECT_STREQ(NetCharsets[0].Name, "");
    EXPECT_EQ(NetCharsets[CharsetIndex("UTF8")].CodePage, 65001);
    // A short spelling leads to the entry with the full name, the one whose code page is 1200.
    EXPECT_STREQ(NetCharsets[CharsetIndex("utf16")].Name, "UTF-16LE");

    EXPECT_EQ(ErrorOf([] { TNetMBCSEncoding e(12345); }), "Invalid codepage (12345)");
    // Caught by type, because ErrorOf compares only messages and would accept any class derived
    // from Exception.
    try {
        TNetMBCSEncoding e(29001);
        FAIL() << "no error";
    } catch (const ENetException& e) {
        EXPECT_EQ(e.Message(), "Invalid codepage (29001)");
    }
    EXPECT_EQ(TNetMBCSEncoding(20127).CodePage(), 20127);
    // Zero is not kept as a code page but replaced by the ANSI one, 1252.
    EXPECT_EQ(TNetMBCSEncoding(0).CodePage(), 1252);

    // Every code page of the name table either converts text (upper case: 290 has none in lower case) or
    // is refused with the code page's error; the refused ones are those this system has no converter for.
    const std::set<int> unsupported = {720,   10001, 10002, 10003, 10004, 10005, 10006, 10008, 10010, 10021,
                                       10081, 10082, 20000, 20001, 20002, 20003, 20004, 20005, 20105, 20106,
                                       20107, 20108, 20833, 20838, 20924, 29001, 50931, 52936, 57002, 57003,
                                       57004, 57005, 57006, 57007, 57008, 57009, 57010, 57011};
    std::set<int> seen;
    for (int i = 1; i < NetCharsetCount; ++i) {
        const int cp = NetCharsets[i].CodePage;
        // Several names can share a code page; the insert fails on a repeat, so each page is tried
        // once. Entries without a code page are skipped.
        if (cp == 0 || !seen.insert(cp).second) continue;
        SCOPED_TRACE(cp);
        if (unsupported.count(cp)) {
            EXPECT_EQ(ErrorOf([cp] { EncodingForCodePage(static_cast<uint16_t>(cp)); }),
                      "Invalid codepage (" + std::to_string(cp) + ")");
            continue;
        }
        const auto enc = EncodingForCodePage(static_cast<uint16_t>(cp));
        // The text goes out and back through the same object, so this shows that the two
        // directions agree, not which bytes lie between.
        EXPECT_EQ(enc->GetString(enc->GetBytes(std::string("ABC 123"))), "ABC 123");
    }
    // Fails if the table loses many of its entries, which the loop alone would not notice.
    EXPECT_GT(seen.size(), 140u);
}

TEST(Encoding, RangeErrors) {
    const auto enc = SharedUTF8Encoding();
    const TNetWideChars chars{u'a', u'b', u'c'};
    const TNetBytes bytes{'a', 'b', 'c'};
    const std::string s = "a\u00e9c"; // three UTF-16 code units, four bytes
    TNetBytes out(4);
    TNetWideChars outChars(2);
    TNetBytes empty;
    TNetWideChars emptyChars;
    // Each row pairs a call with its message. The start is checked before the count: in a string
    // of three units 0 is already outside, and in an array of three 3 is outside even for a count
    // of 0. A valid start with too long a count gives "Invalid count", as from position 3 only one
    // unit is left. For destinations a bad index and too little room are separate errors: four
    // bytes written from index 1 do not fit an array of four.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { enc->GetBytes(s, 0, 1); }, "Character index out of bounds (0)"},
        {[&] { enc->GetByteCount(s, -2, 1); }, "Character index out of bounds (-2)"},
        {[&] { enc->GetBytes(s, 1, 4); }, "Invalid count (4)"},
        {[&] { enc->GetBytes(s, 3, 2); }, "Invalid count (2)"},
        {[&] { enc->GetBytes(s, 2, -1); }, "Invalid count (-1)"},
        {[&] { enc->GetBytes(chars, 3, 0); }, "Character index out of bounds (3)"},
        {[&] { enc->GetBytes(chars, -1, 1); }, "Character index out of bounds (-1)"},
        {[&] { enc->GetByteCount(chars, 1, 3); }, "Invalid count (3)"},
        {[&] { enc->GetBytes(emptyChars, 0, 0); }, "Character index out of bounds (0)"},
        {[&] { enc->GetCharCount(bytes, 3, 0); }, "Invalid destination index (3)"},
        {[&] { enc->GetChars(bytes, -1, 1); }, "Invalid destination index (-1)"},
        {[&] { enc->GetString(bytes, 1, 3); }, "Invalid destination array"},
        {[&] { enc->GetString(bytes, 1, -1); }, "Invalid count (-1)"},
        {[&] { enc->GetBytes(static_cast<const char16_t*>(nullptr), 1); }, "Invalid source array"},
        {[&] { enc->GetBytes(static_cast<const char16_t*>(nullptr), 1, out, 0); }, "Invalid source array"},
        {[&] { enc->GetBytes(chars.data(), 1, empty, 0); }, "Invalid destination array"},
        {[&] { enc->GetBytes(chars.data(), -1, out, 0); }, "Invalid count (-1)"},
        {[&] { enc->GetBytes(s, 1, 3, out, 4); }, "Invalid destination index (4)"},
        {[&] { enc->GetBytes(s, 1, 3, out, 1); }, "Invalid destination array"},
        {[&] { enc->GetBytes(chars, 0, 3, out, -1); }, "Invalid destination index (-1)"},
        {[&] { enc->GetChars(static_cast<const uint8_t*>(nullptr), 2); }, "Invalid source array"},
        {[&] { enc->GetChars(static_cast<const uint8_t*>(nullptr), 2, outChars, 0); },
         "Invalid source array"},
        {[&] { enc->GetChars(bytes.data(), -3, outChars, 0); }, "Invalid count (-3)"},
        {[&] { enc->GetChars(bytes.data(), 1, outChars, 3); }, "Invalid destination index (3)"},
        {[&] { enc->GetChars(bytes.data(), 3, outChars, 0); }, "Invalid destination array"},
        {[&] { enc->GetChars(bytes, 0, 2, outChars, 1); }, "Invalid destination array"},
        {[&] { enc->GetString(static_cast<const uint8_t*>(nullptr), 1); }, "Invalid source array"},
    };
    for (const auto& [fn, message] : cases)
        EXPECT_EQ(ErrorOf(fn), message);

    // The base exception class, nothing more specific.
    try {
        enc->GetBytes(s, 0, 1);
    } catch (const Exception& e) {
        // An exact comparison of the class, which the message checks above cannot make. The first
        // row has already shown that this call raises.
        EXPECT_EQ(e.ClassName(), "Exception");
    }
    EXPECT_TRUE(out == TNetBytes(4)) << "a failed call wrote into the caller's array";
}

TEST(Encoding, WritesIntoCallerArrays) {
    const auto enc = SharedUTF8Encoding();
    // The fill value marks the bytes the conversion must leave alone.
    TNetBytes out(6, 0xAA);
    // Position 2 is the accented letter. Two units from there make three bytes, written from index
    // 1, and the result is the number of bytes written.
    EXPECT_EQ(enc->GetBytes(std::string("x\u00e9y"), 2, 2, out, 1), 3);
    EXPECT_EQ(out, (TNetBytes{0xAA, 0xC3, 0xA9, 'y', 0xAA, 0xAA}));
    // Empty ranges write nothing and need no room.
    TNetBytes none;
    // Position 4 is one past the end of three characters and is accepted with a count of 0. A null
    // source is accepted on the same condition.
    EXPECT_EQ(enc->GetBytes(std::string("abc"), 4, 0, none, 0), 0);
    EXPECT_EQ(enc->GetBytes(std::string(), 1, 0), TNetBytes{});
    EXPECT_EQ(enc->GetBytes(static_cast<const char16_t*>(nullptr), 0, none, 0), 0);

    TNetWideChars chars(4, u'-');
    // Bytes 1 and 2 form one character, which goes into the last slot; the result counts units,
    // not bytes.
    EXPECT_EQ(enc->GetChars(TNetBytes{'a', 0xC3, 0xA9, 'b'}, 1, 2, chars, 3), 1);
    EXPECT_EQ(chars, (TNetWideChars{u'-', u'-', u'-', 0xE9}));
    // An index equal to the array's size is fine as long as nothing is written.
    EXPECT_EQ(enc->GetChars(TNetBytes{'a'}.data(), 0, chars, 4), 0);

    // Indexes into strings count UTF-16 code units: the emoji takes two.
    const std::string s = "a\U0001F600b";
    // The units are a, the two halves of the emoji and b, so b is at position 4. In bytes that is
    // 1 + 4 + 1 = 6.
    EXPECT_EQ(enc->GetByteCount(s), 6);
    EXPECT_EQ(enc->GetBytes(s, 4, 1), TNetBytes{'b'});
    EXPECT_EQ(enc->GetBytes(s, 2, 2), (TNetBytes{0xF0, 0x9F, 0x98, 0x80}));
    // Half of the pair is an unpaired surrogate.
    EXPECT_EQ(enc->GetBytes(s, 2, 1), (TNetBytes{0xEF, 0xBF, 0xBD}));
    // UTF-16 can write half a pair as it stands, so the low half DE00 appears unchanged where
    // UTF-8 gives the replacement character.
    EXPECT_EQ(SharedUTF16BEEncoding()->GetBytes(s, 3, 1), (TNetBytes{0xDE, 0x00}));
    EXPECT_EQ(enc->GetString(TNetBytes{'x', 'a', 'b', 'y'}, 1, 2), "ab");
}

TEST(Encoding, StrictFlagsFailTheConversion) {
    // The third argument governs decoding and the second encoding. With the flag set, one invalid
    // sequence empties the whole result, even the valid a before it, and no exception is raised.
    // An empty result can therefore mean a failure.
    const TNetMBCSEncoding strictChars(65001, 0, 8);
    EXPECT_EQ(strictChars.GetCharCount(TNetBytes{'a', 0xFF}), 0);
    EXPECT_EQ(strictChars.GetString(TNetBytes{'a', 0xFF}), "");
    EXPECT_EQ(strictChars.GetString(TNetBytes{'a', 0xC3, 0xA9}), "a\u00e9");
    const TNetMBCSEncoding strictBytes(65001, 0x80, 0);
    EXPECT_EQ(strictBytes.GetBytes(TNetWideChars{u'a', 0xD800}), TNetBytes{});
    EXPECT_EQ(strictBytes.GetBytes(TNetWideChars{u'a'}), TNetBytes{'a'});
    const TNetMBCSEncoding strict932(932, 0, 8);
    // In code page 932 the byte 0x82 starts a two-byte character, so at the end of the input it is
    // incomplete.
    EXPECT_EQ(strict932.GetCharCount(TNetBytes{'a', 0x82}), 0);
}

TEST(Encoding, ConcurrentFirstUseGivesOneObject) {
    using Accessor = INetTextEncodingPtr (*)();
    const Accessor accessors[] = {SharedOSDefaultEncoding, Shared8BitEncoding,    SharedASCIIEncoding,
                                  SharedUTF16BEEncoding,   SharedUTF16LEEncoding, SharedUTF7Encoding,
                                  SharedUTF8Encoding};
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        // Makes the next call to each accessor a first use again, so each round repeats the race.
        // No thread of an earlier round is running at this point.
        ReleaseSharedEncodings();
        // One list per thread, sized before the threads start, so they can fill them without a
        // lock.
        std::vector<std::vector<INetTextEncoding*>> got(kThreads);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Holds each thread until all eight have arrived, so that their first calls are
                // likely to overlap.
                start.arrive_and_wait();
                for (auto a : accessors)
                    got[t].push_back(a().get());
            });
        for (auto& th : threads)
            th.join();
        for (size_t k = 0; k < std::size(accessors); ++k) {
            for (int t = 1; t < kThreads; ++t)
                EXPECT_EQ(got[t][k], got[0][k]) << "accessor " << k;
            // A call after the race has to return the same object, so no thread's late creation
            // has replaced it.
            EXPECT_EQ(accessors[k]().get(), got[0][k]);
        }
    }
}

TEST(Encoding, CodePageEncodingSharedByThreads) {
    const auto enc = EncodingForCodePage(932);
    // Three characters of two bytes each, a half-width one of a single byte and plain ASCII, so
    // the threads convert mixed lengths: 6 + 1 + 4 = 11 bytes.
    const std::string text = "\u65e5\u672c\u8a9e\uff71 abc";
    const TNetBytes want = enc->GetBytes(text);
    // Threads only count mismatches here, and the single check follows after the join.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (enc->GetBytes(text) != want || enc->GetString(want) != text) ++bad;
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    // The threads compare with want alone, so its bytes are checked against literal values to rule
    // out a result that is wrong in the same way everywhere.
    EXPECT_EQ(want, (TNetBytes{0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, 0xB1, ' ', 'a', 'b', 'c'}));
}
