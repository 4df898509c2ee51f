#include "api_client/archive_sink.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.hpp"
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
  std::vector<iovec> pieces;
  pieces.reserve(spans.size());
  for (const auto& span : spans) pieces.push_back({const_cast<void*>(span.data()), span.size()});
  std::size_t done = 0;
  return support::write_all(file_.get(), pieces, done);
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
