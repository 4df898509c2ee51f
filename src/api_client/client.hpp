#pragma once
// The operations with what only tests change: the service's base address,
// where the connections come from and where the archive goes.

#include "api_client/api_client.hpp"
#include "api_client/archive_sink.hpp"
#include "api_client/http.hpp"

namespace launcher::api_client::detail {

struct Target {
  std::string base;
  MakeConnection make_connection = network_connection;
};

asio::awaitable<support::Result<LoginResponse>> login(std::string username_or_email,
                                                      std::string password, Target target);
asio::awaitable<support::Result<LatestVersionResponse>> latest_version(std::string access_token,
                                                                       Target target);
// Writes the archive to `sink`, which must outlive the download, and hands
// back what its finish() gave.
asio::awaitable<support::Result<support::FileDescriptor>> download_build_to_file(
    shell::AppHandle& app, std::string access_token, ArchiveSink& sink, Target target);

// The reply to a request for `path` below the base, or the client's error text.
asio::awaitable<support::Result<Reply>> request(const Target& target, std::string_view path,
                                                http::verb method,
                                                std::optional<std::string> bearer_token,
                                                std::optional<std::string> json_body);

inline constexpr std::string_view DECODE_ERROR = "error decoding response body";

}  // namespace launcher::api_client::detail
