// The file-operations seam. Every write, read, fsync, fdatasync, rename, link, unlink,
// mkdir, rmdir, ftruncate and open of the engine and the module, the stat of the checksum
// pass, the status query of the swap's record, the identity query of the directory swap, and
// the unlock that ends a writer's turn at the log, go through these thin wrappers,
// so tests can make the Nth call of one operation fail with a chosen errno, write short, write
// nothing, or kill the process at that point, or run a change of their own (a file truncated
// or a directory swapped) just before it. With no fault armed each wrapper costs one relaxed
// atomic load on top of the system call.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ivf_rabitq/common/error.hpp"

namespace ivf_rabitq::fileops {

// The operations a fault can target.
enum class Op : uint8_t {
  OpenWrite,  // open() with O_WRONLY, O_RDWR or O_CREAT
  Write,
  Read,
  Fsync,
  Fdatasync,
  Rename,
  Unlink,
  Mkdir,
  Ftruncate,
  Link,
  Rmdir,
  Unlock,    // flock(LOCK_UN)
  OpenRead,  // open() without O_WRONLY, O_RDWR or O_CREAT
  Stat,      // stat() and lstat()
  Identity,  // statx() and the inode generation query of an entry's identity
};
inline constexpr size_t kOpCount = 15;
const char* op_name(Op op);

// What an armed fault does when it fires.
enum class Action : uint8_t {
  Errno,       // the call fails with `err`, doing nothing
  ShortWrite,  // write/read: transfers only half of the requested bytes (at least 1)
  ZeroWrite,   // write/read: transfers nothing and reports 0
  Kill,        // the process is killed with SIGKILL before the call runs
  Replace,     // before the call runs, a copy of the file named by set_replace_target is
               // renamed over it (system calls outside the seam); then the call runs
};

struct Fault {
  Op op = Op::Write;
  // Fires at the nth call of `op` counted from the moment the fault is armed (1 = next call).
  uint64_t nth = 1;
  Action action = Action::Errno;
  int err = EIO;
  // Number of consecutive calls (from the nth on) that fire; 0 = every call from the nth on.
  uint64_t repeat = 1;
};

// Arms a fault (faults accumulate until disarm_all).
void arm(const Fault& f);
// Runs `hook` once, just before the nth call of `op` counted from now (1 = next call), on the
// thread making that call and outside the seam's own lock (the hook may use the seam and arm
// further hooks). Hooks due at one call run in the order they were armed; the call then runs
// as usual (an armed fault still applies to it). disarm_all drops hooks that have not run.
void arm_hook(Op op, uint64_t nth, std::function<void()> hook);
// Removes every armed fault and stops counting.
void disarm_all();
// Calls of `op` seen while counting was on (counting is on while a fault is armed or
// after set_counting(true)); reset by disarm_all.
uint64_t calls(Op op);
void set_counting(bool on);

// Disarms every fault when it goes out of scope.
class ScopedFaults {
 public:
  ScopedFaults() = default;
  explicit ScopedFaults(const Fault& f) { arm(f); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
  ~ScopedFaults() { disarm_all(); }
};

// The file a Replace fault replaces by a byte-identical copy of itself ("" for none, the
// default): whoever holds it open goes on with a file that no longer has its name.
void set_replace_target(std::string_view path);

#ifdef TANDREL_TEST_HOOKS
// Arms faults from a text of comma-separated items "op:nth:what[:repeat]": op one of
// open_write, write, read, fsync, fdatasync, rename, unlink, mkdir, ftruncate, link, rmdir,
// unlock, open_read, stat, identity;
// nth >= 1;
// what an errno name (EIO, ENOSPC, EINTR, ...) or number, or short, zero, kill, replace; repeat a
// count or "*" (every call from the nth on). Example: "fdatasync:3:EIO". An empty text arms
// nothing. A malformed text arms nothing and is an invalid-input error.
Status arm_from_spec(std::string_view spec);

// Makes the identity query behave as on a file system that keeps no birth time (statx()
// reports no STATX_BTIME) and, with `generation` too, none that gives an inode generation
// (dir_generation() fails with ENOTTY). Off again with (false, false) or disarm_all.
void hide_identity_evidence(bool btime, bool generation);

// Makes every open of a path under /proc/self/fd/ fail with ENOENT, as on a system where /proc
// is not mounted (the open is counted as usual). Off again with false or disarm_all.
void hide_proc(bool on);
#endif

// The fork handlers' part (common/forking.cpp): the mutex of the fault table, taken before a
// fork, released after it in the parent, made anew in the child (armed faults and counts
// carry over).
void fork_prepare();
void fork_parent();
void fork_child();

// ---- raw wrappers: POSIX semantics (-1 and errno on failure) ----

// open() with O_CLOEXEC added; counted as OpenWrite when the flags ask for writing, else as
// OpenRead.
int open(const char* path, int flags, mode_t mode = 0);
// stat() (follows symbolic links).
int stat(const char* path, struct ::stat* st);
// lstat() (the entry itself, a symbolic link not followed), counted as Stat.
int lstat(const char* path, struct ::stat* st);
// statx(AT_FDCWD, path, flags, mask, out), counted as Identity.
int statx(const char* path, int flags, unsigned mask, struct ::statx* out);
// The inode generation number of the directory at `path` (a symbolic link is not followed):
// FS_IOC_GETVERSION on it opened O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK, counted as
// Identity (one call for the open and the query). The file system changes the number each
// time it reuses an inode. ENOTDIR or ELOOP when `path` is not a directory; ENOTTY (or
// EOPNOTSUPP, EINVAL) when the file system gives none.
int dir_generation(const char* path, uint32_t* out);
ssize_t write(int fd, const void* buf, size_t n);
ssize_t read(int fd, void* buf, size_t n);
ssize_t pread(int fd, void* buf, size_t n, off_t off);
int fsync(int fd);
int fdatasync(int fd);
int rename(const char* from, const char* to);
int unlink(const char* path);
int mkdir(const char* path, mode_t mode);
int ftruncate(int fd, off_t len);
int link(const char* from, const char* to);
int rmdir(const char* path);
// flock(fd, LOCK_UN).
int unlock(int fd);

// ---- conveniences built on the wrappers ----

// Writes all n bytes: repeats short writes, retries EINTR; a write that reports 0 bytes for a
// non-empty remainder is the write-zero error "failed to write whole buffer".
Status write_all(int fd, const void* buf, size_t n);
// Reads until n bytes are in buf or the file ends: repeats short reads, retries EINTR.
// Returns the number of bytes read (fewer than n only at the end of the file), or the
// system error of the read that failed.
Result<size_t> read_full(int fd, void* buf, size_t n);
// Removes `path` and, for a directory, everything below it (not following symbolic links),
// best effort: every unlink and rmdir goes through the seam, failures are skipped. A path
// that does not exist is fine.
void remove_tree(const char* path);

// fsync / fdatasync retried while interrupted.
Status fsync_retrying(int fd);
Status fdatasync_retrying(int fd);

// Owns a descriptor; closes it (ignoring errors) when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace ivf_rabitq::fileops
