// File systems mounted for a test: a small tmpfs to fill, or an ext4 or xfs image through a loop
// device, for the ways of writing that differ between them. Mounting needs root.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/files.h"

namespace upd::test {

// A file system of `type` ("tmpfs", "ext4", "xfs") mounted on a scratch directory for the life of
// the object; unmounted (and a loop device released) even when a test fails. A tmpfs holds
// `tmpfs_bytes`. When it cannot be mounted here, why() says why, for the test's skip.
class Mounted {
 public:
  explicit Mounted(const std::string& type, std::uint64_t tmpfs_bytes = 64 << 20);
  ~Mounted();
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const ScratchDir& dir() const { return dir_; }
  // The bytes this user may still write there.
  std::uint64_t free_bytes() const;

 private:
  ScratchDir images_;  // outlives the mount
  ScratchDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace upd::test
