/*
 * Drives the reply class and its table of texts in both directions: received lines are parsed into
 * a code and text lines, and a code and text set by the program are written back as lines. Each
 * test makes its own replies, and the checks compare plain vectors and strings. Errors are
 * compared by message text, since both refused and duplicate codes raise exceptions. The fixture
 * at the end fills a table with three codes, from which a reply tied to that table can fetch a
 * text when it has none of its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "jovNetReply.h"
#include "jovNetReplyRFC.h"

using namespace jov;
using jov::test::LinesOf;

namespace {

using TLines = std::vector<std::string>;

// Callers pass the result as a dereferenced temporary, which is destroyed at the end of that
// statement. What a test reads afterwards is therefore what the reply took over from the list.
TOwned<TStringList> ListOf(const TLines& ALines) {
    TOwned<TStringList> list = MakeOwned<TStringList>();
    for (const std::string& line : ALines)
        list->Add(line);
    return list;
}

// Passes no table, so UpdateText on such a reply finds no text to fill in.
TOwned<TNetReplyRFC> NewReply() {
    return MakeOwned<TNetReplyRFC>(nullptr);
}

// Turns a raised error into a comparable string. The fallback text makes a missing exception show
// up as a mismatch, while an exception outside the ENetException family escapes and fails the
// test.
std::string MessageOf(const std::function<void()>& ACall) {
    try {
        ACall();
    } catch (const ENetException& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

} // namespace

// ---- received replies -----------------------------------------------------------------------------------

TEST(NetReplyRFC, ParsesSingleAndMultiLineReplies) {
    struct Case {
        const char* name;
        TLines received;
        std::string code;
        TLines text;
        TLines formatted; // what the reply writes back
    };
    // "421" alone parses to one empty text line, so it comes back with a trailing blank as "421 ".
    // Empty lines inside a reply keep their place: "214-" gives "" and not a dropped line.
    const Case cases[] = {
        {"one line", {"250 OK"}, "250", {"OK"}, {"250 OK"}},
        {"three lines",
         {"250-mail.example greets you", "250-SIZE 1000", "250 HELP"},
         "250",
         {"mail.example greets you", "SIZE 1000", "HELP"},
         {"250-mail.example greets you", "250-SIZE 1000", "250 HELP"}},
        {"empty text lines kept", {"214-", "214-b", "214 "}, "214", {"", "b", ""}, {"214-", "214-b", "214 "}},
        {"code alone", {"421"}, "421", {""}, {"421 "}},
        {"text with blanks",
         {"550 No such user  here"},
         "550",
         {"No such user  here"},
         {"550 No such user  here"}},
        {"nothing", {}, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOwned<TNetReplyRFC> reply = NewReply();
        reply->SetFormattedReply(*ListOf(c.received));
        EXPECT_EQ(reply->Code(), c.code);
        EXPECT_EQ(LinesOf(reply->Text()), c.text);
        EXPECT_EQ(LinesOf(reply->FormattedReply()), c.formatted);
        EXPECT_EQ(reply->ReplyExists(), !c.received.empty());
    }
}

TEST(NetReplyRFC, ParsingReplacesThePreviousReply) {
    TOwned<TNetReplyRFC> reply = NewReply();
    reply->SetFormattedReply(*ListOf({"250-a", "250 b"}));
    reply->SetFormattedReply(*ListOf({"550 gone"}));
    EXPECT_EQ(reply->NumericCode(), 550);
    EXPECT_EQ(LinesOf(reply->Text()), TLines{"gone"});
    // Parsing an empty list raises nothing. It leaves the reply without code or text, as if it had
    // been cleared.
    reply->SetFormattedReply(*ListOf({}));
    EXPECT_EQ(reply->Code(), "");
    EXPECT_EQ(reply->Text().Count(), 0);
    EXPECT_FALSE(reply->ReplyExists());
}

// The message quotes the first three characters of the line, so "099 too small" reports 099. The
// setters hold to the same limits: 1000 is too large and the number 0 too small.
TEST(NetReplyRFC, RefusesACodeThatIsNoReplyCode) {
    const std::pair<TLines, std::string> cases[] = {
        {{"abc def"}, "Reply Code is not valid: abc"},
        {{"099 too small"}, "Reply Code is not valid: 099"},
        {{"0x6 hex"}, "Reply Code is not valid: 0x6"},
        {{"-12 negative"}, "Reply Code is not valid: -12"},
    };
    for (const auto& [lines, message] : cases) {
        SCOPED_TRACE(lines[0]);
        TOwned<TNetReplyRFC> reply = NewReply();
        EXPECT_EQ(MessageOf([&] { reply->SetFormattedReply(*ListOf(lines)); }), message);
    }
    TOwned<TNetReplyRFC> reply = NewReply();
    EXPECT_EQ(MessageOf([&] { reply->SetCode("1000"); }), "Reply Code is not valid: 1000");
    EXPECT_EQ(MessageOf([&] { reply->SetNumericCode(0); }), "Reply Code is not valid: 0");
    // A blank code is accepted where the number 0 was refused, and it reads back as 0.
    reply->SetCode("  ");
    EXPECT_EQ(reply->NumericCode(), 0);
}

// A line ends the reply when it is shorter than four characters or has a blank in fourth place.
// "2500" therefore continues, because its fourth character is a digit, while "25" and the empty
// line end it.
TEST(NetReplyRFC, EndMarkerIsThreeCharactersAndABlank) {
    const std::pair<const char*, bool> cases[] = {
        {"250 OK", true}, {"250-more", false}, {"250", true},  {"", true},
        {"25", true},     {"2500", false},     {"250 ", true}, {"250-", false},
    };
    for (const auto& [line, end] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(TNetReplyRFC::IsEndMarker(line), end);
        // Asking through the class object has to give the same answer as the direct static call.
        EXPECT_EQ(NetReplyClassOf<TNetReplyRFC>().IsEndMarker(line), end);
    }
}

// A long multi-line reply: every line but the last continues, and the wire form comes back unchanged.
TEST(NetReplyRFC, LongMultiLineReplyRoundTrips) {
    TLines wire;
    for (int i = 0; i < 20000; ++i)
        wire.push_back("211-" + std::string(static_cast<size_t>(i % 300), 'x') + std::to_string(i));
    wire.push_back("211 end");
    TOwned<TNetReplyRFC> first = NewReply();
    // A second reply is parsed between filling and reading the first, so storage shared between
    // the two objects would show in the last two checks.
    TOwned<TNetReplyRFC> second = NewReply();
    first->SetFormattedReply(*ListOf(wire));
    second->SetFormattedReply(*ListOf({"354 go ahead"}));
    ASSERT_EQ(first->Text().Count(), 20001);
    EXPECT_EQ(first->Text().Strings(19999), std::string(19999 % 300, 'x') + "19999");
    for (size_t i = 0; i + 1 < wire.size(); ++i)
        ASSERT_FALSE(TNetReplyRFC::IsEndMarker(wire[i])) << i;
    EXPECT_EQ(LinesOf(first->FormattedReply()), wire);
    EXPECT_EQ(LinesOf(second->FormattedReply()), TLines{"354 go ahead"});
}

// ---- replies built by the program -----------------------------------------------------------------------

TEST(NetReplyRFC, FormatsCodeAndTextForTheWire) {
    TOwned<TNetReplyRFC> reply = NewReply();
    reply->SetReply(250, "first\r\nsecond\r\nlast");
    EXPECT_EQ(LinesOf(reply->FormattedReply()), (TLines{"250-first", "250-second", "250 last"}));
    // Rebuilt on every read.
    reply->Text().Add("added");
    // "last" changes from "250 last" to "250-last", because the line added through Text() is now
    // the final one.
    EXPECT_EQ(LinesOf(reply->FormattedReply()), (TLines{"250-first", "250-second", "250-last", "250 added"}));

    // An empty text gives no text line, so the bare code goes out without the trailing blank that
    // a parsed "421" gets.
    reply->SetReply(421, "");
    EXPECT_EQ(LinesOf(reply->FormattedReply()), TLines{"421"});
    EXPECT_TRUE(reply->ReplyExists());

    // Without a code the text goes out as it is.
    reply->Clear();
    reply->Text().Add("plain");
    reply->Text().Add("lines");
    EXPECT_EQ(LinesOf(reply->FormattedReply()), (TLines{"plain", "lines"}));
    EXPECT_TRUE(reply->ReplyExists());
}

// Setting a different code drops the text, so the words of one code can't go out under another.
// Code that sets both must set the code first.
TEST(NetReplyRFC, ANewCodeClearsTheTextAndTheSameCodeKeepsIt) {
    TOwned<TNetReplyRFC> reply = NewReply();
    reply->SetReply("250", "kept");
    reply->SetCode("250");
    EXPECT_EQ(LinesOf(reply->Text()), TLines{"kept"});
    reply->SetNumericCode(251);
    EXPECT_EQ(reply->Code(), "251");
    EXPECT_EQ(reply->Text().Count(), 0);
}

TEST(NetReplyRFC, DisplayNameIsCodeAndFirstLine) {
    TOwned<TNetReplyRFC> reply = NewReply();
    reply->SetReply(250, "OK\r\nmore");
    EXPECT_EQ(reply->DisplayName(), "250 OK");
    reply->SetCode("220");
    EXPECT_EQ(reply->DisplayName(), "220");
}

TEST(NetReplyRFC, RaisesItselfWithCodeAndText) {
    TOwned<TNetReplyRFC> reply = NewReply();
    reply->SetFormattedReply(*ListOf({"550-Requested action not taken:", "550 mailbox unavailable"}));
    try {
        // The text lines are joined with CR LF and none follows the last. The return in the
        // handler means the failure below is reached only when nothing was raised.
        reply->RaiseReplyError();
    } catch (const ENetReplyRFCError& e) {
        EXPECT_EQ(e.ErrorCode, 550);
        EXPECT_EQ(e.Message(), "Requested action not taken:\r\nmailbox unavailable");
        // Handlers written for the general reply error must catch this one too.
        EXPECT_NE(dynamic_cast<const ENetReplyError*>(&e), nullptr);
        EXPECT_EQ(e.ClassName(), "ENetReplyRFCError");
        return;
    }
    ADD_FAILURE() << "nothing raised";
}

TEST(NetReplyRFC, AssignCopiesCodeAndText) {
    TOwned<TNetReplyRFC> source = NewReply();
    TOwned<TNetReplyRFC> target = NewReply();
    source->SetReply(354, "Start mail input\r\nend with .");
    target->Assign(source.get());
    EXPECT_EQ(target->Code(), "354");
    EXPECT_EQ(LinesOf(target->Text()), (TLines{"Start mail input", "end with ."}));
    // The copy is its own.
    source->Text().Clear();
    EXPECT_EQ(target->Text().Count(), 2);

    // An empty reply copies as an empty one (no code "0").
    TOwned<TNetReplyRFC> empty = NewReply();
    target->Assign(empty.get());
    EXPECT_EQ(target->Code(), "");
    EXPECT_EQ(target->Text().Count(), 0);
    EXPECT_FALSE(target->ReplyExists());
}

// ---- the table of reply texts ---------------------------------------------------------------------------

class NetReplies : public ::testing::Test {
protected:
    // Runs after the table member is built. Codes go in as numbers and as a string, and the last
    // text has two lines.
    void SetUp() override {
        Table->Add(220, "Service ready");
        Table->Add(250, "Requested action okay");
        Table->Add("550", "Not available\r\nTry later");
    }
    TOwned<TNetReplies> Table = MakeOwned<TNetReplies>(nullptr, NetReplyClassOf<TNetReplyRFC>());
};

TEST_F(NetReplies, FindsByExactCodeInOrder) {
    ASSERT_EQ(Table->Count(), 3);
    EXPECT_EQ(Table->Find("250"), Table->Items(1));
    EXPECT_EQ(Table->Find("550")->Text().Count(), 2);
    EXPECT_EQ(Table->Find("25"), nullptr);
    EXPECT_EQ(Table->Find("250 "), nullptr);
    EXPECT_EQ(Table->Find(""), nullptr);
    // The second argument names an item to pass over. The only 250 is that item, so nothing is
    // found.
    EXPECT_EQ(Table->Find("250", Table->Items(1)), nullptr);
    // The class handed to the table's constructor decides the type of the items that Add creates.
    EXPECT_NE(dynamic_cast<TNetReplyRFC*>(Table->Items(0)), nullptr);
}

TEST_F(NetReplies, RefusedCodesLeaveNoItemBehind) {
    EXPECT_EQ(MessageOf([&] { Table->Add(250, "again"); }), "Reply Code already exists: 250");
    EXPECT_EQ(MessageOf([&] { Table->Add(42, "small"); }), "Reply Code is not valid: 42");
    EXPECT_EQ(Table->Count(), 3);
    EXPECT_EQ(LinesOf(Table->Find("250")->Text()), TLines{"Requested action okay"});
    // Changing an item's code to one another item has is refused as well, and leaves it as it was.
    EXPECT_EQ(MessageOf([&] { Table->Items(0)->SetCode("550"); }), "Reply Code already exists: 550");
    // A new code normally clears the text, so the one remaining line shows that the refused change
    // had no such side effect.
    EXPECT_EQ(Table->Items(0)->Code(), "220");
    EXPECT_EQ(Table->Items(0)->Text().Count(), 1);
}

TEST_F(NetReplies, UpdateTextFillsOnlyAnEmptyText) {
    TOwned<TNetReplyRFC> reply = MakeOwned<TNetReplyRFC>(nullptr, Table.get());
    reply->SetCode("550");
    reply->UpdateText();
    EXPECT_EQ(LinesOf(reply->Text()), (TLines{"Not available", "Try later"}));
    EXPECT_EQ(LinesOf(reply->FormattedReply()), (TLines{"550-Not available", "550 Try later"}));

    reply->SetReply(250, "own text");
    reply->UpdateText();
    EXPECT_EQ(LinesOf(reply->Text()), TLines{"own text"});

    // The new code first clears "own text", so UpdateText does look for a replacement, finds none
    // and leaves the text empty.
    reply->SetCode("354"); // not in the table
    reply->UpdateText();
    EXPECT_EQ(reply->Text().Count(), 0);

    // Without a table there is nothing to look up.
    TOwned<TNetReplyRFC> alone = NewReply();
    alone->SetCode("550");
    alone->UpdateText();
    EXPECT_EQ(alone->Text().Count(), 0);
}
