// Writes the seed corpus: one byte giving the Content-Type's length (0xFF:
// no header), the header, then the body; a label of each kind of decoder,
// byte-order marks and broken sequences.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  using namespace std::string_literals;
  // The s suffix keeps bodies with NUL bytes whole: without it the utf-16be body would be cut to
  // nothing at its first byte. A hex digit placed right after a hex escape would be read as part
  // of it. In the UTF-16LE body, 3D D8 00 DE is the surrogate pair D83D DE00, that is U+1F600; the
  // utf-16be body ends on a lone D83D.
  const std::vector<std::pair<std::optional<std::string>, std::string>> seeds = {
      {std::nullopt, R"({"error":"invalid credentials"})"},
      {"application/json", "caf\xC3\xA9 \xE9 \xF0\x9F\x98"},
      {"text/plain; charset=utf-8", "\xEF\xBB\xBFwith a mark"},
      {"text/html; charset=iso-8859-1", "<p>caf\xE9 \x80\x9F</p>"},
      {"text/plain;charset=\"UTF-16LE\"", "\xFF\xFEh\0i\0\x3D\xD8\x00\xDE"s},
      {"text/plain; charset=utf-16be", "\0h\0i\xD8\x3D"s},
      {"text/plain; charset=utf-16", "h\0\x00\xDC"s},
      {"text/plain; charset=shift_jis", "\x82\xA0\x81\x40\xA0\xFF"},
      {"text/plain; charset=euc-jp", "\xA4\xA2\x8E\xB1\x8F\xB0\xA1\xFF"},
      {"text/plain; charset=iso-2022-jp", "\x1B$B$\"\x1B(B ok \x1B(J\x5C\x1B$"},
      {"text/plain; charset=gb18030", "\x81\x30\x81\x30\xA1\xA1\x84\x31\xA4\x39\xFE"},
      {"text/plain; charset=gbk", "\xC4\xE3\xBA\xC3\x80"},
      {"text/plain; charset=big5", "\xA4\x40\x88\x62\x88\x64\xFF"},
      {"text/plain; charset=euc-kr", "\xB0\xA1\xC8\xFE\xFF"},
      {"text/plain; charset=koi8-r", "\xC1\xC2\xD7"},
      {"text/plain; charset=x-user-defined", "\x80\xFF abc"},
      {"text/plain; charset=csiso2022kr", "anything"},
      {"text/plain; charset=windows-874", "\x80\xA1\xDB"},
      {"text/plain; charset=x-mac-cyrillic", "\x80\xFF"},
      {"text/plain; charset=no-such-label", "\xC3\xA9"},
      {"text/plain; a=b; charset=\"utf-\\8\"; charset=latin1", "\xE9"},
      {"text/plain; charset=\"unterminated", "x"},
      {"text/plain\t;\tcharset=ascii", "\xE9"},
      {"text/\xC3\xA9; charset=latin1", "\xE9"},
      {"", ""},
  };
  int n = 0;
  for (const auto& [content_type, body] : seeds) {
    std::string bytes;
    // A header that is present but empty, as in the last seed, gets length byte 0 and so stays
    // distinct from no header. Lengths must stay below 255: 255 would read as no header, and 256
    // would wrap to 0.
    if (content_type) {
      bytes.push_back(static_cast<char>(content_type->size()));
      bytes += *content_type;
    } else {
      bytes.push_back('\xFF');
    }
    bytes += body;
    // Names count up from seed-0 in table order, so a rerun overwrites the same files and an
    // inserted entry shifts the later names.
    std::ofstream(dir / ("seed-" + std::to_string(n++)), std::ios::binary) << bytes;
  }
  return 0;
}
