// The advisory lock file `<path>.lock` through which processes sharing a segment directory
// coordinate: maintenance holds it exclusively, writers and reopens shared.
//
// The file is opened read-write, created with mode 0o666 (less the umask), never truncated,
// close-on-exec; nothing is read from or written to it and it is never deleted. Locks are
// whole-file `flock` locks, blocking. An interrupted wait is not retried: it fails with the
// interruption error (EINTR) like any other `flock` failure. Waits happen without the
// interpreter lock; nothing here needs it.
//
// A lock is released by LOCK_UN before its descriptor is closed, in the process that opened
// the descriptor: a child forked meanwhile holds a copy of the open file description, and a
// close alone would leave the lock held through that copy for the child's whole life. A
// child never unlocks a copy (that would release its parent's lock); the fork handlers
// close the child's copies of the lock files of every thread but the forking one (those
// threads do not exist in the child, so nothing else would ever close them), and the
// forking thread's own copies are closed by their owner, without LOCK_UN. For that, every
// open lock-file descriptor is in a registry (with the thread that opened it) from its open
// to its close, both done under the registry's mutex, which the handlers hold across a fork.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "ivf_rabitq/common/error.hpp"
#include "ivf_rabitq_py/binder/errors.hpp"

namespace ivf_rabitq_py {

// An open `<path>.lock`. Closing it (destruction) ends any lock held through it.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), generation_(o.generation_) {}
  LockFile& operator=(LockFile&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      generation_ = o.generation_;
    }
    return *this;
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { close(); }

  // Opens (creating when missing) the lock file of the segment directory `segment_dir`;
  // takes no lock. The plain I/O error on failure.
  static ivf_rabitq::Result<LockFile> open(const std::filesystem::path& segment_dir);
  // Opens an existing lock file read-only (a reader that may not write beside the segment can
  // still take a shared lock through it); takes no lock.
  static ivf_rabitq::Result<LockFile> open_existing_for_reading(const std::filesystem::path& segment_dir);

  // Blocking flock; EINTR is returned, not retried.
  ivf_rabitq::Status lock_shared();
  ivf_rabitq::Status lock_exclusive();
  // LOCK_UN, in the process that opened the descriptor only; a failure is ignored (the close
  // that follows releases this process's own lock anyway).
  void unlock();
  // unlock(), then the descriptor closed.
  void close();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  LockFile(int fd, uint64_t generation) : fd_(fd), generation_(generation) {}
  static ivf_rabitq::Result<LockFile> open_with(const std::filesystem::path& segment_dir, int flags);
  int fd_ = -1;
  // ivf_rabitq::forking::generation() of the process that opened it.
  uint64_t generation_ = 0;
};

// Sets the fork hooks of lock files (stage LockFiles of ivf_rabitq/common/forking.hpp) and
// installs the process's fork handlers; once per process, cheap afterwards.
void install_lock_file_fork_hooks();

// `RabitqIndex::lock_file`: the lock file of `segment_dir`, or OSError with the I/O text.
ivf_rabitq::Result<LockFile, PyErrValue> lock_file(const std::filesystem::path& segment_dir);

// A lock held on `<path>.lock` for the guard's lifetime: open + flock in one step; the
// destructor unlocks and closes. On failure nothing stays open.
class FileLockGuard {
 public:
  static ivf_rabitq::Result<FileLockGuard> shared(const std::filesystem::path& segment_dir);
  static ivf_rabitq::Result<FileLockGuard> exclusive(const std::filesystem::path& segment_dir);

  FileLockGuard(FileLockGuard&&) noexcept = default;
  FileLockGuard& operator=(FileLockGuard&&) noexcept = default;

 private:
  explicit FileLockGuard(LockFile f) : file_(std::move(f)) {}
  LockFile file_;
};

}  // namespace ivf_rabitq_py
