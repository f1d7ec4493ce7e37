/*
 * Builds a JSON object from string, 32-bit, 64-bit, fractional and boolean values, checks its
 * exact text, then parses that text into a second document to show that values and pair order
 * survive.
 */
#include "jovJSON.h"

#include <gtest/gtest.h>

using namespace jov;

TEST(JSONBasics, BuildsAndReadsBack) {
    auto doc = TjovJSON::Create();
    doc->AddPair("alg", "HS256");
    doc->AddPair("n", int32_t(5));
    doc->AddPair("big", int64_t(1) << 40);
    doc->AddPair("f", 1.5);
    doc->AddPair("ok", true);
    EXPECT_EQ(doc->GetText(), R"({"alg":"HS256","n":5,"big":1099511627776,"f":1.5,"ok":true})");
    auto back = TjovJSON::Create();
    back->Read(doc->GetText());
    EXPECT_EQ(back->Count(), 5);
    EXPECT_EQ(back->Node("alg")->Value().AsString(), "HS256");
    EXPECT_EQ(back->Node("big")->Value().AsInt64(), int64_t(1) << 40);
    EXPECT_EQ(back->GetText(), doc->GetText());
}
