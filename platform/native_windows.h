// What the Windows implementations share: UTF-8 and UTF-16, path spellings, error numbers.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace upd::platform::native {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// `path` (UTF-8, either slash, with or without a drive) as the wide file functions take it: as
// given while the full path is short, otherwise absolute with the \\?\ prefix, which lifts the
// 260-character limit.
std::wstring file_path(const std::string& path);

// The errno value that means what the Windows error code means, so that the shared flows test one
// set of numbers on every system.
int errno_from(DWORD error);
inline int last_errno() { return errno_from(GetLastError()); }

// Deletes `path`, clearing a read-only attribute first if that is what stands in the way, as an
// unlink would on POSIX. Returns the Windows error code, or 0.
DWORD delete_file(const std::wstring& path);

}  // namespace upd::platform::native
