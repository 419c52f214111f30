// Temporary files and replacements, over the primitives each OS provides.
#include "platform/replacement.h"

#include <cerrno>
#include <cstdio>
#include <functional>

#include "platform/internal.h"
#include "platform/process.h"

namespace upd::platform {
namespace {

// Leaves room for the prefix and suffix of a temporary name within NAME_MAX (255).
constexpr std::size_t MAX_BASE_IN_TEMP_NAME = 200;
constexpr int NAME_ATTEMPTS = 100;

// Calls `make` with fresh hidden names for `target` until one is not taken yet.
Status with_hidden_name(const std::string& target,
                        const std::function<Status(std::string name)>& make) {
  std::string prefix(1, '.');
  prefix.append(target, 0, MAX_BASE_IN_TEMP_NAME);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", internal::temp_tag());
    Status st = make(prefix + suffix);
    if (st.ok() || st.error != EEXIST) return st;
  }
  return os_error(Op::open, target, EEXIST);
}

}  // namespace

TempFile::~TempFile() { reset(); }

void TempFile::reset() {
  if (armed_) {
    file_.close();
    internal::remove_if_same(*dir_, name_.c_str(), device_, inode_);
  }
  disarm();
  file_.close();
  dir_ = nullptr;
  name_.clear();
}

Status TempFile::create(const Directory& dir, std::string name) {
  File f;
  // An interrupt between creating the file and registering it for removal would leave it.
  InterruptHold hold;
  if (Status st = create_exclusive(dir, name, &f); !st.ok()) return st;
  FileInfo made;
  if (Status st = file_info(f, &made); !st.ok()) {
    // Just made exclusively by this run, and not yet known by its identity: removed by name.
    f.close();
    remove_file(dir, name);
    return st;
  }
  dir_ = &dir;
  name_ = std::move(name);  // moving a string never throws
  file_ = std::move(f);
  arm(made);
  return ok_status();
}

Status TempFile::remove() {
  FileInfo mine;
  mine.device = device_;
  mine.inode = inode_;
  if (Status st = remove_same_file(*dir_, name_, mine); !st.ok()) return st;
  disarm();
  return ok_status();
}

void TempFile::keep() { disarm(); }

void TempFile::arm(const FileInfo& mine) {
  device_ = mine.device;
  inode_ = mine.inode;
  armed_ = true;
  cleanup_slot_ = register_cleanup(*dir_, name_.c_str(), device_, inode_);
}

void TempFile::disarm() {
  armed_ = false;
  unregister_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
}

Status Replacement::create_beside(const Directory& dir, const std::string& target) {
  std::string owned = target;
  Status st = with_hidden_name(
      target, [&](std::string name) { return temp_.create(dir, std::move(name)); });
  if (st.ok()) {
    dir_ = &dir;
    target_ = std::move(owned);
  }
  return st;
}

Status Replacement::link_beside(const File& file, const Directory& dir, const std::string& target) {
  std::string owned = target;
  Status st = with_hidden_name(
      target, [&](std::string name) { return temp_.link(file, dir, std::move(name)); });
  if (st.ok()) {
    dir_ = &dir;
    target_ = std::move(owned);
  }
  return st;
}

Status Replacement::last_look(File& old, const FileInfo& like, FileInfo* mine) {
  // What is written to the old file from here on is lost with it; that moment cannot be closed
  // without a lock every writer would have to honour.
  FileInfo now, entry;
  if (Status st = file_info(old, &now); !st.ok()) return os_error(Op::read, old.path(), st.error);
  if (!now.unchanged_since(like) || !entry_info(*dir_, target_, &entry).ok() ||
      !entry.same_file(like)) {
    return os_error(Op::changed, old.path(), EBUSY);
  }
  if (Status st = file_info(temp_.file(), mine); !st.ok()) return st;
  // The rename moves whatever the hidden name leads to by then: it must still be this file.
  FileInfo hidden;
  if (Status st = entry_info(*dir_, temp_.name(), &hidden); !st.ok()) return st;
  if (!hidden.regular || !hidden.same_file(*mine)) {
    return os_error(Op::rename, temp_.name(), EBUSY);
  }
  old.close();  // read to the end; and Windows replaces no file that is still open
  return temp_.file().close();
}

Status Replacement::placed(const FileInfo& mine) const {
  // Someone who may write the directory could have put something else under the name already.
  // A look that fails proves nothing either way; the rename itself put the file there.
  FileInfo there;
  if (entry_info(*dir_, target_, &there).ok() && !there.same_file(mine)) {
    return os_error(Op::changed, target_, EBUSY);
  }
  return ok_status();
}

void Replacement::discard() {
  temp_.reset();
  dir_ = nullptr;
  target_.clear();
}

}  // namespace upd::platform
