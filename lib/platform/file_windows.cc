// Windows files: checked reads and writes, exclusive creation and access rules. A File holds the
// Win32 handle itself; nothing goes through the C runtime's text-mode layer.

#include <aclapi.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/internal.h"
#include "platform/native_windows.h"

namespace upd::platform {
namespace {

using native::as_native;
using native::file_path;
using native::handle_of;
using native::last_errno;
using native::opened_as;
using native::set_attributes;

// ReadFile and WriteFile count in 32 bits.
constexpr std::size_t MAX_TRANSFER = 1u << 30;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A directory opened so cannot be renamed or removed until the handle is closed. The access must
// include reading its data (listing it): a handle with attribute access only takes no part in the
// sharing checks.
constexpr DWORD SHARE_DIRECTORY = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD HOLD_DIRECTORY = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Where the last component of `path` starts: after the last slash, or after a drive ("C:name").
std::size_t base_start(const std::string& path) {
  std::size_t at = path.find_last_of("/\\");
  if (at != std::string::npos) return at + 1;
  return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

// The directory part of `path` ("." for a bare name).
std::string directory_of(const std::string& path) {
  const std::size_t start = base_start(path);
  if (start == 0) return ".";
  if (!is_separator(path[start - 1])) return path.substr(0, start) + ".";  // "C:name"
  // Keep the root's own separator: "\name", "C:\name".
  const std::size_t end = start - 1;
  if (end == 0 || (end == 2 && path[1] == ':')) return path.substr(0, end + 1);
  return path.substr(0, end);
}

void fill_info(const BY_HANDLE_FILE_INFORMATION& fi, FileInfo* info) {
  info->size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  // The read-only attribute is all of the POSIX mode that Windows keeps on the file itself.
  info->mode = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  info->uid = 0;
  info->gid = 0;
  info->device = fi.dwVolumeSerialNumber;
  info->inode = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  info->links = fi.nNumberOfLinks;
  info->regular =
      !(fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  // 100 ns ticks; the change time is not in this record, and stays 0.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
      fi.ftLastWriteTime.dwLowDateTime;
  info->modified_ns = static_cast<std::int64_t>(ticks * 100);
}

// Whether two DACLs hold the same rules in the same order (a null DACL only equals another).
bool same_rules(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  ACL_SIZE_INFORMATION in_a{}, in_b{};
  if (!GetAclInformation(a, &in_a, sizeof in_a, AclSizeInformation) ||
      !GetAclInformation(b, &in_b, sizeof in_b, AclSizeInformation) ||
      in_a.AceCount != in_b.AceCount || in_a.AclBytesInUse != in_b.AclBytesInUse) {
    return false;
  }
  return std::memcmp(reinterpret_cast<const BYTE*>(a) + sizeof(ACL),
                     reinterpret_cast<const BYTE*>(b) + sizeof(ACL),
                     in_a.AclBytesInUse - sizeof(ACL)) == 0;
}

// Sets `dacl` on `to` as it stands, its inherited rules made the file's own and nothing inherited
// from the folder any more.
DWORD set_rules_as_they_are(HANDLE to, PACL dacl) {
  std::vector<BYTE> copy;
  PACL own = nullptr;
  if (dacl != nullptr) {
    copy.assign(reinterpret_cast<const BYTE*>(dacl),
                reinterpret_cast<const BYTE*>(dacl) + dacl->AclSize);
    own = reinterpret_cast<PACL>(copy.data());
    for (DWORD i = 0; i < own->AceCount; ++i) {
      void* ace = nullptr;
      if (GetAce(own, i, &ace)) static_cast<ACE_HEADER*>(ace)->AceFlags &= ~INHERITED_ACE;
    }
  }
  return SetSecurityInfo(to, SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, own, nullptr);
}

// Gives the file behind `to` exactly the access rules (DACL) of the file behind `from`. Nothing is
// done when `from` has none that can be read (a FAT volume, no right to read them): the new file
// keeps the private rules it was made with. Failing to apply rules that were read is an error,
// since the new file would be open to other users than the old one.
Status copy_access_rules(HANDLE from, HANDLE to, const std::string& to_path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd);
  if (got != ERROR_SUCCESS) return ok_status();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // Rules set on the file itself stay its own; inherited ones are inherited again here.
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD set = SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  if (set == ERROR_SUCCESS && (control & SE_DACL_PROTECTED) == 0) {
    // Inherited again, they are the folder's rules as they are now, which its owner may have
    // changed since FILE got them: where the result differs, FILE's are set as they are.
    PACL now = nullptr;
    PSECURITY_DESCRIPTOR now_sd = nullptr;
    set = GetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &now,
                          nullptr, &now_sd);
    if (set == ERROR_SUCCESS && !same_rules(dacl, now)) set = set_rules_as_they_are(to, dacl);
    if (now_sd != nullptr) LocalFree(now_sd);
  }
  LocalFree(sd);
  if (set != ERROR_SUCCESS) return os_error(Op::chmod, to_path, native::errno_from(set));
  return ok_status();
}

// Rules that give the user running the program all access and no one else anything, inheriting
// nothing from the folder: a new file stays private until it gets the target's rules, as a file
// made with mode 0600 does on POSIX. Built once; false when the user cannot be told.
bool private_rules(SECURITY_ATTRIBUTES* out) {
  static struct {
    SECURITY_DESCRIPTOR sd;
    alignas(8) BYTE acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    alignas(8) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } rules;
  static const bool made = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    const bool got = GetTokenInformation(token, TokenUser, rules.user, sizeof rules.user, &size);
    CloseHandle(token);
    if (!got) return false;
    const PSID user = reinterpret_cast<TOKEN_USER*>(rules.user)->User.Sid;
    const auto acl = reinterpret_cast<PACL>(rules.acl);
    return InitializeAcl(acl, sizeof rules.acl, ACL_REVISION) &&
           AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) &&
           InitializeSecurityDescriptor(&rules.sd, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&rules.sd, TRUE, acl, FALSE) &&
           SetSecurityDescriptorControl(&rules.sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }();
  *out = {sizeof *out, &rules.sd, FALSE};
  return made;
}

std::string path_in(const Directory& dir, const std::string& name) {
  return internal::join_path(dir.path(), name);
}

// The directory of the file being worked on, open for the rest of the run without sharing delete:
// no one can rename or remove it meanwhile, so the names the run uses keep leading to the same
// place. Only the last file's directory is held. Best effort: a directory that cannot be opened
// so (no right to list it, another process has it open to delete it) is not held, and the run
// goes on as before.
HANDLE held_directory = INVALID_HANDLE_VALUE;

void hold_directory(const std::string& dir) {
  HANDLE h = CreateFileW(file_path(dir).c_str(), HOLD_DIRECTORY, SHARE_DIRECTORY, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held_directory != INVALID_HANDLE_VALUE) CloseHandle(held_directory);
  held_directory = h;
}

}  // namespace

// Opens the regular file `path` for reading; a link or junction in its place is refused.
Status open_regular(const std::string& path, File* out, FileInfo* info) {
  const std::wstring name = file_path(path);
  // Backup semantics let a directory open, so that it is refused as one below, as on POSIX.
  constexpr DWORD FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN;
  // The entry itself, never what a link in its place leads to.
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FLAGS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return os_error(Op::open, path, native::open_errno_from(GetLastError()));
  }
  File f(as_native(h), path);
  BY_HANDLE_FILE_INFORMATION fi{};
  if (GetFileType(h) != FILE_TYPE_DISK) return os_error(Op::stat, path, EINVAL);
  if (!GetFileInformationByHandle(h, &fi)) return os_error(Op::stat, path, last_errno());
  if (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link or junction is refused like anything else that is not a regular file.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        !native::holds_own_data(tag.ReparseTag)) {
      return os_error(Op::stat, path, EINVAL);
    }
    // Data a driver keeps elsewhere reads only through the driver: the file examined is opened
    // again as itself, letting it act, never by its name, which may by then lead elsewhere (a
    // link to a device, whose open can act); and taken only if that is still the same file.
    h = ReOpenFile(h, GENERIC_READ, SHARE_ALL, FLAGS);
    if (h == INVALID_HANDLE_VALUE) {
      return os_error(Op::open, path, native::open_errno_from(GetLastError()));
    }
    f = File(as_native(h), path);
    BY_HANDLE_FILE_INFORMATION again{};
    if (!GetFileInformationByHandle(h, &again)) return os_error(Op::stat, path, last_errno());
    if (again.dwVolumeSerialNumber != fi.dwVolumeSerialNumber ||
        again.nFileIndexHigh != fi.nFileIndexHigh || again.nFileIndexLow != fi.nFileIndexLow) {
      return os_error(Op::stat, path, EINVAL);
    }
    fi = again;
  }
  if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return os_error(Op::stat, path, EISDIR);
  fill_info(fi, info);
  *out = std::move(f);
  return ok_status();
}

Status open_input(const std::string& path, File* out, FileInfo* info) {
  hold_directory(directory_of(path));
  return open_regular(path, out, info);
}

// Windows has no calls relative to a directory handle: names are joined to the directory's path,
// and the Directory's handle, which does not share deletion, keeps that path leading to the same
// directory for as long as it is open.
Status open_directory(const std::string& path, Directory* out) {
  Directory d;
  d.path_ = path;
  const std::wstring name = file_path(path);
  HANDLE h = CreateFileW(name.c_str(), HOLD_DIRECTORY, SHARE_DIRECTORY, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // No right to list it, or already open elsewhere to be renamed: used all the same, only not held
  // in place.
  if (h == INVALID_HANDLE_VALUE) {
    h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return os_error(Op::open, path, last_errno());
  d.handle_ = as_native(h);
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi)) return os_error(Op::open, path, last_errno());
  if (!(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return os_error(Op::open, path, ENOTDIR);
  *out = std::move(d);
  return ok_status();
}

Status split_path(const std::string& path, std::string* dir, std::string* name) {
  std::string base = path.substr(base_start(path));
  if (base.empty() || base == "." || base == "..") return os_error(Op::stat, path, EISDIR);
  *dir = directory_of(path);
  *name = std::move(base);
  return ok_status();
}

Status open_input(const Directory& dir, const std::string& name, File* out, FileInfo* info) {
  return open_regular(path_in(dir, name), out, info);
}

Status open_standard_input(File* out) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return os_error(Op::open, "-", EBADF);
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &own, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return os_error(Op::open, "-", last_errno());
  }
  *out = File(as_native(own), "-");
  return ok_status();
}

Status read_full(File& f, std::span<std::uint8_t> buffer, std::size_t* got) {
  const HANDLE h = handle_of(f);
  std::size_t done = 0;
  while (done < buffer.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(buffer.size() - done, MAX_TRANSFER));
    if (!ReadFile(h, buffer.data() + done, want, &n, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
      *got = done;
      return os_error(Op::read, f.path(), native::errno_from(error));
    }
    if (n == 0) break;
    done += n;
  }
  *got = done;
  return ok_status();
}

Status write_all(File& f, std::span<const std::uint8_t> data) {
  const HANDLE h = handle_of(f);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(data.size() - done, MAX_TRANSFER));
    if (!WriteFile(h, data.data() + done, want, &n, nullptr)) {
      return os_error(Op::write, f.path(), last_errno());
    }
    if (n == 0) return os_error(Op::write, f.path(), ENOSPC);
    done += n;
  }
  return ok_status();
}

Status write_at(File& f, std::uint64_t offset, std::span<const std::uint8_t> data) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_of(f), at, nullptr, FILE_BEGIN)) {
    return os_error(Op::seek, f.path(), last_errno());
  }
  return write_all(f, data);
}

Status read_at(File& f, std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t* got) {
  const HANDLE h = handle_of(f);
  std::size_t done = 0;
  while (done < buffer.size()) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset + done);
    where.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(buffer.size() - done, MAX_TRANSFER));
    if (!ReadFile(h, buffer.data() + done, want, &n, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      *got = done;
      return os_error(Op::read, f.path(), last_errno());
    }
    if (n == 0) break;
    done += n;
  }
  *got = done;
  return ok_status();
}

Status file_info(const File& f, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(handle_of(f), &fi))
    return os_error(Op::stat, f.path(), last_errno());
  fill_info(fi, info);
  return ok_status();
}

Status create_exclusive(const Directory& dir, const std::string& name, File* out) {
  std::string path = path_in(dir, name);  // first: once the file exists, nothing may throw
  SECURITY_ATTRIBUTES security{};
  if (!private_rules(&security)) return os_error(Op::open, path, EIO);
  // CREATE_NEW refuses any existing entry, a symbolic link included. Sharing delete lets the file
  // be renamed or removed while a second handle (duplicate) is open on it.
  HANDLE h = CreateFileW(file_path(path).c_str(),
                         GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                         SHARE_ALL, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error(Op::open, path, last_errno());
  *out = File(as_native(h), std::move(path));
  return ok_status();
}

Status remove_file(const Directory& dir, const std::string& name) {
  if (DWORD error = native::delete_file(file_path(path_in(dir, name))); error != 0) {
    return os_error(Op::remove, name, native::errno_from(error));
  }
  return ok_status();
}

Status entry_info(const Directory& dir, const std::string& name, FileInfo* info) {
  const std::string path = path_in(dir, name);
  HANDLE h =
      CreateFileW(file_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error(Op::stat, path, last_errno());
  BY_HANDLE_FILE_INFORMATION fi{};
  const bool got = GetFileInformationByHandle(h, &fi);
  const int error = last_errno();
  CloseHandle(h);
  if (!got) return os_error(Op::stat, path, error);
  fill_info(fi, info);
  return ok_status();
}

Status duplicate(const File& f, File* out) {
  HANDLE h = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle_of(f), GetCurrentProcess(), &h, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return os_error(Op::open, f.path(), last_errno());
  }
  *out = File(as_native(h), f.path());
  return ok_status();
}

Status resize_file(File& f, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(handle_of(f), FileEndOfFileInfo, &end, sizeof end)) {
    return os_error(Op::write, f.path(), last_errno());
  }
  return ok_status();
}

DirectoryLock::~DirectoryLock() {
  if (handle_ == NO_HANDLE) return;
  ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// A named mutex per directory, named after the directory's volume and file index, so every
// spelling of one directory (relative, absolute, 8.3, another drive letter) meets the same one.
// It lives in the Global namespace, so runs in other sessions wait too, for a bounded time; a run
// that ends without releasing it leaves it abandoned, and the next one takes it. The Directory's
// own handle keeps the directory in place meanwhile.
Status DirectoryLock::lock(const Directory& dir, std::chrono::milliseconds wait) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(dir.native_handle()), &fi)) {
    return os_error(Op::open, dir.path(), last_errno());
  }
  wchar_t name[64];
  swprintf(name, 64, L"Global\\updrecv-%08lx-%08lx%08lx", fi.dwVolumeSerialNumber,
           fi.nFileIndexHigh, fi.nFileIndexLow);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) return os_error(Op::lock, dir.path(), last_errno());
  // Any account can open a mutex of that name and keep it: the wait must end.
  const DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(wait.count()));
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const int error = waited == WAIT_TIMEOUT ? EWOULDBLOCK : last_errno();
    CloseHandle(mutex);
    return os_error(Op::lock, dir.path(), error);
  }
  handle_ = as_native(mutex);
  return ok_status();
}

Status copy_attributes(const File& from, File& to) {
  // The access rules (DACL) are what Windows keeps on the file that a copy would lose.
  return copy_access_rules(handle_of(from), handle_of(to), to.path());
}

namespace internal {

std::string join_path(const std::string& dir, const std::string& name) {
  return is_separator(dir.back()) ? dir + name : dir + "\\" + name;
}

int remove_if_same(const Directory& dir, const char* name, std::uint64_t device,
                   std::uint64_t inode) {
  // The entry itself, never what a link in its place leads to; removed through this handle, the
  // file shown to be the one meant, whatever name it may have been given meanwhile.
  const std::wstring path = file_path(join_path(dir.path(), name));
  HANDLE h = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_errno();
  BY_HANDLE_FILE_INFORMATION fi{};
  FileInfo there;
  int error = 0;
  if (!GetFileInformationByHandle(h, &fi)) {
    error = last_errno();
  } else if (fill_info(fi, &there); !there.regular || there.device != device ||
                                    there.inode != inode || !opened_as(h, path)) {
    error = EBUSY;
  } else {
    FILE_DISPOSITION_INFO gone{TRUE};
    bool removed = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    // A read-only file is removed as unlink would remove it: the attribute lifted first, and put
    // back if it still cannot go.
    if (!removed && GetLastError() == ERROR_ACCESS_DENIED &&
        (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) &&
        set_attributes(h, fi.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY)) {
      removed = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
      if (!removed) {
        error = last_errno();
        set_attributes(h, fi.dwFileAttributes);
      }
    } else if (!removed) {
      error = last_errno();
    }
  }
  CloseHandle(h);
  return error;
}

void* allocate_aligned(std::size_t size, std::size_t alignment) {
  return _aligned_malloc(size, alignment);
}

void free_aligned(void* p) { _aligned_free(p); }

int close_handle(std::intptr_t handle) {
  return CloseHandle(reinterpret_cast<HANDLE>(handle)) ? 0 : last_errno();
}

std::size_t page_size() {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.dwPageSize;
}

}  // namespace internal

}  // namespace upd::platform
