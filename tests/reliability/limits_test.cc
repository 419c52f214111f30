// A full disk and a file-size limit stop the wrapper at every point of its output: the original
// stays whole and no temporary file is left, or, when the wrapped form fits, it is complete.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "tests/model.h"
#include "tests/reliability/outcome.h"
#include "upd/build_keys.h"

namespace upd::test {
namespace {

const std::string NAME = "update.bin";

std::string wrapped(const std::string& plain) {
  return model::wrap_basic(plain, model::str(keys::KEY_A), model::str(keys::KEY_B));
}

// A small tmpfs mounted on a scratch directory for the life of the object.
class Tmpfs {
 public:
  explicit Tmpfs(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const ScratchDir& dir() const { return dir_; }
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    statvfs(dir_.path().c_str(), &st);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  ScratchDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// Leaves exactly `free` bytes of space, in whole pages, behind the files already there.
void fill_to(const Tmpfs& fs, std::uint64_t free) {
  const std::uint64_t have = fs.free_bytes();
  ASSERT_GE(have, free);
  write_file(fs.dir() / ".filler", std::string(have - free, '\0'));
  ASSERT_EQ(fs.free_bytes(), free);
}

TEST(DiskFull, WrapperKeepsOriginalWhereverSpaceRunsOut) {
  constexpr std::uint64_t PAGE = 4096;
  // Four pages and a little: the wrapped form needs five, so the space can run out at the
  // header, inside the body and at its last bytes.
  const std::string plain = random_bytes(4 * PAGE + 100, 71);
  const std::uint64_t needed = (plain.size() + 6 + PAGE - 1) / PAGE;
  for (std::uint64_t free_pages = 0; free_pages <= needed; ++free_pages) {
    SCOPED_TRACE(std::to_string(free_pages) + " pages free");
    Tmpfs fs(64 * PAGE);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
    write_file(fs.dir() / NAME, plain);
    fill_to(fs, free_pages * PAGE);
    RunResult r = run_program("updenc", {NAME}, {.cwd = fs.dir().path()});
    std::remove((fs.dir() / ".filler").c_str());
    if (free_pages < needed) {
      expect_output_failure(fs.dir(), NAME, r, plain);
    } else {
      expect_wrapped(fs.dir(), NAME, r, wrapped(plain));
    }
  }
}

TEST(FileSizeLimit, WrapperKeepsOriginalWhereverTheLimitFalls) {
  const std::string plain = random_bytes((3u << 20) / 2, 73);  // a chunk and a half
  const std::uint64_t full = plain.size() + 6;
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5},
                              std::uint64_t{6}, std::uint64_t{7}, std::uint64_t{4096},
                              std::uint64_t{1} << 20, (std::uint64_t{1} << 20) + 6, full - 1, full,
                              full + 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ScratchDir dir;
    write_file(dir / NAME, plain);
    RunResult r = run_program("updenc", {NAME}, {.cwd = dir.path(), .file_size_limit = limit});
    if (limit < full) {
      expect_output_failure(dir, NAME, r, plain);
    } else {
      expect_wrapped(dir, NAME, r, wrapped(plain));
    }
  }
}

}  // namespace
}  // namespace upd::test
