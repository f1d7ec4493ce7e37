// Offers, answers and parameter reading of the compression extensions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StringList.h"
#include "TestSupport.h"
#include "jovWebSocket_Extensions.h"

namespace jov {
namespace {

using test::LinesOf;

// A component-side container in the given role, with the extensions switched on as asked.
struct Extensions {
    // Built anew with every Extensions object, so a case in a loop starts from the default
    // settings and sees nothing that an earlier case negotiated.
    TOwned<TjovWSExtensions> x = MakeOwned<TjovWSExtensions>();
    // Both accessors are called even when the flags are false, so a container made here has been
    // asked for both extensions. A test that needs them left untouched has to build its container
    // with MakeOwned directly.
    Extensions(TwsApplicationMode AMode, bool APerMessage, bool AFrame) {
        x->SetMode(AMode);
        x->PerMessage_Deflate()->Enabled = APerMessage;
        x->DeflateFrame()->Enabled = AFrame;
    }
    // In the client role WriteHeader yields the offers, in the server role the answer to what
    // DecodeExtensions read. An empty result from a server therefore means that it accepted
    // nothing.
    std::vector<std::string> Lines() {
        TStringList list;
        x->WriteHeader(list);
        return LinesOf(list);
    }
    // GetList yields bare names without parameters, and lists an extension once it is negotiated
    // rather than merely enabled.
    std::vector<std::string> Active() const {
        TStringList list;
        x->GetList(list);
        return LinesOf(list);
    }
};

TEST(WSExtensionNegotiation, DefaultsAndDefaultOffer) {
    Extensions c(appClient, true, false);
    auto* pmd = c.x->PerMessage_Deflate();
    EXPECT_EQ(pmd->ServerMaxWindowBits(), 15);
    EXPECT_EQ(pmd->ClientMaxWindowBits(), 15);
    EXPECT_FALSE(pmd->ServerNoContextTakeOver);
    EXPECT_FALSE(pmd->ClientNoContextTakeOver);
    EXPECT_EQ(pmd->MemLevel, 9);
    EXPECT_EQ(c.x->DeflateFrame()->WindowBits(), 15);
    // A client window of 15 is offered as the bare parameter name, which tells the server that it
    // may set a limit. A server window of 15 is the default and is left out.
    EXPECT_EQ(pmd->GetName(), "permessage-deflate; client_max_window_bits");
    EXPECT_EQ(c.Lines(), std::vector<std::string>{
                             "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"});
}

// The texts are compared exactly, so the parameter order is fixed as well: client window, client
// takeover, server window, server takeover. The first separator is a semicolon with a space, the
// later ones a semicolon alone.
TEST(WSExtensionNegotiation, OfferTexts) {
    struct Case {
        int clientBits, serverBits;
        bool clientNoTakeOver, serverNoTakeOver;
        const char* offer;
    };
    // With windows 10 and 15 the client parameter gains a value, client_max_window_bits=10, and
    // the server one stays unwritten. With 15 and 9 the client parameter is bare and
    // server_max_window_bits=9 follows it.
    const Case cases[] = {
        {15, 15, false, false, "permessage-deflate; client_max_window_bits"},
        {10, 15, false, false, "permessage-deflate; client_max_window_bits=10"},
        {15, 15, true, false, "permessage-deflate; client_max_window_bits;client_no_context_takeover"},
        {15, 9, false, false, "permessage-deflate; client_max_window_bits;server_max_window_bits=9"},
        {15, 15, false, true, "permessage-deflate; client_max_window_bits;server_no_context_takeover"},
        {12, 11, true, true,
         "permessage-deflate; client_max_window_bits=12;client_no_context_takeover;server_max_window_bits=11;"
         "server_no_context_takeover"},
    };
    for (const Case& k : cases) {
        Extensions c(appClient, true, false);
        auto* pmd = c.x->PerMessage_Deflate();
        // The windows go through setters because these raise on values such as 7 or 16; the
        // takeover flags are plain fields.
        pmd->SetClientMaxWindowBits(k.clientBits);
        pmd->SetServerMaxWindowBits(k.serverBits);
        pmd->ClientNoContextTakeOver = k.clientNoTakeOver;
        pmd->ServerNoContextTakeOver = k.serverNoTakeOver;
        EXPECT_EQ(pmd->GetHeaderExtension(), std::string("Sec-WebSocket-Extensions: ") + k.offer) << k.offer;
    }
}

TEST(WSExtensionNegotiation, ClientOffersEnabledExtensionsPerMessageDeflateFirst) {
    Extensions c(appClient, true, true);
    // The extra parentheses are needed: the preprocessor splits macro arguments at commas that
    // stand only inside braces, so a list of two strings would break EXPECT_EQ. The one-element
    // lists elsewhere have no such comma.
    EXPECT_EQ(c.Lines(), (std::vector<std::string>{
                             "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
                             "Sec-WebSocket-Extensions: x-webkit-deflate-frame",
                         }));
    Extensions none(appClient, false, false);
    EXPECT_TRUE(none.Lines().empty());
    // Nothing is active before an answer was read.
    EXPECT_TRUE(c.Active().empty());
    // Lines() has already written the offers by now, so this also shows that sending an offer does
    // not count as negotiation.
    EXPECT_FALSE(c.x->ExtensionNegotiated());
}

// What a server makes of an offer: whether it accepts, its answer lines and what it then uses.
TEST(WSExtensionNegotiation, ServerReadsOffers) {
    // The last four members are the settings expected after reading the offer. For a declined
    // offer they are the defaults 15, 15, false, false, which proves that no parameter of a
    // refused item sticks.
    struct Case {
        const char* offer;
        std::vector<std::string> answer; // empty: declined
        int clientBits, serverBits;
        bool clientNoTakeOver, serverNoTakeOver;
    };
    const std::string h = "Sec-WebSocket-Extensions: ";
    // Names match in any letter case, blanks around the equals sign are skipped and a quoted
    // number is accepted, while the answer is always written in one plain form. A server window
    // appears in the answer when the offer named one: 12 is echoed, but the default 15 is not
    // added on its own.
    const Case cases[] = {
        {"permessage-deflate; client_max_window_bits",
         {h + "permessage-deflate;client_max_window_bits=15"},
         15,
         15,
         false,
         false},
        {"permessage-deflate", {h + "permessage-deflate"}, 15, 15, false, false},
        {"PerMessage-Deflate;Client_Max_Window_Bits=10; server_max_window_bits = 12",
         {h + "permessage-deflate;client_max_window_bits=10;server_max_window_bits=12"},
         10,
         12,
         false,
         false},
        {"permessage-deflate; server_max_window_bits=\"9\"",
         {h + "permessage-deflate;server_max_window_bits=9"},
         15,
         9,
         false,
         false},
        {"permessage-deflate; client_no_context_takeover; server_no_context_takeover",
         {h + "permessage-deflate;client_no_context_takeover;server_no_context_takeover"},
         15,
         15,
         true,
         true},
        // Offers that cannot be answered as given are declined, never answered with what they did not
        // allow: an unknown parameter, a parameter twice, a window that is no number from 8 to 15, a value
        // on a no-context-takeover parameter, a server window without its value, another name.
        {"permessage-deflate; unknown_parameter=1", {}, 15, 15, false, false},
        {"permessage-deflate; client_max_window_bits; client_max_window_bits", {}, 15, 15, false, false},
        {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", {}, 15, 15, false,
         false},
        {"permessage-deflate; server_max_window_bits=16", {}, 15, 15, false, false},
        {"permessage-deflate; server_max_window_bits=7", {}, 15, 15, false, false},
        {"permessage-deflate; client_max_window_bits=010", {}, 15, 15, false, false},
        {"permessage-deflate; client_max_window_bits=1x", {}, 15, 15, false, false},
        {"permessage-deflate; server_max_window_bits", {}, 15, 15, false, false},
        {"permessage-deflate; client_no_context_takeover=1", {}, 15, 15, false, false},
        {"x-permessage-deflate-2", {}, 15, 15, false, false},
        // The next acceptable offer of the list is taken, with none of the declined one's settings.
        {"permessage-deflate; server_max_window_bits=10; bogus, permessage-deflate; client_no_context_takeover",
         {h + "permessage-deflate;client_no_context_takeover"},
         15,
         15,
         true,
         false},
        // A first offer the server cannot follow (window bits 8) is declined; the next one is taken.
        {"permessage-deflate; server_max_window_bits=8, permessage-deflate; client_max_window_bits",
         {h + "permessage-deflate;client_max_window_bits=15"},
         15,
         15,
         false,
         false},
        {"permessage-deflate; server_max_window_bits=8", {}, 15, 15, false, false},
        {"permessage-deflate; client_max_window_bits=8", {}, 15, 15, false, false},
        {"x-webkit-deflate-frame", {}, 15, 15, false, false},
        {"", {}, 15, 15, false, false},
    };
    for (const Case& k : cases) {
        // Only permessage-deflate is enabled here, which is why the row that offers just
        // x-webkit-deflate-frame expects no answer.
        Extensions s(appServer, true, false);
        // A bad offer must not raise on the server; an exception would end the test at this call.
        // The client differs, as InvalidWindowBitsRaise shows for the same
        // server_max_window_bits=16.
        s.x->DecodeExtensions(k.offer);
        EXPECT_EQ(s.Lines(), k.answer) << k.offer;
        EXPECT_EQ(s.x->ExtensionNegotiated(), !k.answer.empty()) << k.offer;
        auto* pmd = s.x->PerMessage_Deflate();
        EXPECT_EQ(pmd->ClientMaxWindowBits(), k.clientBits) << k.offer;
        EXPECT_EQ(pmd->ServerMaxWindowBits(), k.serverBits) << k.offer;
        EXPECT_EQ(pmd->ClientNoContextTakeOver, k.clientNoTakeOver) << k.offer;
        EXPECT_EQ(pmd->ServerNoContextTakeOver, k.serverNoTakeOver) << k.offer;
    }
}

TEST(WSExtensionNegotiation, ServerAnnouncesItsOwnRefusalOfClientHistory) {
    // A server set up to inflate without the client's history must tell the client so, or the client
    // would compress against history the server does not keep.
    Extensions s(appServer, true, false);
    // Set before the offer is read, since DecodeExtensions combines the server's own settings with
    // the offer. The offer below does not mention this parameter, yet a server may add it to its
    // answer unasked.
    s.x->PerMessage_Deflate()->ClientNoContextTakeOver = true;
    s.x->DecodeExtensions("permessage-deflate; client_max_window_bits");
    EXPECT_EQ(s.Lines(), std::vector<std::string>{
                             "Sec-WebSocket-Extensions: "
                             "permessage-deflate;client_max_window_bits=15;client_no_context_takeover"});
}

TEST(WSExtensionNegotiation, ServerWithoutClientWindowParameterInflatesWithTheLargestWindow) {
    // The client did not offer client_max_window_bits, so it may deflate with any window.
    Extensions s(appServer, true, false);
    s.x->PerMessage_Deflate()->SetClientMaxWindowBits(10);
    s.x->DecodeExtensions("permessage-deflate");
    // The own setting of 10 has to give way. A 10-bit window holds 1024 octets, but an
    // unrestricted client may refer back up to 32768, and inflating with the smaller window would
    // fail on such a reference.
    EXPECT_EQ(s.x->PerMessage_Deflate()->ClientMaxWindowBits(), 15);
    // Offered without a value, the server's own size is what it answers.
    Extensions t(appServer, true, false);
    t.x->PerMessage_Deflate()->SetClientMaxWindowBits(10);
    t.x->DecodeExtensions("permessage-deflate; client_max_window_bits");
    EXPECT_EQ(t.Lines(), std::vector<std::string>{
                             "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=10"});
}

// The order of the items in the offer decides, not the order in which the container writes its own
// offers. Both extensions are enabled in the first two blocks, so either could have been taken.
TEST(WSExtensionNegotiation, ServerPrefersTheFirstAcceptableItemAndActivatesOnlyOne) {
    {
        Extensions s(appServer, true, true);
        s.x->DecodeExtensions("permessage-deflate; client_max_window_bits,x-webkit-deflate-frame");
        EXPECT_EQ(s.Active(), std::vector<std::string>{"permessage-deflate"});
        EXPECT_FALSE(s.x->DeflateFrame()->Active);
    }
    {
        // Both compress with RSV1: two active extensions would compress twice and inflate in the wrong
        // order.
        Extensions s(appServer, true, true);
        s.x->DecodeExtensions("x-webkit-deflate-frame, permessage-deflate");
        EXPECT_EQ(s.Active(), std::vector<std::string>{"x-webkit-deflate-frame"});
        EXPECT_EQ(s.Lines(), std::vector<std::string>{"Sec-WebSocket-Extensions: x-webkit-deflate-frame"});
    }
    {
        // With permessage-deflate disabled its item is passed over and the second one is taken.
        // The name matches despite its capitals and is reported in lower case.
        Extensions s(appServer, false, true);
        s.x->DecodeExtensions("permessage-deflate, X-WebKit-Deflate-Frame");
        EXPECT_EQ(s.Active(), std::vector<std::string>{"x-webkit-deflate-frame"});
    }
}

TEST(WSExtensionNegotiation, ClientReadsAnswers) {
    struct Case {
        const char* answer;
        int clientBits, serverBits;
        bool clientNoTakeOver, serverNoTakeOver;
    };
    // A parameter absent from the answer means its default, 15 or false. The rows mix separators
    // with and without a space, as both must be read.
    const Case cases[] = {
        {"permessage-deflate", 15, 15, false, false},
        {"permessage-deflate;client_max_window_bits=15", 15, 15, false, false},
        {"permessage-deflate; client_max_window_bits=9; server_max_window_bits=10", 9, 10, false, false},
        {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", 15, 15, true, true},
        // The server may deflate with 8 bits: the client inflates that fine.
        {"permessage-deflate; server_max_window_bits=8", 15, 8, false, false},
    };
    for (const Case& k : cases) {
        // Both extensions were offered, so the check on DeflateFrame at the end of the loop shows
        // that an answer naming one leaves the other inactive.
        Extensions c(appClient, true, true);
        c.x->DecodeExtensions(k.answer);
        EXPECT_EQ(c.Active(), std::vector<std::string>{"permessage-deflate"}) << k.answer;
        auto* pmd = c.x->PerMessage_Deflate();
        EXPECT_EQ(pmd->ClientMaxWindowBits(), k.clientBits) << k.answer;
        EXPECT_EQ(pmd->ServerMaxWindowBits(), k.serverBits) << k.answer;
        EXPECT_EQ(pmd->ClientNoContextTakeOver, k.clientNoTakeOver) << k.answer;
        EXPECT_EQ(pmd->ServerNoContextTakeOver, k.serverNoTakeOver) << k.answer;
        EXPECT_FALSE(c.x->DeflateFrame()->Active);
    }
}

TEST(WSExtensionNegotiation, ClientForgetsRequestsTheServerDidNotConfirm) {
    // Asked for but not granted: the server keeps its history and full window, so the client must
    // inflate with both.
    Extensions c(appClient, true, false);
    auto* pmd = c.x->PerMessage_Deflate();
    pmd->ServerNoContextTakeOver = true;
    pmd->SetServerMaxWindowBits(10);
    c.x->DecodeExtensions("permessage-deflate");
    EXPECT_TRUE(pmd->Active);
    // If the flag stayed set, the client would drop its history after each message and could not
    // resolve a reference of the next message into the previous one.
    EXPECT_FALSE(pmd->ServerNoContextTakeOver);
    EXPECT_EQ(pmd->ServerMaxWindowBits(), 15);
}

TEST(WSExtensionNegotiation, InvalidWindowBitsRaise) {
    struct Case {
        const char* answer;
        const char* message;
    };
    // The messages quote the number as it was parsed, so 0 and -3 pass the integer conversion and
    // fail the range check, while "ten" already fails the conversion and gives a different text.
    const Case cases[] = {
        {"permessage-deflate; client_max_window_bits=7", "Invalid Value for WindowBits 7"},
        {"permessage-deflate; server_max_window_bits=16", "Invalid Value for WindowBits 16"},
        {"permessage-deflate; server_max_window_bits=0", "Invalid Value for WindowBits 0"},
        {"permessage-deflate; client_max_window_bits=-3", "Invalid Value for WindowBits -3"},
        // A client cannot follow an answer that asks it to deflate with 8 bits.
        {"permessage-deflate; client_max_window_bits=8", "Invalid Value for WindowBits 8"},
        {"permessage-deflate; client_max_window_bits=ten", "'ten' is not a valid integer value"},
    };
    for (const Case& k : cases) {
        Extensions c(appClient, true, false);
        try {
            c.x->DecodeExtensions(k.answer);
            // ADD_FAILURE records the failure without leaving the loop, so the check after the
            // catch and the remaining cases still run.
            ADD_FAILURE() << "no exception for " << k.answer;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), k.message) << k.answer;
        }
        // The exception leaves DecodeExtensions midway; the extension must not be left active with
        // half of the answer applied.
        EXPECT_FALSE(c.x->ExtensionNegotiated()) << k.answer;
    }
    auto pmd = MakeOwned<TjovWSExtension_PerMessage_Deflate>();
    // The values next to the valid range on both sides, 7 and 16, and a negative one. The
    // extension is created without a container here, so the setters check on their own.
    for (int bad : {7, 16, -1}) {
        EXPECT_THROW(pmd->SetClientMaxWindowBits(bad), Exception);
        EXPECT_THROW(pmd->SetServerMaxWindowBits(bad), Exception);
    }
    for (int good = 8; good <= 15; ++good)
        EXPECT_NO_THROW(pmd->SetServerMaxWindowBits(good));
    auto frame = MakeOwned<TjovWSExtension_DeflateFrame>();
    EXPECT_THROW(frame->SetWindowBits(16), Exception);
}

TEST(WSExtensionNegotiation, AssignCopiesSettingsButNotNegotiation) {
    Extensions src(appServer, true, true);
    auto* p = src.x->PerMessage_Deflate();
    p->SetClientMaxWindowBits(11);
    p->SetServerMaxWindowBits(12);
    p->ClientNoContextTakeOver = true;
    p->ServerNoContextTakeOver = true;
    // Different from the default of 9, so that the 9 found in the copy proves that this setting
    // stayed behind.
    p->MemLevel = 3;
    src.x->DeflateFrame()->SetWindowBits(10);
    src.x->DecodeExtensions("permessage-deflate");
    // Without an active source the later checks that the copy is inactive would prove nothing, so
    // the test stops here if negotiation failed.
    ASSERT_TRUE(p->Active);

    auto copy = MakeOwned<TjovWSExtensions>();
    copy->Assign(src.x.get());
    EXPECT_EQ(copy->Mode(), appServer);
    auto* q = copy->PerMessage_Deflate();
    EXPECT_TRUE(q->Enabled);
    EXPECT_EQ(q->Mode, appServer);
    // Compared with the source rather than with 11: the offer carried no client_max_window_bits,
    // so reading it moved the source's client window back to 15. The server window kept its 12 and
    // can be checked as a number.
    EXPECT_EQ(q->ClientMaxWindowBits(), p->ClientMaxWindowBits());
    EXPECT_EQ(q->ServerMaxWindowBits(), 12);
    EXPECT_TRUE(q->ClientNoContextTakeOver);
    EXPECT_TRUE(q->ServerNoContextTakeOver);
    EXPECT_EQ(q->MemLevel, 9); // not copied
    EXPECT_FALSE(q->Active);
    EXPECT_FALSE(copy->ExtensionNegotiated());
    EXPECT_TRUE(copy->DeflateFrame()->Enabled);
    EXPECT_EQ(copy->DeflateFrame()->WindowBits(), 10);
}

// A container whose extensions nobody asked for (a server that offers none) copies as the defaults with
// its mode and inflate limit: into a fresh copy, and over a copy whose extension had other settings.
TEST(WSExtensionNegotiation, ExtensionsNeverAskedForCopyAsTheirDefaults) {
    // Made without the Extensions helper, whose constructor would already ask for both extensions.
    auto src = MakeOwned<TjovWSExtensions>();
    src->SetMode(appServer);
    src->SetMaxInflatedSize(4096);
    EXPECT_EQ(src->MaxInflatedSize(), 4096);

    auto fresh = MakeOwned<TjovWSExtensions>();
    fresh->Assign(src.get());
    // Both items are well formed, so they are refused only because the extensions are not enabled
    // by default.
    fresh->DecodeExtensions("permessage-deflate, x-webkit-deflate-frame");
    EXPECT_FALSE(fresh->ExtensionNegotiated());
    TStringList none;
    fresh->WriteHeader(none);
    EXPECT_EQ(none.Count(), 0);
    EXPECT_EQ(fresh->MaxInflatedSize(), 4096);
    EXPECT_EQ(fresh->PerMessage_Deflate()->Mode, appServer);
    // The limit was set on the source container alone and still reaches each extension object of
    // the copy.
    EXPECT_EQ(fresh->PerMessage_Deflate()->MaxInflatedSize, 4096);
    EXPECT_EQ(fresh->DeflateFrame()->MaxInflatedSize, 4096);

    // Role, enabled flags and windows all differ from what the source stands for, so any value
    // that Assign failed to reset would show below.
    Extensions used(appClient, true, true);
    used.x->PerMessage_Deflate()->SetClientMaxWindowBits(9);
    used.x->DeflateFrame()->SetWindowBits(9);
    used.x->Assign(src.get());
    EXPECT_EQ(used.x->Mode(), appServer);
    EXPECT_FALSE(used.x->PerMessage_Deflate()->Enabled);
    EXPECT_FALSE(used.x->DeflateFrame()->Enabled);
    EXPECT_EQ(used.x->PerMessage_Deflate()->ClientMaxWindowBits(), 15);
    EXPECT_EQ(used.x->DeflateFrame()->WindowBits(), 15);
    EXPECT_EQ(used.x->PerMessage_Deflate()->MaxInflatedSize, 4096);
    EXPECT_EQ(used.Lines(), std::vector<std::string>{});
}

TEST(WSExtensionNegotiation, RSV1OnlyWhileActive) {
    Extensions s(appServer, true, false);
    // 0x81 is a final text frame; RSV1 is the bit 0x40, which makes it 0xC1. EncodeHeader changes
    // the octet in place, and not at all before negotiation.
    uint8_t first = 0x81;
    s.x->EncodeHeader(first);
    EXPECT_EQ(first, 0x81);
    // A set RSV1 bit counts for nothing while no extension is active, so the payload is not taken
    // as compressed.
    s.x->DecodeHeader(0xC1);
    EXPECT_FALSE(s.x->MessageCompressed());
    s.x->DecodeExtensions("permessage-deflate");
    s.x->EncodeHeader(first);
    EXPECT_EQ(first, 0xC1);
    s.x->DecodeHeader(0xC1);
    EXPECT_TRUE(s.x->MessageCompressed());
    // A final binary frame without RSV1. It must clear the mark left by the header before it, or a
    // plain message after a compressed one would be inflated.
    s.x->DecodeHeader(0x82);
    EXPECT_FALSE(s.x->MessageCompressed());
}

} // namespace
} // namespace jov
