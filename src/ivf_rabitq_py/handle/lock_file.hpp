// The advisory locks through which processes sharing a segment directory coordinate: the lock
// file `<path>.lock` (maintenance holds it exclusively, writers and reopens shared) and the
// writers' turn on the segment directory `<path>` itself, which work that needs the segment to
// itself (a checkpoint, compact, rebuild, build) also holds, exclusively, for as long as it
// holds the lock file's exclusive lock.
//
// The lock file is opened read-write, created with mode 0o666 (less the umask), never
// truncated, close-on-exec; nothing is read from or written to it and it is never deleted.
// Whatever stands at its name is never followed nor waited on: the open is non-blocking and
// does not follow a symbolic link, and anything but a regular file there (a link, a FIFO, a
// socket, a device, a directory) is refused at once with an error naming the path. A lease
// another process holds on the file is waited for the way any open of it would wait, but
// without holding anything the fork handlers take. Locks are whole-file `flock` locks,
// blocking. An interrupted wait for the lock file is not retried: it fails with the
// interruption error (EINTR) like any other `flock` failure; the directory's is resumed, as the
// writers' own turn is. Waits happen without the interpreter lock; nothing here needs it.
//
// Another process may remove or replace `<path>.lock` at any moment (a newcomer then creates a
// new file and locks that one): a lock held on a file that no longer has the name proves
// nothing. So every lock is checked, once taken, against what the path names now, and taken
// again on that when they differ; and the directory's turn, which nobody can remove while it
// holds files, keeps two writers of the segment apart whatever happens to the lock file.
//
// A lock is released by LOCK_UN before its descriptor is closed, in the process that opened
// the descriptor: a child forked meanwhile holds a copy of the open file description, and a
// close alone would leave the lock held through that copy for the child's whole life. A
// child never unlocks a copy (that would release its parent's lock); the fork handlers
// close the child's copies of the descriptors of every thread but the forking one (those
// threads do not exist in the child, so nothing else would ever close them), and the
// forking thread's own copies are closed by their owner, without LOCK_UN. For that, every
// open descriptor is in a registry (with the thread that opened it) from its open to its
// close, both done under the registry's mutex, which the handlers hold across a fork; nothing
// under that mutex waits for another process (the open is non-blocking).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "ivf_rabitq/common/error.hpp"
#include "ivf_rabitq_py/binder/errors.hpp"

namespace ivf_rabitq_py {

// An open `<path>.lock`, or an open segment directory for its writers' turn. Closing it
// (destruction) ends any lock held through it.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        generation_(o.generation_),
        path_(std::move(o.path_)),
        flags_(o.flags_),
        directory_(o.directory_),
        dev_(o.dev_),
        ino_(o.ino_),
        cached_(o.cached_) {}
  LockFile& operator=(LockFile&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      generation_ = o.generation_;
      path_ = std::move(o.path_);
      flags_ = o.flags_;
      directory_ = o.directory_;
      dev_ = o.dev_;
      ino_ = o.ino_;
      cached_ = o.cached_;
    }
    return *this;
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { close(); }

  // Opens (creating when missing) the lock file of the segment directory `segment_dir`;
  // takes no lock. Errors name the lock file; a system error keeps its errno (os_code).
  static ivf_rabitq::Result<LockFile> open(const std::filesystem::path& segment_dir);
  // Opens an existing lock file read-only (a reader that may not write beside the segment can
  // still take a shared lock through it); takes no lock.
  static ivf_rabitq::Result<LockFile> open_existing_for_reading(const std::filesystem::path& segment_dir);
  // Opens the segment directory itself, for its writers' turn (lock_exclusive); takes no lock.
  // A directory that does not exist is the error of kind NotFound (os_code ENOENT).
  static ivf_rabitq::Result<LockFile> open_directory(const std::filesystem::path& segment_dir);

  // Blocking flock, then the check that the path still names the file locked (else the lock
  // is taken again on what it names now). The lock file's EINTR is returned, not retried.
  ivf_rabitq::Status lock_shared();
  ivf_rabitq::Status lock_exclusive();
  // LOCK_UN, in the process that opened the descriptor only; a failure is ignored (the close
  // that follows releases this process's own lock anyway).
  void unlock();
  // unlock(), then the descriptor closed.
  void close();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Whether it was opened in this process (not inherited through a fork).
  bool opened_here() const;
  // Marks the descriptor as one a handle keeps between its writes (cached() from then on). Such
  // a descriptor belongs to no thread: a forked child closes its copy whichever thread forks,
  // and its owner in the child (if any) then only forgets it.
  void mark_cached();
  bool cached() const { return cached_; }
  // Drops the descriptor without closing it, for a forked child whose copy the fork handlers
  // closed already.
  void forget() { fd_ = -1; }
  // The path opened ("<path>.lock", or the segment directory).
  const std::string& path() const { return path_; }

 private:
  LockFile(int fd, uint64_t generation, std::string path, int flags, bool directory, uint64_t dev, uint64_t ino)
      : fd_(fd),
        generation_(generation),
        path_(std::move(path)),
        flags_(flags),
        directory_(directory),
        dev_(dev),
        ino_(ino) {}
  static ivf_rabitq::Result<LockFile> open_path(std::string path, int flags, bool directory);
  ivf_rabitq::Status lock(int how);
  // Whether the path still names the file this descriptor has open.
  bool still_named() const;

  int fd_ = -1;
  // ivf_rabitq::forking::generation() of the process that opened it.
  uint64_t generation_ = 0;
  std::string path_;
  int flags_ = 0;
  bool directory_ = false;
  // The identity of the file opened, compared with what the path names after each flock.
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  bool cached_ = false;  // see mark_cached
};

// Sets the fork hooks of lock files (stage LockFiles of ivf_rabitq/common/forking.hpp) and
// installs the process's fork handlers; once per process, cheap afterwards.
void install_lock_file_fork_hooks();

// `RabitqIndex::lock_file`: the lock file of `segment_dir`, or OSError with the I/O text.
ivf_rabitq::Result<LockFile, PyErrValue> lock_file(const std::filesystem::path& segment_dir);

// The writers' turn on the segment directory `segment_dir`, held exclusively, for work that
// needs the segment to itself; taken after the exclusive lock of `<path>.lock` (the order every
// caller keeps). An unopened LockFile when `segment_dir` does not exist (there is no segment
// and no writer to keep out). OSError with the I/O text on failure.
ivf_rabitq::Result<LockFile, PyErrValue> directory_turn(const std::filesystem::path& segment_dir);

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
