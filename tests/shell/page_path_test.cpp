/*
 * Checks how a requested page path finds its asset in a table, how percent escapes become UTF-8
 * text, and which content type a key gets. The lookup decodes the path, may match it with .html or
 * /index.html appended, and otherwise falls back to /index.html. The later tests take decoding and
 * content types on their own, away from the lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/page_path.hpp"

namespace {

using shell::Asset;

// Only the keys matter to the lookup.
const std::vector<Asset> TABLE = {
    {"/index.html", ""},
    {"/assets/index-abc123.js", ""},
    {"/assets/index-def456.css", ""},
    {"/icon.svg", ""},
    {"/docs.html", ""},
    {"/guide/index.html", ""},
    {"/caf\xC3\xA9.txt", ""},
    {"/caf\xEF\xBF\xBD.txt", ""},
};

struct LookupCase {
  const char* name;
  const char* path;
  const char* key;  // null: not found
};

TEST(PagePath, LookupFollowsTheStepsInOrder) {
  // /icon.svg// loses one slash and becomes /icon.svg/, which is no key, so the document is
  // served. /%2Ficon.svg decodes to //icon.svg first; one leading slash goes and the other stays,
  // so it misses /icon.svg, while %2Ficon.svg decodes to /icon.svg and finds it.
  const LookupCase cases[] = {
      {"root", "/", "/index.html"},
      {"empty", "", "/index.html"},
      {"document", "/index.html", "/index.html"},
      {"script", "/assets/index-abc123.js", "/assets/index-abc123.js"},
      {"stylesheet", "/assets/index-def456.css", "/assets/index-def456.css"},
      {"icon", "/icon.svg", "/icon.svg"},
      {"trailing slash dropped", "/assets/index-abc123.js/", "/assets/index-abc123.js"},
      {"only one trailing slash dropped", "/icon.svg//", "/index.html"},
      {"percent-encoded letters", "/%61ssets/index-abc123.%6As", "/assets/index-abc123.js"},
      {"percent-encoded with upper-case hex digits", "/ic%6Fn.svg", "/icon.svg"},
      {"html appended", "/docs", "/docs.html"},
      {"index.html appended", "/guide", "/guide/index.html"},
      {"index.html appended after trailing slash", "/guide/", "/guide/index.html"},
      {"unknown path serves the document", "/settings/profile", "/index.html"},
      {"unknown file serves the document", "/assets/index-old.js", "/index.html"},
      {"double slash is empty", "//", "/index.html"},
      {"encoded slash decoded before the leading slash goes", "/%2Ficon.svg", "/index.html"},
      {"encoded leading slash counts as the leading slash", "%2Ficon.svg", "/icon.svg"},
      {"no leading slash", "icon.svg", "/icon.svg"},
      {"UTF-8 decoded", "/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
      {"invalid UTF-8 becomes a replacement character", "/caf%E9.txt", "/caf\xEF\xBF\xBD.txt"},
      {"malformed escape kept as is", "/caf%zz.txt", "/index.html"},
  };
  for (const auto& c : cases) {
    const Asset* found = shell::find_page_asset(TABLE, c.path);
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->key, std::string_view(c.key)) << c.name;
  }
}

// The fallback is a table entry like the others: without /index.html an unmatched path gives null,
// while an exact key is still found.
TEST(PagePath, NotFoundWithoutADocument) {
  const std::vector<Asset> no_document = {{"/icon.svg", ""}};
  EXPECT_EQ(shell::find_page_asset(no_document, "/"), nullptr);
  EXPECT_EQ(shell::find_page_asset(no_document, "/other"), nullptr);
  EXPECT_NE(shell::find_page_asset(no_document, "/icon.svg"), nullptr);
  EXPECT_EQ(shell::find_page_asset({}, "/index.html"), nullptr);
}

TEST(PagePath, PercentDecodingReplacesEachInvalidSequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  // One replacement stands for the longest run that could still begin a valid sequence. E2 82 is
  // such a run and gives one; C0 begins none, and A0 may not follow ED nor 90 follow F4, so there
  // each byte gives its own. In %%41 the first percent sign has no two hex digits after it and
  // stays, and decoding goes on at the second, giving %A.
  const std::pair<const char*, std::string> cases[] = {
      {"plain", "plain"},
      {"%41%62", "Ab"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%E2%82", r},                    // truncated three-byte sequence
      {"%E2%82x", r + "x"},             // the byte that breaks it is kept
      {"%F0%9F%98", r},                 // truncated four-byte sequence
      {"%C0%AF", r + r},                // overlong: not a lead byte at all
      {"%ED%A0%80", r + r + r},         // surrogate
      {"%F4%90%80%80", r + r + r + r},  // above U+10FFFF
      {"%80", r},                       // lone continuation
      {"%FF%41", r + "A"},
      {"%4", "%4"},
      {"abc%", "abc%"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::percent_decode_lossy(in), out) << in;
}

// The extension counts without regard to case and only in the last path segment, so the .js in
// /assets.js/README gives no script type.
TEST(PagePath, ContentTypeByKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/index-abc.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
      {"/ICON.SVG", "image/svg+xml"},
      {"/logo.png", "image/png"},
      {"/README", "application/octet-stream"},
      {"/assets.js/README", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(shell::content_type_for(key), type) << key;
}

}  // namespace
