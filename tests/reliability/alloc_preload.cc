// LD_PRELOAD library that counts the heap allocations a program makes while its main() runs and
// fails a chosen one, as the heap does when memory or address space runs out.
//
// Every C allocation function is replaced; operator new and its variants reach malloc or the
// aligned allocation through libstdc++, so they are counted and failed here too (and then throw
// std::bad_alloc, as they do out of memory). Allocations before main() starts and after it
// returns (the runtime's own set-up and tear-down) are neither counted nor failed.
//
// UPD_ALLOC_PLAN: "0" counts only; "N" fails the Nth allocation; "N+" the Nth and every later one.
// UPD_ALLOC_REPORT: a file this library appends to: "fired N SIZE" for each failed allocation and
//   "calls COUNT" when main() returns. Written with raw system calls, which allocate nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/reliability/preload.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

bool counting = false;
long calls = 0;
long fail_at = 0;  // 0: never
bool onward = false;
char report_path[4096];
int (*real_main)(int, char**, char**) = nullptr;

void raw_append(const char* text) { upd::preload::raw_append(report_path, text); }

// Whether this allocation of `size` bytes is to fail.
bool fails(std::size_t size) {
  if (!counting) return false;
  const long n = ++calls;
  if (fail_at == 0 || n < fail_at || (n > fail_at && !onward)) return false;
  char line[96];
  snprintf(line, sizeof line, "fired %ld %zu\n", n, size);
  raw_append(line);
  errno = ENOMEM;
  return true;
}

int counted_main(int argc, char** argv, char** envp) {
  const char* report = getenv("UPD_ALLOC_REPORT");
  if (report != nullptr) snprintf(report_path, sizeof report_path, "%s", report);
  const char* plan = getenv("UPD_ALLOC_PLAN");
  if (plan != nullptr) {
    char* end = nullptr;
    fail_at = strtol(plan, &end, 10);
    onward = *end == '+';
  }
  counting = true;
  const int status = real_main(argc, argv, envp);
  counting = false;
  char line[64];
  snprintf(line, sizeof line, "calls %ld\n", calls);
  raw_append(line);
  return status;
}

}  // namespace

extern "C" {

using StartMain = int (*)(int (*)(int, char**, char**), int, char**, void (*)(), void (*)(),
                          void (*)(), void*);

// The C runtime's entry into main(): main is swapped for one that counts while it runs.
int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(),
                      void (*fini)(), void (*rtld_fini)(), void* stack_end) {
  real_main = main;
  auto real = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
  return real(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

void* malloc(std::size_t size) { return fails(size) ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  return fails(count * size) ? nullptr : __libc_calloc(count, size);
}

// A realloc to size 0 frees, and cannot run out of memory.
void* realloc(void* p, std::size_t size) {
  if (size != 0 && fails(size)) return nullptr;
  return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return fails(size) ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return fails(size) ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (fails(size)) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) { return fails(size) ? nullptr : __libc_valloc(size); }
void* pvalloc(std::size_t size) { return fails(size) ? nullptr : __libc_pvalloc(size); }

}  // extern "C"
