// The programs' forms and outcomes, from the independent model of the format.
#include "tests/support/subjects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/keys.h"

namespace upd::test {

// Turns a program's table row and some plain content into the file a run starts from, its
// arguments and the file it should leave, then checks a finished run against them. The receiver
// swaps the two forms: it starts from the wrapped one and ends with the plain. The numbers 12 and
// -1 stand both in this table and in after(), so they must change together.
const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"updenc", {}, false},
      {"updencx", {"12", "-1"}, false},
      {"updrecv", {}, true},
  };
  return all;
}

std::string before(const Program& p, const std::string& plain) {
  return p.receiver ? wrapped(plain) : plain;
}

std::string after(const Program& p, const std::string& plain) {
  if (p.receiver) return plain;
  return p.name == "updencx" ? wrapped(plain, 12, -1) : wrapped(plain);
}

std::vector<std::string> arguments(const Program& p, const std::string& file) {
  std::vector<std::string> all{file};
  all.insert(all.end(), p.args.begin(), p.args.end());
  return all;
}

void expect_done(const Program& p, const ScratchDir& dir, const std::string& file,
                 const RunResult& r, const std::string& plain) {
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, p.receiver ? RECEIVED : "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.console, "");
  // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not two binary
  // contents.
  EXPECT_TRUE(read_file(dir / file) == after(p, plain)) << file << " is not the new content";
  EXPECT_EQ(dir.entries(), std::vector<std::string>{file});
}

void expect_kept(const Program& p, const ScratchDir& dir, const std::string& file,
                 const RunResult& r, const std::string& plain) {
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Expected on the console, so the run needs RunOptions' default terminal; without one the text
  // arrives on stderr.
  EXPECT_EQ(r.console, p.receiver ? "" : OUTPUT_FAILED);
  EXPECT_TRUE(read_file(dir / file) == before(p, plain)) << file << " lost its old content";
  EXPECT_EQ(dir.entries(), std::vector<std::string>{file});
}

std::optional<std::string> other_volume() {
  const std::string candidate = "/dev/shm";
  const ScratchDir here;
  struct stat a {
  }, b{};
  if (stat(here.path().c_str(), &a) != 0 || stat(candidate.c_str(), &b) != 0) return {};
  // Making a file in a directory takes both write and search permission.
  if (a.st_dev == b.st_dev || access(candidate.c_str(), W_OK | X_OK) != 0) return {};
  return candidate;
}

bool is_wrapper_temp(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + ".";
  // For "a.bin" the prefix ".a.bin." has 7 characters, so the entry must have 19: 8 of any kind,
  // then ".tmp". The length test comes first and keeps size() - 4 from wrapping.
  return entry.size() == prefix.size() + 12 && entry.compare(0, prefix.size(), prefix) == 0 &&
         entry.compare(entry.size() - 4, 4, ".tmp") == 0;
}

}  // namespace upd::test
