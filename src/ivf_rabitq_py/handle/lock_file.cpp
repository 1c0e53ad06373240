#include "ivf_rabitq_py/handle/lock_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/forking.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"

namespace ivf_rabitq_py {

using ivf_rabitq::IoError;
using ivf_rabitq::Result;
using ivf_rabitq::Status;

namespace {

// The open lock-file descriptors of this process and the threads that opened them.
struct OpenLockFile {
  int fd;
  pthread_t owner;
  bool cached = false;  // idle in a handle's cache: no thread's
};

// Recursive: a test's hook on the file operations may run a call of the module inside the open
// of a lock file, and that call opens its own.
std::recursive_mutex g_open_mu;  // constant-initialized

// Under g_open_mu. Never destroyed: a handle may close its lock file during the exit.
std::vector<OpenLockFile>& open_files() {
  static auto* files = new std::vector<OpenLockFile>();
  return *files;
}

void fork_prepare() { g_open_mu.lock(); }

void fork_parent() { g_open_mu.unlock(); }

// The copies of the descriptors of threads that do not exist here, and of those idle in a
// handle's cache (whose handles forget them: handle.cpp): closed (never unlocked: that would
// end the parent's lock) and forgotten. The forking thread's own stay with it.
void fork_child() {
  const pthread_t self = ::pthread_self();
  auto& files = open_files();
  std::erase_if(files, [&](const OpenLockFile& f) {
    if (!f.cached && ::pthread_equal(f.owner, self)) return false;
    ::close(f.fd);
    return true;
  });
  ivf_rabitq::forking::renew(g_open_mu);
}

// Rounds of opening and locking: one is lost only when another process removes, replaces or
// leases the file between two calls.
constexpr int kRounds = 64;

std::string what(const std::string& path, bool directory) {
  return (directory ? "segment directory " : "lock file ") + ivf_rabitq::storage::quoted_path(path);
}

IoError system_error(const std::string& path, bool directory, int err) {
  if (directory && err == ENOTDIR) {
    // Something else stands at the segment's name (a FIFO, a link to a file): said so.
    const std::string there = ivf_rabitq::storage::what_stands_at(path);
    if (!there.empty() && there != "a directory") {
      return IoError::os_msg(err, what(path, directory) + " is not a directory (" + there + " stands there)");
    }
  }
  return IoError::os_msg(err, what(path, directory) + ": " + IoError::os(err).text());
}

// What stands at a lock file's name that is not a regular file, looked at without following
// it; the possible kinds when it is gone (or replaced by a regular file) by the time it is
// looked at.
IoError not_regular(const std::string& path, int err) {
  std::string there = ivf_rabitq::storage::what_stands_at(path);
  if (there.empty() || there == "a regular file") there = "a symbolic link, FIFO, socket, device or directory";
  std::string text = what(path, false) + " is not a regular file (" + there +
                     " stands there), so it cannot be the segment's lock file; nothing was locked";
  return err != 0 ? IoError::os_msg(err, std::move(text)) : ivf_rabitq::other_error(std::move(text));
}

// Waits, holding nothing of the module, until a lease another process holds on the regular
// file at `path` no longer stands in the way of an open with access mode `access`: the file is
// opened as every segment file is (storage::open_segment_file, whose slower path for a lease
// waits until it is given back: through /proc, or without /proc by opening the name again,
// never blocking) and closed again. Anything unexpected is left to the next non-blocking open,
// which reports it.
void wait_for_lease(const std::string& path, int access) {
  struct stat st {};
  auto fd = ivf_rabitq::storage::open_segment_file(path, access, st);
  if (fd.ok()) ::close(fd.value());
}

}  // namespace

void install_lock_file_fork_hooks() {
  ivf_rabitq::forking::install(ivf_rabitq::forking::Stage::LockFiles, {&fork_prepare, &fork_parent, &fork_child});
}

Result<LockFile> LockFile::open(const std::filesystem::path& segment_dir) {
  return open_path(sibling(segment_dir, kLockSuffix).native(), O_RDWR | O_CREAT, false);
}

Result<LockFile> LockFile::open_existing_for_reading(const std::filesystem::path& segment_dir) {
  return open_path(sibling(segment_dir, kLockSuffix).native(), O_RDONLY, false);
}

Result<LockFile> LockFile::open_directory(const std::filesystem::path& segment_dir) {
  return open_path(segment_dir.native(), O_RDONLY | O_DIRECTORY, true);
}

Result<LockFile> LockFile::open_path(std::string path, int flags, bool directory) {
  install_lock_file_fork_hooks();
  // Non-blocking, so that a FIFO at the name cannot hang the open (nor, through the registry's
  // mutex, every other open of a lock file and a fork); a lease makes it fail at once
  // (EWOULDBLOCK), and is then waited for outside the mutex. The lock file's name is never
  // followed; the segment directory's may be a link the caller chose.
  const int open_flags = flags | O_NONBLOCK | (directory ? 0 : O_NOFOLLOW);
  for (int round = 1;; ++round) {
    int err = 0;
    {
      // The open and the registration are one step for a fork: no child gets a copy of a
      // descriptor the registry does not list.
      std::lock_guard<std::recursive_mutex> g(g_open_mu);
      auto& files = open_files();
      files.reserve(files.size() + 1);
      int fd;
      do {
        fd = ivf_rabitq::fileops::open(path.c_str(), open_flags, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
          err = errno;
          ::close(fd);
          return system_error(path, directory, err);
        }
        if (!directory && !S_ISREG(st.st_mode)) {
          ::close(fd);
          return not_regular(path, 0);
        }
        files.push_back({fd, ::pthread_self()});
        return LockFile(fd, ivf_rabitq::forking::generation(), std::move(path), flags, directory,
                        static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
      }
      err = errno;
    }
    if (!directory && (err == EWOULDBLOCK || err == EAGAIN) && round < kRounds) {
      wait_for_lease(path, flags & O_ACCMODE);
      continue;
    }
    // A symbolic link (ELOOP), a directory opened for writing (EISDIR), a socket or a FIFO
    // without reader opened for writing (ENXIO).
    if (!directory && (err == ELOOP || err == EISDIR || err == ENXIO)) return not_regular(path, err);
    return system_error(path, directory, err);
  }
}

bool LockFile::still_named() const {
  struct stat named {};
  const int r = directory_ ? ::stat(path_.c_str(), &named) : ::lstat(path_.c_str(), &named);
  if (r != 0) return false;
  return static_cast<uint64_t>(named.st_dev) == dev_ && static_cast<uint64_t>(named.st_ino) == ino_;
}

bool LockFile::opened_here() const { return generation_ == ivf_rabitq::forking::generation(); }

void LockFile::mark_cached() {
  if (fd_ < 0) return;
  std::lock_guard<std::recursive_mutex> g(g_open_mu);
  for (OpenLockFile& f : open_files()) {
    if (f.fd == fd_) f.cached = true;
  }
  cached_ = true;
}

Status LockFile::lock(int how) {
  for (int round = 1;; ++round) {
    while (::flock(fd_, how) != 0) {
      const int err = errno;
      if (err == EINTR && directory_) continue;
      return system_error(path_, directory_, err);
    }
    if (still_named()) return {};
    // Removed or replaced since it was opened: another process may hold a lock on whatever
    // the name leads to now, which this lock does not exclude. Start over on that.
    unlock();
    if (round == kRounds) {
      return ivf_rabitq::other_error(what(path_, directory_) +
                                     " was removed or replaced again and again while it was being locked; "
                                     "nothing was done");
    }
    std::string path = path_;
    const int flags = flags_;
    const bool directory = directory_;
    close();
    TANDREL_ASSIGN(*this, open_path(std::move(path), flags, directory));
  }
}

Status LockFile::lock_shared() { return lock(LOCK_SH); }

Status LockFile::lock_exclusive() { return lock(LOCK_EX); }

void LockFile::unlock() {
  if (fd_ >= 0 && generation_ == ivf_rabitq::forking::generation()) (void)::flock(fd_, LOCK_UN);
}

void LockFile::close() {
  if (fd_ < 0) return;
  std::lock_guard<std::recursive_mutex> g(g_open_mu);
  auto& files = open_files();
  const int fd = std::exchange(fd_, -1);
  const auto listed = std::find_if(files.begin(), files.end(), [fd](const OpenLockFile& f) { return f.fd == fd; });
  // A cached descriptor that a forked child's handlers closed already: its number may name
  // another file by now.
  if (listed == files.end() && cached_ && generation_ != ivf_rabitq::forking::generation()) return;
  if (generation_ == ivf_rabitq::forking::generation()) (void)::flock(fd, LOCK_UN);
  ::close(fd);
  if (listed != files.end()) files.erase(listed);
}

Result<LockFile, PyErrValue> lock_file(const std::filesystem::path& segment_dir) {
  auto f = LockFile::open(segment_dir);
  if (!f) return io_err(f.error());
  return std::move(f).value();
}

Result<LockFile, PyErrValue> directory_turn(const std::filesystem::path& segment_dir) {
  auto f = LockFile::open_directory(segment_dir);
  if (!f) {
    if (f.error().os_code() == ENOENT) return LockFile();
    return io_err(f.error());
  }
  LockFile file = std::move(f).value();
  if (Status st = file.lock_exclusive(); !st) return io_err(st.error());
  return file;
}

Result<FileLockGuard> FileLockGuard::shared(const std::filesystem::path& segment_dir) {
  auto f = LockFile::open(segment_dir);
  if (!f) return std::move(f).error();
  LockFile file = std::move(f).value();
  if (Status st = file.lock_shared(); !st) return std::move(st).error();
  return FileLockGuard(std::move(file));
}

Result<FileLockGuard> FileLockGuard::exclusive(const std::filesystem::path& segment_dir) {
  auto f = LockFile::open(segment_dir);
  if (!f) return std::move(f).error();
  LockFile file = std::move(f).value();
  if (Status st = file.lock_exclusive(); !st) return std::move(st).error();
  return FileLockGuard(std::move(file));
}

}  // namespace ivf_rabitq_py
