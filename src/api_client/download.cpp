// The build archive streamed to a file, one progress event per run of bytes.
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_client/client.hpp"
#include "records/records.hpp"
#include "support/fd.hpp"
#include "support/io_error.hpp"
#include "support/temporary_file.hpp"

namespace launcher::api_client::detail {

using support::fail;
using support::Result;

namespace {

constexpr std::string_view kLostJob = "background task failed";

// What the seam makes a file job do instead of its work.
enum class Injected { nothing, failure, write_zero };

Injected injected(Seam* seam, Step step) {
  if (!fail_here(seam, step)) return Injected::nothing;
  return step == Step::write_file && seam->write_zero ? Injected::write_zero : Injected::failure;
}

using support::FileDescriptor;

// The temporary directory is shared with other accounts: the archive goes
// into a file that has no name there (see support/temporary_file.hpp).
Result<int> open_archive(const std::filesystem::path& dir, Injected fault) {
  if (fault != Injected::nothing) return fail(support::io_error_text(EACCES));
  auto file = support::anonymous_file(dir, "korrin-update-");
  if (!file) return file.failure();
  return file->release();
}

Result<bool> write_spans(int fd, std::vector<asio::const_buffer> spans, Injected fault) {
  if (fault == Injected::write_zero) return fail("write zero");
  if (fault == Injected::failure) return fail(support::io_error_text(ENOSPC));
  std::size_t next = 0;
  std::size_t offset = 0;  // into spans[next]
  std::vector<iovec> iov;
  while (next < spans.size()) {
    iov.clear();
    for (std::size_t i = next; i < spans.size() && iov.size() < IOV_MAX; ++i) {
      const std::size_t skip = i == next ? offset : 0;
      iov.push_back({const_cast<char*>(static_cast<const char*>(spans[i].data())) + skip,
                     spans[i].size() - skip});
    }
    const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(support::last_io_error());
    }
    if (n == 0) return fail("write zero");
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = spans[next].size() - offset;
      if (left < rest) {
        offset += left;
        left = 0;
      } else {
        left -= rest;
        ++next;
        offset = 0;
      }
    }
  }
  return true;
}

// The file stays open for the extraction, so what closing it would report
// (a network file system's late write error) is asked of a duplicate.
Result<bool> finish_file(int fd, Injected fault) {
  const int copy = ::dup(fd);
  if (copy < 0) return fail(support::last_io_error());
  const int result = ::close(copy);
  if (fault != Injected::nothing) return fail(support::io_error_text(EIO));
  // Linux releases the descriptor even when close reports EINTR.
  if (result != 0 && errno != EINTR) return fail(support::last_io_error());
  return true;
}

// Runs a file job on the blocking pool; the seam may make the job itself go missing.
template <class T, class Job>
asio::awaitable<Result<T>> on_pool(shell::AppHandle& app, Seam* seam, const char* job_name,
                                   Job job) {
  const bool lose = fail_here(seam, Step::pool_job);
  auto run = [lose, job = std::move(job)]() mutable -> Result<T> {
    if (lose) throw std::runtime_error("lost");
    return job();
  };
  std::string name(job_name);
  std::string lost_text(kLostJob);
  co_return co_await app.runtime().run_blocking(std::move(name), std::move(run),
                                                std::move(lost_text));
}

// Writes one run and then reports it, without waiting for the next run to
// arrive: a stalled service must not hide bytes already on disk. A failed
// write stops the receiving beside it, which then ends at once.
asio::awaitable<Result<void>> write_run(shell::AppHandle& app, Seam* seam, Connection& connection,
                                        int fd, std::vector<asio::const_buffer> spans,
                                        DownloadProgress progress) {
  const Injected fault = injected(seam, Step::write_file);
  auto job = [fd, spans = std::move(spans), fault] { return write_spans(fd, spans, fault); };
  auto written = co_await on_pool<bool>(app, seam, "write update archive", std::move(job));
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
asio::awaitable<Result<error_code>> write_and_receive(shell::AppHandle& app, Seam* seam, int fd,
                                                      std::vector<asio::const_buffer> spans,
                                                      DownloadProgress progress, Reply& reply,
                                                      BodyRun& next) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto pair = write_run(app, seam, *reply.connection, fd, std::move(spans), progress) &&
              next_body_run(reply, next);
  auto [written, received] = co_await std::move(pair);
  if (!written) co_return written.failure();
  co_return received;
}

}  // namespace

asio::awaitable<Result<FileDescriptor>> download_build_to_file(shell::AppHandle& app,
                                                               std::string access_token,
                                                               std::filesystem::path directory,
                                                               Target target) {
  Seam* seam = target.seam;
  const std::string path = "/client/download?platform=" + std::string(BUILD_PLATFORM);
  std::optional<std::string> bearer(std::move(access_token));
  auto reply = co_await request(target, path, http::verb::get, std::move(bearer), std::nullopt);
  if (!reply) co_return reply.failure();
  if (!reply->success()) co_return fail(co_await error_body(*reply));
  const std::uint64_t total = reply->parser->content_length().value_or(0);

  const Injected open_fault = injected(seam, Step::open_file);
  auto open_job = [directory, open_fault] { return open_archive(directory, open_fault); };
  auto opened = co_await on_pool<int>(app, seam, "open update archive", std::move(open_job));
  if (!opened) co_return opened.failure();
  FileDescriptor file(*opened);

  // Each run is written while the next one is received; the writes still
  // follow one another in body order, and a run's event follows its write
  // at once.
  const auto pair_strand = reply->connection->strand();
  std::uint64_t downloaded = 0;
  BodyRun current;
  if (co_await next_body_run(*reply, current)) co_return fail(std::string(kDecodeError));
  while (!current.spans.empty()) {
    BodyRun next;
    downloaded += current.size;
    auto step =
        write_and_receive(app, seam, file.get(), current.spans, {downloaded, total}, *reply, next);
    auto on_strand = asio::co_spawn(pair_strand, std::move(step), asio::use_awaitable);
    auto read_error = co_await std::move(on_strand);
    if (!read_error) co_return read_error.failure();
    if (*read_error) co_return fail(std::string(kDecodeError));
    reply->spare = std::move(current.storage);
    current = std::move(next);
  }

  const Injected close_fault = injected(seam, Step::close_file);
  auto finish_job = [fd = file.get(), close_fault] { return finish_file(fd, close_fault); };
  auto finished = co_await on_pool<bool>(app, seam, "finish update archive", std::move(finish_job));
  if (!finished) co_return finished.failure();
  co_return std::move(file);
}

}  // namespace launcher::api_client::detail
