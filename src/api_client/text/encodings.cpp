/*
 * Turns bytes in a given character encoding into UTF-8, writing U+FFFD for malformed input instead
 * of failing. A label is resolved to an entry of one constant table, and decode() lets a byte
 * order mark override that entry before its kind picks the decoder. Single-byte encodings go
 * through a 128-entry table built from iconv on first use and then shared by all threads. The
 * multi-byte decoders split the input into sequences themselves and ask iconv about one sequence
 * at a time, after the corrections listed here. Entries are told apart by their address, so
 * callers must pass on the references and pointers handed out here, not copies.
 */
#include "api_client/text/encodings.hpp"

#include <iconv.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/utf8.hpp"

#include "api_client/text/encoding_data.hpp"

namespace launcher::api_client::text {

namespace {

// Where glibc leaves a byte undefined or maps it elsewhere, the Standard's
// index for the encoding says what it is. The windows code pages carry the
// bytes Microsoft left unassigned as the C1 control of the same number.
constexpr Mend KOI8U[] = {{0xAE, 0x045E}, {0xBE, 0x040E}};
constexpr Mend MACINTOSH[] = {{0xC6, 0x2206}, {0xF0, 0xF8FF}};
constexpr Mend MAC_CYRILLIC[] = {{0xFF, 0x20AC}};
constexpr Mend WINDOWS874[] = {{0x81, 0x81}, {0x82, 0x82}, {0x83, 0x83}, {0x84, 0x84}, {0x86, 0x86},
                               {0x87, 0x87}, {0x88, 0x88}, {0x89, 0x89}, {0x8A, 0x8A}, {0x8B, 0x8B},
                               {0x8C, 0x8C}, {0x8D, 0x8D}, {0x8E, 0x8E}, {0x8F, 0x8F}, {0x90, 0x90},
                               {0x98, 0x98}, {0x99, 0x99}, {0x9A, 0x9A}, {0x9B, 0x9B}, {0x9C, 0x9C},
                               {0x9D, 0x9D}, {0x9E, 0x9E}, {0x9F, 0x9F}};
constexpr Mend WINDOWS1250[] = {
    {0x81, 0x81}, {0x83, 0x83}, {0x88, 0x88}, {0x90, 0x90}, {0x98, 0x98}};
constexpr Mend WINDOWS1251[] = {{0x98, 0x98}};
constexpr Mend WINDOWS1252[] = {
    {0x81, 0x81}, {0x8D, 0x8D}, {0x8F, 0x8F}, {0x90, 0x90}, {0x9D, 0x9D}};
constexpr Mend WINDOWS1253[] = {{0x81, 0x81}, {0x88, 0x88}, {0x8A, 0x8A}, {0x8C, 0x8C},
                                {0x8D, 0x8D}, {0x8E, 0x8E}, {0x8F, 0x8F}, {0x90, 0x90},
                                {0x98, 0x98}, {0x9A, 0x9A}, {0x9C, 0x9C}, {0x9D, 0x9D},
                                {0x9E, 0x9E}, {0x9F, 0x9F}};
constexpr Mend WINDOWS1254[] = {{0x81, 0x81}, {0x8D, 0x8D}, {0x8E, 0x8E}, {0x8F, 0x8F},
                                {0x90, 0x90}, {0x9D, 0x9D}, {0x9E, 0x9E}};
// 0xCA is the one entry here that is not a C1 control: it becomes the Hebrew point U+05BA.
constexpr Mend WINDOWS1255[] = {{0x81, 0x81},  {0x8A, 0x8A}, {0x8C, 0x8C}, {0x8D, 0x8D},
                                {0x8E, 0x8E},  {0x8F, 0x8F}, {0x90, 0x90}, {0x9A, 0x9A},
                                {0x9C, 0x9C},  {0x9D, 0x9D}, {0x9E, 0x9E}, {0x9F, 0x9F},
                                {0xCA, 0x05BA}};
constexpr Mend WINDOWS1257[] = {{0x81, 0x81}, {0x83, 0x83}, {0x88, 0x88}, {0x8A, 0x8A},
                                {0x8C, 0x8C}, {0x90, 0x90}, {0x98, 0x98}, {0x9A, 0x9A},
                                {0x9C, 0x9C}, {0x9F, 0x9F}};
constexpr Mend WINDOWS1258[] = {{0x81, 0x81}, {0x8A, 0x8A}, {0x8D, 0x8D},
                                {0x8E, 0x8E}, {0x8F, 0x8F}, {0x90, 0x90},
                                {0x9A, 0x9A}, {0x9D, 0x9D}, {0x9E, 0x9E}};
// Pairs that glibc's BIG5-HKSCS lacks or maps elsewhere.
constexpr PairMend BIG5[] = {
    {0x8E69, 0x7BB8}, {0x8E6F, 0x7C06}, {0x8E7E, 0x7CCE}, {0x8EAB, 0x7DD2}, {0x8EB4, 0x7E1D},
    {0x8ECD, 0x8005}, {0x8ED0, 0x8028}, {0x8F57, 0x83C1}, {0x8F69, 0x84A8}, {0x8F6E, 0x840F},
    {0x8FCB, 0x89A6}, {0x8FCC, 0x89A9}, {0x8FFE, 0x8D77}, {0x906D, 0x90FD}, {0x907A, 0x92B9},
    {0x90DC, 0x975C}, {0x90F1, 0x97FF}, {0x91BF, 0x9F16}, {0x9244, 0x8503}, {0x92AF, 0x5159},
    {0x92B0, 0x515B}, {0x92B1, 0x515D}, {0x92B2, 0x515E}, {0x92C8, 0x936E}, {0x92D1, 0x7479},
    {0x9447, 0x6D67}, {0x94CA, 0x799B}, {0x95D9, 0x9097}, {0x9644, 0x975D}, {0x96ED, 0x701E},
    {0x96FC, 0x5B28}, {0x9B76, 0x7201}, {0x9B78, 0x77D7}, {0x9B7B, 0x7E87}, {0x9BC6, 0x99D6},
    {0x9BDE, 0x91D4}, {0x9BEC, 0x60DE}, {0x9BF6, 0x6FB6}, {0x9C42, 0x8F36}, {0x9C53, 0x4FBB},
    {0x9C62, 0x71DF}, {0x9C68, 0x9104}, {0x9C6B, 0x9DF0}, {0x9C77, 0x83CF}, {0x9CBC, 0x5C10},
    {0x9CBD, 0x79E3}, {0x9CD0, 0x5A67}, {0x9D57, 0x8F0B}, {0x9D5A, 0x7B51}, {0x9DC4, 0x62D0},
    {0x9EA9, 0x6062}, {0x9EEF, 0x75F9}, {0x9EFD, 0x6C4A}, {0x9F60, 0x9B2E}, {0x9F66, 0x9F17},
    {0x9FCB, 0x50ED}, {0x9FD8, 0x5F0C}, {0xA063, 0x880F}, {0xA077, 0x62CE}, {0xA0D5, 0x7468},
    {0xA0DF, 0x7162}, {0xA0E4, 0x7250}, {0xA145, 0x2027}, {0xA14E, 0xFE51}, {0xA15A, 0x2574},
    {0xA1C2, 0x00AF}, {0xA1C3, 0xFFE3}, {0xA1C5, 0x02CD}, {0xA1E3, 0xFF5E}, {0xA1F2, 0x2295},
    {0xA1F3, 0x2299}, {0xA1FE, 0xFF0F}, {0xA240, 0xFF3C}, {0xA241, 0x2215}, {0xA242, 0xFE68},
    {0xA244, 0xFFE5}, {0xA246, 0xFFE0}, {0xA247, 0xFFE1}, {0xA2CC, 0x5341}, {0xA2CE, 0x5345},
    {0xA3C0, 0x2400}, {0xA3C1, 0x2401}, {0xA3C2, 0x2402}, {0xA3C3, 0x2403}, {0xA3C4, 0x2404},
    {0xA3C5, 0x2405}, {0xA3C6, 0x2406}, {0xA3C7, 0x2407}, {0xA3C8, 0x2408}, {0xA3C9, 0x2409},
    {0xA3CA, 0x240A}, {0xA3CB, 0x240B}, {0xA3CC, 0x240C}, {0xA3CD, 0x240D}, {0xA3CE, 0x240E},
    {0xA3CF, 0x240F}, {0xA3D0, 0x2410}, {0xA3D1, 0x2411}, {0xA3D2, 0x2412}, {0xA3D3, 0x2413},
    {0xA3D4, 0x2414}, {0xA3D5, 0x2415}, {0xA3D6, 0x2416}, {0xA3D7, 0x2417}, {0xA3D8, 0x2418},
    {0xA3D9, 0x2419}, {0xA3DA, 0x241A}, {0xA3DB, 0x241B}, {0xA3DC, 0x241C}, {0xA3DD, 0x241D},
    {0xA3DE, 0x241E}, {0xA3DF, 0x241F}, {0xA3E0, 0x2421}, {0xA3E1, 0x20AC}, {0xC6CF, 0x5EF4},
    {0xC6D3, 0x65E0}, {0xC6D5, 0x7676}, {0xC6D7, 0x96B6}, {0xC6DE, 0x3003}, {0xC6DF, 0x4EDD},
    {0xFA5F, 0x5029}, {0xFA66, 0x507D}, {0xFABD, 0x5305}, {0xFAC5, 0x5344}, {0xFAD5, 0x537F},
    {0xFB48, 0x5605}, {0xFBB8, 0x5A77}, {0xFBF3, 0x5E75}, {0xFBF9, 0x5ED0}, {0xFC4F, 0x5F58},
    {0xFC6C, 0x60A4}, {0xFCB9, 0x6490}, {0xFCE2, 0x6674}, {0xFCF1, 0x675E}, {0xFDB7, 0x6C9C},
    {0xFDB8, 0x6E1D}, {0xFDBB, 0x6E2F}, {0xFDF1, 0x716E}, {0xFE52, 0x732A}, {0xFE6F, 0x745C},
    {0xFEAA, 0x74E9}, {0xFEDD, 0x7809},
};
// glibc gives the private-use U+E5E5 here.
constexpr PairMend GB18030[] = {{0xA3A0, 0x3000}};
// glibc's CP949 writes garbage for this unassigned pair.
constexpr PairMend EUC_KR[] = {{0xA2E8, 0xFFFD}};

// Position matters: utf8() returns the first entry, and high_half() uses an entry's index to find
// its cached table. The first field must match the encoding column of LABELS character for
// character, since encoding_for_label() compares the two without folding case. The third is the
// name given to iconv_open and may differ, as with ISO-8859-8-I, which is read through ISO-8859-8.
constexpr std::array<Encoding, 40> ENCODINGS{{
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
    {"KOI8-U", Kind::single_byte, "KOI8-U", KOI8U, {}},
    {"macintosh", Kind::single_byte, "MACINTOSH", MACINTOSH, {}},
    {"windows-874", Kind::single_byte, "CP874", WINDOWS874, {}},
    {"windows-1250", Kind::single_byte, "CP1250", WINDOWS1250, {}},
    {"windows-1251", Kind::single_byte, "CP1251", WINDOWS1251, {}},
    {"windows-1252", Kind::single_byte, "CP1252", WINDOWS1252, {}},
    {"windows-1253", Kind::single_byte, "CP1253", WINDOWS1253, {}},
    {"windows-1254", Kind::single_byte, "CP1254", WINDOWS1254, {}},
    {"windows-1255", Kind::single_byte, "CP1255", WINDOWS1255, {}},
    {"windows-1256", Kind::single_byte, "CP1256", {}, {}},
    {"windows-1257", Kind::single_byte, "CP1257", WINDOWS1257, {}},
    {"windows-1258", Kind::single_byte, "CP1258", WINDOWS1258, {}},
    {"x-mac-cyrillic", Kind::single_byte, "MAC-CYRILLIC", MAC_CYRILLIC, {}},
    {"GBK", Kind::gb18030, "GB18030", {}, GB18030},
    {"gb18030", Kind::gb18030, "GB18030", {}, GB18030},
    {"Big5", Kind::big5, "BIG5-HKSCS", {}, BIG5},
    // JIS X 0208 goes through CP932, whose table is the Standard's; glibc's
    // EUC-JP lacks the NEC and IBM rows. JIS X 0212 comes from its EUC-JP.
    {"EUC-JP", Kind::euc_jp, "EUC-JP", {}, {}},
    {"ISO-2022-JP", Kind::iso_2022_jp, "CP932", {}, {}},
    {"Shift_JIS", Kind::shift_jis, "CP932", {}, {}},
    {"EUC-KR", Kind::euc_kr, "CP949", {}, EUC_KR},
    {"replacement", Kind::replacement, nullptr, {}, {}},
    {"UTF-16BE", Kind::utf16be, nullptr, {}, {}},
    {"UTF-16LE", Kind::utf16le, nullptr, {}, {}},
    {"x-user-defined", Kind::x_user_defined, nullptr, {}, {}},
}};

// Besides being written to the output, this value marks "no character" in the high-half tables and
// in the pair mends.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Writes one code point as one to four bytes. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 |
// 2 and 0x80 | 0x2C give E2 82 AC. Nothing here rejects surrogates or values above U+10FFFF, so a
// caller must pass neither.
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

// The Standard's UTF-8 decoder: one U+FFFD for each maximal ill-formed subpart.
void decode_utf8(std::string& out, std::string_view in) { out += support::utf8_lossy(in); }

// The Standard's UTF-16 decoder: a lone surrogate or an odd last byte is U+FFFD.
void decode_utf16(std::string& out, std::string_view in, bool big_endian) {
  // -1 stands for "no byte waiting", because 0 is a valid first byte of a unit. For the surrogate
  // 0 will do, since a lead surrogate is at least 0xD800.
  int lead_byte = -1;
  char32_t lead_surrogate = 0;
  for (char c : in) {
    const unsigned byte = static_cast<unsigned char>(c);
    if (lead_byte < 0) {
      lead_byte = static_cast<int>(byte);
      continue;
    }
    // The bytes 0x20 0xAC make 0x20AC in big-endian order and 0xAC20 in little-endian order.
    const char32_t unit = big_endian ? (static_cast<unsigned>(lead_byte) << 8) | byte
                                     : static_cast<unsigned>(lead_byte) | (byte << 8);
    lead_byte = -1;
    // A lead surrogate is waiting, so this unit either completes the pair or shows that the lead
    // stands alone.
    if (lead_surrogate != 0) {
      const char32_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is
        // U+1F600.
        append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // Only the lone lead is replaced here. The current unit goes on to the tests below, as it
      // may be an ordinary character or the lead of a new pair.
      append_utf8(out, REPLACEMENT);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, REPLACEMENT);
    } else {
      append_utf8(out, unit);
    }
  }
  // A lead surrogate followed by a single odd byte still gives one U+FFFD, not two.
  if (lead_byte >= 0 || lead_surrogate != 0) append_utf8(out, REPLACEMENT);
}

// What iconv makes of each byte from 0x80 on, taken one byte at a time so
// that no converter can combine a letter with the mark after it.
using HighHalf = std::array<char32_t, 128>;

// Starts with U+FFFD everywhere and overwrites only what iconv converts cleanly. If iconv_open
// fails, the table holds U+FFFD and the mends, and decoding still goes on.
HighHalf build_high_half(const Encoding& encoding) {
  HighHalf table;
  table.fill(REPLACEMENT);
  const iconv_t cd = iconv_open("UTF-32LE", encoding.iconv_name);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    for (unsigned byte = 0x80; byte < 0x100; ++byte) {
      char in = static_cast<char>(byte);
      unsigned char out[16] = {};
      char* in_ptr = &in;
      std::size_t in_left = 1;
      char* out_ptr = reinterpret_cast<char*>(out);
      std::size_t out_left = sizeof out;
      // Puts the converter back in its initial state, so that a byte refused or held back in the
      // last round cannot affect this one.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      // A refused byte keeps the U+FFFD the table was filled with, unless a mend replaces it
      // later.
      if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1))
        continue;
      // A converter for an encoding with combining marks may hold a letter back to see what
      // follows. This call without input makes it write the letter out; without it such letters
      // would look as if they had produced nothing.
      if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1))
        continue;
      // Exactly one UTF-32 unit is accepted, because a table slot holds one code point.
      if (sizeof out - out_left != 4) continue;
      // Assembled byte by byte, so the result does not depend on the machine's byte order. The top
      // byte is widened to char32_t first, so that the shift by 24 cannot reach the sign bit of an
      // int.
      table[byte - 0x80] =
          out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
    }
    iconv_close(cd);
  }
  // Applied last, so that a mend wins over whatever iconv said. Mend bytes must be 0x80 or above,
  // or the index would wrap out of the table.
  for (const auto& mend : encoding.mends) table[mend.byte - 0x80] = mend.code_point;
  return table;
}

// Returns the table of an encoding, building it on the first call. The index comes from pointer
// subtraction, so the argument must be an element of ENCODINGS itself; a copy would give a
// meaningless index.
const HighHalf& high_half(const Encoding& encoding) {
  static std::array<HighHalf, ENCODINGS.size()> tables;
  static std::array<std::once_flag, ENCODINGS.size()> built;
  const auto index = static_cast<std::size_t>(&encoding - ENCODINGS.data());
  // Threads that arrive during the build wait for it to finish. After that the table is only read,
  // so the returned reference can be used without a lock.
  std::call_once(built[index], [&] { tables[index] = build_high_half(encoding); });
  return tables[index];
}

// Each byte stands alone here, so there is no state to carry and nothing to report at the end of
// the input.
void decode_single_byte(std::string& out, std::string_view in, const Encoding& encoding) {
  const auto& table = high_half(encoding);
  for (char c : in) {
    const unsigned byte = static_cast<unsigned char>(c);
    append_utf8(out, byte < 0x80 ? byte : table[byte - 0x80]);
  }
}

// Looks characters up in glibc's table for an encoding, one sequence at a
// time, so that the framing and the error handling stay the Standard's.
class Lookup {
 public:
  // Opening may fail without an exception. The object then still answers for the pairs in its
  // mends and refuses other sequences. A decoder makes its own Lookup for each call, so a
  // conversion descriptor and its state are not shared between threads.
  Lookup(const char* iconv_name, std::span<const PairMend> mends)
      : cd_(iconv_open("UTF-32LE", iconv_name)), mends_(mends) {}
  ~Lookup() {
    if (usable()) iconv_close(cd_);
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // Appends the character the bytes stand for; false when they stand for none.
  bool append(std::string& out, std::initializer_list<unsigned> bytes) {
    // Mends come before iconv because some of them correct pairs that iconv does convert, only
    // differently. With the Big5 mends, 0xA3 0xE1 forms the key 0xA3E1 and gives U+20AC without
    // asking iconv.
    if (bytes.size() == 2) {
      const auto pair = static_cast<std::uint16_t>(bytes.begin()[0] << 8 | bytes.begin()[1]);
      for (const auto& mend : mends_) {
        if (mend.bytes != pair) continue;
        // Reported as not found instead of being written, so that the caller's own error path
        // writes the single U+FFFD and decides whether the trail byte is read again.
        if (mend.code_point == REPLACEMENT) return false;
        append_utf8(out, mend.code_point);
        return true;
      }
    }
    if (!usable()) return false;
    // Room for the longest sequence passed in, the four bytes of gb18030. A longer list would
    // overrun it.
    char in[4];
    std::size_t in_left = 0;
    for (unsigned b : bytes) in[in_left++] = static_cast<char>(b);
    unsigned char units[16];
    char* in_ptr = in;
    char* out_ptr = reinterpret_cast<char*>(units);
    std::size_t out_left = sizeof units;
    // Each lookup starts from the initial state, so an earlier sequence that failed leaves nothing
    // behind.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) ||
        in_left != 0)
      return false;
    // Brings out a character the converter is holding back because the next one might combine with
    // it. Nothing has been appended to the output yet, so a failure here leaves it unchanged.
    if (iconv(cd_, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1))
      return false;
    // One sequence may stand for more than one code point: Big5's 0x88 0x62 is U+00CA followed by
    // U+0304. So the units are counted and appended in turn.
    const std::size_t produced = (sizeof units - out_left) / 4;
    if (produced == 0) return false;
    for (std::size_t i = 0; i < produced; ++i) {
      const unsigned char* u = units + 4 * i;
      append_utf8(out, u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<char32_t>(u[3]) << 24));
    }
    return true;
  }

 private:
  bool usable() const {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value
    return cd_ != reinterpret_cast<iconv_t>(-1);
  }
  iconv_t cd_;
  std::span<const PairMend> mends_;
};

// The input as the Standard's decoders read it: bytes can be put back, and
// the end is a value of its own.
class Queue {
 public:
  // Lies outside 0 to 255, so the range tests in the decoders are false for it and it cannot pass
  // for a byte.
  static constexpr int END = -1;
  explicit Queue(std::string_view in) : in_(in) {}
  int next() {
    // Bytes put back are served before the rest of the input, the last one pushed coming first.
    if (!back_.empty()) {
      const int b = back_.back();
      back_.pop_back();
      return b;
    }
    // The cast keeps bytes from 0x80 up positive where char is signed; otherwise 0xFF would read
    // as END. Once the input is used up, further calls go on returning END.
    if (pos_ < in_.size()) return static_cast<unsigned char>(in_[pos_++]);
    return END;
  }
  // Put back in reading order: prepend({a, b}) makes a come next.
  void prepend(std::initializer_list<int> bytes) {
    // Pushed from last to first because back_ is popped from its end: for {a, b}, b goes in first
    // and a comes out first.
    for (auto it = bytes.end(); it != bytes.begin();) back_.push_back(*--it);
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<int> back_;
};

bool in_range(int b, int first, int last) { return b >= first && b <= last; }
bool is_ascii(int b) { return in_range(b, 0x00, 0x7F); }

// Handles sequences of one, two and four bytes, and serves both GBK and gb18030. The three
// variables hold the bytes seen so far, with 0 for none; that is unambiguous because the bytes
// stored are 0x30 or above. The furthest one set tells which byte of the sequence is expected, so
// they are tested from third to first.
void decode_gb18030(std::string& out, std::string_view in, const Encoding& encoding) {
  Lookup lookup(encoding.iconv_name, encoding.pair_mends);
  Queue queue(in);
  int first = 0, second = 0, third = 0;
  for (;;) {
    const int byte = queue.next();
    if (byte == Queue::END) {
      // An unfinished sequence gives one U+FFFD, whether one, two or three of its bytes had
      // arrived.
      if (first != 0 || second != 0 || third != 0) append_utf8(out, REPLACEMENT);
      return;
    }
    if (third != 0) {
      if (!in_range(byte, 0x30, 0x39)) {
        // Only the first byte counts as the error; the others are read again. 81 30 81 41 gives
        // U+FFFD, then the digit 0, and then 81 41 is tried as a pair.
        queue.prepend({second, third, byte});
        first = second = third = 0;
        append_utf8(out, REPLACEMENT);
        continue;
      }
      // The framing is right, but the lookup may still refuse the number. The four bytes are then
      // consumed together and give one U+FFFD.
      const bool found =
          lookup.append(out, {unsigned(first), unsigned(second), unsigned(third), unsigned(byte)});
      first = second = third = 0;
      if (!found) append_utf8(out, REPLACEMENT);
      continue;
    }
    if (second != 0) {
      if (in_range(byte, 0x81, 0xFE)) {
        third = byte;
      } else {
        // As with a bad fourth byte, the digit and this byte are read again: 81 30 41 gives
        // U+FFFD, 0 and A.
        queue.prepend({second, byte});
        first = second = 0;
        append_utf8(out, REPLACEMENT);
      }
      continue;
    }
    if (first != 0) {
      // A digit can only be the second byte of a four-byte sequence, because trail bytes of a pair
      // start at 0x40.
      if (in_range(byte, 0x30, 0x39)) {
        second = byte;
        continue;
      }
      const int lead = first;
      first = 0;
      // 0x7F and 0xFF are not trail bytes, so they reach the error path without a lookup.
      if ((in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFE)) &&
          lookup.append(out, {unsigned(lead), unsigned(byte)})) {
        continue;
      }
      // An ASCII byte after a bad lead keeps its own meaning: 81 20 gives U+FFFD and a space. A
      // byte above 0x7F is consumed with its lead, so 81 FF gives a single U+FFFD.
      if (is_ascii(byte)) queue.prepend({byte});
      append_utf8(out, REPLACEMENT);
      continue;
    }
    if (is_ascii(byte)) {
      out.push_back(static_cast<char>(byte));
    } else if (byte == 0x80) {
      // A lone 0x80 is the euro sign here, not the start of a sequence.
      append_utf8(out, 0x20AC);
    } else if (byte == 0xFF) {
      append_utf8(out, REPLACEMENT);
    } else {
      first = byte;
    }
  }
}

// Big5, EUC-KR and Shift_JIS share one shape: a lead byte and a trail byte
// from given ranges; a trail that is ASCII is read again after the error.
template <class IsLead, class IsTrail, class Single>
void decode_double_byte(std::string& out, std::string_view in, const Encoding& encoding,
                        IsLead is_lead, IsTrail is_trail, Single single) {
  Lookup lookup(encoding.iconv_name, encoding.pair_mends);
  Queue queue(in);
  // 0 means that no lead is waiting; the lead ranges passed in must therefore leave 0 out.
  int lead = 0;
  for (;;) {
    const int byte = queue.next();
    if (byte == Queue::END) {
      if (lead != 0) append_utf8(out, REPLACEMENT);
      return;
    }
    if (lead != 0) {
      const int l = lead;
      lead = 0;
      // A trail in range may still form an unassigned pair, so both failures end in the same error
      // path. In Big5, A4 20 fails the range test and gives U+FFFD and then a space.
      if (is_trail(byte) && lookup.append(out, {unsigned(l), unsigned(byte)})) continue;
      if (is_ascii(byte)) queue.prepend({byte});
      append_utf8(out, REPLACEMENT);
      continue;
    }
    if (is_lead(byte)) {
      lead = byte;
      continue;
    }
    // single() sees only bytes that is_lead has turned down, and must give U+FFFD for those that
    // stand for nothing.
    append_utf8(out, single(byte));
  }
}

char32_t ascii_or_error(int byte) {
  return is_ascii(byte) ? static_cast<char32_t>(byte) : REPLACEMENT;
}

// The trail ranges leave a gap from 0x7F to 0xA0; a lead followed by a byte in it gives one
// U+FFFD.
void decode_big5(std::string& out, std::string_view in, const Encoding& encoding) {
  decode_double_byte(
      out, in, encoding, [](int b) { return in_range(b, 0x81, 0xFE); },
      [](int b) { return in_range(b, 0x40, 0x7E) || in_range(b, 0xA1, 0xFE); }, ascii_or_error);
}

// The trail range is one unbroken span, wider than the pairs that exist; the lookup turns down the
// unassigned ones.
void decode_euc_kr(std::string& out, std::string_view in, const Encoding& encoding) {
  decode_double_byte(
      out, in, encoding, [](int b) { return in_range(b, 0x81, 0xFE); },
      [](int b) { return in_range(b, 0x41, 0xFE); }, ascii_or_error);
}

void decode_shift_jis(std::string& out, std::string_view in, const Encoding& encoding) {
  decode_double_byte(
      out, in, encoding, [](int b) { return in_range(b, 0x81, 0x9F) || in_range(b, 0xE0, 0xFC); },
      [](int b) { return in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFC); },
      [](int b) -> char32_t {
        // Unlike in the other two encodings, some bytes above ASCII are characters by themselves.
        // 0x80 stays U+0080, and 0xA1 to 0xDF are the half-width katakana in order, so 0xB1 gives
        // 0xFF61 + 0x10 = U+FF71.
        if (is_ascii(b) || b == 0x80) return static_cast<char32_t>(b);
        if (in_range(b, 0xA1, 0xDF)) return static_cast<char32_t>(0xFF61 - 0xA1 + b);
        return REPLACEMENT;
      });
}

// A JIS X 0208 row and cell (each from 0) through CP932, whose table agrees
// with the Standard's.
bool append_jis0208(std::string& out, Lookup& cp932, int row, int cell) {
  // CP932 packs two rows of 94 cells under one lead byte, hence the split by 188. For the EUC-JP
  // bytes A4 A2 the row is 3 and the cell 1, so the pointer is 283, lead 1 and trail 95; these
  // become 0x82 0xA0, which is U+3042.
  const int pointer = row * 94 + cell;
  const int lead = pointer / 188;
  const int trail = pointer % 188;
  // The offsets step over bytes that cannot occur in those places. Leads run from 0x81 to 0x9F and
  // go on at 0xE0, and trails skip 0x7F: trail 0x3E becomes 0x7E and trail 0x3F becomes 0x80.
  return cp932.append(out, {unsigned(lead + (lead < 0x1F ? 0x81 : 0xC1)),
                            unsigned(trail + (trail < 0x3F ? 0x40 : 0x41))});
}

void decode_euc_jp(std::string& out, std::string_view in, const Encoding& encoding) {
  Lookup cp932("CP932", {});
  Lookup jis0212(encoding.iconv_name, {});
  Queue queue(in);
  int lead = 0;
  // True only between the second and third byte of a sequence that began with 0x8F. While it is
  // set, lead holds the second byte, so the end-of-input test on lead covers this case too.
  bool x0212 = false;
  for (;;) {
    const int byte = queue.next();
    if (byte == Queue::END) {
      if (lead != 0) append_utf8(out, REPLACEMENT);
      return;
    }
    // 0x8E announces one half-width katakana: 8E B1 gives U+FF71.
    if (lead == 0x8E && in_range(byte, 0xA1, 0xDF)) {
      lead = 0;
      append_utf8(out, static_cast<char32_t>(0xFF61 - 0xA1 + byte));
      continue;
    }
    // The second byte takes the place of 0x8F in lead. It is at least 0xA1, so the next round goes
    // past this test and the one above and reaches the general case.
    if (lead == 0x8F && in_range(byte, 0xA1, 0xFE)) {
      x0212 = true;
      lead = byte;
      continue;
    }
    if (lead != 0) {
      const int l = lead;
      lead = 0;
      bool found = false;
      // This also catches 0x8E or 0x8F followed by an unfitting byte: neither lies in the lead
      // range, so found stays false.
      if (in_range(l, 0xA1, 0xFE) && in_range(byte, 0xA1, 0xFE)) {
        found = x0212 ? jis0212.append(out, {0x8F, unsigned(l), unsigned(byte)})
                      : append_jis0208(out, cp932, l - 0xA1, byte - 0xA1);
      }
      // Cleared on failure as well as on success, or the next two-byte character would be looked
      // up in the wrong set.
      x0212 = false;
      if (found) continue;
      if (is_ascii(byte)) queue.prepend({byte});
      append_utf8(out, REPLACEMENT);
      continue;
    }
    if (is_ascii(byte)) {
      out.push_back(static_cast<char>(byte));
    } else if (byte == 0x8E || byte == 0x8F || in_range(byte, 0xA1, 0xFE)) {
      lead = byte;
    } else {
      append_utf8(out, REPLACEMENT);
    }
  }
}

// The Standard's ISO-2022-JP decoder, state for state.
void decode_iso_2022_jp(std::string& out, std::string_view in, const Encoding& encoding) {
  enum class State { ascii, roman, katakana, lead_byte, trail_byte, escape_start, escape };
  Lookup cp932(encoding.iconv_name, {});
  Queue queue(in);
  State state = State::ascii;
  // The character set chosen by the last valid escape. A broken escape falls back to it.
  State output_state = State::ascii;
  int lead = 0;
  // True from a valid escape until the next character or error. It starts as false, so an escape
  // at the very start of the text is not an error.
  bool output = false;
  const auto error = [&] { append_utf8(out, REPLACEMENT); };
  for (;;) {
    const int byte = queue.next();
    switch (state) {
      case State::ascii:
      case State::roman:
        if (byte == 0x1B) {
          state = State::escape_start;
          break;
        }
        if (byte == Queue::END) return;
        output = false;
        // The Roman set differs from ASCII in two places: 0x5C is the yen sign and 0x7E the
        // overline.
        if (state == State::roman && byte == 0x5C) {
          append_utf8(out, 0xA5);
        } else if (state == State::roman && byte == 0x7E) {
          append_utf8(out, 0x203E);
        } else if (is_ascii(byte) && byte != 0x0E && byte != 0x0F) {
          out.push_back(static_cast<char>(byte));
        } else {
          error();
        }
        break;
      case State::katakana:
        if (byte == 0x1B) {
          state = State::escape_start;
          break;
        }
        if (byte == Queue::END) return;
        output = false;
        // The seven-bit form of the half-width katakana: 0x31 gives 0xFF61 + 0x10 = U+FF71.
        if (in_range(byte, 0x21, 0x5F)) {
          append_utf8(out, static_cast<char32_t>(0xFF61 - 0x21 + byte));
        } else {
          error();
        }
        break;
      case State::lead_byte:
        if (byte == 0x1B) {
          state = State::escape_start;
          break;
        }
        if (byte == Queue::END) return;
        output = false;
        if (in_range(byte, 0x21, 0x7E)) {
          lead = byte;
          state = State::trail_byte;
        } else {
          error();
        }
        break;
      case State::trail_byte:
        if (byte == 0x1B) {
          // The escape cuts a pair in half. The lost lead gives one U+FFFD, and the escape is
          // still honoured.
          state = State::escape_start;
          error();
          break;
        }
        // Set before the trail is examined, so a bad trail also ends the pair. Such a byte is
        // consumed with its lead and not read again, even if it is ASCII.
        state = State::lead_byte;
        if (in_range(byte, 0x21, 0x7E)) {
          if (!append_jis0208(out, cp932, lead - 0x21, byte - 0x21)) error();
          break;
        }
        // Puts the end back so that the lead_byte state meets it and returns, after the one U+FFFD
        // for the unfinished pair.
        if (byte == Queue::END) queue.prepend({byte});
        error();
        break;
      case State::escape_start:
        if (byte == 0x24 || byte == 0x28) {
          lead = byte;
          state = State::escape;
          break;
        }
        // Only the escape byte is the error. The byte after it is read again in the set in force,
        // so ESC A in ASCII gives U+FFFD and A. This may also be END, on which that state returns.
        queue.prepend({byte});
        output = false;
        state = output_state;
        error();
        break;
      case State::escape: {
        const int l = lead;
        lead = 0;
        std::optional<State> chosen;
        if (l == 0x28 && byte == 0x42) chosen = State::ascii;
        if (l == 0x28 && byte == 0x4A) chosen = State::roman;
        if (l == 0x28 && byte == 0x49) chosen = State::katakana;
        if (l == 0x24 && (byte == 0x40 || byte == 0x42)) chosen = State::lead_byte;
        if (chosen) {
          state = output_state = *chosen;
          // Two escapes in a row with nothing between them are an error.
          if (std::exchange(output, true)) error();
          break;
        }
        // Both bytes after the escape are read again as text: ESC ( X in ASCII gives U+FFFD, an
        // opening bracket and X.
        queue.prepend({l, byte});
        output = false;
        state = output_state;
        error();
        break;
      }
    }
  }
}

bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

// Finds the encoding for a label, ignoring surrounding ASCII whitespace and ASCII case, so " UTF-8
// " and "utf-8" are the same. An unknown or blank label gives null, which the caller must check.
// The result points into ENCODINGS, as high_half() requires.
const Encoding* encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  std::string folded(label);
  // Folds A to Z by hand, so the result does not depend on the locale. The labels in the table
  // must be lower case to be found.
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : LABELS) {
    if (entry.label != folded) continue;
    for (const auto& encoding : ENCODINGS) {
      if (encoding.name == entry.encoding) return &encoding;
    }
  }
  return nullptr;
}

const Encoding& utf8() { return ENCODINGS[0]; }

std::string_view name(const Encoding& encoding) { return encoding.name; }

// Decodes the whole text in one go, with no state kept between calls, so a text must not be passed
// in pieces: a character split between two calls would come out as errors.
std::string decode(const Encoding& encoding, std::string_view bytes) {
  const Encoding* chosen = &encoding;
  // A byte order mark outranks the encoding passed in and is dropped from the output. On input
  // shorter than the mark, substr gives what there is and the comparison fails.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    chosen = &utf8();
    bytes.remove_prefix(3);
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    // LABELS must keep this label and the little-endian one below, since the result is
    // dereferenced in the switch.
    chosen = encoding_for_label("utf-16be");
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xFF\xFE") {
    chosen = encoding_for_label("utf-16le");
    bytes.remove_prefix(2);
  }
  std::string out;
  // A starting size that suits ASCII. The output may outgrow it, as one byte above 0x7F can become
  // three bytes of UTF-8.
  out.reserve(bytes.size());
  // There is no default case: a new Kind needs a case of its own here, or its text would come out
  // empty.
  switch (chosen->kind) {
    case Kind::utf8:
      decode_utf8(out, bytes);
      break;
    case Kind::utf16le:
      decode_utf16(out, bytes, false);
      break;
    case Kind::utf16be:
      decode_utf16(out, bytes, true);
      break;
    case Kind::single_byte:
      decode_single_byte(out, bytes, *chosen);
      break;
    case Kind::gb18030:
      decode_gb18030(out, bytes, *chosen);
      break;
    case Kind::big5:
      decode_big5(out, bytes, *chosen);
      break;
    case Kind::euc_jp:
      decode_euc_jp(out, bytes, *chosen);
      break;
    case Kind::iso_2022_jp:
      decode_iso_2022_jp(out, bytes, *chosen);
      break;
    case Kind::shift_jis:
      decode_shift_jis(out, bytes, *chosen);
      break;
    case Kind::euc_kr:
      decode_euc_kr(out, bytes, *chosen);
      break;
    case Kind::replacement:
      if (!bytes.empty()) append_utf8(out, REPLACEMENT);
      break;
    case Kind::x_user_defined:
      for (char c : bytes) {
        const unsigned byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up keep their order in the private-use area: 0x80 gives U+F780 and 0xFF
        // gives U+F7FF, so the original bytes can be recovered from the text.
        append_utf8(out, byte < 0x80 ? byte : 0xF780 + byte - 0x80);
      }
      break;
  }
  return out;
}

}  // namespace launcher::api_client::text
