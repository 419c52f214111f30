// What the fuzz targets that drive the receiver on real files share: a scratch directory as the
// current directory, and checked file writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.h"

namespace upd::fuzz {

inline constexpr const char* NAME = "update.bin";
inline constexpr const char* TEMP = "temp.xxx";

inline std::string& scratch_dir() {
  static std::string dir;
  return dir;
}

inline void remove_scratch() {
  const std::string& dir = scratch_dir();
  unlink((dir + "/" + NAME).c_str());
  unlink((dir + "/" + TEMP).c_str());
  rmdir(dir.c_str());
}

// Makes a fresh directory named after `target` the current one, removed at exit: under $TMPDIR,
// or else on tmpfs where there is one, so the receiver's syncs cost nothing.
inline void enter_scratch_dir(const std::string& target) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0'  ? tmp
                     : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                     : "/tmp";
  std::string templ = base + "/upd-" + target + "-fuzz-XXXXXX";
  check(mkdtemp(templ.data()) != nullptr);
  scratch_dir() = templ;
  check(chdir(templ.c_str()) == 0);
  std::atexit(remove_scratch);
}

// Writes `data` as the whole content of `path`.
inline void put(const char* path, const std::uint8_t* data, std::size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0);
  for (std::size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    check(n > 0);
    done += static_cast<std::size_t>(n);
  }
  check(close(fd) == 0);
}

}  // namespace upd::fuzz
