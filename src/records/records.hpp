#pragma once
// The records that cross between the page and the native side.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.hpp"

namespace launcher {

struct AuthTokens {
  std::string access;
  std::string refresh;
  bool operator==(const AuthTokens&) const = default;
};

struct UpdateStatus {
  std::string version;
  bool up_to_date = false;
  bool operator==(const UpdateStatus&) const = default;
};

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

// Compact JSON, members in declaration order.
std::string to_json(const AuthTokens& tokens);
std::string to_json(const UpdateStatus& status);
std::string to_json(const DownloadProgress& progress);

// An argument value from the page: an object with both strings (any order,
// others ignored, neither of the two repeated) or an array of exactly two
// strings, access first. `repeated`: the keys the reader met twice in it.
support::Result<AuthTokens> auth_tokens_from_json(const nlohmann::json& value,
                                                  const std::vector<std::string>& repeated = {});

}  // namespace launcher
