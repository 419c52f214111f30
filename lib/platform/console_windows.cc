// Console output through CONOUT$; standard streams through their handles, as raw bytes.
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/console.h"
#include "platform/native_windows.h"

namespace upd::platform {
namespace {

// A console takes UTF-16 whatever its code page; anything else (a file, a pipe) gets the bytes
// as they are, so "\r\n" stays "\r\n". Returns false when nothing could be written.
bool write_handle(HANDLE h, std::string_view text) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring wide = native::widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD n = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) || n == 0) {
        return false;
      }
      rest.remove_prefix(n);
    }
    return true;
  }
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) {
      return false;  // nowhere left to report a failed report
    }
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace

void console_write(std::string_view text) {
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // No console (a detached process, a service): standard error, so an error is never silent.
  if (con == INVALID_HANDLE_VALUE) {
    stderr_write(text);
    return;
  }
  const bool written = write_handle(con, text);
  CloseHandle(con);
  if (!written) stderr_write(text);
}

void stdout_write(std::string_view text) { write_handle(GetStdHandle(STD_OUTPUT_HANDLE), text); }
void stderr_write(std::string_view text) { write_handle(GetStdHandle(STD_ERROR_HANDLE), text); }

Status stdout_write_all(std::span<const std::uint8_t> data) {
  const char* const name = "standard output";
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return os_error(Op::write, name, EBADF);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {  // text for people, in UTF-16 as a console takes it
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    return write_handle(h, text) ? ok_status() : os_error(Op::write, name, native::last_errno());
  }
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    // A reader that has gone away gives EPIPE, as on POSIX.
    if (!WriteFile(h, data.data(), want, &n, nullptr)) {
      return os_error(Op::write, name, native::last_errno());
    }
    if (n == 0) return os_error(Op::write, name, ENOSPC);
    data = data.subspan(n);
  }
  return ok_status();
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace upd::platform
