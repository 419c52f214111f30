// Many programs at once, each in its own directory and all in one (where the receivers share
// "temp.xxx"): no crash, every file ends complete, every outcome is one its program allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/support/keys.h"
#include "tests/support/model.h"
#include "tests/support/subjects.h"

namespace upd::test {
namespace {

constexpr int PER_PROGRAM = 8;
constexpr int ROUNDS = 2;

// Sizes from empty to a few read chunks.
std::size_t size_of(int i) {
  return i == 0 ? 0 : (static_cast<std::size_t>(i) * 397'531) % (3u << 20);
}

// What a receiver is given besides good updates.
enum class Damage { none, changed_byte, cut_short };

struct Job {
  const Program* program;
  std::string dir;
  std::string file;
  std::string plain;
  Damage damage = Damage::none;
  Child child;

  std::string path() const {
    std::string p = dir;
    return p.append("/").append(file);
  }
};

std::string received_form(const Job& j) {
  std::string wrapped = before(*j.program, j.plain);
  if (j.damage == Damage::changed_byte) wrapped[6 + j.plain.size() / 2] ^= 0x10;
  if (j.damage == Damage::cut_short) wrapped.resize(wrapped.size() - 1);
  return wrapped;
}

// What "temp.xxx" holds after the run on a damaged update: the restored, unverified content.
std::string restored(const Job& j) {
  if (j.damage == Damage::cut_short) return "";
  const std::string r = received_form(j);
  return model::scramble(r.substr(6), KEY_A, KEY_B);
}

std::vector<Job> make_jobs(const std::vector<std::string>& dirs, int round) {
  std::vector<Job> jobs;
  int i = 0;
  for (const Program& p : programs()) {
    for (int k = 0; k < PER_PROGRAM; ++k, ++i) {
      Job j{&p, dirs[i % dirs.size()], p.name,
            random_bytes(size_of(i), static_cast<std::uint32_t>(round * 100 + i))};
      j.file.append(".").append(std::to_string(k));
      if (p.receiver && k == 1) j.damage = Damage::changed_byte;
      if (p.receiver && k == 2) j.damage = Damage::cut_short;
      if (j.damage == Damage::changed_byte && j.plain.empty()) j.plain.push_back('x');
      write_file(j.path(), received_form(j));
      jobs.push_back(std::move(j));
    }
  }
  return jobs;
}

// Starts every job before waiting for any, then checks each one's outcome.
void run_together(std::vector<Job>& jobs) {
  for (Job& j : jobs) {
    j.child = start_program(j.program->name, arguments(*j.program, j.file), {.cwd = j.dir});
  }
  for (Job& j : jobs) {
    SCOPED_TRACE(j.path());
    RunResult r = finish(j.child);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err + r.console, "");
    const std::string path = j.path();
    if (j.damage == Damage::none) {
      EXPECT_EQ(r.out, j.program->receiver ? RECEIVED : "");
      EXPECT_TRUE(read_file(path) == after(*j.program, j.plain)) << "not the new content";
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(exists(path)) << "a damaged update was not deleted";
    }
  }
}

// The names a directory must hold afterwards; "temp.xxx" may stay from a damaged update, holding
// what that run restored.
void expect_entries(const std::string& dir, const std::vector<Job>& jobs,
                    const std::vector<std::string>& entries) {
  std::vector<std::string> want;
  std::vector<std::string> temps;
  for (const Job& j : jobs) {
    if (j.dir != dir) continue;
    if (j.damage == Damage::none) want.push_back(j.file);
    if (j.damage != Damage::none) temps.push_back(restored(j));
  }
  std::vector<std::string> got = entries;
  auto temp = std::find(got.begin(), got.end(), TEMP_XXX);
  if (temp != got.end()) {
    got.erase(temp);
    const std::string content = read_file(dir + "/" + TEMP_XXX);
    EXPECT_TRUE(std::find(temps.begin(), temps.end(), content) != temps.end())
        << "temp.xxx holds what no damaged update restored";
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(Stress, AllProgramsInSeparateDirectories) {
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::unique_ptr<ScratchDir>> scratch;
    std::vector<std::string> dirs;
    for (std::size_t i = 0; i < programs().size() * PER_PROGRAM; ++i) {
      scratch.push_back(std::make_unique<ScratchDir>());
      dirs.push_back(scratch.back()->path());
    }
    std::vector<Job> jobs = make_jobs(dirs, round);
    run_together(jobs);
    for (const auto& d : scratch) expect_entries(d->path(), jobs, d->entries());
  }
}

TEST(Stress, AllProgramsInOneDirectory) {
  for (int round = 0; round < ROUNDS; ++round) {
    ScratchDir dir;
    std::vector<Job> jobs = make_jobs({dir.path()}, round);
    run_together(jobs);
    expect_entries(dir.path(), jobs, dir.entries());
  }
}

}  // namespace
}  // namespace upd::test
