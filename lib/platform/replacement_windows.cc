// Windows replacement: the new file given the old one's access rules and moved over it through a
// handle shown to be it.

// Before the runtime headers, which declare rand_s only when it is asked for.
#define _CRT_RAND_S
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/internal.h"
#include "platform/native_windows.h"
#include "platform/process.h"
#include "platform/replacement.h"

namespace upd::platform {

using native::as_native;
using native::file_path;
using native::handle_of;
using native::last_errno;
using native::opened_as;
using native::set_attributes;

// A file is never linked beside its target here (TempFile::link), so there is nothing to give back.
Status Replacement::keep_as(const File&, const Directory&, const std::string& name) {
  return os_error(Op::rename, name, EXDEV);
}

// Windows can give a file a second name only by the name it has, and a name removed while the file
// is open lingers until it is closed, so the file could not be left with one name alone: the
// receiver copies beside the target instead, as it does across volumes.
Status TempFile::link(const File&, const Directory& dir, std::string name) {
  return os_error(Op::rename, internal::join_path(dir.path(), name), EXDEV);
}

// MoveFileExW rather than ReplaceFileW: it moves in one step whatever the spelling of the names,
// and onto a read-only target once that attribute is lifted. ReplaceFileW refuses read-only
// targets, fails on some spellings under wine, and its keeping of attributes is not reliable there
// either, so the attributes and access rules are set on the new file before the move instead.
Status Replacement::commit(File& old, const FileInfo& like) {
  File& f = temp_.file();
  const HANDLE h = handle_of(f);
  if (Status st = copy_attributes(old, f); !st.ok()) return st;
  if (!FlushFileBuffers(h)) return os_error(Op::sync, f.path(), last_errno());
  const std::string temp_path = f.path();
  FileInfo mine;
  if (Status st = last_look(old, like, &mine); !st.ok()) return st;
  const std::wstring to = file_path(internal::join_path(dir_->path(), target_));
  // Everything that could fail for want of memory, before the move.
  std::vector<unsigned char> rename(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(rename.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  // The new file is moved through a handle shown to be it, never by its hidden name, which
  // another account allowed to rename it may have given to something else by now. The handle
  // shares no deletion, so that no one renames it meanwhile.
  const std::wstring from = file_path(temp_path);
  const HANDLE moved =
      CreateFileW(from.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (moved == INVALID_HANDLE_VALUE) return os_error(Op::rename, target_, last_errno());
  File moving(as_native(moved), temp_path);
  FileInfo there;
  if (Status st = file_info(moving, &there); !st.ok()) return st;
  if (!there.regular || !there.same_file(mine) || !opened_as(moved, from)) {
    return os_error(Op::changed, temp_path, EBUSY);
  }
  const bool read_only = (like.mode & 0222) == 0;
  {
    InterruptHold hold;
    // The read-only attribute goes on only now: until the move, the file must stay removable.
    if (read_only && !set_attributes(moved, FILE_ATTRIBUTE_READONLY)) {
      return os_error(Op::chmod, temp_path, last_errno());
    }
    // A read-only target refuses to be replaced: lift the attribute for the move, and put it back
    // if the move fails.
    const DWORD old = GetFileAttributesW(to.c_str());
    const bool lifted = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY) &&
                        SetFileAttributesW(to.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
    if (!SetFileInformationByHandle(moved, FileRenameInfo, info,
                                    static_cast<DWORD>(rename.size()))) {
      const int error = last_errno();
      if (lifted) SetFileAttributesW(to.c_str(), old);
      if (read_only) set_attributes(moved, FILE_ATTRIBUTE_NORMAL);
      return os_error(Op::rename, target_, error);
    }
    hold_interrupts_until_exit();
    temp_.renamed();
  }
  moving.close();
  return placed(mine);
}

namespace internal {

unsigned temp_tag() {
  unsigned tag = 0;
  if (rand_s(&tag) == 0) return tag;
  // The exclusive create keeps the name safe anyway; the clock makes a clash with a leftover
  // unlikely.
  return static_cast<unsigned>(GetTickCount64()) ^ (GetCurrentProcessId() << 12);
}

}  // namespace internal

}  // namespace upd::platform
