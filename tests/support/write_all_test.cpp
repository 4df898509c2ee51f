#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/io_error.hpp"

namespace {

using testing_support::TempDir;

// Pieces of `size` bytes each, every byte telling its place in the whole.
struct Pieces {
  Pieces(std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count * size; ++i) bytes.push_back(static_cast<char>('a' + i % 23));
    for (std::size_t i = 0; i < count; ++i) list.push_back({bytes.data() + i * size, size});
  }
  std::string bytes;
  std::vector<iovec> list;
};

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// A pipe takes only what it has room for: the write stops short in the
// middle of a piece, the failure carries EAGAIN with what went out counted,
// and a second call goes on from there.
TEST(WriteAll, StopsShortWithItsNumberAndGoesOnWhereItStopped) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  support::FileDescriptor reading(ends[0]);
  support::FileDescriptor writing(ends[1]);
  const auto room = static_cast<std::size_t>(::fcntl(writing.get(), F_GETPIPE_SZ));
  // 1000 never divides a pipe's room, a power of two.
  const Pieces pieces(room / 1000 * 3, 1000);

  std::size_t done = 0;
  auto first = support::write_all(writing.get(), pieces.list, done);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error_number(), EAGAIN);
  EXPECT_EQ(first.error(), support::io_error_text(EAGAIN));
  ASSERT_GT(done, 0u);
  ASSERT_LT(done, pieces.bytes.size());
  ASSERT_NE(done % 1000, 0u);

  std::string received = read_all(reading.get());
  EXPECT_EQ(received.size(), done);
  while (!support::write_all(writing.get(), pieces.list, done)) received += read_all(reading.get());
  received += read_all(reading.get());
  EXPECT_EQ(done, pieces.bytes.size());
  EXPECT_EQ(received, pieces.bytes);
}

// More pieces than one call may take, empty ones among them; at an offset,
// after a start already done, leaving the file's position alone.
TEST(WriteAll, TakesAnyNumberOfPiecesAtTheFilesPositionOrAnOffset) {
  TempDir dir;
  support::FileDescriptor file(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(file.get(), 0);
  Pieces pieces(IOV_MAX * 3 + 5, 7);
  for (std::size_t i = 0; i < pieces.list.size(); i += 100) pieces.list[i].iov_len = 0;
  std::string expected;
  for (const iovec& piece : pieces.list)
    expected.append(static_cast<const char*>(piece.iov_base), piece.iov_len);

  std::size_t done = 0;
  ASSERT_TRUE(support::write_all(file.get(), pieces.list, done));
  EXPECT_EQ(done, expected.size());

  done = 10;
  ASSERT_TRUE(support::write_all(file.get(), pieces.list, done, 1000));
  EXPECT_EQ(done, expected.size());
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), static_cast<off_t>(expected.size()));

  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  std::string whole = expected.substr(0, 1010) + expected.substr(10);
  EXPECT_EQ(read_all(file.get()), whole);
}

TEST(WriteAll, FullDeviceIsNoSpaceWithItsNumber) {
  support::FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  const auto written = support::write_all(full.get(), "bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error_number(), ENOSPC);
  EXPECT_EQ(written.error(), support::io_error_text(ENOSPC));
}

}  // namespace
