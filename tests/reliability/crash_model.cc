// The crash-state checker's model: replaying a trace into units, and exploring the states.
#include "tests/reliability/crash_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

#include "tests/support/files.h"

namespace upd::test::crash {

// Splits at the last slash: "/d/f" gives "/d" here and "f" from base_of. The result is matched as
// plain text against the path a directory was opened with, so both must spell the directory the
// same way.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Ids are indexes into m.inodes. The lstat check passes over symbolic links and anything else that
// is not a regular file, so such names never enter the model.
Model snapshot(const std::vector<std::string>& dirs, std::map<std::string, int>* by_id) {
  Model m;
  for (const std::string& dir : dirs) {
    for (const std::string& name : entries_of(dir)) {
      const std::string path = dir + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Taken before the push_back, because the current size is the index the new inode is about
      // to get.
      const int id = static_cast<int>(m.inodes.size());
      m.inodes.push_back({read_file(path), st.st_mode & 07777u, static_cast<long>(st.st_uid),
                          static_cast<long>(st.st_gid)});
      m.entries[path] = id;
      (*by_id)[std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)] = id;
    }
  }
  return m;
}

namespace {

// Empty fields are kept: "a\t\tb" gives "a", "" and "b". Even an empty line gives one field, so
// f[0] can be read without a check.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    // On the last field tab is npos, so the count is far too large and substr stops at the end of
    // the line.
    f.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) return f;
    at = tab + 1;
  }
}

}  // namespace

// `by_id` is taken by value, so files created during the run are added to a private copy. `m`
// should come straight from snapshot, since the ids in `by_id` index its inodes.
void replay_trace(const std::string& trace, Model& m, std::map<std::string, int> by_id) {
  struct Fd {
    int inode = -1;  // -1: a directory
    std::string path;
  };
  std::map<int, Fd> fds;
  // Names as they stand at the current call, used to find what a rename or unlink acts on.
  // m.entries must stay as it was before the run, because explore and all_durable start from it.
  std::map<std::string, int> live = m.entries;
  std::ifstream in(trace);
  // Loaded whole before any unit is made: the write effects hold views into this string, so
  // changing it later would leave them dangling. A copied Model has views that still point into
  // the original's data.
  if (exists(trace + ".data")) m.data = read_file(trace + ".data");  // none when nothing is written
  // A write line gives only an offset and a length, so its bytes are found by adding up the
  // lengths of the writes before it.
  std::size_t data_at = 0;
  std::string line;
  // Stamps the unit with the current call number, so it has to run before ++m.calls. A call that
  // makes several units gives them all the same number.
  auto add = [&](Unit::Class cls, const std::string& dir, int inode, Effect e) {
    m.units.push_back({.op = m.calls, .cls = cls, .dir = dir, .inode = inode, .effects = {e}});
  };
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split(line);
    const std::string& what = f[0];
    // Takes the index of a field, not a descriptor number.
    auto fd = [&](std::size_t i) -> Fd& {
      auto it = fds.find(std::stoi(f[i]));
      if (it == fds.end()) throw std::runtime_error("unknown descriptor: " + line);
      return it->second;
    };
    if (what == "open") {
      const int n = std::stoi(f[1]);
      const std::string& path = f[6];
      // Opening a directory or an existing file changes nothing on the disk, so neither makes a
      // unit or counts as a call. Only an open that created its file does.
      if (f[3] == "d") {
        fds[n] = {-1, path};
      } else if (f[4] == "1") {
        const int id = static_cast<int>(m.inodes.size());
        m.inodes.push_back({"", static_cast<std::uint32_t>(std::stoul(f[5], nullptr, 8)),
                            static_cast<long>(geteuid()), static_cast<long>(getegid())});
        // Replaces any earlier file with the same device and inode number, so later opens with
        // that identity find the newest one.
        by_id[f[2]] = id;
        live[path] = id;
        fds[n] = {id, path};
        add(Unit::entry, parent_of(path), -1,
            {.kind = Effect::set_entry, .path = path, .inode = id});
        ++m.calls;
      } else {
        auto it = by_id.find(f[2]);
        if (it == by_id.end()) throw std::runtime_error("a file from outside the run: " + line);
        fds[n] = {it->second, path};
      }
    } else if (what == "write") {
      const int inode = fd(1).inode;
      const std::uint64_t offset = std::stoull(f[2]), length = std::stoull(f[3]);
      const std::string_view data = std::string_view(m.data).substr(data_at, length);
      data_at += length;
      // The first block, the last block and the blocks between.
      const std::uint64_t end = offset + length;
      // Example: 10000 bytes at offset 1000 end at 11000, so first_end is 4096 and last_start is
      // 8192, giving 1000-4096, 4096-8192 and 8192-11000. For 100 bytes at 0 both limits are 100,
      // and only the first part is not empty.
      const std::uint64_t first_end = std::min(end, (offset / BLOCK + 1) * BLOCK);
      const std::uint64_t last_start = std::max(first_end, ((end - 1) / BLOCK) * BLOCK);
      for (auto [from, to] : {std::pair{offset, first_end}, std::pair{first_end, last_start},
                              std::pair{last_start, end}}) {
        if (from >= to) continue;
        add(Unit::data, "", inode,
            {.kind = Effect::write, .offset = from, .data = data.substr(from - offset, to - from)});
      }
      ++m.calls;
    } else if (what == "trunc") {
      add(Unit::data, "", fd(1).inode, {.kind = Effect::truncate, .size = std::stoull(f[2])});
      ++m.calls;
    } else if (what == "chmod") {
      // Class meta keeps mode and owner changes apart from data, so that an fdatasync does not
      // make them durable.
      add(Unit::meta, "", fd(1).inode,
          {.kind = Effect::chmod,
           .mode = static_cast<std::uint32_t>(std::stoul(f[2], nullptr, 8))});
      ++m.calls;
    } else if (what == "chown") {
      add(Unit::meta, "", fd(1).inode,
          {.kind = Effect::chown, .uid = std::stol(f[2]), .gid = std::stol(f[3])});
      ++m.calls;
    } else if (what == "fsync" || what == "fdatasync") {
      // Only units already made are in the list, so a sync never covers a later change. Entry
      // units have inode -1, so syncing a file does not make its name durable; that takes a sync
      // of the directory.
      const Fd& d = fd(1);
      for (Unit& u : m.units) {
        const bool covered = d.inode < 0
                                 ? u.cls == Unit::entry && u.dir == d.path
                                 : u.inode == d.inode && (u.cls == Unit::data || what == "fsync");
        // The first sync that covers a unit counts; later ones must not move durable_at forward,
        // or the unit would seem at risk for longer than it was.
        if (covered && u.durable_at == NEVER) u.durable_at = m.calls;
      }
      ++(d.inode < 0 ? m.dir_syncs : m.file_syncs);
      ++m.calls;
    } else if (what == "dup") {
      // The copy shares the inode and path but has its own slot, so closing either descriptor
      // leaves the other usable.
      fds[std::stoi(f[1])] = fd(2);
    } else if (what == "close") {
      fds.erase(std::stoi(f[1]));
    } else if (what == "rename") {
      const std::string &from = f[1], &to = f[2];
      const int id = live.at(from);
      // In one directory a single change; between two, one in each.
      const Effect set{.kind = Effect::set_entry, .path = to, .inode = id};
      const Effect erase{.kind = Effect::erase_entry, .path = from, .inode = id};
      // Both effects in one unit means no state shows half of the rename. As two units, each waits
      // for its own directory's fsync, so a cut can leave both names or neither.
      if (parent_of(from) == parent_of(to)) {
        m.units.push_back(
            {.op = m.calls, .cls = Unit::entry, .dir = parent_of(to), .effects = {set, erase}});
      } else {
        add(Unit::entry, parent_of(to), -1, set);
        add(Unit::entry, parent_of(from), -1, erase);
      }
      live[to] = id;
      live.erase(from);
      ++m.renames;
      ++m.calls;
    } else if (what == "link") {
      // The file is found through its descriptor, so it needs no name at this point.
      const int id = fd(1).inode;
      if (id < 0) throw std::runtime_error("a directory linked: " + line);
      add(Unit::entry, parent_of(f[2]), -1, {.kind = Effect::set_entry, .path = f[2], .inode = id});
      live[f[2]] = id;
      ++m.calls;
    } else if (what == "unlink") {
      const int id = live.at(f[1]);
      add(Unit::entry, parent_of(f[1]), -1,
          {.kind = Effect::erase_entry, .path = f[1], .inode = id});
      live.erase(f[1]);
      ++m.calls;
    } else {
      // Stopping here matters: a skipped call would leave its states unexplored, and the figures
      // would look complete.
      throw std::runtime_error("a call the checker cannot follow: " + line);
    }
  }
}

namespace {

// Whether a file holds `target` after a chosen set of its units, without building its content:
// the offsets where any unit or either content begins or ends cut the file into intervals, and
// for each interval it is known beforehand which sources agree with the target there.
class Comparison {
 public:
  // `target` is kept as a view and must outlive this object. Example: a 6-byte base, a 10-byte
  // target and a write of bytes 4 to 10 give the cuts 0, 4, 6, 10, hence three intervals, of which
  // the write covers the last two.
  Comparison(const Model& m, int inode, const std::string& target)
      : m_(m), inode_(inode), target_(target) {
    const std::string& base = m.inodes[inode].content;
    std::set<std::uint64_t> cuts{0, base.size(), target.size()};
    for (int u = 0; u < static_cast<int>(m.units.size()); ++u) {
      if (m.units[u].inode != inode || m.units[u].cls != Unit::data) continue;
      const Effect& e = m.units[u].effects[0];
      if (e.kind == Effect::write) {
        cuts.insert(e.offset);
        cuts.insert(e.offset + e.data.size());
      } else {
        cuts.insert(e.size);
      }
      units_.push_back(u);
    }
    cuts_.assign(cuts.begin(), cuts.end());
    const std::size_t n = cuts_.size() - 1;
    base_same_.resize(n);
    zero_same_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t a = cuts_[i], b = cuts_[i + 1];
      // Both sizes are cuts, so an interval lies wholly inside or wholly outside each content, and
      // comparing its end is enough.
      const bool in_target = b <= target.size();
      base_same_[i] = in_target && b <= base.size() &&
                      std::string_view(base).substr(a, b - a) == target_.substr(a, b - a);
      zero_same_[i] =
          in_target && target_.substr(a, b - a).find_first_not_of('\0') == std::string_view::npos;
    }
    // Row j of same_ belongs to units_[j]. A truncation gets a row of zeros that is never
    // consulted, since it turns intervals into holes instead of becoming their source.
    for (int u : units_) {
      const Effect& e = m.units[u].effects[0];
      std::vector<char> same(n, 0);
      if (e.kind == Effect::write) {
        for (std::size_t i = interval(e.offset); i < n && cuts_[i] < e.offset + e.data.size();
             ++i) {
          const std::uint64_t a = cuts_[i], b = cuts_[i + 1];
          same[i] =
              b <= target.size() && e.data.substr(a - e.offset, b - a) == target_.substr(a, b - a);
        }
      }
      same_.push_back(std::move(same));
    }
  }

  // `kept(u)` says whether unit u reached the disk.
  template <typename Kept>
  bool holds_target(Kept kept) const {
    // Plays the kept units in call order, so each interval ends up with the last source that
    // touched it. Values from 0 up index units_ and same_, not m.units; the two negative ones
    // stand for the starting content and for zeros.
    constexpr int BASE = -1, HOLE = -2;
    const std::size_t n = cuts_.size() - 1;
    const std::uint64_t base_size = m_.inodes[inode_].content.size();
    std::vector<int> source(n);
    for (std::size_t i = 0; i < n; ++i) source[i] = cuts_[i + 1] <= base_size ? BASE : HOLE;
    std::uint64_t size = base_size;
    for (std::size_t j = 0; j < units_.size(); ++j) {
      if (!kept(units_[j])) continue;
      const Effect& e = m_.units[units_[j]].effects[0];
      if (e.kind == Effect::write) {
        const std::uint64_t end = e.offset + e.data.size();
        for (std::size_t i = interval(e.offset); i < n && cuts_[i] < end; ++i) {
          source[i] = static_cast<int>(j);
        }
        size = std::max(size, end);
      } else {
        size = e.size;
        // Bytes cut off must not return: after a truncation to 0, a write at 4096 leaves zeros
        // before it, not the old content.
        for (std::size_t i = interval(e.size); i < n; ++i) source[i] = HOLE;
      }
    }
    // Must come before the loop: with equal sizes the loop covers exactly the target's intervals,
    // while a shorter file could agree on all it has.
    if (size != target_.size()) return false;
    for (std::size_t i = 0; i < n && cuts_[i + 1] <= size; ++i) {
      const bool same = source[i] == BASE   ? base_same_[i]
                        : source[i] == HOLE ? zero_same_[i]
                                            : same_[source[i]][i];
      if (!same) return false;
    }
    return true;
  }

 private:
  // Exact only for an offset that is itself a cut, as every caller's is. The last cut gives n, so
  // the callers' loops then do nothing.
  std::size_t interval(std::uint64_t offset) const {
    return static_cast<std::size_t>(std::lower_bound(cuts_.begin(), cuts_.end(), offset) -
                                    cuts_.begin());
  }

  const Model& m_;
  int inode_;
  std::string_view target_;
  std::vector<std::uint64_t> cuts_;
  std::vector<int> units_;
  std::vector<char> base_same_, zero_same_;
  std::vector<std::vector<char>> same_;
};

}  // namespace

Figures explore(const Model& m, const Expectation& x) {
  Figures f;
  f.calls = m.calls;
  f.crash_points = m.calls + 1;
  // Throws std::out_of_range if the file was not there before the run. The inode, not the name,
  // later decides which content is expected.
  const int old_file = m.entries.at(x.file);
  std::map<int, Comparison> comparisons;
  // Built once per inode and reused across all crash points, as construction scans every unit and
  // compares contents. The old file's inode must hold the old content, any other the new.
  auto comparison = [&](int inode) -> const Comparison& {
    auto it = comparisons.find(inode);
    if (it == comparisons.end()) {
      it = comparisons
               .emplace(inode,
                        Comparison(m, inode, inode == old_file ? x.old_content : x.new_content))
               .first;
    }
    return it->second;
  };
  auto violation = [&](int k, const std::string& what) {
    ++f.violations;
    if (f.first_violations.size() < 5) {
      f.first_violations.push_back("power cut after call " + std::to_string(k) + " of " +
                                   std::to_string(m.calls) + ": " + what);
    }
  };
  std::vector<char> kept(m.units.size());
  // At crash point k, calls 0 to k-1 have happened. For a write as call 3 and its fsync as call 4,
  // the write is absent at k = 3, uncertain at k = 4 and certain from k = 5.
  for (int k = 0; k <= m.calls; ++k) {
    std::vector<int> free_entries;
    for (int u = 0; u < static_cast<int>(m.units.size()); ++u) {
      const Unit& unit = m.units[u];
      const bool happened = unit.op < k;
      kept[u] = happened && unit.durable_at < k;
      if (happened && unit.durable_at >= k && unit.cls == Unit::entry) free_entries.push_back(u);
    }
    // The combinations double with each entry: 20 give 1,048,576 at a single crash point. The
    // limit also keeps the shift below within 32 bits.
    if (free_entries.size() > 20) throw std::runtime_error("too many unsynced directory changes");
    for (std::uint32_t mask = 0; mask < (1u << free_entries.size()); ++mask) {
      // Bit i of the mask decides entry i. With no uncertain entries the loop still runs once, for
      // the one possible directory state.
      for (std::size_t i = 0; i < free_entries.size(); ++i) kept[free_entries[i]] = (mask >> i) & 1;
      std::map<std::string, int> names = m.entries;
      for (std::size_t u = 0; u < m.units.size(); ++u) {
        if (m.units[u].cls != Unit::entry || !kept[u]) continue;
        for (const Effect& e : m.units[u].effects) {
          if (e.kind == Effect::set_entry) {
            names[e.path] = e.inode;
          } else if (auto it = names.find(e.path); it != names.end() && it->second == e.inode) {
            // Needed because changes are kept independently: if a rename onto this name was lost
            // but its later unlink was kept, the name still holds an earlier file and must
            // survive.
            names.erase(it);
          }
        }
      }
      // Every file a name points to, with its unsynced parts.
      std::map<int, std::vector<int>> loose;
      // The bare lookup creates an empty list for each named inode; units of files without a name
      // then find no list below and are ignored.
      for (const auto& [path, inode] : names) loose[inode];
      for (int u = 0; u < static_cast<int>(m.units.size()); ++u) {
        const Unit& unit = m.units[u];
        if (unit.cls == Unit::entry || unit.op >= k || unit.durable_at < k) continue;
        if (auto it = loose.find(unit.inode); it != loose.end()) it->second.push_back(u);
      }
      // Checked once per combination of entries, not per state, since file content cannot change
      // which names exist.
      for (const auto& [path, inode] : names) {
        if (path != x.file && !m.entries.count(path) && !x.may_remain(path)) {
          violation(k, path + " is left");
        }
      }
      // Only the file the name holds is compared, so only its unsynced parts make states that
      // differ: the other files' parts are left out of the combinations.
      auto at = names.find(x.file);
      std::vector<int> free_parts;
      if (at != names.end()) free_parts = loose[at->second];
      if (free_parts.size() > 24) throw std::runtime_error("too many unsynced parts");
      // Without a name there is no content to vary, so this counts as a single state.
      if (at == names.end()) {
        ++f.states;
        violation(k, "the file is missing");
        continue;
      }
      const int inode = at->second;
      const Comparison& c = comparison(inode);
      const Inode& old_inode = m.inodes[old_file];
      // Every file a name points to may have any of its unsynced parts on the disk.
      for (std::uint32_t sub = 0; sub < (1u << free_parts.size()); ++sub) {
        ++f.states;
        for (std::size_t i = 0; i < free_parts.size(); ++i) kept[free_parts[i]] = (sub >> i) & 1;
        if (!c.holds_target([&](int u) { return kept[u] != 0; })) {
          violation(k, inode == old_file ? "the old content is damaged"
                                         : "the new file holds neither whole content");
          continue;
        }
        if (inode != old_file) {
          // Starts from the mode and owner at creation and adds the kept changes. A file created
          // 0600 to replace one of 0644 is a violation wherever its name is on the disk but its
          // chmod is not.
          Inode now = m.inodes[inode];
          for (int u = 0; u < static_cast<int>(m.units.size()); ++u) {
            const Unit& unit = m.units[u];
            if (unit.inode != inode || unit.cls != Unit::meta || !kept[u]) continue;
            const Effect& e = unit.effects[0];
            if (e.kind == Effect::chmod) {
              now.mode = e.mode;
            } else {
              // As in chown(2), -1 leaves that id unchanged.
              if (e.uid != -1) now.uid = e.uid;
              if (e.gid != -1) now.gid = e.gid;
            }
          }
          if (now.mode != old_inode.mode || now.uid != old_inode.uid || now.gid != old_inode.gid) {
            violation(k, "the new content has other permissions or owner than the old");
          }
        } else if (k == m.calls) {
          // Before the last call, finding the whole old content is a valid outcome. After it, the
          // replacement must be durable, so any state that still shows the old file counts against
          // the run.
          violation(k, "the run has ended, but the old content can come back");
        }
      }
      // Puts the uncertain parts back to not kept, so every combination of entries starts from the
      // same flags.
      for (int u : free_parts) kept[u] = 0;
    }
  }
  return f;
}

// Applies every unit in call order to copies, leaving `m` as it is. Unlike explore, it builds the
// real bytes, so the result can be set against the files on the disk.
std::map<std::string, std::pair<std::string, std::uint32_t>> all_durable(const Model& m) {
  std::vector<Inode> inodes = m.inodes;
  std::map<std::string, int> names = m.entries;
  for (const Unit& u : m.units) {
    for (const Effect& e : u.effects) {
      switch (e.kind) {
        case Effect::set_entry:
          names[e.path] = e.inode;
          break;
        case Effect::erase_entry:
          if (auto it = names.find(e.path); it != names.end() && it->second == e.inode) {
            names.erase(it);
          }
          break;
        case Effect::write: {
          std::string& c = inodes[u.inode].content;
          // A write past the end fills the gap with zeros: 2 bytes at offset 5 of a 3-byte file
          // make it 7 long, with bytes 3 and 4 zero.
          if (c.size() < e.offset + e.data.size()) c.resize(e.offset + e.data.size(), '\0');
          c.replace(e.offset, e.data.size(), e.data);
          break;
        }
        case Effect::truncate:
          inodes[u.inode].content.resize(e.size, '\0');
          break;
        case Effect::chmod:
          inodes[u.inode].mode = e.mode;
          break;
        // Nothing to apply, as the result carries only content and mode.
        case Effect::chown:
          break;
      }
    }
  }
  std::map<std::string, std::pair<std::string, std::uint32_t>> out;
  // Files left without a name drop out here, and two names for one inode both get its content.
  for (const auto& [path, inode] : names) out[path] = {inodes[inode].content, inodes[inode].mode};
  return out;
}

}  // namespace upd::test::crash
