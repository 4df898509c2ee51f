// The build archive streamed to a sink, one progress event per run of bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_client/client.hpp"
#include "records/records.hpp"

namespace launcher::api_client::detail {

using support::fail;
using support::FileDescriptor;
using support::Result;

namespace {

constexpr std::string_view LOST_JOB = "background task failed";

// Runs one of the sink's steps on the blocking pool.
template <class T, class Job>
asio::awaitable<Result<T>> on_pool(shell::AppHandle& app, const char* job_name, Job job) {
  std::string name(job_name);
  std::string lost_text(LOST_JOB);
  co_return co_await app.runtime().run_blocking(std::move(name), std::move(job),
                                                std::move(lost_text));
}

// Writes one run and then reports it, without waiting for the next run to
// arrive: a stalled service must not hide bytes already on disk. A failed
// write stops the receiving beside it, which then ends at once.
asio::awaitable<Result<void>> write_run(shell::AppHandle& app, ArchiveSink& sink,
                                        Connection& connection,
                                        std::vector<asio::const_buffer> spans,
                                        DownloadProgress progress) {
  auto job = [&sink, spans = std::move(spans)] { return sink.write(spans); };
  auto written = co_await on_pool<void>(app, "write update archive", std::move(job));
  if (!written) {
    connection.stop_reading();
    co_return written.failure();
  }
  // The page shows progress; a lost event costs nothing else.
  (void)app.emit("download-progress", to_json(progress));
  co_return Result<void>{};
}

// Writes one run while the next is received. Runs on the connection's strand,
// where the write's failure may stop the receiving: Asio's cancellation is
// safe neither against the other side completing at the same moment on
// another worker nor when it crosses to another strand (see
// Connection::strand). The value is the receiving side's error code.
asio::awaitable<Result<error_code>> write_and_receive(shell::AppHandle& app, ArchiveSink& sink,
                                                      std::vector<asio::const_buffer> spans,
                                                      DownloadProgress progress, Reply& reply,
                                                      BodyRun& next) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto pair = write_run(app, sink, *reply.connection, std::move(spans), progress) &&
              next_body_run(reply, next);
  auto [written, received] = co_await std::move(pair);
  if (!written) co_return written.failure();
  co_return received;
}

}  // namespace

asio::awaitable<Result<FileDescriptor>> download_build_to_file(shell::AppHandle& app,
                                                               std::string access_token,
                                                               ArchiveSink& sink, Target target) {
  const std::string path = "/client/download?platform=" + std::string(BUILD_PLATFORM);
  std::optional<std::string> bearer(std::move(access_token));
  auto reply = co_await request(target, path, http::verb::get, std::move(bearer), std::nullopt);
  if (!reply) co_return reply.failure();
  if (!reply->success()) co_return fail(co_await error_body(*reply));
  const std::uint64_t total = reply->parser->content_length().value_or(0);

  auto open_job = [&sink] { return sink.open(); };
  auto opened = co_await on_pool<void>(app, "open update archive", std::move(open_job));
  if (!opened) co_return opened.failure();

  // Each run is written while the next one is received; the writes still
  // follow one another in body order, and a run's event follows its write
  // at once.
  const auto pair_strand = reply->connection->strand();
  std::uint64_t downloaded = 0;
  BodyRun current;
  if (co_await next_body_run(*reply, current)) co_return fail(std::string(DECODE_ERROR));
  while (!current.spans.empty()) {
    BodyRun next;
    downloaded += current.size;
    auto step = write_and_receive(app, sink, current.spans, {downloaded, total}, *reply, next);
    auto on_strand = asio::co_spawn(pair_strand, std::move(step), asio::use_awaitable);
    auto read_error = co_await std::move(on_strand);
    if (!read_error) co_return read_error.failure();
    if (*read_error) co_return fail(std::string(DECODE_ERROR));
    reply->spare = std::move(current.storage);
    current = std::move(next);
  }

  auto finish_job = [&sink] { return sink.finish(); };
  co_return co_await on_pool<FileDescriptor>(app, "finish update archive", std::move(finish_job));
}

}  // namespace launcher::api_client::detail
