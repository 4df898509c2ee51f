#include "support/io_error.hpp"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>

#include "support/utf8.hpp"

namespace support {

namespace {

// The system's text is in the character set of the locale (a translation
// into German under de_DE.ISO-8859-1, say); the page and every file want
// UTF-8. What cannot be converted is repaired rather than lost.
std::string locale_text_to_utf8(const char* text) {
  const char* charset = nl_langinfo(CODESET);
  const std::string_view raw(text);
  if (charset == nullptr || std::strcmp(charset, "UTF-8") == 0 ||
      std::strcmp(charset, "ANSI_X3.4-1968") == 0) {
    return utf8_lossy(raw);
  }
  iconv_t converter = iconv_open("UTF-8", charset);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value
  if (converter == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(raw);
  std::string out(raw.size() * 4, '\0');
  char* in = const_cast<char*>(raw.data());
  std::size_t in_left = raw.size();
  char* at = out.data();
  std::size_t out_left = out.size();
  const std::size_t done = iconv(converter, &in, &in_left, &at, &out_left);
  iconv_close(converter);
  if (done == static_cast<std::size_t>(-1)) return utf8_lossy(raw);
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

std::string io_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return locale_text_to_utf8(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_io_error() { return io_error_text(errno); }

Failure io_failure(int error_number) { return {io_error_text(error_number), error_number}; }

Failure last_io_failure() { return io_failure(errno); }

}  // namespace support
