// The programs on the file systems whose ways of writing a large body differ: tmpfs (no direct
// I/O, no uncached writes), and ext4 and xfs images mounted through a loop device (uncached
// writes, and direct I/O when those are refused). Each way is forced in turn, and refused in the
// middle of a file; every result must be byte for byte the model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/reliability/fault.h"
#include "tests/support/mounts.h"
#include "tests/support/subjects.h"

namespace upd::test {
namespace {

const std::string NAME = "update.bin";
// The size from which the programs leave the page cache out (platform/stream.h), the block and
// chunk sizes of their writes.
constexpr std::size_t LARGE = 4 << 20;
constexpr std::size_t BLOCK = 4096;
constexpr std::size_t CHUNK = 1 << 20;

// How a run is made to read and write: as it chooses, with a way refused at its first use or
// later, or with the input (seemingly) out of the page cache.
struct Way {
  const char* what;
  std::vector<std::string> plan;
};

std::string fail(const std::string& kind, long n, bool onward) {
  return fault::fail_call(fault::point(kind), n, onward);
}

const std::vector<Way>& ways() {
  static const std::vector<Way> all = {
      {"its own choice", {}},
      {"uncached writes refused", {fail("pwritev2 refused", 1, true)}},
      {"uncached writes refused mid-file", {fail("pwritev2 invalid", 2, true)}},
      {"uncached reads refused", {fail("preadv2 refused", 1, true)}},
      {"the input not in the cache", {fail("input not cached", 1, true)}},
      {"the input partly in the cache", {fail("input not cached", 2, false)}},
      {"direct I/O refused",
       {fail("pwritev2 refused", 1, true), fail("direct I/O refused", 1, true)}},
      {"a direct write refused mid-file",
       {fail("pwritev2 refused", 1, true), fail("direct write refused", 2, false)}},
  };
  return all;
}

// Just below the size from which the uncached ways are taken (the plain way only), then at it and
// around block and chunk boundaries behind either header.
const std::vector<std::size_t>& sizes() {
  static const std::vector<std::size_t> all = {
      LARGE - 1,
      LARGE,
      LARGE + BLOCK - 6,
      LARGE + BLOCK - 91,
      LARGE + CHUNK + BLOCK + 1,
      LARGE + 3 * CHUNK / 2 + 511,
  };
  return all;
}

class FileSystems : public ::testing::TestWithParam<const char*> {};

TEST_P(FileSystems, EveryWayOfWritingGivesTheExactResult) {
  const std::string type = GetParam();
  Mounted fs(type);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  long direct_runs = 0;
  for (std::size_t size : sizes()) {
    const std::string plain = random_bytes(size, static_cast<std::uint32_t>(size));
    for (const Program& p : programs()) {
      const std::string start = before(p, plain);
      for (const Way& way : ways()) {
        if (size < LARGE && !way.plan.empty()) continue;
        SCOPED_TRACE(p.name + " on " + type + ", " + std::to_string(size) + " bytes, " + way.what);
        // Counted, unless the way fails it already: whether direct I/O was tried.
        const std::string direct = fault::point("direct I/O refused").name;
        std::vector<std::string> plan = way.plan;
        if (std::none_of(plan.begin(), plan.end(), [&](const std::string& item) {
              return item.rfind(direct + "@", 0) == 0;
            })) {
          plan.push_back(direct);
        }
        write_file(fs.dir() / NAME, start);
        const fault::FaultRun run =
            fault::run_with_faults(p.name, arguments(p, NAME), {.cwd = fs.dir().path()}, plan);
        expect_done(p, fs.dir(), NAME, run.result, plain);
        if (run.calls.count(direct) != 0 && run.calls.at(direct) > 0) ++direct_runs;
        std::filesystem::remove(fs.dir() / NAME);
        if (p.receiver) {
          // The inspection of the wrapped file reads it the same ways.
          write_file(fs.dir() / NAME, start);
          const fault::FaultRun info =
              fault::run_with_faults("updinfo", {"-t", NAME}, {.cwd = fs.dir().path()}, plan);
          EXPECT_EQ(info.result.exit_code, 0) << info.result.err;
          std::filesystem::remove(fs.dir() / NAME);
        }
      }
    }
  }
  // Direct I/O is real on ext4 and xfs and absent from tmpfs, whose refusal ends every uncached
  // way before it.
  if (type == "tmpfs") {
    EXPECT_EQ(direct_runs, 0);
  } else {
    EXPECT_GT(direct_runs, 0) << "direct I/O was never tried";
  }
}

INSTANTIATE_TEST_SUITE_P(Mounted, FileSystems, ::testing::Values("tmpfs", "ext4", "xfs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace upd::test
