// Every record the launcher reads from a file, a reply or the page: whatever
// the bytes, the reader answers, and what it accepts survives a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/records.hpp"
#include "support/json.hpp"

namespace {

void check_tokens_round_trip(std::string_view text) {
  const auto first = support::read_string_record(text, {"access", "refresh"});
  if (!first) return;
  const std::string written = launcher::to_json(launcher::AuthTokens{(*first)[0], (*first)[1]});
  const auto second = support::read_string_record(written, {"access", "refresh"});
  if (!second || *second != *first) std::abort();
}

void check_version_round_trip(std::string_view text) {
  const auto first = support::read_string_record(text, {"version"});
  if (!first) return;
  const std::string written = support::JsonObjectWriter().string("version", (*first)[0]).finish();
  const auto second = support::read_string_record(written, {"version"});
  if (!second || *second != *first) std::abort();
}

void check_page_value(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  const auto tokens = launcher::auth_tokens_from_json(value);
  if (tokens && !(value.is_object() || (value.is_array() && value.size() == 2))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_tokens_round_trip(text);
  check_version_round_trip(text);
  check_page_value(text);
  return 0;
}
