// Usage, help and version texts.
#include "cli/cli.h"

#include <string>

#include "platform/console.h"
#include "upd/version.h"

namespace upd::cli {

namespace {

std::string usage_line(const Usage& usage) {
  return "usage: " + std::string(usage.program) + " " + std::string(usage.synopsis) + "\n";
}

}  // namespace

// Allocates only when it prints: a run that goes on must not fail here for want of memory.
int check_arguments(int argc, char** argv, int needed, const Usage& usage) {
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "--help") {
      platform::stdout_write(usage_line(usage) + std::string(usage.help) + "\n");
      return 0;
    }
    if (arg == "--version") {
      platform::stdout_write(std::string(usage.program) + " " + VERSION + "\n");
      return 0;
    }
  }
  if (argc - 1 < needed) {
    platform::stderr_write(usage_line(usage));
    return 1;
  }
  return -1;
}

}  // namespace upd::cli
