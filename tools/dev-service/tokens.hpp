#pragma once
// The access tokens the service has handed out, known by their SHA-256
// digests only. With a file they outlive the process, so a launcher that
// remembered its session is still let in after the service restarts.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "support/result.hpp"

namespace dev_service {

class IssuedTokens {
 public:
  // The most digests kept; the oldest go first, so the file stays small
  // however long the service is used.
  static constexpr std::size_t LIMIT = 1000;

  // Without a file the tokens live as long as the process. With one, the
  // digests in it are read (a missing file holds none) unless `fresh`, which
  // empties the file at once.
  static support::Result<IssuedTokens> open(std::optional<std::filesystem::path> file, bool fresh);

  bool contains(std::string_view token) const;

  // Records the token and, with a file, saves it before answering; on a
  // failure nothing is recorded.
  support::Result<void> add(std::string_view token);

 private:
  support::Result<void> save(const std::deque<std::string>& order) const;

  std::optional<std::filesystem::path> file_;
  std::deque<std::string> order_;  // oldest first
  std::unordered_set<std::string> digests_;
};

}  // namespace dev_service
