/* The floor for a durable in-place replacement, with no codec and no C++ runtime: reads FILE,
 * writes a 6-byte header and its content to an exclusive temporary file beside it, gives that the
 * mode of FILE, flushes it, renames it over FILE and flushes the directory.
 *
 *   yardstick FILE
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what) {
  perror(what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: yardstick FILE\n", stderr);
    return 1;
  }
  const char* path = argv[1];
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(path);
  struct stat st;
  if (fstat(in, &st) != 0) return fail(path);
  size_t n = (size_t)st.st_size;
  unsigned char* buffer = malloc(6 + n);
  if (buffer == NULL) return fail("malloc");
  for (size_t done = 0; done < n;) {
    ssize_t got = read(in, buffer + 6 + done, n - done);
    if (got <= 0) return fail(path);
    done += (size_t)got;
  }
  close(in);
  memset(buffer, 0, 6);

  const char* slash = strrchr(path, '/');
  int dir_length = slash == NULL || slash == path ? 1 : (int)(slash - path);
  const char* dir = slash == NULL ? "." : path;
  unsigned tag;
  if (getrandom(&tag, sizeof tag, 0) != sizeof tag) return fail("getrandom");
  char temp[4096];
  snprintf(temp, sizeof temp, "%.*s/.%s.%08x.tmp", dir_length, dir,
           slash == NULL ? path : slash + 1, tag);
  int out = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return fail(temp);
  for (size_t done = 0; done < 6 + n;) {
    ssize_t put = write(out, buffer + done, 6 + n - done);
    if (put <= 0) return fail(temp);
    done += (size_t)put;
  }
  if (fchmod(out, st.st_mode & 07777) != 0 || fsync(out) != 0 || close(out) != 0) {
    return fail(temp);
  }
  if (rename(temp, path) != 0) return fail(path);
  char dir_path[4096];
  snprintf(dir_path, sizeof dir_path, "%.*s", dir_length, dir);
  int d = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || fsync(d) != 0) return fail(dir_path);
  close(d);
  return 0;
}
