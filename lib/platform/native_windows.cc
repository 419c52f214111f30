// UTF-8 and UTF-16, long paths and Windows error codes.
#include "platform/native_windows.h"

#include <cerrno>
#include <vector>

namespace upd::platform::native {
namespace {

// The classic functions refuse longer full paths (248 for directories, 260 with the NUL for
// files); below this, a path is handed over as the user spelled it.
constexpr std::size_t SHORT_PATH = 240;

// substr clamps its count to what is there, so an `s` shorter than `prefix` compares unequal
// instead of reading past its end.
bool starts_with(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The last component of `path`.
std::wstring_view last_component(std::wstring_view path) {
  // Both separators count: "C:\a/b.txt" gives "b.txt", and a path that ends in a separator gives
  // an empty view. The result points into the caller's characters.
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. Because the length is passed explicitly, no terminating NUL is
  // counted, and `n` is exactly the size of the string. A length of 0 is an error to this
  // function, hence the early return above.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Measured first, then converted, as in widen: the count is in bytes, so one UTF-16 unit such as
  // U+00E9 needs two.
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), s.data(), n,
                      nullptr, nullptr);
  return s;
}

std::wstring file_path(const std::string& path) {
  std::wstring given = widen(path);
  // A path that already has one of these prefixes is passed on untouched; a second prefix would
  // name something else.
  if (starts_with(given, L"\\\\?\\") || starts_with(given, L"\\\\.\\")) return given;
  // With no buffer the result counts the NUL, while the second call's does not: "C:\a.txt" gives
  // 9, then 8, and the resize drops the terminator.
  DWORD n = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (n == 0) return given;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // A device name ("NUL", "CON") comes back as \\.\NUL and must stay a device.
  if (full.size() < SHORT_PATH || starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) {
    return given;
  }
  // The prefix turns off the system's handling of relative parts, ".." and "/", so it goes on the
  // full path, not on `given`. A share loses its two leading backslashes: "\\server\share\f"
  // becomes "\\?\UNC\server\share\f". Device paths also start with two backslashes, so they must
  // have been returned before this test.
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Many codes fold into one errno, so the way back is lost. An unlisted code becomes EIO, which
// keeps 0 for ERROR_SUCCESS alone.
int errno_from(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    // Another process has the file open or locked: a passing state of this machine.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EAGAIN;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_WORKING_SET_QUOTA:
      return ENOMEM;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
      return EIO;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    default:
      return EIO;
  }
}

// Narrows errno_from to a fixed set: ERROR_SHARING_VIOLATION stays EAGAIN, but
// ERROR_WRITE_PROTECT, which maps to EROFS, comes out as EIO. Even ERROR_SUCCESS gives EIO, so
// call it only after a failure.
int open_errno_from(DWORD error) {
  const int e = errno_from(error);
  switch (e) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case EINVAL:
    case ENAMETOOLONG:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
    case EINTR:
    case EAGAIN:
      return e;
    default:
      return EIO;
  }
}

DWORD delete_file(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return 0;
  // Read before GetFileAttributesW, which may overwrite the last error.
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Windows refuses to delete a read-only file with "access denied". Only that case is worth a
  // second try; for any other the first error stands.
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return error;
  }
  SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (DeleteFileW(path.c_str())) return 0;
  // Saved before the attributes are put back, since that call may change the last error. The
  // restored attributes leave a file that could not be deleted read-only as before.
  const DWORD again = GetLastError();
  SetFileAttributesW(path.c_str(), attributes);
  return again;
}

// Tells reparse points that are still the file itself, stored in another way, from those that lead
// to another name: symbolic links and mount points give false, as does any unlisted tag.
bool holds_own_data(DWORD reparse_tag) {
  // The cloud tags differ only in the bits of this mask.
  if ((reparse_tag & ~IO_REPARSE_TAG_CLOUD_MASK) == IO_REPARSE_TAG_CLOUD) return true;
  switch (reparse_tag) {
    case IO_REPARSE_TAG_DEDUP:
    case IO_REPARSE_TAG_WOF:
    case IO_REPARSE_TAG_HSM:
    case IO_REPARSE_TAG_HSM2:
      return true;
    default:
      return false;
  }
}

// The times in `basic` stay zero, which leaves the file's timestamps as they are. To clear every
// attribute, 0 has to be sent as FILE_ATTRIBUTE_NORMAL.
bool set_attributes(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;  // 0 changes nothing
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

// Compares only the last component of the handle's name with that of `path`; directories are not
// compared. A handle that followed a link carries the target's name, so it differs unless both are
// called the same.
bool opened_as(HANDLE h, const std::wstring& path) {
  // On the stack while names are of a usual length: this runs on the cleanup paths too.
  constexpr std::size_t USUAL = 1024;
  alignas(FILE_NAME_INFO) unsigned char on_stack[sizeof(FILE_NAME_INFO) + USUAL * sizeof(wchar_t)];
  std::vector<unsigned char> on_heap;
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(on_stack);
  if (!GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof on_stack)) {
    if (GetLastError() != ERROR_MORE_DATA) return false;
    // Only a name too long for the stack buffer gets here; 32768 units hold the longest path
    // Windows allows.
    on_heap.resize(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    info = reinterpret_cast<FILE_NAME_INFO*>(on_heap.data());
    if (!GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(on_heap.size()))) {
      return false;
    }
  }
  // FileNameLength is in bytes and the name need not end in a NUL: 20 bytes are 10 characters.
  const std::wstring_view opened =
      last_component({info->FileName, info->FileNameLength / sizeof(wchar_t)});
  wchar_t long_form[USUAL];
  // Turns a short 8.3 spelling such as "PROGRA~1" into the long name. A result of 0 is a failure,
  // and one of USUAL or more is the size needed with no usable text; both fall back to `path` as
  // given.
  const DWORD n = GetLongPathNameW(path.c_str(), long_form, USUAL);
  const std::wstring_view name = last_component(n > 0 && n < USUAL ? std::wstring_view(long_form, n)
                                                                   : std::wstring_view(path));
  // TRUE ignores case, so "A.TXT" matches "a.txt"; the ordinal comparison does not depend on the
  // user's locale.
  return CompareStringOrdinal(opened.data(), static_cast<int>(opened.size()), name.data(),
                              static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace upd::platform::native
