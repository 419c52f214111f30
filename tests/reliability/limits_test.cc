// A full disk and a file-size limit stop each program at every point of its output: the file
// keeps its old content and nothing is left beside it, or, when the new content fits, it is
// complete.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/mounts.h"
#include "tests/support/subjects.h"

namespace upd::test {
namespace {

const std::string NAME = "update.bin";
constexpr std::uint64_t PAGE = 4096;

TEST(DiskFull, EachProgramKeepsTheFileWhereverSpaceRunsOut) {
  // Four pages and a little: the new content needs five, so the space can run out at the
  // header, inside the body and at its last bytes.
  const std::string plain = random_bytes(4 * PAGE + 100, 71);
  for (const Program& p : programs()) {
    const std::uint64_t needed = (after(p, plain).size() + PAGE - 1) / PAGE;
    for (std::uint64_t free_pages = 0; free_pages <= needed; ++free_pages) {
      SCOPED_TRACE(p.name + ", " + std::to_string(free_pages) + " pages free");
      Mounted fs("tmpfs", 64 * PAGE);
      if (!fs.mounted()) GTEST_SKIP() << fs.why();
      write_file(fs.dir() / NAME, before(p, plain));
      const std::uint64_t have = fs.free_bytes();
      ASSERT_GE(have, free_pages * PAGE);
      write_file(fs.dir() / ".filler", std::string(have - free_pages * PAGE, '\0'));
      ASSERT_EQ(fs.free_bytes(), free_pages * PAGE);
      RunResult r = run_program(p.name, arguments(p, NAME), {.cwd = fs.dir().path()});
      std::remove((fs.dir() / ".filler").c_str());
      if (free_pages < needed) {
        expect_kept(p, fs.dir(), NAME, r, plain);
      } else {
        expect_done(p, fs.dir(), NAME, r, plain);
      }
    }
  }
}

TEST(FileSizeLimit, EachProgramKeepsTheFileWhereverTheLimitFalls) {
  const std::string plain = random_bytes((3u << 20) / 2, 73);  // a chunk and a half
  for (const Program& p : programs()) {
    const std::uint64_t full = after(p, plain).size();
    for (std::uint64_t limit :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{6}, std::uint64_t{7},
          std::uint64_t{90}, std::uint64_t{92}, PAGE, std::uint64_t{1} << 20,
          (std::uint64_t{1} << 20) + 6, full - 1, full, full + 1}) {
      SCOPED_TRACE(p.name + ", limit " + std::to_string(limit));
      ScratchDir dir;
      write_file(dir / NAME, before(p, plain));
      RunResult r =
          run_program(p.name, arguments(p, NAME), {.cwd = dir.path(), .file_size_limit = limit});
      if (limit < full) {
        expect_kept(p, dir, NAME, r, plain);
      } else {
        expect_done(p, dir, NAME, r, plain);
      }
    }
  }
}

}  // namespace
}  // namespace upd::test
