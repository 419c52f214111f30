// Usage, help and version texts.
#include "programs/cli.h"

#include <string>

#include "generated/version.h"
#include "platform/console.h"

namespace upd::cli {

std::string usage_line(const Usage& usage) {
  return "usage: " + std::string(usage.program) + " " + std::string(usage.synopsis) + "\n";
}

std::string help_text(const Usage& usage) {
  return usage_line(usage) + std::string(usage.help) + "\n";
}

std::string version_text(const Usage& usage) {
  return std::string(usage.program) + " " + VERSION + "\n";
}

// Allocates only when it prints: a run that goes on must not fail here for want of memory.
std::optional<int> check_arguments(int argc, char** argv, int needed, const Usage& usage) {
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "--help") {
      platform::stdout_write(help_text(usage));
      return 0;
    }
    if (arg == "--version") {
      platform::stdout_write(version_text(usage));
      return 0;
    }
  }
  if (argc - 1 < needed) {
    platform::stderr_write(usage_line(usage));
    return 1;
  }
  return std::nullopt;
}

}  // namespace upd::cli
