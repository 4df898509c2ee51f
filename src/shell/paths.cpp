/*
 * Works out the per-user data directory from the environment, with the account database as the
 * last resort for the home directory. It only computes a path and creates nothing on disk.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace shell {

namespace {

std::optional<std::string> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no hint, so the buffer then starts at 1024 bytes.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles the buffer while it is too small, up to 1 MiB; a further ERANGE then counts as no
    // home.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into `buffer`, so the text is copied before the buffer goes away.
    return std::string(found->pw_dir);
  }
}

std::optional<std::filesystem::path> data_home() {
  // A relative XDG_DATA_HOME would move with the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::optional<std::string> home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    home = account_home();
  }
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share";
}

}  // namespace

support::Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  auto base = data_home();
  if (!base) return support::fail("unknown path");
  // `identifier` must be relative, because joining an absolute path would discard the base.
  return *base / identifier;
}

}  // namespace shell
