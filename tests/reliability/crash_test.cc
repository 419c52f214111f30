// Programs killed at random moments while they work on a large file: the file's name holds its
// whole old or whole new content after every kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "tests/model.h"
#include "tests/reliability/outcome.h"
#include "upd/build_keys.h"

namespace upd::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string NAME = "update.bin";
constexpr std::size_t SIZE = 24u << 20;

struct Subject {
  std::string program;
  std::vector<std::string> args;
  std::string before;  // the file's content before a run
  std::string after;   // and after a complete one
  // Whether `entry`, another name in the directory, may stay behind after a kill by `sig`.
  std::function<bool(const std::string& entry, int sig)> may_stay;
};

struct Figures {
  int runs = 0;
  int kept = 0;      // the name held the old content
  int replaced = 0;  // the new content
  int leftovers = 0;
};

// Kills `s.program` with `sig` after a random delay, up to `max_runs` times or until `budget`
// is spent; checks the invariant after each kill and puts the old content back.
Figures kill_at_random(const Subject& s, int sig, int max_runs, std::chrono::seconds budget,
                       std::uint32_t seed) {
  Figures f;
  ScratchDir dir;
  write_file(dir / NAME, s.before);
  const auto t0 = Clock::now();
  RunResult clean = run_program(s.program, s.args, {.cwd = dir.path()});
  const auto duration = Clock::now() - t0;
  EXPECT_EQ(clean.exit_code, 0);
  EXPECT_TRUE(read_file(dir / NAME) == s.after) << "a clean run does not give the new content";
  write_file(dir / NAME, s.before);

  std::mt19937 gen(seed);
  const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  std::uniform_int_distribution<long> delay_us(0, span_us + span_us / 10);
  const auto start = Clock::now();
  while (f.runs < max_runs && Clock::now() - start < budget) {
    const long delay = delay_us(gen);
    SCOPED_TRACE("run " + std::to_string(f.runs) + ", signal " + std::to_string(sig) + " after " +
                 std::to_string(delay) + " us, seed " + std::to_string(seed));
    Child c = start_program(s.program, s.args, {.cwd = dir.path()});
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    kill(c.pid, sig);
    RunResult r = finish(c);
    ++f.runs;
    EXPECT_TRUE(r.term_signal == sig || r.exit_code == 0)
        << "exit " << r.exit_code << ", signal " << r.term_signal;
    EXPECT_EQ(r.out + r.err + r.console, "");
    const std::string now = read_file(dir / NAME);
    if (now == s.before) {
      ++f.kept;
      EXPECT_NE(r.exit_code, 0) << "success, but the old content is still there";
    } else if (now == s.after) {
      ++f.replaced;
    } else {
      ADD_FAILURE() << NAME << " holds " << now.size() << " bytes that are neither old nor new";
      return f;
    }
    for (const std::string& e : dir.entries()) {
      if (e == NAME) continue;
      EXPECT_TRUE(s.may_stay(e, sig)) << e << " left behind";
      ++f.leftovers;
      std::remove((dir / e).c_str());
    }
    if (now != s.before) write_file(dir / NAME, s.before);
  }
  return f;
}

void report(const std::string& what, const Figures& f) {
  std::cout << what << ": " << f.runs << " runs, " << f.kept << " kept the old content, "
            << f.replaced << " had the new, " << f.leftovers << " temporary files left\n";
  ::testing::Test::RecordProperty("runs", f.runs);
}

Subject updenc_subject() {
  const std::string plain = large_random_content(SIZE, 81);
  return {
      .program = "updenc",
      .args = {NAME},
      .before = plain,
      .after = model::wrap_basic(plain, model::str(keys::KEY_A), model::str(keys::KEY_B)),
      // SIGKILL cannot be caught, so its temporary file stays; an interrupt removes it.
      .may_stay = [](const std::string& e, int sig) {
        return sig == SIGKILL && is_wrapper_temp(e, NAME);
      },
  };
}

TEST(Crash, UpdencKilledAtRandomMoments) {
  const Figures f = kill_at_random(updenc_subject(), SIGKILL, 120, std::chrono::seconds(30), 1);
  report("updenc SIGKILL", f);
  EXPECT_GE(f.runs, 20);
  EXPECT_GT(f.kept, 0) << "no kill landed while the program worked";
  EXPECT_GT(f.replaced, 0) << "no kill landed after the new content was in place";
}

TEST(Crash, UpdencInterruptedAtRandomMoments) {
  const Subject s = updenc_subject();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const Figures f = kill_at_random(s, sig, 20, std::chrono::seconds(10), 100 + sig);
    report(std::string("updenc ") + strsignal(sig), f);
    EXPECT_GE(f.runs, 5);
  }
}

}  // namespace
}  // namespace upd::test
