// Each program killed at random moments while it works on a large file: the file's name holds
// its whole old or whole new content after every kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include "tests/support/subjects.h"

namespace upd::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string NAME = "update.bin";
constexpr std::size_t SIZE = 24u << 20;

struct Figures {
  int runs = 0;
  int kept = 0;      // the name held the old content
  int replaced = 0;  // the new content
  int leftovers = 0;
};

// Whether `entry`, a name beside the file, may stay after `p` was killed by `sig`. SIGKILL cannot
// be caught, so a temporary file beside the file (the receiver's too, which installs through
// one) or the receiver's "temp.xxx" stays; an interrupt removes them.
bool may_stay(const Program& p, const std::string& entry, int sig) {
  if (sig != SIGKILL) return false;
  return is_wrapper_temp(entry, NAME) || (p.receiver && entry == TEMP_XXX);
}

// Kills `p` with `sig` after a random delay, at least `min_runs` and up to `max_runs` times, or
// until `budget` is spent once the minimum is done; checks the invariant after each kill and puts
// the old content back.
Figures kill_at_random(const Program& p, int sig, int min_runs, int max_runs,
                       std::chrono::seconds budget, std::uint32_t seed) {
  Figures f;
  const std::string plain = large_random_content(SIZE, 81);
  const std::string old_content = before(p, plain);
  const std::string new_content = after(p, plain);
  // The programs only read the file they replace, so a second link to it puts the old content
  // back without copying it; the content is still compared after every run.
  ScratchDir dir;
  ScratchDir spare;
  write_file(spare / NAME, old_content);
  auto put_back = [&] {
    std::remove((dir / NAME).c_str());
    if (link((spare / NAME).c_str(), (dir / NAME).c_str()) != 0) {
      write_file(dir / NAME, old_content);  // another file system: copy it
    }
  };
  // No terminal: a console message would show on stderr, and there is no terminal to drain.
  // A kill that lands in the leak checker's exit-time scan makes it complain on stderr; leaks
  // are the other tests' concern.
  const RunOptions options{.cwd = dir.path(),
                           .terminal = false,
                           .env = {{"ASAN_OPTIONS", "exitcode=86:detect_leaks=0"}}};
  // How long a run takes from its start to its exit, under the load of the moment.
  auto clean_run = [&] {
    put_back();
    const auto t0 = Clock::now();
    Child c = start_program(p.name, arguments(p, NAME), options);
    siginfo_t exited{};
    waitid(P_PID, static_cast<id_t>(c.handles().pid), &exited,
           WEXITED | WNOWAIT);  // finish() reaps it
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    RunResult clean = finish(c);
    EXPECT_EQ(clean.exit_code, 0);
    EXPECT_TRUE(read_file(dir / NAME) == new_content) << "a clean run gives other content";
    put_back();
    return took.count();
  };
  // Kills are spread over a quarter more than a clean run takes, measured again every ten runs,
  // so that some land while the program works and some after the new content is in place.
  std::mt19937 gen(seed);
  long span_us = 0;
  const auto start = Clock::now();
  // The budget only trims runs beyond the minimum, and until the maximum the runs go on past it
  // while no kill has landed before the new content was in place or none after, so that a loaded
  // machine makes the test slower, never weaker.
  const auto seen_both = [&] { return f.kept > 0 && f.replaced > 0; };
  while (f.runs < min_runs ||
         (f.runs < max_runs && (Clock::now() - start < budget || !seen_both()))) {
    if (f.runs % 10 == 0) span_us = clean_run();
    const long delay = std::uniform_int_distribution<long>(0, span_us + span_us / 4)(gen);
    SCOPED_TRACE("run " + std::to_string(f.runs) + ", signal " + std::to_string(sig) + " after " +
                 std::to_string(delay) + " us, seed " + std::to_string(seed));
    Child c = start_program(p.name, arguments(p, NAME), options);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    kill(c.handles().pid, sig);
    RunResult r = finish(c);
    ++f.runs;
    EXPECT_TRUE(r.term_signal == sig || r.exit_code == 0)
        << "exit " << r.exit_code << ", signal " << r.term_signal;
    EXPECT_EQ(r.err + r.console, "");
    const std::string now = read_file(dir / NAME);
    if (now == old_content) {
      ++f.kept;
      EXPECT_NE(r.exit_code, 0) << "success, but the old content is still there";
      EXPECT_EQ(r.out, "") << "a success message, but the old content is still there";
    } else if (now == new_content) {
      ++f.replaced;
      // The receiver's message may or may not have gone out before the kill.
      if (r.exit_code == 0) {
        EXPECT_EQ(r.out, p.receiver ? RECEIVED : "");
      }
    } else {
      ADD_FAILURE() << NAME << " holds " << now.size() << " bytes that are neither old nor new";
      return f;
    }
    for (const std::string& e : dir.entries()) {
      if (e == NAME) continue;
      EXPECT_TRUE(may_stay(p, e, sig)) << e << " left behind";
      ++f.leftovers;
      std::remove((dir / e).c_str());
    }
    if (now != old_content) put_back();
  }
  return f;
}

void report(const std::string& what, const Figures& f) {
  std::cout << what << ": " << f.runs << " runs, " << f.kept << " kept the old content, "
            << f.replaced << " had the new, " << f.leftovers << " files left beside it\n";
}

class Crash : public ::testing::TestWithParam<Program> {};

TEST_P(Crash, KilledAtRandomMoments) {
  const Figures f = kill_at_random(GetParam(), SIGKILL, 10, 100, std::chrono::seconds(25), 1);
  report(GetParam().name + " SIGKILL", f);
  RecordProperty("runs", f.runs);
  EXPECT_GE(f.runs, 10);
  EXPECT_GT(f.kept, 0) << "no kill landed while the program worked";
  EXPECT_GT(f.replaced, 0) << "no kill landed after the new content was in place";
}

TEST_P(Crash, InterruptedAtRandomMoments) {
  int runs = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const Figures f = kill_at_random(GetParam(), sig, 5, 15, std::chrono::seconds(8), 100 + sig);
    report(GetParam().name + " " + strsignal(sig), f);
    EXPECT_GE(f.runs, 5);
    EXPECT_GT(f.kept, 0) << "no " << strsignal(sig) << " landed while the program worked";
    runs += f.runs;
  }
  RecordProperty("runs", runs);
}

INSTANTIATE_TEST_SUITE_P(Programs, Crash, ::testing::ValuesIn(programs()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace upd::test
