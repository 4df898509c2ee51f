/*
 * Exercises two ways of making a nameless temporary file, on success and on failure. A fallback
 * flag sends both through the same checks, so they must agree in ownership, mode, link count and
 * error text. Within a test both ways share one TempDir.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/temp_dir.hpp"
#include "support/temporary_file.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// Counts entries of any kind by walking to the default-constructed end iterator; the dot entries
// are not listed, so an empty directory gives 0.
std::size_t names_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Both ways of making the file give one that is ours, readable and
// writable, and named nowhere.
TEST(TemporaryFile, IsOursAndHasNoName) {
  TempDir dir;
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "unlinked name" : "unnamed");
    auto file = fallback ? support::unlinked_file(dir.path(), "stem-")
                         : support::anonymous_file(dir.path(), "stem-");
    ASSERT_TRUE(file) << file.error();
    // The descriptor is still open here, so 0 means the name is gone while the file is in use.
    EXPECT_EQ(names_in(dir.path()), 0u);
    struct stat st {};
    ASSERT_EQ(::fstat(file->get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::write(file->get(), "bytes", 5), 5);
    char back[5] = {};
    // The write left the file position at 5, so the read names offset 0 itself.
    ASSERT_EQ(::pread(file->get(), back, 5, 0), 5);
    EXPECT_EQ(std::string(back, 5), "bytes");
  }
}

TEST(TemporaryFile, FailsWithTheSystemsText) {
  TempDir dir;
  testing_support::write_file(dir / "plain", "x");
  struct Case {
    fs::path where;
    std::string text;
  } cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "plain", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    for (const bool fallback : {false, true}) {
      auto file =
          fallback ? support::unlinked_file(c.where, "s-") : support::anonymous_file(c.where, "s-");
      ASSERT_FALSE(file);
      // The error text carries no path, so the path is added to the failure message.
      EXPECT_EQ(file.error(), c.text) << c.where;
    }
  }
}

}  // namespace
