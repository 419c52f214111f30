// updrecv as a user meets it: wrapped files in scratch directories, each output channel apart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/expect.h"
#include "tests/support/harness.h"
#include "tests/support/keys.h"
#include "tests/support/messages.h"
#include "tests/support/model.h"

namespace upd::test {
namespace {

const std::string& MESSAGE = RECEIVED;
const std::string& TEMP = TEMP_XXX;

using Names = std::vector<std::string>;

// A subdirectory that any user may enter.
std::string subdir(const ScratchDir& dir, const std::string& name) {
  chmod(dir.path().c_str(), 0755);
  const std::string path = dir / name;
  if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path);
  return path;
}

// A subdirectory the unprivileged user may enter and write into.
std::string work_dir(const ScratchDir& dir) {
  const std::string path = subdir(dir, "work");
  give_to_unprivileged(path);
  return path;
}

// While it lives, nobody but root may add or remove entries in `path`, its owner included.
class Unchangeable {
 public:
  explicit Unchangeable(std::string path) : path_(std::move(path)) { chmod(path_.c_str(), 0555); }
  ~Unchangeable() { chmod(path_.c_str(), 0755); }
  Unchangeable(const Unchangeable&) = delete;
  Unchangeable& operator=(const Unchangeable&) = delete;

 private:
  std::string path_;
};

bool on_other_volume(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(Updrecv, ReceivedFileInAnotherDirectoryOrVolume) {
  ScratchDir dir, shm("/dev/shm");
  const std::string work = subdir(dir, "work");
  const std::string plain = random_bytes(300000, 4);
  const struct {
    const char* name;
    std::string where;
  } cases[] = {{"another directory", subdir(dir, "in")}, {"another volume", shm.path()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.where + "/update.bin";
    write_file(path, wrapped(plain));
    chmod(path.c_str(), 0640);
    expect_installed(run_program("updrecv", {path}, {.cwd = work}));
    EXPECT_TRUE(read_file(path) == plain);
    EXPECT_EQ(file_mode(path), 0640u);
    EXPECT_TRUE(entries_of(c.where) == Names{"update.bin"});
    EXPECT_TRUE(entries_of(work).empty());
  }
  EXPECT_TRUE(on_other_volume(work, shm.path())) << "/dev/shm is no other volume here";
}

// --verbose names the reason where only a user's rights or a limit can make one: an update its
// user may not read, a current directory the user may not write, a file-size limit, and an
// update in a directory where it cannot be deleted.
TEST(Updrecv, VerboseSaysWhyOnLocalFaults) {
  const std::string plain = random_bytes(200000, 45);
  std::string damaged = wrapped(plain);
  damaged[500] ^= 1;
  const struct {
    const char* name;
    std::string update;
    unsigned update_mode;
    bool fixed_dir;  // the update's directory only root may change
    RunOptions options;
    int status;
    std::string err;
  } cases[] = {
      {"update not readable",
       wrapped(plain),
       0200,
       false,
       {.uid = unprivileged_uid()},
       1,
       "updrecv: IN/update.bin: Permission denied, deleted\n"},
      {"file-size limit",
       wrapped(plain),
       0644,
       false,
       {.file_size_limit = 100000},
       1,
       "updrecv: IN/update.bin: temp.xxx: File too large, kept\n"},
      {"damaged, not deletable",
       damaged,
       0644,
       true,
       {.uid = unprivileged_uid()},
       255,
       "updrecv: IN/update.bin: checksum mismatch, not deleted: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string work = work_dir(dir);
    const std::string in = subdir(dir, "in");
    give_to_unprivileged(in);
    const std::string path = in + "/update.bin";
    write_file(path, c.update);
    give_to_unprivileged(path);
    chmod(path.c_str(), c.update_mode);
    std::optional<Unchangeable> fixed;
    if (c.fixed_dir) fixed.emplace(in);
    RunOptions options = c.options;
    options.cwd = work;
    const RunResult r = run_program("updrecv", {"--verbose", path}, options);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, "");
    std::string err = c.err;
    err.replace(err.find("IN"), 2, in);
    EXPECT_EQ(r.err, err);
  }
}

// "temp.xxx" that cannot be made because a directory has its name: the update stays for another
// try, the directory as it was.
TEST(Updrecv, TempXxxThatIsADirectoryKeepsTheUpdate) {
  const std::string plain = random_bytes(200000, 5);
  ScratchDir dir;
  write_file(dir / "update.bin", wrapped(plain));
  chmod((dir / "update.bin").c_str(), 0644);
  mkdir((dir / TEMP).c_str(), 0755);
  write_file(dir / TEMP + "/inside", "x");
  expect_silent(run_program("updrecv", {"update.bin"}, {.cwd = dir.path()}), 1);
  EXPECT_TRUE(read_file(dir / "update.bin") == wrapped(plain));
  EXPECT_EQ(dir.entries(), (Names{TEMP, "update.bin"}));
  EXPECT_EQ(entries_of(dir / TEMP), Names{"inside"});
}

TEST(Updrecv, ReceivedFileNamedTempXxxIsKept) {
  ScratchDir dir;
  write_file(dir / TEMP, wrapped("named like the temporary file"));
  for (const std::string& name : {TEMP, "./" + TEMP, dir / TEMP}) {
    SCOPED_TRACE(name);
    expect_silent(run_program("updrecv", {name}, {.cwd = dir.path()}), 1);
    EXPECT_EQ(read_file(dir / TEMP), wrapped("named like the temporary file"));
    EXPECT_EQ(dir.entries(), Names{TEMP});
  }
}

// The received file's directory is closed to the unprivileged user, so neither the install nor
// the deletion of a damaged update can happen there.
TEST(Updrecv, ReceivedFileInDirectoryThatCannotChange) {
  const std::string plain = random_bytes(5000, 6);
  const model::Damaged changed = model::damaged(wrapped(plain), plain, 94);
  const struct {
    const char* name;
    std::string received;
    int status;
    std::string temp;
  } cases[] = {
      {"verified", wrapped(plain), 1, plain},
      {"header incomplete", "abc", 255, ""},
      {"checksum mismatch", changed.file, 255, changed.restored},
  };
  ScratchDir shm("/dev/shm");
  chmod(shm.path().c_str(), 0755);
  for (const auto& c : cases) {
    for (bool same_volume : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (same_volume ? "" : ", other volume"));
      ScratchDir dir;
      const std::string work = work_dir(dir);
      const std::string in = same_volume ? subdir(dir, "in") : shm.path();
      const std::string path = in + "/update.bin";
      write_file(path, c.received);
      chmod(path.c_str(), 0644);
      {
        Unchangeable closed(in);
        expect_silent(run_program("updrecv", {path}, {.cwd = work, .uid = unprivileged_uid()}),
                      c.status);
      }
      EXPECT_TRUE(read_file(path) == c.received);
      EXPECT_TRUE(entries_of(in) == Names{"update.bin"});
      EXPECT_EQ(entries_of(work), Names{TEMP});
      EXPECT_TRUE(read_file(work + "/" + TEMP) == c.temp);
      unlink(path.c_str());
    }
  }
}

// A regular file called temp.xxx is replaced; anything else of that name (a symbolic link here) is
// never followed, nor removed: it may be another user's, so the update is kept, status 1.
TEST(Updrecv, ExistingTempXxxIsReplacedOnlyWhenARegularFile) {
  const struct {
    const char* name;
    bool link;
    std::string target;
  } cases[] = {
      {"larger regular file", false, ""},
      {"symbolic link to a file", true, "victim"},
      {"dangling symbolic link", true, "nowhere"},
      {"symbolic link to the update", true, "update.bin"},
  };
  const std::string plain = random_bytes(1000, 7);
  for (const auto& c : cases) {
    for (bool damaged : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (damaged ? ", damaged update" : ""));
      ScratchDir dir;
      write_file(dir / "update.bin", damaged ? wrapped(plain).substr(0, 500) : wrapped(plain));
      write_file(dir / "victim", "must stay");
      if (c.link) {
        ASSERT_EQ(symlink(c.target.c_str(), (dir / TEMP).c_str()), 0);
      } else {
        write_file(dir / TEMP, random_bytes(5000, 8));
      }
      const std::string update = read_file(dir / "update.bin");
      RunResult r = run_program("updrecv", {"update.bin"}, {.cwd = dir.path()});
      EXPECT_EQ(read_file(dir / "victim"), "must stay");
      EXPECT_FALSE(exists(dir / "nowhere"));
      if (c.link) {
        expect_silent(r, 1);
        EXPECT_EQ(dir.entries(), (Names{TEMP, "update.bin", "victim"}));
        EXPECT_TRUE(read_file(dir / "update.bin") == update);
        char to[64] = {};
        EXPECT_EQ(readlink((dir / TEMP).c_str(), to, sizeof to - 1),
                  static_cast<ssize_t>(c.target.size()));
        EXPECT_EQ(std::string(to), c.target);
      } else if (damaged) {
        expect_silent(r, 0);
        EXPECT_EQ(dir.entries(), (Names{TEMP, "victim"}));
        EXPECT_TRUE(is_regular_file(dir / TEMP));
        EXPECT_EQ(read_file(dir / TEMP), "");
      } else {
        expect_installed(r);
        EXPECT_EQ(dir.entries(), (Names{"update.bin", "victim"}));
        EXPECT_TRUE(is_regular_file(dir / "update.bin"));
        EXPECT_TRUE(read_file(dir / "update.bin") == plain);
      }
    }
  }
}

}  // namespace
}  // namespace upd::test
