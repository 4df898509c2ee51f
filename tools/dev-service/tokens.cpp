/*
 * Keeps a bounded record of SHA-256 digests in two containers that must hold the same entries: a
 * set for lookup and a deque for age. Opening fills both from an optional JSON file, refusing
 * malformed content instead of dropping it. Adding hashes the token, writes the new list out and
 * only then changes memory. Lookups hash the candidate and never touch the file.
 */
#include "tokens.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "util.hpp"

namespace dev_service {

using support::fail;

namespace {

constexpr char MEMBER[] = "access_token_sha256";

// Upper-case hex is refused because sha256_hex yields lower case, so such an entry could never
// match.
bool is_digest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

support::Result<IssuedTokens> IssuedTokens::open(std::optional<std::filesystem::path> file,
                                                 bool fresh) {
  IssuedTokens tokens;
  tokens.file_ = std::move(file);
  if (!tokens.file_) return tokens;
  const std::string where = "tokens file " + tokens.file_->string() + ": ";
  if (fresh) {
    if (auto saved = tokens.save({}); !saved) return saved.failure();
    return tokens;
  }
  std::error_code ec;
  // A false result can also mean the check itself failed; only a clear `ec` means the file is
  // absent.
  if (!std::filesystem::exists(*tokens.file_, ec)) {
    if (ec) return fail(where + ec.message());
    return tokens;
  }
  const auto text = support::read_file_contents(*tokens.file_);
  if (!text) return fail(where + text.error());
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
  // the error below.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  const auto list = doc.is_object() ? doc.find(MEMBER) : doc.end();
  if (list == doc.end() || !list->is_array()) {
    return fail(where + "expected an object with an array `" + MEMBER +
                "` (start with --fresh to replace it)");
  }
  for (const auto& entry : *list) {
    if (!entry.is_string() || !is_digest(entry.get_ref<const std::string&>())) {
      return fail(
          where +
          "holds an entry that is not a SHA-256 digest in hex (start with --fresh to replace it)");
    }
    const auto& digest = entry.get_ref<const std::string&>();
    // A repeated digest is queued once; otherwise evicting one copy would drop it from the set
    // while another stayed queued.
    if (tokens.digests_.insert(digest).second) tokens.order_.push_back(digest);
  }
  while (tokens.order_.size() > LIMIT) {
    tokens.digests_.erase(tokens.order_.front());
    tokens.order_.pop_front();
  }
  return tokens;
}

bool IssuedTokens::contains(std::string_view token) const {
  return digests_.contains(sha256_hex(token));
}

support::Result<void> IssuedTokens::add(std::string_view token) {
  auto digest = sha256_hex(token);
  if (digests_.contains(digest)) return {};
  // Saved before it is recorded, so a failed write leaves both as they were.
  auto order = order_;
  order.push_back(digest);
  if (order.size() > LIMIT) order.pop_front();
  if (auto saved = save(order); !saved) return saved;
  // Equal sizes mean the oldest entry was popped from the copy: 1000 grows to 1001, then returns
  // to 1000. It must leave the set before order_ is overwritten.
  if (order_.size() == order.size()) digests_.erase(order_.front());
  order_ = std::move(order);
  digests_.insert(std::move(digest));
  return {};
}

support::Result<void> IssuedTokens::save(const std::deque<std::string>& order) const {
  if (!file_) return {};
  const nlohmann::json doc{{MEMBER, order}};
  if (auto saved = replace_private_file(*file_, doc.dump(1) + "\n"); !saved) {
    return fail("tokens file " + file_->string() + ": " + saved.error());
  }
  return {};
}

}  // namespace dev_service
