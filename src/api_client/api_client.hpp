#pragma once
// The launcher's only network code: the account and build service over HTTP.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app_handle.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"

namespace launcher::api_client {

inline constexpr std::string_view API_BASE = "http://127.0.0.1:8080";
inline constexpr std::string_view BUILD_PLATFORM = "linux";

struct LoginResponse {
  std::string access;
  std::string refresh;
};

struct LatestVersionResponse {
  std::string version;
};

// Where the requests go: the one place that defaults to API_BASE. Only
// tests point it elsewhere.
struct Service {
  std::string base = std::string(API_BASE);
};

boost::asio::awaitable<support::Result<LoginResponse>> login(std::string username_or_email,
                                                             std::string password,
                                                             Service service = {});
boost::asio::awaitable<support::Result<LatestVersionResponse>> latest_version(
    std::string access_token, Service service = {});
// Streams the build archive into a file without a name in `directory`
// (the temporary directory), one "download-progress" event per chunk
// written, and hands back that file, open for reading; it is gone once closed.
boost::asio::awaitable<support::Result<support::FileDescriptor>> download_build_to_file(
    shell::AppHandle& app, std::string access_token, std::filesystem::path directory,
    Service service = {});

}  // namespace launcher::api_client
