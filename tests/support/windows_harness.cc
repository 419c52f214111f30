// Child processes with separate output pipes and no console, through CreateProcessW.
#include "tests/support/windows_harness.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace upd::test {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": Windows error " + std::to_string(GetLastError()));
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted, with the
// backslashes before a quote doubled.
void append_quoted(std::wstring* line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

// Under wine a new process now and then dies while wine itself is starting it, before any of the
// program's code runs, and CreateProcessW fails with ERROR_INTERNAL_ERROR: wine says so when the
// process ends before it reports its start, without an exit status. Seen on a loaded 2-core
// machine, about once in seven runs of the Windows tests. It says nothing about the program, so
// the start is tried again, a few times at most, with a note in the test's output.
constexpr int START_TRIES = 4;

// Fills the pipe behind `w` to the brim; returns the number of bytes written.
std::size_t fill_pipe(HANDLE w) {
  DWORD mode = PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(w, &mode, nullptr, nullptr)) fail("SetNamedPipeHandleState");
  const char zeros[512] = {};
  std::size_t total = 0;
  // Byte by byte at the end, so that not even one byte more fits.
  for (DWORD size : {DWORD{sizeof zeros}, DWORD{1}}) {
    for (DWORD n = 1; n > 0; total += n) {
      if (!WriteFile(w, zeros, size, &n, nullptr)) fail("WriteFile");
    }
  }
  mode = PIPE_WAIT;
  if (!SetNamedPipeHandleState(w, &mode, nullptr, nullptr)) fail("SetNamedPipeHandleState");
  return total;
}

std::string drain(HANDLE h) {
  std::string all;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
  return all;
}

}  // namespace

std::string program_path(const std::string& name) {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return narrow(dir) + name + ".exe";
}

Child start_program(const std::string& name, const std::vector<std::string>& args,
                    const RunOptions& options) {
  if (!options.env.empty() || options.input || options.stderr_closed || options.uid ||
      options.file_size_limit || options.address_space_limit || options.stdout_terminal ||
      options.stdout_file || options.stderr_to_stdout) {
    throw std::invalid_argument("a run option this harness does not give");
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &inherit, 0) || !CreatePipe(&err_r, &err_w, &inherit, 0)) {
    fail("CreatePipe");
  }
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  if (options.stdout_closed) {  // the reader has gone before the program starts
    CloseHandle(out_r);
    out_r = nullptr;
  }
  const std::size_t filler = options.stdout_full ? fill_pipe(out_w) : 0;
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);

  const std::wstring exe = widen(program_path(name));
  std::wstring line;
  append_quoted(&line, exe);
  for (const std::string& a : args) {
    line += L' ';
    append_quoted(&line, widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = widen(options.cwd);
  // DETACHED_PROCESS: no console at all, as for a job started by a service or a scheduler.
  const DWORD console = options.own_console ? CREATE_NEW_CONSOLE : DETACHED_PROCESS;
  for (int attempt = 1;; ++attempt) {
    // Given again each time: CreateProcessW may change the command line in place.
    std::wstring command = line;
    if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                       console | CREATE_UNICODE_ENVIRONMENT, nullptr,
                       cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
      break;
    }
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == START_TRIES) {
      fail("CreateProcessW " + name);
    }
    std::fprintf(stderr,
                 "note: CreateProcessW %s: Windows error 1359 (the process died while being "
                 "started); starting it again (%d of %d)\n",
                 name.c_str(), attempt + 1, START_TRIES);
    Sleep(100 * attempt);
  }
  CloseHandle(pi.hThread);
  CloseHandle(out_w);
  CloseHandle(err_w);
  CloseHandle(null_in);
  return Child(new Child::Handles{pi.dwProcessId, pi.hProcess, out_r, err_r, filler},
               [](Child::Handles* h) { delete h; });
}

RunResult finish(Child& child) {
  const Child::Handles& c = child.handles();
  RunResult r;
  std::thread err_reader([&] { r.err = drain(c.err); });
  if (c.out != nullptr) r.out = drain(c.out);
  err_reader.join();
  r.out.erase(0, std::min(c.filler, r.out.size()));
  WaitForSingleObject(c.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(c.process, &code);
  r.exit_code = static_cast<int>(code);
  CloseHandle(c.process);
  if (c.out != nullptr) CloseHandle(c.out);
  CloseHandle(c.err);
  child = Child{};
  return r;
}

bool send_ctrl_c(const Child& child) {
  FreeConsole();  // a process joins one console at most
  if (!AttachConsole(child.handles().pid)) return false;
  SetConsoleCtrlHandler(nullptr, TRUE);  // not for this process
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FreeConsole();
  return sent;
}

DWORD attributes_of(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

void set_attributes(const std::string& path, DWORD attributes) {
  if (!SetFileAttributesW(widen(path).c_str(), attributes)) fail("SetFileAttributesW " + path);
}

void make_directory(const std::string& path) {
  if (!CreateDirectoryW(widen(path).c_str(), nullptr)) fail("CreateDirectoryW " + path);
}

std::vector<std::string> names_in(const std::string& dir) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(widen(dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) fail("FindFirstFileW " + dir);
  std::vector<std::string> names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

HeldOpen::HeldOpen(const std::string& path, DWORD share)
    : handle_(CreateFileW(widen(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0,
                          nullptr)) {
  if (handle_ == INVALID_HANDLE_VALUE) fail("CreateFileW " + path);
}

HeldOpen::~HeldOpen() { CloseHandle(handle_); }

std::string long_path(const std::string& path) {
  const std::wstring w = widen(path);
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  full.resize(GetFullPathNameW(w.c_str(), n, full.data(), nullptr));
  return "\\\\?\\" + narrow(full);
}

}  // namespace upd::test
