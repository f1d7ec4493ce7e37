/*
 * Checks how international host names turn into their ASCII form, both by direct conversion and
 * through the stack's host look-up. The tests change global state: the resolver flag, the library
 * name and the loaded function pointers. The fixture restores all three after each test, so one
 * test's settings don't leak into the next.
 */
#include "jovNetIDN.h"

#include <gtest/gtest.h>

#include <string>

#include "Exceptions.h"
#include "NetStackWindowsFixture.h"

using namespace jov;
using jov::testing::StackWindowsFixture;

namespace {

// Puts the conversion settings back however a test ends.
class NetIDN : public StackWindowsFixture {
public:
    void TearDown() override {
        GResolverConvertsIdn = true;
        UnloadIdnFunctions();
        SetIdnLibraryName(FLibrary);
        LoadIdnFunctions();
        StackWindowsFixture::TearDown();
    }
    // Read when the fixture is constructed, before a test body can change the name, so TearDown
    // has the original to restore.
    std::string FLibrary = IdnLibraryName();
};

} // namespace

TEST_F(NetIDN, InternationalNamesBecomeTheirAsciiForm) {
    LoadIdnFunctions();
    ASSERT_NE(IdnToAscii.load(), nullptr) << "the conversion library did not load";
    struct TCase {
        const char* Name;
        const char* Ascii;
    };
    // The literals are split because a hex escape takes every hex digit after it: "\xBC" followed
    // directly by "c" would be read as one longer escape.
    const TCase cases[] = {
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example"},
        {"m\xC3\xBC"
         "nchen.de",
         "xn--mnchen-3ya.de"},
        {"\xE4\xBE\x8B\xE3\x81\x88.jp", "xn--r8jz45g.jp"},
        {"plain.example", "plain.example"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Ascii);
        EXPECT_EQ(HostNameToAscii(c.Name), c.Ascii);
    }
    // A label longer than a name may hold is refused with the library's reason.
    std::string tooLong = "\xC3\xA4" + std::string(70, 'a') + ".example";
    // The label has 71 characters, while DNS allows 63.
    EXPECT_THROW(HostNameToAscii(tooLong), EOSError);
}

TEST_F(NetIDN, ConversionIsUsedOnlyWhenTheResolverDoesNotConvert) {
    LoadIdnFunctions();
    EXPECT_FALSE(ShouldUseIdnConversion()); // the C library's resolver converts itself
    GResolverConvertsIdn = false;
    EXPECT_TRUE(ShouldUseIdnConversion());
    // The converted name is looked up: unknown either way, but the look-up itself works.
    try {
        Stack().ResolveHost("b\xC3\xBC"
                            "cher.invalid");
        ADD_FAILURE() << "an unknown name resolved";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 11001);
    }
}

TEST_F(NetIDN, MissingLibraryLeavesNamesUnconverted) {
    UnloadIdnFunctions();
    SetIdnLibraryName("libjovNoSuchIdn.so.0");
    EXPECT_NO_THROW(LoadIdnFunctions());
    EXPECT_EQ(IdnToAscii.load(), nullptr);
    EXPECT_EQ(IdnToUnicode.load(), nullptr);
    // With the flag true the next check would be false anyway; clearing it leaves the missing
    // functions as the only cause.
    GResolverConvertsIdn = false;
    EXPECT_FALSE(ShouldUseIdnConversion());
    EXPECT_EQ(HostNameToAscii("b\xC3\xBC"
                              "cher.example"),
              "");
    EXPECT_EQ(Stack().ResolveHost("localhost"), "127.0.0.1");
}
