/*
 * Turns the account and build service's operations into HTTP exchanges, and their replies into
 * records or an error text. The public functions at the end wrap a Service's base address in a
 * Target and await the detail versions, which also accept another source of connections. Login and
 * version lookup pass through request, success_body and record_of in that order, and a failure in
 * one step travels unchanged through the later ones. The download shares request but streams its
 * body to a sink instead of reading it whole.
 */
#include "api_client/api_client.hpp"

#include "api_client/client.hpp"
#include "support/json.hpp"

namespace launcher::api_client {

using support::fail;

namespace detail {

asio::awaitable<support::Result<Reply>> request(const Target& target, std::string_view path,
                                                http::verb method,
                                                std::optional<std::string> bearer_token,
                                                std::optional<std::string> json_body) {
  auto url = parse_url(target.base + std::string(path));
  if (!url) co_return fail("builder error");
  Request message{method, std::move(*url), std::move(bearer_token), std::move(json_body)};
  // The target is const here, so its connection maker is copied before being moved into send.
  MakeConnection make_connection = target.make_connection;
  co_return co_await send(std::move(message), std::move(make_connection));
}

namespace {

// A success reply's body, read whole.
asio::awaitable<support::Result<std::string>> success_body(support::Result<Reply> reply) {
  if (!reply) co_return reply.failure();
  if (!reply->success()) co_return fail(co_await error_body(*reply));
  auto body = co_await read_body(*reply, RECORD_BODY_LIMIT, Beyond::fail);
  // Any failure to read the body gets the same text as a malformed record, so callers cannot tell
  // the two apart.
  if (!body) co_return fail(std::string(DECODE_ERROR));
  co_return std::move(*body);
}

// The callers take the values by position, so the order of the keys matters: with {"access",
// "refresh"}, element 0 is the access token.
support::Result<std::vector<std::string>> record_of(support::Result<std::string> body,
                                                    std::initializer_list<std::string_view> keys) {
  if (!body) return body.failure();
  auto record = support::read_string_record(*body, keys);
  if (!record) return fail(std::string(DECODE_ERROR));
  return record;
}

}  // namespace

asio::awaitable<support::Result<LoginResponse>> login(std::string username_or_email,
                                                      std::string password, Target target) {
  auto body = support::JsonObjectWriter()
                  .string("password", password)
                  .string("usernameOrEmail", username_or_email)
                  .finish();
  std::optional<std::string> json(std::move(body));
  auto reply =
      co_await request(target, "/auth/login", http::verb::post, std::nullopt, std::move(json));
  auto text = co_await success_body(std::move(reply));
  auto record = record_of(std::move(text), {"access", "refresh"});
  if (!record) co_return record.failure();
  co_return LoginResponse{std::move((*record)[0]), std::move((*record)[1])};
}

asio::awaitable<support::Result<LatestVersionResponse>> latest_version(std::string access_token,
                                                                       Target target) {
  // Even an empty token makes an engaged optional, unlike the nullopt that login passes.
  std::optional<std::string> bearer(std::move(access_token));
  auto reply =
      co_await request(target, "/client/latest", http::verb::get, std::move(bearer), std::nullopt);
  auto text = co_await success_body(std::move(reply));
  auto record = record_of(std::move(text), {"version"});
  if (!record) co_return record.failure();
  co_return LatestVersionResponse{std::move((*record)[0])};
}

}  // namespace detail

boost::asio::awaitable<support::Result<LoginResponse>> login(std::string username_or_email,
                                                             std::string password,
                                                             Service service) {
  // Only the base is given, so make_connection keeps its default, network_connection.
  detail::Target target{std::move(service.base)};
  co_return co_await detail::login(std::move(username_or_email), std::move(password),
                                   std::move(target));
}

boost::asio::awaitable<support::Result<LatestVersionResponse>> latest_version(
    std::string access_token, Service service) {
  detail::Target target{std::move(service.base)};
  co_return co_await detail::latest_version(std::move(access_token), std::move(target));
}

boost::asio::awaitable<support::Result<support::FileDescriptor>> download_build_to_file(
    shell::AppHandle& app, std::string access_token, std::filesystem::path directory,
    Service service) {
  detail::Target target{std::move(service.base)};
  // Lives in this frame, so that a failed download's partial file is gone
  // by the time the caller hears of it.
  detail::FileSink sink(std::move(directory));
  // Awaited here rather than handed on, because the download holds a reference to the sink in this
  // frame.
  co_return co_await detail::download_build_to_file(app, std::move(access_token), sink,
                                                    std::move(target));
}

}  // namespace launcher::api_client
