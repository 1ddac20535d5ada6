// The album.json reader: what it accepts, and that malformed or hostile text
// gives no value at all.
#include "server/catalogue/JsonValue.h"

#include <gtest/gtest.h>

namespace harklet::server {
namespace {

TEST(JsonValue, ReadsNestedMembersAndEscapes)
{
    auto v = JsonValue::parse(R"( {"a": [1, -2.5e3, true, null, {"b": "x\"\u00e9\ud83c\udfb5\n"}], "c": ""} )");
    ASSERT_TRUE(v);
    const JsonValue* a = v->member("a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->elements().size(), 5u);
    EXPECT_EQ(a->elements()[1].kind(), JsonValue::Kind::NUMBER);
    EXPECT_EQ(a->elements()[4].member("b")->text(), "x\"\xC3\xA9\xF0\x9F\x8E\xB5\n");
    EXPECT_EQ(v->firstText({"missing", "c", "a"}), ""); // neither an empty text nor an array counts
    EXPECT_EQ(v->member("nothing"), nullptr);
}

TEST(JsonValue, MalformedOrTooDeepTextGivesNone)
{
    for (const std::string& bad :
         {std::string(""), std::string("{"), std::string(R"({"a" 1})"), std::string("[1,]"), std::string(R"("\ud800")"),
          std::string(R"("\x")"), std::string("\"a\nb\""), std::string("{} {}"), std::string("-"), std::string("tru"),
          std::string(100000, '['), std::string(R"({"a":"\u12")")})
        EXPECT_FALSE(JsonValue::parse(bad)) << bad.substr(0, 20);
}

} // namespace
} // namespace harklet::server
