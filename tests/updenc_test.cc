// updenc as a user meets it: real files in a scratch directory, each output channel on its own.
#include <gtest/gtest.h>

#include "tests/support/expect.h"
#include "tests/support/harness.h"
#include "tests/support/keys.h"

namespace upd::test {
namespace {

TEST(Updenc, MemoryStaysFlatForLargeFiles) {
  ScratchDir dir;
  const std::size_t size = 256 << 20;
  write_large_random_file(dir / "big", size, 13);
  RunResult r = run_program("updenc", {"big"}, {.cwd = dir.path()});
  expect_silent_success(r);
#ifndef UPD_SANITIZE
  EXPECT_LT(r.max_rss_kib, 8 * 1024);
#endif
  EXPECT_TRUE(read_file(dir / "big") == wrapped(large_random_content(size, 13)));
}

}  // namespace
}  // namespace upd::test
