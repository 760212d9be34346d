// Loaded with LD_PRELOAD: flock as Linux's NFS client grants it. That client takes a whole-file
// lock on the server for every flock, and an exclusive one needs a descriptor open for writing, so
// flock(fd, LOCK_EX) and flock(fd, LOCK_EX | LOCK_NB) on a descriptor opened O_RDONLY fail with
// EBADF. Every other call goes to the C library's flock unchanged. Built without sanitizers, so
// that it loads into any program the suites start.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

typedef int (*flock_fn)(int, int);

int flock(int fd, int operation) {
  static flock_fn next;
  if ((operation & LOCK_EX) != 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  if (next == 0) next = (flock_fn)dlsym(RTLD_NEXT, "flock");
  if (next == 0) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, operation);
}
