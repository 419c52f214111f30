// updenc as a user meets it: real files in a scratch directory, each output channel on its own.
#include <gtest/gtest.h>

#include "tests/support/expect.h"
#include "tests/support/harness.h"
#include "tests/support/keys.h"

namespace upd::test {
namespace {

// --verbose says why the wrapped form could not be written, in the system's words.
TEST(Updenc, VerboseSaysWhyTheOutputFailed) {
  const struct {
    const char* name;
    RunOptions options;
    bool read_only_dir;
    std::string reason;
  } cases[] = {
      {"file-size limit", {.file_size_limit = 100000}, false, "File too large"},
      {"read-only directory", {.uid = unprivileged_uid()}, true, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "update.bin", random_bytes(200000, 46));
    chmod((dir / "update.bin").c_str(), 0644);
    // Closed only where the row asks: run by an ordinary user, a closed directory would stop the
    // file-size row at its temporary file, before the limit.
    if (c.read_only_dir) chmod(dir.path().c_str(), 0555);  // only root may write here
    RunOptions options = c.options;
    options.cwd = dir.path();
    for (const char* program : {"updenc", "updencx"}) {
      std::vector<std::string> args{"--verbose", "update.bin"};
      if (std::string_view(program) == "updencx") args.insert(args.end(), {"1", "2"});
      const RunResult r = run_program(program, args, options);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.console, OUTPUT_FAILED);
      EXPECT_EQ(r.err, std::string(program) + ": update.bin: " + c.reason + "\n");
    }
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"update.bin"});
  }
}

}  // namespace
}  // namespace upd::test
