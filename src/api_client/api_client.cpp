#include "api_client/api_client.hpp"

namespace launcher::api_client {

using support::fail;

boost::asio::awaitable<support::Result<LoginResponse>> login(std::string, std::string, std::string) {
  co_return fail("the service client is not built yet");
}
boost::asio::awaitable<support::Result<LatestVersionResponse>> latest_version(std::string, std::string) {
  co_return fail("the service client is not built yet");
}
boost::asio::awaitable<support::Result<void>> download_build_to_file(shell::AppHandle&, std::string,
                                                                     std::filesystem::path, std::string) {
  co_return fail("the download is not built yet");
}

}  // namespace launcher::api_client
