#pragma once
// The service's command line.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/result.hpp"

namespace dev_service {

// The three endpoints by the short names the command line uses for them.
enum class Endpoint { login, latest, download };

struct Options {
  std::uint16_t port = 8080;
  std::filesystem::path accounts;
  std::filesystem::path archive;
  std::string version = "1.0.0";
  // Re-read for every latest-version request, so a running service can
  // publish a new build; wins over `version`.
  std::optional<std::filesystem::path> version_file;
  // Where the digests of issued access tokens are kept across restarts;
  // `fresh_tokens` forgets those of earlier runs.
  std::optional<std::filesystem::path> tokens_file;
  bool fresh_tokens = false;

  // Faults and pacing for tests of the client.
  bool chunked = false;
  std::uint64_t throttle = 0;  // body bytes per second; 0: as fast as the socket takes them
  std::optional<std::uint64_t> break_after;
  std::map<Endpoint, unsigned> forced_status;
  bool stall_after_head = false;

  // --add-account USER EMAIL: store an account (password on standard input) and exit.
  std::optional<std::pair<std::string, std::string>> add_account;
  bool help = false;
};

const char* usage_text();

// Defaults for the paths are those made by the build.
support::Result<Options> parse_options(int argc, char** argv);

}  // namespace dev_service
