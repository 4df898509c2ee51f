#include "api_client/archive_sink.hpp"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "support/io_error.hpp"
#include "support/temporary_file.hpp"

namespace launcher::api_client::detail {

using support::fail;
using support::Result;

Result<void> FileSink::open() {
  auto file = support::anonymous_file(directory_, "korrin-update-");
  if (!file) return file.failure();
  file_ = std::move(*file);
  return {};
}

Result<void> FileSink::write(const std::vector<boost::asio::const_buffer>& spans) {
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
    const ssize_t n = ::writev(file_.get(), iov.data(), static_cast<int>(iov.size()));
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
  return {};
}

// The file stays open for the extraction, so what closing it would report
// (a network file system's late write error) is asked of a duplicate.
Result<support::FileDescriptor> FileSink::finish() {
  const int copy = ::dup(file_.get());
  if (copy < 0) return fail(support::last_io_error());
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(copy) != 0 && errno != EINTR) return fail(support::last_io_error());
  return std::move(file_);
}

}  // namespace launcher::api_client::detail
