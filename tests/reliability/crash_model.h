// The crash-state checker's model: the file-system calls of a run, recorded by the trace preload,
// replayed into every state a power cut after any call could leave on a file system that keeps
// only what was synced.
//
// Persistence rules, the weakest a POSIX file system on Linux may follow: a write, truncation or
// mode or owner change of a file is durable once that file is fsynced (fdatasync: the data
// only); a create, link, rename or unlink once its directory is fsynced (a rename between two
// directories is two changes, one in each). Whatever is not yet durable at the cut may have
// reached the disk or not, each in any combination. A write is lost or kept in up to three
// parts: its first 4 KiB block, its last block and the blocks between.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upd::test::crash {

inline constexpr std::uint64_t BLOCK = 4096;
inline constexpr int NEVER = INT_MAX;

std::string parent_of(const std::string& path);
std::string base_of(const std::string& path);

struct Inode {
  std::string content;  // before the run, or empty for a file the run made
  std::uint32_t mode = 0;
  long uid = 0;
  long gid = 0;
};

// One change a unit makes when it reaches the disk.
struct Effect {
  enum Kind { set_entry, erase_entry, write, truncate, chmod, chown } kind;
  std::string path;  // the entry, for set_entry and erase_entry
  int inode = -1;    // what the entry names; erase_entry removes it only if it still names it
  std::uint64_t offset = 0;
  std::string_view data;   // write
  std::uint64_t size = 0;  // truncate
  std::uint32_t mode = 0;
  long uid = 0, gid = 0;
};

// What reaches the disk or not as a whole.
struct Unit {
  int op = 0;  // the call it comes from
  enum Class { entry, data, meta } cls;
  std::string dir;              // entry: the directory whose fsync makes it durable
  int inode = -1;               // data, meta: the file whose fsync makes it durable
  std::vector<Effect> effects;  // two for a rename within one directory
  int durable_at = NEVER;       // the first call after which it is on the disk for certain
};

struct Model {
  std::map<std::string, int> entries;  // before the run, all durable
  std::vector<Inode> inodes;
  std::vector<Unit> units;  // in the order of the calls
  int calls = 0;            // crash points are 0 (before the first call) to calls
  int file_syncs = 0, dir_syncs = 0, renames = 0;
  std::string data;  // every byte written, in order; the units' data views point into it
};

// The regular files of `dirs` as they are before a run; `*by_id` maps "DEV:INO" to their inodes.
Model snapshot(const std::vector<std::string>& dirs, std::map<std::string, int>* by_id);

// Follows the recorded calls of `trace` from the state before the run, turning each into units.
// Throws std::runtime_error on a call it cannot follow.
void replay_trace(const std::string& trace, Model& m, std::map<std::string, int> by_id);

// A run to check: the file at `file` goes from `old_content` to `new_content`; names that may
// remain beside it after a crash are allowed by `may_remain`.
struct Expectation {
  std::string file;
  std::string old_content, new_content;
  std::function<bool(const std::string& path)> may_remain;
};

struct Figures {
  int calls = 0;
  int crash_points = 0;
  long states = 0;  // crash point x unsynced directory changes x unsynced parts of the file named
  long violations = 0;
  std::vector<std::string> first_violations;
};

// Builds and checks every state at every crash point.
Figures explore(const Model& m, const Expectation& x);

// The content and mode of every name once every call has reached the disk: what the run left.
std::map<std::string, std::pair<std::string, std::uint32_t>> all_durable(const Model& m);

}  // namespace upd::test::crash
