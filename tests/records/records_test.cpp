/*
 * Checks the JSON text written for three record types and the reading of tokens from an already
 * parsed value. Writing must be compact with a fixed member order, while reading accepts an object
 * in any order or an array of exactly two strings.
 */
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "records/records.hpp"

namespace {

using launcher::AuthTokens;

TEST(Records, WriteCompactInMemberOrder) {
  EXPECT_EQ(launcher::to_json(AuthTokens{"a\"1", "r\n2"}), R"({"access":"a\"1","refresh":"r\n2"})");
  EXPECT_EQ(launcher::to_json(launcher::UpdateStatus{"1.0 ", true}),
            R"({"version":"1.0 ","up_to_date":true})");
  // A total of zero is written out as a number and not left out.
  EXPECT_EQ(launcher::to_json(launcher::DownloadProgress{5, 0}), R"({"downloaded":5,"total":0})");
}

TEST(Records, AuthTokensFromPageValue) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<AuthTokens> expected;
  };
  // The array form is accepted here, although the session file refuses it. Its order carries the
  // meaning: ["a","r"] gives access "a" and refresh "r".
  const Case cases[] = {
      {"object", R"({"access":"a","refresh":"r"})", AuthTokens{"a", "r"}},
      {"reversed with extra member", R"({"refresh":"r","expires":12,"access":"a"})",
       AuthTokens{"a", "r"}},
      {"array of two, access first", R"(["a","r"])", AuthTokens{"a", "r"}},
      {"empty tokens are valid", R"({"access":"","refresh":""})", AuthTokens{"", ""}},
      {"missing refresh", R"({"access":"a"})", std::nullopt},
      {"number", R"({"access":1,"refresh":"r"})", std::nullopt},
      {"null member", R"({"access":null,"refresh":"r"})", std::nullopt},
      {"array of one", R"(["a"])", std::nullopt},
      {"array of three", R"(["a","r","x"])", std::nullopt},
      {"array with number", R"(["a",2])", std::nullopt},
      {"string", R"("a")", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    // The parser throws on malformed text, so each case is valid JSON and only its shape is
    // judged.
    const auto tokens = launcher::auth_tokens_from_json(nlohmann::json::parse(c.json));
    ASSERT_EQ(tokens.has_value(), c.expected.has_value())
        << c.name << (tokens ? "" : ": " + tokens.error());
    if (tokens) {
      EXPECT_EQ(*tokens, *c.expected) << c.name;
    }
  }
}

}  // namespace
