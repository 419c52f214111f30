// LD_PRELOAD library that counts and fails chosen file-system calls of a program under test.
//
// Loaded in front of libfiu's POSIX preload (LD_PRELOAD="this.so fiu_posix_preload.so"). libfiu
// fails open, read, write, pread, pwrite, fsync, ftruncate and close; this library fails the
// other calls of the list in interposed_calls.h as "upd/io/NAME" (fstat, fcntl, fchmod, fchown,
// flock, the *at family, the extended-attribute calls, preadv2 and pwritev2, statx, fallocate,
// io_uring_queue_init and io_uring_submit), and for every call notes its target so a report can
// say which file a failure hit. A completion of io_uring is failed once it has been reaped, as
// "upd/io/io_uring_cqe" (its result replaced by -ERRNO) or "upd/io/io_uring_cqe/short" (halved).
// Which call fails is decided by a libfiu external callback, one per planned failpoint.
//
// UPD_FAULT_PLAN: failpoints separated by ';', each "NAME" (count its calls only),
//   "NAME@N=ERRNO" (fail the Nth call only) or "NAME@N+=ERRNO" (fail the Nth and every later one).
// UPD_FAULT_REPORT: a file this library appends to: "fired NAME N ERRNO TARGET" when it fails a
//   call, "calls NAME COUNT" per planned failpoint at exit. It writes with raw system calls, so
//   the report neither counts as the program's I/O nor fails with it.
#include <fcntl.h>
#include <fiu-control.h>
#include <fiu.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/reliability/interposed_calls.h"
#include "tests/reliability/preload.h"

namespace {

using upd::preload::Call;
using upd::preload::Id;

// Plain data only: the table must be filled by start(), never reset by a C++ initializer that
// might run after it.
struct Plan {
  char name[64];
  long at;  // 0: count only
  bool onward;
  int error;
  long calls;
};

constexpr int MAX_PLANS = 48;
Plan plans[MAX_PLANS];
int plan_count = 0;
char report_path[4096];

// The target of the call in progress: a path as given (relative to `current_dir` when that is a
// descriptor), or a descriptor.
const char* current_path = nullptr;
int current_dir = AT_FDCWD;
int current_fd = -1;

void raw_append(const char* text) { upd::preload::raw_append(report_path, text); }

// What /proc says descriptor `fd` is: a path, or "pipe:[...]".
void describe_fd(int fd, char* out, std::size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

// The current target as an absolute path, or what /proc says a descriptor is. A path into
// /proc/self/fd names the file open there.
void describe_target(char* out, std::size_t size) {
  out[0] = '\0';
  if (current_path != nullptr) {
    static const char proc[] = "/proc/self/fd/";
    if (strncmp(current_path, proc, sizeof proc - 1) == 0) {
      describe_fd(atoi(current_path + sizeof proc - 1), out, size);
    } else if (current_path[0] == '/') {
      snprintf(out, size, "%s", current_path);
    } else {
      char dir[2048];
      if (current_dir == AT_FDCWD) {
        if (syscall(SYS_getcwd, dir, sizeof dir) < 0) dir[0] = '\0';
      } else {
        describe_fd(current_dir, dir, sizeof dir);
      }
      const bool itself = current_path[0] == '\0' || strcmp(current_path, ".") == 0;
      snprintf(out, size, "%s%s%s", dir, itself ? "" : "/", itself ? "" : current_path);
    }
    return;
  }
  if (current_fd >= 0) describe_fd(current_fd, out, size);
}

int decide(const char* name, int* /*failnum*/, void** /*failinfo*/, unsigned* /*flags*/) {
  for (int i = 0; i < plan_count; ++i) {
    Plan& p = plans[i];
    if (strcmp(p.name, name) != 0) continue;
    long n = ++p.calls;
    if (p.at == 0 || n < p.at || (n > p.at && !p.onward)) return 0;
    char target[4096];
    describe_target(target, sizeof target);
    char line[4400];
    snprintf(line, sizeof line, "fired %s %ld %d %s\n", p.name, n, p.error, target);
    raw_append(line);
    return 1;
  }
  return 0;
}

// "NAME", "NAME@N=ERRNO" or "NAME@N+=ERRNO".
bool parse_plan(const char* text, Plan* p) {
  const char* at = strchr(text, '@');
  std::size_t len = at != nullptr ? static_cast<std::size_t>(at - text) : strlen(text);
  if (len == 0 || len >= sizeof p->name) return false;
  memcpy(p->name, text, len);
  p->name[len] = '\0';
  if (at == nullptr) return true;
  char* end = nullptr;
  p->at = strtol(at + 1, &end, 10);
  if (p->at <= 0) return false;
  if (*end == '+') {
    p->onward = true;
    ++end;
  }
  if (*end != '=') return false;
  p->error = static_cast<int>(strtol(end + 1, &end, 10));
  return *end == '\0';
}

__attribute__((constructor)) void start() {
  const char* report = getenv("UPD_FAULT_REPORT");
  if (report != nullptr) snprintf(report_path, sizeof report_path, "%s", report);
  const char* plan = getenv("UPD_FAULT_PLAN");
  if (plan == nullptr) return;
  fiu_init(0);
  char copy[8192];
  snprintf(copy, sizeof copy, "%s", plan);
  char* save = nullptr;
  for (char* item = strtok_r(copy, ";", &save); item != nullptr && plan_count < MAX_PLANS;
       item = strtok_r(nullptr, ";", &save)) {
    Plan& p = plans[plan_count];
    if (!parse_plan(item, &p)) {
      raw_append("error bad plan item\n");
      continue;
    }
    ++plan_count;
    void* info = reinterpret_cast<void*>(static_cast<std::intptr_t>(p.error != 0 ? p.error : EIO));
    if (fiu_enable_external(p.name, 1, info, 0, decide) != 0) raw_append("error fiu_enable\n");
  }
}

__attribute__((destructor)) void stop() {
  for (int i = 0; i < plan_count; ++i) {
    char line[128];
    snprintf(line, sizeof line, "calls %.63s %ld\n", plans[i].name, plans[i].calls);
    raw_append(line);
  }
}

// Fails the call in this library when the failpoint says so, with the planned errno.
bool fails_here(const char* point) {
  if (fiu_fail(point) == 0) return false;
  errno = static_cast<int>(reinterpret_cast<std::intptr_t>(fiu_failinfo()));
  return true;
}

// The file each entry handed to io_uring writes, by the entry's user data, for the target of its
// completion.
constexpr int MAX_ENTRIES = 64;
struct Entry {
  unsigned long long data;
  int fd;
};
Entry entries[MAX_ENTRIES];
int entry_count = 0;

void note_entry(const struct io_uring_sqe& sqe) {
  for (int i = 0; i < entry_count; ++i) {
    if (entries[i].data == sqe.user_data) {
      entries[i].fd = sqe.fd;
      return;
    }
  }
  if (entry_count < MAX_ENTRIES) entries[entry_count++] = {sqe.user_data, sqe.fd};
}

int entry_fd(unsigned long long data) {
  for (int i = 0; i < entry_count; ++i) {
    if (entries[i].data == data) return entries[i].fd;
  }
  return -1;
}

// Whether `fd` is open for direct I/O, asked without a call this library counts.
bool direct(int fd) { return (syscall(SYS_fcntl, fd, F_GETFL) & O_DIRECT) != 0; }

// The calls that libfiu's own wrappers fail, behind this library.
bool failed_by_libfiu(Id id) {
  switch (id) {
    case Id::open:
    case Id::read:
    case Id::write:
    case Id::pread:
    case Id::pwrite:
    case Id::fsync:
    case Id::ftruncate:
    case Id::close:
      return true;
    default:
      return false;
  }
}

// Notes a call's target, then fails it when a failpoint of this library says so.
class Hook {
 public:
  explicit Hook(const Call& call) : call_(call) {
    current_path = call.path;
    current_dir = call.dir;
    current_fd = call.path == nullptr ? call.fd : -1;
  }

  bool fails() const {
    if (call_.id == Id::__io_uring_get_cqe) return false;  // failed in after(), once reaped
    if (call_.id == Id::io_uring_submit) {
      current_fd = -1;
      upd::preload::for_each_pending(call_.ring, [](const struct io_uring_sqe& sqe) {
        note_entry(sqe);
        if (current_fd < 0) current_fd = sqe.fd;
      });
    }
    if (failed_by_libfiu(call_.id)) {
      // A direct write refused as a misaligned one is; libfiu's own failpoint covers every pwrite.
      return call_.id == Id::pwrite && direct(call_.fd) && fails_here("upd/io/pwrite/direct");
    }
    char point[64];
    snprintf(point, sizeof point, "upd/io/%s", call_.name);
    if (fails_here(point)) return true;
    switch (call_.id) {
      case Id::fcntl:  // turning direct I/O on, as a file system without it refuses
        return call_.flags == F_SETFL && (call_.value & O_DIRECT) != 0 &&
               fails_here("upd/io/fcntl/direct");
      case Id::preadv2:  // a read that may not wait says, with EAGAIN, that the data is not cached
        return (call_.flags & RWF_NOWAIT) != 0 && fails_here("upd/io/preadv2/nowait");
      default:
        return false;
    }
  }

  void after(long long result) const {
    if (call_.id != Id::__io_uring_get_cqe || result != 0 || *call_.cqe == nullptr) return;
    struct io_uring_cqe* cqe = *call_.cqe;
    current_path = nullptr;
    current_fd = entry_fd(cqe->user_data);
    if (fails_here("upd/io/io_uring_cqe")) {
      cqe->res = -errno;
    } else if (cqe->res > 0 && fails_here("upd/io/io_uring_cqe/short")) {
      cqe->res /= 2;
    }
  }

 private:
  const Call& call_;
};

}  // namespace

UPD_INTERPOSE_CALLS(Hook)
