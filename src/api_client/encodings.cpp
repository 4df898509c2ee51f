/*
 * Turns bytes in a labelled encoding into UTF-8. encoding_for_label looks a label up in kLabels
 * and returns the matching entry of kEncodings; decode lets a byte order mark overrule that entry
 * and then picks the decoder by its Kind. UTF-8 and UTF-16 are decoded by hand, while the legacy
 * encodings go through iconv, with the Mend tables correcting single bytes. Malformed input
 * becomes U+FFFD and is not reported as an error. The tables for single-byte encodings are shared
 * between threads and built once, on first use.
 */
#include "api_client/encodings.hpp"

#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "api_client/encoding_data.hpp"

namespace launcher::api_client::text {

namespace {

// Where glibc leaves a byte undefined or maps it elsewhere, the Standard's
// index for the encoding says what it is. The windows code pages carry the
// bytes Microsoft left unassigned as the C1 control of the same number.
constexpr Mend kKoi8u[] = {{0xAE, 0x045E}, {0xBE, 0x040E}};
constexpr Mend kMacintosh[] = {{0xC6, 0x2206}, {0xF0, 0xF8FF}};
constexpr Mend kMacCyrillic[] = {{0xFF, 0x20AC}};
constexpr Mend kWindows874[] = {
    {0x81, 0x81}, {0x82, 0x82}, {0x83, 0x83}, {0x84, 0x84}, {0x86, 0x86}, {0x87, 0x87},
    {0x88, 0x88}, {0x89, 0x89}, {0x8A, 0x8A}, {0x8B, 0x8B}, {0x8C, 0x8C}, {0x8D, 0x8D},
    {0x8E, 0x8E}, {0x8F, 0x8F}, {0x90, 0x90}, {0x98, 0x98}, {0x99, 0x99}, {0x9A, 0x9A},
    {0x9B, 0x9B}, {0x9C, 0x9C}, {0x9D, 0x9D}, {0x9E, 0x9E}, {0x9F, 0x9F}};
constexpr Mend kWindows1250[] = {{0x81, 0x81}, {0x83, 0x83}, {0x88, 0x88}, {0x90, 0x90}, {0x98, 0x98}};
constexpr Mend kWindows1251[] = {{0x98, 0x98}};
constexpr Mend kWindows1252[] = {{0x81, 0x81}, {0x8D, 0x8D}, {0x8F, 0x8F}, {0x90, 0x90}, {0x9D, 0x9D}};
constexpr Mend kWindows1253[] = {{0x81, 0x81}, {0x88, 0x88}, {0x8A, 0x8A}, {0x8C, 0x8C}, {0x8D, 0x8D},
                                 {0x8E, 0x8E}, {0x8F, 0x8F}, {0x90, 0x90}, {0x98, 0x98}, {0x9A, 0x9A},
                                 {0x9C, 0x9C}, {0x9D, 0x9D}, {0x9E, 0x9E}, {0x9F, 0x9F}};
constexpr Mend kWindows1254[] = {{0x81, 0x81}, {0x8D, 0x8D}, {0x8E, 0x8E}, {0x8F, 0x8F},
                                 {0x90, 0x90}, {0x9D, 0x9D}, {0x9E, 0x9E}};
// The last entry is no C1 control: it gives byte 0xCA a code point of its own.
constexpr Mend kWindows1255[] = {{0x81, 0x81}, {0x8A, 0x8A}, {0x8C, 0x8C}, {0x8D, 0x8D}, {0x8E, 0x8E},
                                 {0x8F, 0x8F}, {0x90, 0x90}, {0x9A, 0x9A}, {0x9C, 0x9C}, {0x9D, 0x9D},
                                 {0x9E, 0x9E}, {0x9F, 0x9F}, {0xCA, 0x05BA}};
constexpr Mend kWindows1257[] = {{0x81, 0x81}, {0x83, 0x83}, {0x88, 0x88}, {0x8A, 0x8A}, {0x8C, 0x8C},
                                 {0x90, 0x90}, {0x98, 0x98}, {0x9A, 0x9A}, {0x9C, 0x9C}, {0x9F, 0x9F}};
constexpr Mend kWindows1258[] = {{0x81, 0x81}, {0x8A, 0x8A}, {0x8D, 0x8D}, {0x8E, 0x8E}, {0x8F, 0x8F},
                                 {0x90, 0x90}, {0x9A, 0x9A}, {0x9D, 0x9D}, {0x9E, 0x9E}};
// Single bytes the Standard's decoders take that glibc refuses.
constexpr Mend kGb18030[] = {{0x80, 0x20AC}};
// 0x80 lies just below the first lead range of Shift_JIS, so it stands alone and becomes U+0080.
constexpr Mend kShiftJis[] = {{0x80, 0x80}};

// Lead ranges are consulted only after iconv has refused a sequence, to decide whether one or two
// bytes are dropped. They play no part in decoding valid text.
constexpr LeadRange kLeadsHigh[] = {{0x81, 0xFE}};
constexpr LeadRange kLeadsShiftJis[] = {{0x81, 0x9F}, {0xE0, 0xFC}};
constexpr LeadRange kLeadsEucJp[] = {{0x8E, 0x8F}, {0xA1, 0xFE}};

// UTF-8 must stay first, because utf8() returns element 0. An entry's position also selects its
// slot in high_half, so code must pass references to these elements and not copies. The names have
// to match the encoding column of kLabels exactly, including case, or the label lookup finds
// nothing.
constexpr std::array<Encoding, 40> kEncodings{{
    {"UTF-8", Kind::utf8, nullptr, {}, {}},
    {"IBM866", Kind::single_byte, "IBM866", {}, {}},
    {"ISO-8859-2", Kind::single_byte, "ISO-8859-2", {}, {}},
    {"ISO-8859-3", Kind::single_byte, "ISO-8859-3", {}, {}},
    {"ISO-8859-4", Kind::single_byte, "ISO-8859-4", {}, {}},
    {"ISO-8859-5", Kind::single_byte, "ISO-8859-5", {}, {}},
    {"ISO-8859-6", Kind::single_byte, "ISO-8859-6", {}, {}},
    {"ISO-8859-7", Kind::single_byte, "ISO-8859-7", {}, {}},
    {"ISO-8859-8", Kind::single_byte, "ISO-8859-8", {}, {}},
    {"ISO-8859-8-I", Kind::single_byte, "ISO-8859-8", {}, {}},
    {"ISO-8859-10", Kind::single_byte, "ISO-8859-10", {}, {}},
    {"ISO-8859-13", Kind::single_byte, "ISO-8859-13", {}, {}},
    {"ISO-8859-14", Kind::single_byte, "ISO-8859-14", {}, {}},
    {"ISO-8859-15", Kind::single_byte, "ISO-8859-15", {}, {}},
    {"ISO-8859-16", Kind::single_byte, "ISO-8859-16", {}, {}},
    {"KOI8-R", Kind::single_byte, "KOI8-R", {}, {}},
    {"KOI8-U", Kind::single_byte, "KOI8-U", kKoi8u, {}},
    {"macintosh", Kind::single_byte, "MACINTOSH", kMacintosh, {}},
    {"windows-874", Kind::single_byte, "CP874", kWindows874, {}},
    {"windows-1250", Kind::single_byte, "CP1250", kWindows1250, {}},
    {"windows-1251", Kind::single_byte, "CP1251", kWindows1251, {}},
    {"windows-1252", Kind::single_byte, "CP1252", kWindows1252, {}},
    {"windows-1253", Kind::single_byte, "CP1253", kWindows1253, {}},
    {"windows-1254", Kind::single_byte, "CP1254", kWindows1254, {}},
    {"windows-1255", Kind::single_byte, "CP1255", kWindows1255, {}},
    {"windows-1256", Kind::single_byte, "CP1256", {}, {}},
    {"windows-1257", Kind::single_byte, "CP1257", kWindows1257, {}},
    {"windows-1258", Kind::single_byte, "CP1258", kWindows1258, {}},
    {"x-mac-cyrillic", Kind::single_byte, "MAC-CYRILLIC", kMacCyrillic, {}},
    {"GBK", Kind::multi_byte, "GB18030", kGb18030, kLeadsHigh},
    {"gb18030", Kind::multi_byte, "GB18030", kGb18030, kLeadsHigh},
    {"Big5", Kind::multi_byte, "BIG5-HKSCS", {}, kLeadsHigh},
    {"EUC-JP", Kind::multi_byte, "EUC-JP-MS", {}, kLeadsEucJp},
    {"ISO-2022-JP", Kind::multi_byte, "ISO-2022-JP", {}, {}},
    {"Shift_JIS", Kind::multi_byte, "CP932", kShiftJis, kLeadsShiftJis},
    {"EUC-KR", Kind::multi_byte, "CP949", {}, kLeadsHigh},
    {"replacement", Kind::replacement, nullptr, {}, {}},
    {"UTF-16BE", Kind::utf16be, nullptr, {}, {}},
    {"UTF-16LE", Kind::utf16le, nullptr, {}, {}},
    {"x-user-defined", Kind::x_user_defined, nullptr, {}, {}},
}};

constexpr char32_t kReplacement = 0xFFFD;

// Writes one code point in one to four bytes. U+20AC, for example, takes the three-byte branch:
// 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. Surrogates are not checked for here, so the
// decoders have to replace them first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Standard's UTF-8 decoder: a byte that cannot continue the sequence
// ends it with one U+FFFD and is then read afresh (the maximal subpart rule).
void decode_utf8(std::string& out, std::string_view in) {
  char32_t cp = 0;
  int needed = 0;
  int seen = 0;
  // lower and upper bound the next continuation byte. They are narrower than 0x80..0xBF only for
  // the byte right after certain lead bytes.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned byte = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        cp = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        // After 0xE0 a byte below 0xA0 would be an overlong form, and after 0xED a byte above 0x9F
        // would give a surrogate.
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        cp = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        // After 0xF0 a byte below 0x90 would be overlong, and after 0xF4 a byte above 0x8F would
        // pass U+10FFFF.
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        cp = byte & 0x7;
      } else {
        append_utf8(out, kReplacement);
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, kReplacement);
      // Stepping back makes the loop read this byte again as a possible start: E2 82 41 gives one
      // U+FFFD and then "A". i is at least 1 here, since a sequence is open only after an earlier
      // byte. The state must be reset first, or the same byte would be refused forever.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (byte & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // However many bytes of the unfinished sequence were seen, the end of the text adds a single
  // U+FFFD.
  if (needed != 0) append_utf8(out, kReplacement);
}

// The Standard's UTF-16 decoder: a lone surrogate or an odd last byte is U+FFFD.
void decode_utf16(std::string& out, std::string_view in, bool big_endian) {
  // -1 means that no first half of a code unit is waiting; 0 cannot serve, being a valid byte.
  int lead_byte = -1;
  char32_t lead_surrogate = 0;
  for (char c : in) {
    const unsigned byte = static_cast<unsigned char>(c);
    if (lead_byte < 0) {
      lead_byte = static_cast<int>(byte);
      continue;
    }
    const char32_t unit = big_endian ? (static_cast<unsigned>(lead_byte) << 8) | byte
                                     : static_cast<unsigned>(lead_byte) | (byte << 8);
    lead_byte = -1;
    if (lead_surrogate != 0) {
      const char32_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
        append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // Only the waiting lead is replaced. The current unit carries on below and is judged on its
      // own, so D83D 0041 gives U+FFFD and "A", and a second lead surrogate starts a new pair.
      append_utf8(out, kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // A waiting surrogate and an odd byte together still give just one U+FFFD.
  if (lead_byte >= 0 || lead_surrogate != 0) append_utf8(out, kReplacement);
}

const char32_t* mended(std::span<const Mend> mends, unsigned byte) {
  for (const auto& mend : mends) {
    if (mend.byte == byte) return &mend.code_point;
  }
  return nullptr;
}

// What iconv makes of each byte from 0x80 on, taken one byte at a time so
// that no converter can combine a letter with the mark after it.
using HighHalf = std::array<char32_t, 128>;

HighHalf build_high_half(const Encoding& encoding) {
  HighHalf table;
  // Bytes that iconv refuses, or all of them when no converter can be opened, keep this value
  // unless a mend replaces it.
  table.fill(kReplacement);
  // Naming the byte order keeps glibc from putting a byte order mark before the output, which
  // would upset the four-byte check below.
  const iconv_t cd = iconv_open("UTF-32LE", encoding.iconv_name);
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    for (unsigned byte = 0x80; byte < 0x100; ++byte) {
      char in = static_cast<char>(byte);
      unsigned char out[16] = {};
      char* in_ptr = &in;
      std::size_t in_left = 1;
      char* out_ptr = reinterpret_cast<char*>(out);
      std::size_t out_left = sizeof out;
      // Returns the converter to its initial state, so that nothing from the previous byte, even a
      // refused one, affects this one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) continue;
      // Some converters, such as CP1255 and CP1258, hold a letter back in case a combining mark
      // follows. This call makes them write it out; without it the output would be empty and the
      // letter would end up as U+FFFD.
      if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) continue;
      if (sizeof out - out_left != 4) continue;
      table[byte - 0x80] = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
    }
    iconv_close(cd);
  }
  // Mends come last so that they win over iconv's answer. Their bytes must be 0x80 or above, or
  // the index would wrap around.
  for (const auto& mend : encoding.mends) table[mend.byte - 0x80] = mend.code_point;
  return table;
}

// The index is the entry's distance from the start of kEncodings, so the argument must be an
// element of that array. call_once makes threads that arrive during the build wait for it;
// afterwards the table is only read and needs no lock.
const HighHalf& high_half(const Encoding& encoding) {
  static std::array<HighHalf, kEncodings.size()> tables;
  static std::array<std::once_flag, kEncodings.size()> built;
  const auto index = static_cast<std::size_t>(&encoding - kEncodings.data());
  std::call_once(built[index], [&] { tables[index] = build_high_half(encoding); });
  return tables[index];
}

void decode_single_byte(std::string& out, std::string_view in, const Encoding& encoding) {
  const auto& table = high_half(encoding);
  for (char c : in) {
    const unsigned byte = static_cast<unsigned char>(c);
    append_utf8(out, byte < 0x80 ? byte : table[byte - 0x80]);
  }
}

bool is_lead(const Encoding& encoding, unsigned byte) {
  for (const auto& range : encoding.leads) {
    if (byte >= range.first && byte <= range.last) return true;
  }
  return false;
}

// iconv does the tables; where it stops at a malformed sequence the
// Standard's decoders emit one U+FFFD for a lead byte and the byte after it,
// unless that byte is ASCII, which is then read again on its own.
void decode_multi_byte(std::string& out, std::string_view in, const Encoding& encoding) {
  // Without a converter for the encoding the text is read as UTF-8, so ASCII at least comes
  // through.
  const iconv_t cd = iconv_open("UTF-8", encoding.iconv_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    decode_utf8(out, in);
    return;
  }
  char* in_ptr = const_cast<char*>(in.data());
  std::size_t in_left = in.size();
  std::string chunk(4096, '\0');
  while (in_left > 0) {
    char* out_ptr = chunk.data();
    std::size_t out_left = chunk.size();
    const std::size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // errno is saved at once, before the append below can allocate and change it.
    const int error = r == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(chunk.data(), chunk.size() - out_left);
    // iconv has already moved in_ptr and in_left past what it converted. When the chunk is full
    // (E2BIG) the loop goes on from there with an empty chunk; when all input is used, in_left is
    // 0 and the loop ends.
    if (error == 0 || error == E2BIG) continue;
    if (error == EINVAL) {  // the text ends inside a sequence
      append_utf8(out, kReplacement);
      break;
    }
    const unsigned byte = static_cast<unsigned char>(*in_ptr);
    std::size_t skip = 1;
    // Mends are tried before the malformed case, so 0x80 in GBK becomes U+20AC and not U+FFFD.
    if (const char32_t* cp = mended(encoding.mends, byte)) {
      append_utf8(out, *cp);
    } else {
      append_utf8(out, kReplacement);
      // In Shift_JIS, a refused 0x81 followed by a space drops only the 0x81, and the space
      // survives. Followed by 0xFF, both bytes go under one U+FFFD. An encoding without lead
      // ranges drops one byte at a time.
      if (is_lead(encoding, byte) && in_left > 1 && static_cast<unsigned char>(in_ptr[1]) >= 0x80) skip = 2;
    }
    // The converter keeps its shift state, as the Standard's decoders do.
    in_ptr += skip;
    in_left -= skip;
  }
  {
    char* out_ptr = chunk.data();
    std::size_t out_left = chunk.size();
    // With no input, iconv writes whatever the converter still holds, such as a character that
    // BIG5-HKSCS keeps back to see if a mark follows. Skipping this could lose the last character.
    iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    out.append(chunk.data(), chunk.size() - out_left);
  }
  iconv_close(cd);
}

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// Returns null for an unknown label; otherwise the pointer refers to the constant table, so nobody
// has to free it. Trimming and folding make " UTF-8 " match the entry "utf-8".
const Encoding* encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  std::string folded(label);
  // Folding by hand touches ASCII letters only and does not depend on the locale, as tolower
  // would.
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : kLabels) {
    if (entry.label != folded) continue;
    for (const auto& encoding : kEncodings) {
      if (encoding.name == entry.encoding) return &encoding;
    }
  }
  return nullptr;
}

const Encoding& utf8() { return kEncodings[0]; }

std::string_view name(const Encoding& encoding) { return encoding.name; }

std::string decode(const Encoding& encoding, std::string_view bytes) {
  const Encoding* chosen = &encoding;
  // substr stops at the end of the text, so inputs shorter than a mark simply fail to match. A
  // mark is removed before decoding and does not appear in the output.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    chosen = &utf8();
    bytes.remove_prefix(3);
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    // The result is dereferenced in the switch, so this label and the little-endian one below must
    // stay in kLabels with their entries in kEncodings.
    chosen = encoding_for_label("utf-16be");
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xFF\xFE") {
    chosen = encoding_for_label("utf-16le");
    bytes.remove_prefix(2);
  }
  std::string out;
  // This is only a starting size: one legacy byte can become two or three bytes of UTF-8, and the
  // string then grows.
  out.reserve(bytes.size());
  switch (chosen->kind) {
    case Kind::utf8: decode_utf8(out, bytes); break;
    case Kind::utf16le: decode_utf16(out, bytes, false); break;
    case Kind::utf16be: decode_utf16(out, bytes, true); break;
    case Kind::single_byte: decode_single_byte(out, bytes, *chosen); break;
    case Kind::multi_byte: decode_multi_byte(out, bytes, *chosen); break;
    case Kind::replacement:
      if (!bytes.empty()) append_utf8(out, kReplacement);
      break;
    case Kind::x_user_defined:
      for (char c : bytes) {
        const unsigned byte = static_cast<unsigned char>(c);
        append_utf8(out, byte < 0x80 ? byte : 0xF780 + byte - 0x80);
      }
      break;
  }
  return out;
}

}  // namespace launcher::api_client::text
