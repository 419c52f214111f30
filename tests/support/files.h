// Scratch directories, whole-file reads and writes and test data, alike on every system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upd::test {

// A fresh directory under the system's temporary directory ($TMPDIR, or /tmp), private to its
// owner, removed with everything in it on destruction. Paths are UTF-8.
class ScratchDir {
 public:
  ScratchDir();
  // The same under `parent`, for a directory on another file system.
  explicit ScratchDir(const std::string& parent);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names in the directory, sorted, without "." and "..".
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// True for a regular file itself, not a symbolic link to one.
bool is_regular_file(const std::string& path);
// Names in directory `dir`, sorted, without "." and "..".
std::vector<std::string> entries_of(const std::string& dir);
// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t size, std::uint32_t seed);
// The same large content either written piece by piece, so the test process stays small while
// a child's peak memory is measured (a forked child starts with its parent's pages), or whole.
void write_large_random_file(const std::string& path, std::size_t size, std::uint32_t seed);
std::string large_random_content(std::size_t size, std::uint32_t seed);

}  // namespace upd::test
