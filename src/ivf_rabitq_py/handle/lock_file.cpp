#include "ivf_rabitq_py/handle/lock_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/forking.hpp"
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

// The copies of the descriptors of threads that do not exist here: closed (never unlocked:
// that would end the parent's lock) and forgotten. The forking thread's own stay with it.
void fork_child() {
  const pthread_t self = ::pthread_self();
  auto& files = open_files();
  std::erase_if(files, [&](const OpenLockFile& f) {
    if (::pthread_equal(f.owner, self)) return false;
    ::close(f.fd);
    return true;
  });
  ivf_rabitq::forking::renew(g_open_mu);
}

}  // namespace

void install_lock_file_fork_hooks() {
  ivf_rabitq::forking::install(ivf_rabitq::forking::Stage::LockFiles, {&fork_prepare, &fork_parent, &fork_child});
}

Result<LockFile> LockFile::open(const std::filesystem::path& segment_dir) {
  return open_with(segment_dir, O_RDWR | O_CREAT);
}

Result<LockFile> LockFile::open_existing_for_reading(const std::filesystem::path& segment_dir) {
  return open_with(segment_dir, O_RDONLY);
}

Result<LockFile> LockFile::open_with(const std::filesystem::path& segment_dir, int flags) {
  install_lock_file_fork_hooks();
  const std::filesystem::path p = sibling(segment_dir, kLockSuffix);
  // The open and the registration are one step for a fork: no child gets a copy of a
  // descriptor the registry does not list.
  std::lock_guard<std::recursive_mutex> g(g_open_mu);
  auto& files = open_files();
  files.reserve(files.size() + 1);
  int fd;
  do {
    fd = ivf_rabitq::fileops::open(p.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::last_os();
  files.push_back({fd, ::pthread_self()});
  return LockFile(fd, ivf_rabitq::forking::generation());
}

Status LockFile::lock_shared() {
  if (::flock(fd_, LOCK_SH) != 0) return IoError::last_os();
  return {};
}

Status LockFile::lock_exclusive() {
  if (::flock(fd_, LOCK_EX) != 0) return IoError::last_os();
  return {};
}

void LockFile::unlock() {
  if (fd_ >= 0 && generation_ == ivf_rabitq::forking::generation()) (void)::flock(fd_, LOCK_UN);
}

void LockFile::close() {
  if (fd_ < 0) return;
  std::lock_guard<std::recursive_mutex> g(g_open_mu);
  unlock();
  ::close(fd_);
  auto& files = open_files();
  const int fd = fd_;
  files.erase(std::remove_if(files.begin(), files.end(), [fd](const OpenLockFile& f) { return f.fd == fd; }),
              files.end());
  fd_ = -1;
}

Result<LockFile, PyErrValue> lock_file(const std::filesystem::path& segment_dir) {
  auto f = LockFile::open(segment_dir);
  if (!f) return io_err(f.error());
  return std::move(f).value();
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
