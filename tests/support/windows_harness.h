// Runs the built Windows programs as a user would and captures what they print, channel by
// channel. The programs run without a console, so console messages arrive on stderr.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run.h"

namespace upd::test {

// A started program on Windows: its process, and the read ends of its output pipes.
struct Child::Handles {
  DWORD pid = 0;
  HANDLE process = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  std::size_t filler = 0;  // bytes that filled the stdout pipe before the program started
};

// Sends Ctrl+C to a child started with a console of its own.
bool send_ctrl_c(const Child& child);

// The file attributes of `path` (FILE_ATTRIBUTE_*), or INVALID_FILE_ATTRIBUTES.
DWORD attributes_of(const std::string& path);
void set_attributes(const std::string& path, DWORD attributes);

void make_directory(const std::string& path);
// Names in directory `dir`, sorted, without "." and ".."; unlike entries_of, for any path length.
std::vector<std::string> names_in(const std::string& dir);

// Opens `path` for reading while letting no one delete or rename it, as long as it lives; with
// `share` 0, no one may even read it.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path, DWORD share = FILE_SHARE_READ);
  ~HeldOpen();
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

 private:
  HANDLE handle_;
};

// An absolute path with the \\?\ prefix, which lifts the 260-character limit.
std::string long_path(const std::string& path);

}  // namespace upd::test
