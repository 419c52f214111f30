// Many programs at once, each in its own directory and all in one: every file ends complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "tests/model.h"
#include "tests/reliability/outcome.h"
#include "upd/build_keys.h"

namespace upd::test {
namespace {

constexpr int PROCESSES = 24;
constexpr int ROUNDS = 2;

std::string wrapped(const std::string& plain) {
  return model::wrap_basic(plain, model::str(keys::KEY_A), model::str(keys::KEY_B));
}

// Sizes from empty to a few read chunks.
std::size_t size_of(int i) { return i == 0 ? 0 : (static_cast<std::size_t>(i) * 97'531) % (3u << 20); }

struct Job {
  std::string dir;
  std::string name;
  std::string plain;
  Child child;
};

// Starts every job before waiting for any, then checks each file.
void run_together(std::vector<Job>& jobs) {
  for (Job& j : jobs) j.child = start_program("updenc", {j.name}, {.cwd = j.dir});
  for (Job& j : jobs) {
    SCOPED_TRACE(j.dir + "/" + j.name);
    RunResult r = finish(j.child);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err + r.console, "");
    EXPECT_TRUE(read_file(j.dir + "/" + j.name) == wrapped(j.plain)) << "not the wrapped form";
  }
}

TEST(Stress, UpdencInSeparateDirectories) {
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<Job> jobs;
    for (int i = 0; i < PROCESSES; ++i) {
      dirs.push_back(std::make_unique<ScratchDir>());
      Job j{dirs.back()->path(), "update.bin", random_bytes(size_of(i), round * 100 + i), {}};
      write_file(j.dir + "/" + j.name, j.plain);
      jobs.push_back(std::move(j));
    }
    run_together(jobs);
    for (const auto& d : dirs) EXPECT_EQ(d->entries(), std::vector<std::string>{"update.bin"});
  }
}

TEST(Stress, UpdencInOneDirectory) {
  for (int round = 0; round < ROUNDS; ++round) {
    ScratchDir dir;
    std::vector<Job> jobs;
    std::vector<std::string> names;
    for (int i = 0; i < PROCESSES; ++i) {
      Job j{dir.path(), std::to_string(i), random_bytes(size_of(i), round * 100 + i), {}};
      j.name.append(".bin");
      write_file(dir / j.name, j.plain);
      names.push_back(j.name);
      jobs.push_back(std::move(j));
    }
    run_together(jobs);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(dir.entries(), names) << "a temporary file is left";
  }
}

}  // namespace
}  // namespace upd::test
