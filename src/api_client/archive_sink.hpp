#pragma once
// Where the download puts the build archive.

#include <filesystem>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace launcher::api_client::detail {

// The download calls these one at a time, each as a job of its own on the
// blocking pool: open() once the reply is a success, write() for each run
// of body bytes in body order, finish() once the body has ended. A failure's
// text is the download's.
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  virtual support::Result<void> open() = 0;
  virtual support::Result<void> write(const std::vector<boost::asio::const_buffer>& spans) = 0;
  // The archive, open for reading.
  virtual support::Result<support::FileDescriptor> finish() = 0;
};

// A file without a name in `directory`, the temporary directory, which is
// shared with other accounts (see support/temporary_file.hpp). It goes away
// once closed: by whoever finish() handed it to, or with the sink when the
// download stops short.
class FileSink final : public ArchiveSink {
 public:
  explicit FileSink(std::filesystem::path directory) : directory_(std::move(directory)) {}
  support::Result<void> open() override;
  support::Result<void> write(const std::vector<boost::asio::const_buffer>& spans) override;
  support::Result<support::FileDescriptor> finish() override;

 private:
  std::filesystem::path directory_;
  support::FileDescriptor file_;
};

}  // namespace launcher::api_client::detail
