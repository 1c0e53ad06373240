/* A preloaded library (LD_PRELOAD) for the tests: makes chosen status queries and opens fail
 * once, as a flaky disk, a full descriptor table or a permission change would, and can make the
 * file system look like one that keeps no birth times and no inode generations (NFS, FUSE).
 * It works from outside the module, so the same test runs against any build of it.
 *
 *   FSSHIM_FAIL="kind:errno:suffix[:count[:skip]];..."  kind "stat" (stat, lstat, fstatat,
 *       statx) or "open" (open, openat); the first `count` calls (default 1, "*" for every one)
 *       whose path ends with `suffix`, after `skip` such calls (default 0), fail with `errno`
 *       (a number).
 *   FSSHIM_NO_BTIME=1  statx reports no birth time; the inode generation query fails ENOTTY.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#define MAX_ITEMS 8

struct item {
  int is_open;
  int err;
  char suffix[256];
  long count; /* < 0: every call */
  long skip;
  atomic_long seen;
};

static struct item items[MAX_ITEMS];
static int n_items = -1;
static int no_btime = 0;
static atomic_int loading = 0;

static void load(void) {
  if (n_items >= 0) return;
  int expected = 0;
  if (!atomic_compare_exchange_strong(&loading, &expected, 1)) return;
  const char* nb = getenv("FSSHIM_NO_BTIME");
  no_btime = nb != NULL && nb[0] == '1';
  int n = 0;
  const char* spec = getenv("FSSHIM_FAIL");
  while (spec != NULL && *spec != '\0' && n < MAX_ITEMS) {
    const char* end = strchr(spec, ';');
    size_t len = end ? (size_t)(end - spec) : strlen(spec);
    char buf[400];
    if (len >= sizeof buf) break;
    memcpy(buf, spec, len);
    buf[len] = '\0';
    char* fields[5] = {0};
    int nf = 0;
    char* save = NULL;
    for (char* t = strtok_r(buf, ":", &save); t != NULL && nf < 5; t = strtok_r(NULL, ":", &save)) fields[nf++] = t;
    if (nf >= 3) {
      struct item* it = &items[n++];
      it->is_open = strcmp(fields[0], "open") == 0;
      it->err = atoi(fields[1]);
      strncpy(it->suffix, fields[2], sizeof it->suffix - 1);
      it->count = nf >= 4 ? (strcmp(fields[3], "*") == 0 ? -1 : atol(fields[3])) : 1;
      it->skip = nf >= 5 ? atol(fields[4]) : 0;
      atomic_init(&it->seen, 0);
    }
    spec = end ? end + 1 : NULL;
  }
  n_items = n;
}

/* 0, or the errno the call must fail with. */
static int fault(int is_open, const char* path) {
  load();
  if (path == NULL || n_items <= 0) return 0;
  size_t pl = strlen(path);
  for (int i = 0; i < n_items; ++i) {
    struct item* it = &items[i];
    if (it->is_open != is_open) continue;
    size_t sl = strlen(it->suffix);
    if (sl > pl || strcmp(path + pl - sl, it->suffix) != 0) continue;
    long k = atomic_fetch_add(&it->seen, 1);
    if (k < it->skip) continue;
    if (it->count < 0 || k < it->skip + it->count) return it->err;
  }
  return 0;
}

#define NEXT(name)                              \
  static __typeof__(name)* real_##name = NULL; \
  if (real_##name == NULL) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

#define STAT_WRAPPER(name, stype)                        \
  int name(const char* path, struct stype* st) {        \
    NEXT(name);     \
    int e = fault(0, path);                              \
    if (e) {                                             \
      errno = e;                                         \
      return -1;                                         \
    }                                                    \
    return real_##name(path, st);                        \
  }

STAT_WRAPPER(stat, stat)
STAT_WRAPPER(lstat, stat)
STAT_WRAPPER(stat64, stat64)
STAT_WRAPPER(lstat64, stat64)

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  NEXT(fstatat);
  int e = fault(0, path);
  if (e) {
    errno = e;
    return -1;
  }
  return real_fstatat(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  NEXT(fstatat64);
  int e = fault(0, path);
  if (e) {
    errno = e;
    return -1;
  }
  return real_fstatat64(dirfd, path, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) {
  NEXT(statx);
  int e = fault(0, path);
  if (e) {
    errno = e;
    return -1;
  }
  int r = real_statx(dirfd, path, flags, mask, out);
  load();
  if (r == 0 && no_btime) {
    out->stx_mask &= ~STATX_BTIME;
    memset(&out->stx_btime, 0, sizeof out->stx_btime);
  }
  return r;
}

/* The mode argument of an open that creates. */
#define MODE_ARG(flags, mode)                  \
  mode_t mode = 0;                             \
  if ((flags) & (O_CREAT | __O_TMPFILE)) {     \
    va_list ap;                                \
    va_start(ap, flags);                       \
    mode = va_arg(ap, mode_t);                 \
    va_end(ap);                                \
  }

/* open() is openat() in the working directory, and goes through its wrapper. */
int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return openat64(AT_FDCWD, path, flags, mode);
}

#define OPENAT_WRAPPER(name)                              \
  int name(int dirfd, const char* path, int flags, ...) { \
    NEXT(name);                                           \
    MODE_ARG(flags, mode);                                \
    int e = fault(1, path);                               \
    if (e) {                                              \
      errno = e;                                          \
      return -1;                                          \
    }                                                     \
    return real_##name(dirfd, path, flags, mode);         \
  }

OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int ioctl(int fd, unsigned long request, ...) {
  NEXT(ioctl);
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  load();
  if (no_btime && request == FS_IOC_GETVERSION) {
    errno = ENOTTY;
    return -1;
  }
  return real_ioctl(fd, request, arg);
}
