// Runs the built programs as a user would and captures what they print, channel by channel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run.h"

namespace upd::test {

// The user that unprivileged runs drop to when the tests run as root.
inline constexpr uid_t NOBODY_UID = 65534;
inline constexpr gid_t NOBODY_GID = 65534;

// Whether the tests run as root, who alone can give files away and drop to another user.
bool running_as_root();
// The user (and group) of an unprivileged run: nobody under root, otherwise the tests' own user,
// who has no rights to drop and is already subject to every permission check.
uid_t unprivileged_uid();
gid_t unprivileged_gid();
// Hands `path` to that user and group; throws on failure.
void give_to_unprivileged(const std::string& path);

// A started program on POSIX: its process, and the ends of its channels that the test holds.
struct Child::Handles {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int master_fd = -1;  // pseudo-terminal master, or -1
  int slave_fd = -1;   // held open so console output stays readable after the child ends
  int in_fd = -1;      // the write end of standard input's pipe, or -1
  int out_file = -1;   // the file standard output was redirected to, or -1
  std::string input;   // what is still to be written to it
};

// Whether the started program has ended (it stays to be reaped by finish()).
bool has_ended(const Child& child);
// Waits, while `child` runs, until an entry of `dir` satisfies `wanted`; false if the program
// ended first. However slow the machine, the wait follows the program.
bool wait_for_entry(const Child& child, const std::string& dir,
                    const std::function<bool(const std::string&)>& wanted);

// Permission bits of `path`.
unsigned file_mode(const std::string& path);

}  // namespace upd::test
