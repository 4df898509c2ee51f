/*
 * Checks the JSON helpers and the text for system errors. On the writing side, json_string escapes
 * single strings and JsonObjectWriter builds compact objects. On the reading side,
 * read_string_record extracts named string members under strict rules, and read_json_document
 * keeps a whole value together with a note of its repeated keys. The last tests make sure that
 * error texts are UTF-8 whatever the locale.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <string>
#include <vector>

#include "support/io_error.hpp"
#include "support/json.hpp"

namespace {

// Quotes, backslashes and characters below 0x20 are escaped, using the short form where JSON has
// one; DEL, the slash and UTF-8 text pass unchanged. The row of other controls gives its length,
// as its first byte is NUL and would otherwise end the string.
TEST(JsonString, EscapesExactlyTheControlsQuotesAndBackslashes) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls lower-case hex", std::string("\x00\x01\x1f\x0b", 4),
       R"("\u0000\u0001\u001f\u000b")"},
      {"slash and DEL verbatim", "/\x7f", "\"/\x7f\""},
      {"non-ASCII verbatim", "J\xC3\xBCrgen \xE2\x9C\x93", "\"J\xC3\xBCrgen \xE2\x9C\x93\""},
  };
  for (const auto& c : cases) EXPECT_EQ(support::json_string(c.input), c.expected) << c.name;
}

TEST(JsonObjectWriter, WritesCompactMembersInOrder) {
  // The number is the largest 64-bit unsigned value. Going through a double or a signed integer
  // would change it, so it shows that the digits are written exactly.
  EXPECT_EQ(support::JsonObjectWriter()
                .string("b", "x")
                .uint64("a", 18446744073709551615u)
                .boolean("c", false)
                .finish(),
            R"({"b":"x","a":18446744073709551615,"c":false})");
  EXPECT_EQ(support::JsonObjectWriter().finish(), "{}");
}

// The wanted members have to appear once each at the top level and be strings; other members may
// hold anything that is well-formed. That is why a key repeated inside x passes while a repeated
// access fails, and why 1e400 is accepted under expires but not under access. Ignored members are
// still checked for syntax and UTF-8, so 01 or a stray byte rejects the record.
TEST(ReadStringRecord, AcceptsAndRejectsByTheRecordRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"in order", R"({"access":"a","refresh":"r"})", true},
      {"reversed with whitespace", " \n{ \"refresh\" : \"r\" , \"access\" : \"a\" }\t\r\n", true},
      {"other members of any type ignored",
       R"({"x":{"access":1,"a":[1,{"refresh":null}]},"access":"a","n":null,"refresh":"r","y":[]})",
       true},
      {"repeated key inside an ignored member", R"({"x":{"k":1,"k":2},"access":"a","refresh":"r"})",
       true},
      {"missing member", R"({"access":"a"})", false},
      {"number", R"({"access":1,"refresh":"r"})", false},
      {"null", R"({"access":null,"refresh":"r"})", false},
      {"object value", R"({"access":{},"refresh":"r"})", false},
      {"array value", R"({"access":["a"],"refresh":"r"})", false},
      {"repeated", R"({"access":"a","access":"a","refresh":"r"})", false},
      {"trailing text", R"({"access":"a","refresh":"r"}x)", false},
      {"second document", R"({"access":"a","refresh":"r"}{})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"access\":\"a\",\"refresh\":\"r\"}", false},
      {"array document", R"(["a","r"])", false},
      {"string document", R"("a")", false},
      {"empty", "", false},
      {"cut off", R"({"access":"a","refresh":"r")", false},
      {"invalid UTF-8 in a string", "{\"access\":\"\xC3\",\"refresh\":\"r\"}", false},
      {"invalid UTF-8 in an ignored member", "{\"x\":\"\xFF\",\"access\":\"a\",\"refresh\":\"r\"}",
       false},
      // A number too large for a double in a member that is not read.
      {"huge exponent ignored", R"({"expires":1e400,"access":"a","refresh":"r"})", true},
      {"huge negative nested", R"({"x":[-1E+999,{"y":2.5e-400}],"access":"a","refresh":"r"})",
       true},
      {"thousand-digit integer ignored",
       "{\"id\":" + std::string(1000, '9') + ",\"access\":\"a\",\"refresh\":\"r\"}", true},
      {"huge number as a read member", R"({"access":1e400,"refresh":"r"})", false},
      {"huge number as the document", "1e400", false},
      // Malformed numbers are still malformed.
      {"leading zero", R"({"x":01,"access":"a","refresh":"r"})", false},
      {"bare minus", R"({"x":-,"access":"a","refresh":"r"})", false},
      {"no digits after the point", R"({"x":1.,"access":"a","refresh":"r"})", false},
      {"no exponent digits", R"({"x":1e+,"access":"a","refresh":"r"})", false},
      {"two points", R"({"x":1.5.3,"access":"a","refresh":"r"})", false},
      {"plus sign", R"({"x":+1,"access":"a","refresh":"r"})", false},
      {"two numbers in a row", R"({"x":1 2,"access":"a","refresh":"r"})", false},
  };
  for (const auto& c : cases) {
    const auto result = support::read_string_record(c.text, {"access", "refresh"});
    // Adds the reader's error on an unexpected refusal, so that the failing row explains itself.
    EXPECT_EQ(result.has_value(), c.ok) << c.name << (result ? "" : ": " + result.error());
  }
}

TEST(ReadStringRecord, ReturnsValuesInKeyOrderExactlyAsDecoded) {
  // The text has refresh first, yet results follow the requested keys: index 0 is access and index
  // 1 is refresh. The space and newline in refresh are kept, not trimmed.
  const auto result = support::read_string_record(R"({"refresh":" r\n","access":"\u00e9\"\\"})",
                                                  {"access", "refresh"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)[0], "\xC3\xA9\"\\");
  EXPECT_EQ((*result)[1], " r\n");

  // Number-like text inside strings is text.
  const auto numbers = support::read_string_record(
      R"({"access":"1e400","n":1e400,"refresh":"\"-0 7"})", {"access", "refresh"});
  // The escaped quote in refresh does not end the string, so "-0 7" after it stays text even
  // though it looks like two numbers. The bare 1e400 under n is skipped.
  ASSERT_TRUE(numbers) << numbers.error();
  EXPECT_EQ((*numbers)[0], "1e400");
  EXPECT_EQ((*numbers)[1], "\"-0 7");
}

TEST(ReadJsonDocument, KeepsTheValueAndNotesEveryRepeatedKey) {
  const std::string text =
      R"({"a":1,"b":{"c":[true,{"d":null,"d":"x"}],"c":2},"a":[1.5,"s"],"e":{}})";
  const auto read = support::read_json_document(text);
  ASSERT_TRUE(read) << read.error();
  // The value is what the JSON library itself reads (the last of a repeated key).
  EXPECT_EQ(read->value, nlohmann::json::parse(text));
  // A local copy of path and key that can be compared as a list, so order and number of the notes
  // are checked together.
  struct Seen {
    std::vector<std::string> path;
    std::string key;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& r : read->repeated) seen.push_back({r.path, r.key});
  // Notes come in the order the repetitions are met in the text: d inside the array, then c, then
  // the outer a. Path steps are strings, so the second array element appears as "1", and an empty
  // path means the top level.
  const std::vector<Seen> expected{{{"b", "c", "1"}, "d"}, {{"b"}, "c"}, {{}, "a"}};
  EXPECT_EQ(seen, expected);

  // A document need not be an object; without members there is nothing to repeat.
  for (const char* scalar : {"3", "\"s\"", "null", "[]"}) {
    const auto top = support::read_json_document(scalar);
    ASSERT_TRUE(top) << scalar;
    EXPECT_EQ(top->value, nlohmann::json::parse(scalar));
    EXPECT_TRUE(top->repeated.empty());
  }
  // Covers empty and cut-off input, trailing text, a byte-order mark and invalid UTF-8, all of
  // which fail instead of giving a partial value.
  for (const char* bad : {"", "{", R"({"a":1}x)", "\xEF\xBB\xBF{}", "{\"a\":\"\xC3\"}"}) {
    EXPECT_FALSE(support::read_json_document(bad)) << bad;
  }
}

TEST(IoErrorText, IsTheSystemDescriptionWithTheNumber) {
  EXPECT_EQ(support::io_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(support::io_error_text(21), "Is a directory (os error 21)");
}

// The system describes errors in the locale's character set; the text is
// UTF-8 all the same (scripts/setup generates the locale).
TEST(IoErrorText, IsUtf8InALatin1Locale) {
  // Copied into a string because a later setlocale call may overwrite the text it returned.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // Changes the locale for the whole process. A failed call leaves it as it was, so stopping here
  // needs no clean-up.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.ISO-8859-1"), nullptr)
      << "the locale de_DE.ISO-8859-1 is missing";
  // Both texts are fetched before the locale is restored and compared afterwards. In Latin-1 the ä
  // of Gerät is the single byte E4; the expected text has it as C3 A4, so a missing conversion
  // would show.
  const std::string no_space = support::io_error_text(ENOSPC);
  const std::string too_big = support::io_error_text(EFBIG);
  // Has to come before the test ends, as the English texts expected by the test above depend on
  // the locale.
  std::setlocale(LC_ALL, before.c_str());
  EXPECT_EQ(no_space,
            "Auf dem Ger\xC3\xA4t ist kein Speicherplatz mehr verf\xC3\xBCgbar (os error 28)");
  EXPECT_EQ(too_big, "Die Datei ist zu gro\xC3\x9F (os error 27)");
}

}  // namespace
