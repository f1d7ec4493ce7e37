#include <gtest/gtest.h>

#include "jovNetCharsets.h"
#include "jovNetGlobal.h"

using namespace jov;

TEST(Encoding, BasicRoundTrips) {
    EXPECT_EQ(SharedASCIIEncoding()->GetBytes(std::string("\xC3\xA9")), TNetBytes{0x3F});
    EXPECT_EQ(SharedUTF8Encoding()->GetBytes(std::string("\xC3\xA9")), (TNetBytes{0xC3, 0xA9}));
    EXPECT_EQ(SharedUTF16BEEncoding()->GetBytes(std::string("A")), (TNetBytes{0x00, 0x41}));
    EXPECT_EQ(SharedUTF16LEEncoding()->GetBytes(std::string("A")), (TNetBytes{0x41, 0x00}));
    EXPECT_EQ(Shared8BitEncoding()->GetString(TNetBytes{0xE9}), "\xC3\xA9");
    EXPECT_EQ(CharsetCodePage("utf8"), 65001);
}
