// Unpacking the build archive into the game directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_state/install.hpp"
#include "support/files.hpp"
#include "support/io_error.hpp"
#include "zip/archive.hpp"

namespace launcher::install {

namespace {

// Usable names stay below the destination when joined to it: no NUL, not
// absolute, and no ".." that climbs above the top. A backslash is an
// ordinary character; "a/../b" is fine since it never leaves the top.
bool is_safe_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/')) return false;
  long depth = 0;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view component = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

support::Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return support::fail(support::last_io_error());
    }
    if (written == 0) return support::fail("write zero");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// `known_parent` is the last parent directory made sure of: entries of one
// directory usually come together, and nothing extraction does can remove
// a directory again.
support::Result<void> extract_file(zip::EntryReader& reader, const std::string& path,
                                   std::string& known_parent, std::span<std::uint8_t> buffer) {
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && path.compare(0, slash, known_parent) != 0) {
    std::string parent = path.substr(0, slash);
    if (auto made = support::make_directories(parent); !made) return made;
    known_parent = std::move(parent);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return support::fail(support::last_io_error());
  support::Result<void> outcome;
  while (true) {
    auto got = reader.read(buffer);
    if (!got) {
      outcome = got.failure();
      break;
    }
    if (*got == 0) break;
    if (outcome = write_all(fd, buffer.data(), *got); !outcome) break;
  }
  if (::close(fd) != 0 && outcome) outcome = support::fail(support::last_io_error());
  return outcome;
}

}  // namespace

support::Result<void> extract_zip(const std::filesystem::path& archive_path,
                                  const std::filesystem::path& destination) {
  return detail::extract_zip(archive_path, destination, kCopyBufferSize);
}

support::Result<void> extract_zip(support::FileDescriptor archive,
                                  const std::filesystem::path& destination) {
  auto file = zip::File::adopt(archive.release());
  if (!file) return file.failure();
  return detail::extract_zip(std::move(*file), destination, kCopyBufferSize);
}

support::Result<void> detail::extract_zip(const std::filesystem::path& archive_path,
                                          const std::filesystem::path& destination,
                                          std::size_t copy_buffer_size) {
  auto file = zip::File::open(archive_path);
  if (!file) return file.failure();
  return extract_zip(std::move(*file), destination, copy_buffer_size);
}

support::Result<void> detail::extract_zip(zip::File file, const std::filesystem::path& destination,
                                          std::size_t copy_buffer_size) {
  auto archive = zip::Archive::open(std::move(file));
  if (!archive) return archive.failure();

  std::vector<std::uint8_t> buffer(copy_buffer_size);
  const std::string top = destination.string();
  std::string known_parent;
  for (std::uint64_t index = 0; index < archive->size(); ++index) {
    auto entry = archive->entry(index);
    if (!entry) return entry.failure();
    // The entry is opened before its name is looked at: an encrypted entry
    // or one in a method the reader lacks stops the extraction at its own
    // index even when its name would have been skipped.
    auto reader = archive->open_entry(*entry);
    if (!reader) return reader.failure();
    if (!is_safe_name(entry->name)) continue;

    std::string path = top;
    if (!path.empty() && path.back() != '/') path += '/';
    path += entry->name;
    if (is_directory_name(entry->name)) {
      if (auto made = support::make_directories(path); !made) return made;
      continue;
    }
    if (auto written = extract_file(*reader, path, known_parent, buffer); !written) return written;
  }
  return {};
}

}  // namespace launcher::install
