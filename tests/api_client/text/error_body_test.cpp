// Expected texts are the code points the Encoding Standard assigns to the
// bytes, written out by hand.
#include <gtest/gtest.h>

#include <set>

#include "../client_helpers.hpp"
#include "api_client/text/encoding_data.hpp"
#include "api_client/text/encodings.hpp"
#include "api_client/text/error_text.hpp"

namespace {

using namespace testing_support;
namespace text = launcher::api_client::text;

// U+FFFD, the replacement character that stands for malformed input.
constexpr char32_t R = 0xFFFD;

// One body to decode. A content_type of nullopt means that the reply had no such header, and
// expected is UTF-8. Bytes that contain a NUL need the std::string constructor with a length,
// because the one without stops at the first NUL.
struct DecodeCase {
  const char* name;
  std::optional<std::string> content_type;
  std::string bytes;
  std::string expected;
};

void check(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(api::decode_body(c.content_type, c.bytes), c.expected) << c.name;
  }
}

TEST(DecodeBody, CharsetChoice) {
  // The last byte reveals which decoder ran: 0xE9 is a whole letter in windows-1252, but in UTF-8
  // it opens a three-byte sequence that is cut off here.
  const std::string e9 = "caf\xE9";
  const std::string cafe_latin = code_points({'c', 'a', 'f', 0xE9});
  const std::string cafe_bad_utf8 = code_points({'c', 'a', 'f', R});
  // A charset counts only if the header parses as a whole and the label is known; otherwise the
  // body is read as UTF-8. So a valid latin1 is dropped when a later parameter holds a non-ASCII
  // byte, while empty parameters and a tab after the semicolon do no harm. Of two charsets the
  // first is used, even though the second is valid too.
  check({
      {"no header", std::nullopt, e9, cafe_bad_utf8},
      {"no charset", "text/plain", e9, cafe_bad_utf8},
      {"iso-8859-1 means windows-1252", "text/plain; charset=iso-8859-1", e9, cafe_latin},
      {"case and quotes", "Text/Plain;CHARSET=\"ISO-8859-1\"", e9, cafe_latin},
      {"label whitespace", "text/plain; charset=\" latin1\t\"", e9, cafe_latin},
      {"later parameter", "text/html; q=1; charset=us-ascii", e9, cafe_latin},
      {"first charset wins", "text/html; charset=latin1; charset=utf-8", e9, cafe_latin},
      {"empty parameters", "text/html;; charset=l1;", e9, cafe_latin},
      {"unknown label", "text/plain; charset=klingon", e9, cafe_bad_utf8},
      {"no subtype", "text; charset=latin1", e9, cafe_bad_utf8},
      {"parameter without value", "text/plain; charset", e9, cafe_bad_utf8},
      {"unterminated quote", "text/plain; charset=\"latin1", e9, cafe_bad_utf8},
      {"space inside token", "text/plain; charset=lat in1", e9, cafe_bad_utf8},
      {"non-ASCII in header", "text/plain; charset=latin1; x=\xC3\xA9", e9, cafe_bad_utf8},
      {"control in header", "text/plain; charset=latin1\x01", e9, cafe_bad_utf8},
      {"tab is fine", "text/plain;\tcharset=latin1", e9, cafe_latin},
  });
}

TEST(DecodeBody, ByteOrderMarkWinsAndIsRemoved) {
  // The mark decides before the header does, even against a label that maps to the replacement
  // decoder. Just one mark is removed: a second one stays in the text as U+FEFF. The explicit
  // length of 6 covers two mark bytes and two 16-bit units.
  check({
      {"UTF-16LE BOM", std::nullopt, std::string("\xFF\xFEH\0i\0", 6), "Hi"},
      {"UTF-16BE BOM", "text/plain; charset=windows-1252", std::string("\xFE\xFF\0H\0i", 6), "Hi"},
      {"UTF-8 BOM over UTF-16 label", "text/plain; charset=utf-16le", "\xEF\xBB\xBFok", "ok"},
      {"UTF-8 BOM over replacement", "text/plain; charset=iso-2022-kr", "\xEF\xBB\xBFok", "ok"},
      {"only the first BOM", std::nullopt, "\xEF\xBB\xBF\xEF\xBB\xBFx", code_points({0xFEFF, 'x'})},
      {"BOM alone", std::nullopt, "\xFE\xFF", ""},
  });
}

TEST(DecodeBody, Utf8MalformedSequencesBecomeOneReplacementPerMaximalSubpart) {
  // A prefix that could still have become a valid character is replaced as one unit, and a byte
  // that cannot continue it starts afresh. In the mixed case F1 80 80, E1 80 and C2 give one
  // replacement each before 'b'. ED A0 80 gives three, because A0 may not follow ED, while F0 9F
  // 98 at the end gives one.
  check({
      {"mixed", std::nullopt, "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       code_points({'a', R, R, R, 'b', R, 'c', R, R, 'd'})},
      {"surrogate", std::nullopt, "\xED\xA0\x80", code_points({R, R, R})},
      {"overlong", std::nullopt, "\xC0\xAF\xE0\x80\xAF", code_points({R, R, R, R, R})},
      {"above U+10FFFF", std::nullopt, "\xF4\x90\x80\x80", code_points({R, R, R, R})},
      {"F5 and FF", std::nullopt, "\xF5\xFF", code_points({R, R})},
      {"cut at the end", std::nullopt, "ok\xF0\x9F\x98", code_points({'o', 'k', R})},
      {"valid four bytes", std::nullopt, "\xF0\x9F\x98\x80", code_points({0x1F600})},
      {"lead then ASCII", std::nullopt, "\xE2\x82x", code_points({R, 'x'})},
      {"text whole", std::nullopt, "line 1\r\n  line 2\n\tend", "line 1\r\n  line 2\n\tend"},
  });
  // A NUL is an ordinary character here: all three bytes come back, so the text does not end at
  // the first zero.
  EXPECT_EQ(api::decode_body(std::nullopt, std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(DecodeBody, Utf16) {
  // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, in either byte order. A
  // high half without its partner costs one replacement, and the unit after it is still decoded,
  // so 'A' survives. A single byte left at the end is also one replacement.
  check({
      {"utf-16 label is little-endian", "text/plain; charset=utf-16", std::string("A\0", 2), "A"},
      {"pair", "text/plain; charset=utf-16le", std::string("\x3D\xD8\x00\xDE", 4),
       code_points({0x1F600})},
      {"big-endian pair", "text/plain; charset=utf-16be", std::string("\xD8\x3D\xDE\x00", 4),
       code_points({0x1F600})},
      {"lone high then letter", "text/plain; charset=utf-16le", std::string("\x00\xD8\x41\x00", 4),
       code_points({R, 'A'})},
      {"lone low", "text/plain; charset=utf-16le", std::string("\x00\xDC", 2), code_points({R})},
      {"high at the end", "text/plain; charset=utf-16le", std::string("A\0\x00\xD8", 4),
       code_points({'A', R})},
      {"odd byte", "text/plain; charset=utf-16le", std::string("A\0B", 3), code_points({'A', R})},
  });
}

TEST(DecodeBody, SingleByteEncodingsFollowTheStandardsIndexes) {
  // Turns a bare label into a Content-Type value, so these cases pass through header parsing and
  // label lookup as well.
  const auto in = [](const char* label) { return std::string("text/plain; charset=") + label; };
  // Some bytes without a printable character map to the control code of the same number, such as
  // 0x81 in windows-1252, while a real gap such as 0xAA in windows-1253 is an error. Base letters
  // and marks stay separate code points. For x-user-defined the upper half starts at 0xF780, so
  // 0xFF gives 0xF780 + 0x7F = 0xF7FF. The replacement decoder answers one U+FFFD for a whole
  // non-empty body and nothing for an empty one.
  check({
      {"windows-1252 bytes glibc leaves out", in("windows-1252"),
       "\x80\x81\x8D\x8F\x90\x9D\x9F\xFF",
       code_points({0x20AC, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0x178, 0xFF})},
      {"iso-8859-1 is windows-1252", in("iso-8859-1"), "\x80\x93\xA0",
       code_points({0x20AC, 0x201C, 0xA0})},
      {"ascii is windows-1252", in("ascii"), "\x85", code_points({0x2026})},
      {"windows-1250", in("cp1250"), "\x81\x83\x8A\xB9", code_points({0x81, 0x83, 0x160, 0x105})},
      {"windows-1251", in("windows-1251"), "\x98\xC0\xFF", code_points({0x98, 0x410, 0x44F})},
      {"windows-1253 unassigned stays an error", in("windows-1253"), "\x81\xAA\xC1",
       code_points({0x81, R, 0x391})},
      {"windows-1255 point", in("windows-1255"), "\xCA\xE0", code_points({0x5BA, 0x5D0})},
      {"windows-1255 no composition", in("windows-1255"), "\xE0\xC8", code_points({0x5D0, 0x5B8})},
      {"windows-1258 no composition", in("windows-1258"), "a\xCC", code_points({'a', 0x300})},
      {"windows-874", in("tis-620"), "\x81\xA1\xDB", code_points({0x81, 0xE01, R})},
      {"KOI8-U", in("koi8-u"), "\xAE\xBE\xC1", code_points({0x45E, 0x40E, 0x430})},
      {"KOI8-R", in("koi8-r"), "\xAE\xC1", code_points({0x255D, 0x430})},
      {"macintosh", in("mac"), "\x80\xC6\xDB\xF0", code_points({0xC4, 0x2206, 0x20AC, 0xF8FF})},
      {"x-mac-cyrillic", in("x-mac-ukrainian"), "\x80\xFF", code_points({0x410, 0x20AC})},
      {"ISO-8859-2", in("latin2"), "\xA1\xB1", code_points({0x104, 0x105})},
      {"ISO-8859-3 gap", in("iso-8859-3"), "\xA5\xA6", code_points({R, 0x124})},
      {"ISO-8859-8-I", in("logical"), "\xE0", code_points({0x5D0})},
      {"ISO-8859-15", in("l9"), "\xA4", code_points({0x20AC})},
      {"ISO-8859-16", in("iso-8859-16"), "\xA1\x80", code_points({0x104, 0x80})},
      {"IBM866", in("866"), "\x80\xF0", code_points({0x410, 0x401})},
      {"x-user-defined", in("x-user-defined"), "A\x80\xFF", code_points({'A', 0xF780, 0xF7FF})},
      {"replacement", in("hz-gb-2312"), "anything", code_points({R})},
      {"replacement of nothing", in("iso-2022-cn"), "", ""},
  });
}

TEST(DecodeBody, MultiByteEncodings) {
  const auto in = [](const char* label) { return std::string("text/plain; charset=") + label; };
  // After a bad pair an ASCII second byte is read again, so markup or text behind a broken lead is
  // not swallowed: 81 40 in Big5 gives a replacement and '@', but 81 A1 gives just one
  // replacement. In the broken gb18030 sequence 81 30 81 41, the first byte is replaced, '0' is
  // read again, and 81 41 then forms a character. Literals are split where a following letter
  // would be taken as part of the hex escape.
  check({
      {"gbk", in("gb2312"), "\xC4\xE3\x80", code_points({0x4F60, 0x20AC})},
      {"gb18030 four bytes", in("gb18030"), "\x81\x30\x81\x30", code_points({0x80})},
      {"big5", in("big5"), "\xA4\xA4!", code_points({0x4E2D, '!'})},
      {"euc-jp", in("euc-jp"), "\xA4\xA2", code_points({0x3042})},
      {"shift_jis", in("sjis"), "\x82\xA0\x5C\x7E\x80\xA1",
       code_points({0x3042, 0x5C, 0x7E, 0x80, 0xFF61})},
      {"shift_jis bad trail is read again", in("shift_jis"), "\x82\x41", code_points({R, 'A'})},
      {"shift_jis cut", in("shift_jis"), "a\x82", code_points({'a', R})},
      {"euc-kr", in("korean"), "\xB0\xA1", code_points({0xAC00})},
      {"euc-kr bad lead", in("euc-kr"),
       "\xFF"
       "a",
       code_points({R, 'a'})},
      {"iso-2022-jp", in("csiso2022jp"), "\x1B$B$\"\x1B(Bx", code_points({0x3042, 'x'})},
      {"big5 where glibc differs", in("big5"), "\xA1\x45\xA3\xC0\x8E\x69",
       code_points({0x2027, 0x2400, 0x7BB8})},
      {"big5 two code points", in("big5-hkscs"), "\x88\x62", code_points({0xCA, 0x304})},
      {"big5 bad trail is read again", in("big5"), "\xA4!", code_points({R, '!'})},
      {"big5 unassigned pair", in("big5"), "\x81\x40\x81\xA1", code_points({R, '@', R})},
      {"gb18030 A3A0", in("gbk"), "\xA3\xA0", code_points({0x3000})},
      {"gb18030 four bytes broken", in("gb18030"),
       "\x81\x30\x81"
       "A",
       code_points({R, '0', 0x4E04})},
      {"gb18030 FF", in("gb18030"), "\xFF", code_points({R})},
      {"euc-jp NEC and IBM rows", in("euc-jp"), "\xAD\xA1\xF9\xA1", code_points({0x2460, 0x7E8A})},
      {"euc-jp JIS X 0212", in("euc-jp"), "\x8F\xB0\xA1", code_points({0x4E02})},
      {"euc-jp katakana", in("euc-jp"), "\x8E\xB1", code_points({0xFF71})},
      {"euc-jp C1 byte", in("euc-jp"), "\x81@", code_points({R, '@'})},
      {"euc-kr unassigned", in("euc-kr"), "\xA2\xE8", code_points({R})},
      {"iso-2022-jp roman", in("iso-2022-jp"), "\x1B(J\x5C\x7E", code_points({0xA5, 0x203E})},
      {"iso-2022-jp katakana", in("iso-2022-jp"), "\x1B(I\x21\x5F", code_points({0xFF61, 0xFF9F})},
      {"iso-2022-jp escape after escape", in("iso-2022-jp"), "\x1B$B\x1B(Bz",
       code_points({R, 'z'})},
      {"iso-2022-jp unknown escape", in("iso-2022-jp"), "\x1B(Qz", code_points({R, '(', 'Q', 'z'})},
      {"iso-2022-jp cut in a pair", in("iso-2022-jp"), "\x1B$B\x24", code_points({R})},
      {"iso-2022-jp shift out", in("iso-2022-jp"), "a\x0E", code_points({'a', R})},
      {"iso-2022-jp escape at the end", in("iso-2022-jp"), "ab\x1B", code_points({'a', 'b', R})},
      {"iso-2022-jp high byte", in("iso-2022-jp"), "\xA4", code_points({R})},
  });
}

TEST(LabelTable, EveryLabelNamesAnEncodingAndLabelsAreUnique) {
  // Holds views, not copies, which is enough because the label table outlives the set.
  std::set<std::string_view> labels;
  for (const auto& entry : text::LABELS) {
    // insert reports false for a label already present, so a duplicate fails here and is named.
    EXPECT_TRUE(labels.insert(entry.label).second) << entry.label;
    const auto* encoding = text::encoding_for_label(entry.label);
    // An ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(encoding, nullptr) << entry.label;
    EXPECT_EQ(text::name(*encoding), entry.encoding);
  }
  // Lookup ignores case and trims whitespace around the label. Space inside it is kept, so "utf 8"
  // below is unknown and gives a null pointer, as does an encoding missing from the table.
  EXPECT_EQ(text::name(*text::encoding_for_label("\t UTF8 \n")), "UTF-8");
  EXPECT_EQ(text::encoding_for_label("utf-32"), nullptr);
  EXPECT_EQ(text::encoding_for_label("utf 8"), nullptr);
}

TEST(ErrorText, CodePhraseAndBody) {
  // The text is the code, the phrase and the decoded body. With an empty body the colon and the
  // space after it remain, as the next expectations show.
  EXPECT_EQ(api::error_text(203, std::nullopt, "x"),
            "server returned 203 Non Authoritative Information: x");
  EXPECT_EQ(api::error_text(451, std::nullopt, ""),
            "server returned 451 Unavailable For Legal Reasons: ");
  // A code without a phrase still gives a complete message, even for 0, which is not an HTTP
  // status at all.
  EXPECT_EQ(api::error_text(306, std::nullopt, ""), "server returned 306 <unknown status code>: ");
  EXPECT_EQ(api::error_text(0, std::nullopt, ""), "server returned 0 <unknown status code>: ");
  EXPECT_EQ(api::reason_phrase(207), "Multi-Status");
  EXPECT_EQ(api::reason_phrase(226), "IM Used");
  EXPECT_EQ(api::reason_phrase(509), "<unknown status code>");
}

}  // namespace
