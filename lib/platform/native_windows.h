// What the Windows implementations share: UTF-8 and UTF-16, path spellings, error numbers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace upd::platform::native {

// The HANDLE a File or Directory holds, and a HANDLE as they hold it.
template <typename Handle>
HANDLE handle_of(const Handle& h) {
  return reinterpret_cast<HANDLE>(h.native_handle());
}
inline std::intptr_t as_native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// `path` (UTF-8, either slash, with or without a drive) as the wide file functions take it: as
// given while the full path is short, otherwise absolute with the \\?\ prefix, which lifts the
// 260-character limit.
std::wstring file_path(const std::string& path);

// The errno value that means what the Windows error code means, so that the shared flows test one
// set of numbers on every system.
// An error it does not know is put down to this machine (EIO), never to a file.
int errno_from(DWORD error);
inline int last_errno() { return errno_from(GetLastError()); }

// The errno value for a failed open of a file the user named. Only a refusal of access (EACCES) or
// a name that leads nowhere (ENOENT, ENOTDIR, EINVAL, ENAMETOOLONG) is about that file; anything
// else the file system or a driver answers (a symbolic-link loop, a socket, an unsupported
// operation) is a fault of this machine, and is said as one (EIO) unless it already is.
int open_errno_from(DWORD error);

// Whether a reparse point with `tag` stands for data of the file's own that a driver keeps
// elsewhere (a cloud placeholder, deduplicated or compressed data, an archived file), so that the
// file reads as itself through it. Anything else (a symbolic link, a junction, a socket, an alias,
// a tag this code does not know) stands for another entry or for no data at all.
bool holds_own_data(DWORD reparse_tag);

// Deletes `path`, clearing a read-only attribute first if that is what stands in the way, as an
// unlink would on POSIX. Returns the Windows error code, or 0.
DWORD delete_file(const std::wstring& path);

// Sets the attributes of the file behind `h` (FILE_ATTRIBUTE_NORMAL: none), its times untouched.
bool set_attributes(HANDLE h, DWORD attributes);

// Whether `h`, opened by `path`, is open on that entry itself, as the file system names it now.
// Under wine a Linux symbolic link opens as the file it leads to, whatever the flags, and a
// removal through that handle would remove that file instead of the link. A short (8.3) name is
// compared in its long form.
bool opened_as(HANDLE h, const std::wstring& path);

}  // namespace upd::platform::native
