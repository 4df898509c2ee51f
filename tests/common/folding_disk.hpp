#pragma once
// A disk that folds case, as players' exFAT drives do: a small exFAT file
// system (mkfs.exfat, from exfatprogs) on a loop device, mounted through
// FUSE (exfat-fuse), since a kernel need not have exFAT, nor tmpfs or ext4
// with casefolding, while FUSE is common. Where it cannot be had (not
// root, no loop device or /dev/fuse, a tool missing), skip_reason() says
// why.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/archive_tree.hpp"

namespace testing_support {

class FoldingDisk {
 public:
  // The image goes to `image`, the file system appears at `at`.
  FoldingDisk(const std::filesystem::path& image, const std::filesystem::path& at) : at_(at) {
    using zip_test::quoted;
    std::filesystem::create_directories(at);
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_reason_ = "needs root and /dev/fuse to mount an exFAT disk";
      return;
    }
    if (!zip_test::run("truncate -s 32M " + quoted(image) + " && mkfs.exfat " + quoted(image) +
                       " >/dev/null 2>&1")) {
      skip_reason_ = "cannot make an exFAT image here (mkfs.exfat from exfatprogs)";
      return;
    }
    const std::unique_ptr<FILE, int (*)(FILE*)> attached(
        ::popen(("losetup --find --show " + quoted(image) + " 2>/dev/null").c_str(), "r"),
        ::pclose);
    char device[256] = {};
    if (!attached || std::fgets(device, sizeof device, attached.get()) == nullptr) {
      skip_reason_ = "no loop device here";
      return;
    }
    device_ = device;
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    if (!zip_test::run("mount.exfat-fuse " + quoted(std::filesystem::path(device_)) + " " +
                       quoted(at) + " >/dev/null 2>&1")) {
      skip_reason_ = "cannot mount an exFAT disk here (exfat-fuse)";
      return;
    }
    mounted_ = true;
  }
  ~FoldingDisk() {
    using zip_test::quoted;
    if (mounted_) zip_test::run("fusermount -u " + quoted(at_) + " || umount -l " + quoted(at_));
    if (!device_.empty()) zip_test::run("losetup -d " + quoted(std::filesystem::path(device_)));
  }
  FoldingDisk(const FoldingDisk&) = delete;
  FoldingDisk& operator=(const FoldingDisk&) = delete;

  const std::string& skip_reason() const { return skip_reason_; }

 private:
  std::filesystem::path at_;
  std::string device_;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace testing_support
