// Replacing a file in one step: a temporary file beside it, made durable, renamed over it.
#pragma once

#include <string>

#include "platform/file.h"
#include "platform/status.h"

namespace upd::platform {

// A file created under a name of its own in a directory, removed again on destruction and by an
// interrupt (see prepare_process) unless it was kept or handed on. Not movable: the interrupt
// handler holds pointers to its directory and name. The directory must outlive it.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates `name` in `dir` exclusively, mode 0600.
  Status create(const Directory& dir, std::string name);
  // Gives the open file `file` the new name `name` in `dir`, without copying it; fails with op
  // rename and EXDEV when `dir` lies on another file system.
  Status link(const File& file, const Directory& dir, std::string name);

  bool armed() const { return armed_; }
  File& file() { return file_; }
  const std::string& name() const { return name_; }

  // Removes the file now, as long as its name still leads to it; after that it is nameless.
  Status remove();
  // Leaves the file where it is from now on.
  void keep();
  // The file has been renamed: nothing is left to remove.
  void renamed() { disarm(); }
  // Closes the file, removes it unless it was kept or renamed, and leaves this empty.
  void reset();

 private:
  void arm();
  void disarm();

  const Directory* dir_ = nullptr;
  std::string name_;
  File file_;
  bool armed_ = false;  // the name is ours to remove
  int cleanup_slot_ = -1;
};

// A new file that will take the place of `target` in `dir` in one step, under a hidden name
// ".TARGET.XXXXXXXX.tmp" beside it until then. Until commit() succeeds the target is untouched;
// the new file is removed on destruction and by an interrupt unless it was committed.
class Replacement {
 public:
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Creates the new file empty.
  Status create_beside(const Directory& dir, const std::string& target);
  // Makes the open file `file` the new file, without copying; fails with op rename and EXDEV
  // when `dir` lies on another file system than `file`.
  Status link_beside(const File& file, const Directory& dir, const std::string& target);
  // Removes the new file now, leaving the Replacement empty for another try.
  void discard();
  // Gives the new file, not committed, the name `name` in `dir` (on the same file system) instead
  // of its hidden one, unless that name is taken, and leaves it there.
  Status keep_as(const Directory& dir, const std::string& name);

  File& file() { return temp_.file(); }

  // Gives the new file the owner and group (where the process may), the extended attributes and
  // the permission bits of `old`, the file it replaces, whose state at the start is `like`;
  // flushes it to disk, renames it over the target and syncs the directory. Just before the
  // rename, `old` must still be under the target's name and unchanged since `like` (size, times),
  // else the run fails with op changed and the target stays; then `old` is closed. On failure the
  // target is as it was. Once the rename is done, interrupts are held until the process exits,
  // and the result is success as long as the target then is the new file, even when the
  // directory sync fails.
  Status commit(File& old, const FileInfo& like);

 private:
  // The last look before the rename: `old` still under the target's name and unchanged since
  // `like`, else op changed. Then closes `old` and the new file, whose state goes to `*mine`.
  Status last_look(File& old, const FileInfo& like, FileInfo* mine);
  // After the rename: the target's name leads to `mine`, unless a look says otherwise.
  Status placed(const FileInfo& mine) const;

  TempFile temp_;
  const Directory* dir_ = nullptr;
  std::string target_;
};

}  // namespace upd::platform
