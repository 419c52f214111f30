// Mounts through mount(2) where no tool is needed, and through mkfs and mount(8) for the images.
#include "tests/support/mounts.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace upd::test {
namespace {

struct Command {
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs a system tool (mkfs, mount) with `args`, none of which holds a quote.
Command run_command(const std::string& tool, const std::vector<std::string>& args) {
  std::string line = tool;
  for (const std::string& a : args) line += " '" + a + "'";
  line += " </dev/null 2>&1";
  Command c;
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return c;
  char buffer[512];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) c.output.append(buffer, n);
  c.status = pclose(p);
  return c;
}

}  // namespace

Mounted::Mounted(const std::string& type, std::uint64_t tmpfs_bytes) {
  if (type == "tmpfs") {
    const std::string options = "size=" + std::to_string(tmpfs_bytes);
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = "mounting a tmpfs needs root: " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = true;
    return;
  }
  const std::string mkfs = "/usr/sbin/mkfs." + type;
  if (access(mkfs.c_str(), X_OK) != 0) {
    why_ = mkfs + " is missing (Debian " + (type == "xfs" ? "xfsprogs" : "e2fsprogs") + ")";
    return;
  }
  const std::string image = images_ / "image";
  // xfs takes no less than 300 MiB; the image is sparse, so that costs little.
  write_file(image, "");
  if (truncate(image.c_str(), 320 << 20) != 0) {
    why_ = std::string("no room for the image: ") + std::strerror(errno);
    return;
  }
  const Command made = run_command(mkfs, {"-q", type == "xfs" ? "-f" : "-F", image});
  if (made.status != 0) {
    why_ = "mkfs." + type + " failed: " + made.output;
    return;
  }
  if (geteuid() != 0) {
    why_ = "mounting " + type + " needs root";
    return;
  }
  const Command r = run_command("mount", {"-o", "loop", image, dir_.path()});
  if (r.status != 0) {
    why_ = "mounting " + type + " failed (no loop device here?): " + r.output;
    return;
  }
  mounted_ = true;
  // The tests expect nothing in the directory but what the programs leave.
  std::error_code ignored;
  std::filesystem::remove(dir_ / "lost+found", ignored);
}

Mounted::~Mounted() {
  if (mounted_ && umount2(dir_.path().c_str(), 0) != 0) umount2(dir_.path().c_str(), MNT_DETACH);
}

std::uint64_t Mounted::free_bytes() const {
  struct statvfs st {};
  statvfs(dir_.path().c_str(), &st);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace upd::test
