/*
 * Passes the engine's file system calls through a seam that can count them, fail them, shorten
 * them, kill the process or replace a file at a chosen call. A single atomic flag gates the slow
 * path. While that flag is on, each call takes the mutex of a process-wide State, bumps its
 * operation's count, and collects the hooks due at that count and the first matching fault. Due
 * hooks then run outside the lock, and transfer() or simple() carry out the fault's action. Sync
 * and remove wrappers also report to the power-loss recorder while it records. Test builds add a
 * text parser for faults.
 */
#include "ivf_rabitq/common/fileops.hpp"

#include "ivf_rabitq/common/forking.hpp"
#include "ivf_rabitq/common/powerloss.hpp"

#include <dirent.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace ivf_rabitq::fileops {

namespace {

// Set while a fault is armed or counting is on; the only thing the fast path reads.
std::atomic<bool> g_active{false};

#ifdef TANDREL_TEST_HOOKS
// The evidence the identity query hides (hide_identity_evidence).
std::atomic<bool> g_hide_btime{false};
std::atomic<bool> g_hide_generation{false};
// Opens under /proc/self/fd/ fail as without /proc (hide_proc).
std::atomic<bool> g_hide_proc{false};

// Only the prefix is matched. The check runs inside the wrapped call, after simple() has counted
// it.
bool proc_hidden(const char* path) {
  return g_hide_proc.load(std::memory_order_relaxed) && std::string_view(path).starts_with("/proc/self/fd/");
}
#endif

// start snapshots the operation's count at arming, so nth is relative. If five writes were counted
// before arming, nth = 2 fires on the seventh write overall.
struct ArmedFault {
  Fault f;
  uint64_t start = 0;  // calls of f.op already seen when armed
};

// Unlike a fault, a hook stores an absolute count, set by arm_hook.
struct ArmedHook {
  Op op = Op::Write;
  uint64_t at = 0;  // the count of `op` at which it runs
  std::function<void()> fn;
};

// Every field is guarded by mu. Counts grow only while g_active is set, since check() skips the
// slow path otherwise.
struct State {
  std::mutex mu;
  std::array<uint64_t, kOpCount> counts{};
  std::vector<ArmedFault> faults;
  std::vector<ArmedHook> hooks;
  bool counting = false;
};

State& state() {
  static State* s = new State();  // never destroyed: wrappers may run during exit
  return *s;
}

// Must run under mu after any change to counting, faults or hooks. A stale false would skip faults
// and hooks, and a stale true would keep every call on the locking path.
void refresh_active(State& s) {
  g_active.store(s.counting || !s.faults.empty() || !s.hooks.empty(), std::memory_order_relaxed);
}

struct Decision {
  bool fire = false;
  Fault f;
};

// Counts the call, takes out the hooks due at it (in the order they were armed), and decides
// whether a fault fires for it. Slow path only.
Decision count_and_decide(Op op, std::vector<std::function<void()>>& due) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  // n is the 1-based count of this operation, this call included.
  uint64_t n = ++s.counts[static_cast<size_t>(op)];
  for (auto it = s.hooks.begin(); it != s.hooks.end();) {
    if (it->op == op && it->at == n) {
      due.push_back(std::move(it->fn));
      it = s.hooks.erase(it);
    } else {
      ++it;
    }
  }
  // Only removing hooks can change the flag here; taking the last hook with no faults and counting
  // off sends later calls back to the fast path.
  if (!due.empty()) refresh_active(s);
  Decision d;
  // When several armed faults match, the first armed one wins.
  for (const ArmedFault& a : s.faults) {
    if (a.f.op != op) continue;
    uint64_t rel = n - a.start;  // 1-based index of this call since arming
    if (rel < a.f.nth) continue;
    // For nth = 3 and repeat = 2, rel 3 and rel 4 fire (rel − nth is 0 and 1), and rel 5 does not
    // (2 is not below 2). A repeat of 0 never stops firing.
    if (a.f.repeat != 0 && rel - a.f.nth >= a.f.repeat) continue;
    d.fire = true;
    d.f = a.f;
    break;
  }
  return d;
}

// Runs the hooks due at this call (outside the seam's lock), then the call's fault, if any.
Decision decide(Op op) {
  std::vector<std::function<void()>> due;
  Decision d = count_and_decide(op, due);
  // Running the hooks here, after count_and_decide has released the mutex, lets a hook call
  // wrappers or arm hooks without relocking the non-recursive mutex.
  for (auto& hook : due) hook();
  return d;
}

inline Decision check(Op op) {
  // With the flag off the call is neither counted nor faulted, and no hook runs.
  if (!g_active.load(std::memory_order_relaxed)) return {};
  return decide(op);
}

// The file of Replace faults, under State::mu.
std::string& replace_target() {
  static std::string* t = new std::string();  // never destroyed, like the state
  return *t;
}

// Renames a byte-identical copy of the replace target over it, with plain system calls (not
// counted, never faulted). Best effort: a missing target is left missing.
void replace_now() {
  // The path is copied under the lock so the file copying below runs without holding mu.
  std::string path;
  {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    path = replace_target();
  }
  if (path.empty()) return;
  // O_NONBLOCK keeps the open from waiting, on a FIFO for example.
  const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return;
  // A file already named path + ".replacing" is truncated and reused.
  const std::string copy = path + ".replacing";
  const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool ok = out >= 0;
  char buf[65536];
  // Copies until read reports end of file. A read error other than EINTR, or a write that reports
  // 0 or fails, ends the copy as a failure; a write of 0 cannot loop forever.
  while (ok) {
    const ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < r;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  ::close(in);
  if (out >= 0) ::close(out);
  // The rename gives the name a new inode, so descriptors opened earlier still refer to the old
  // one.
  if (ok) ok = ::rename(copy.c_str(), path.c_str()) == 0;
  // On any failure the partial copy is removed and the target keeps its original inode.
  if (!ok) ::unlink(copy.c_str());
}

// _exit runs only if raise returns; 137 is 128 plus SIGKILL's signal number 9, the status a shell
// reports for a killed process.
[[noreturn]] void kill_self() {
  ::raise(SIGKILL);
  ::_exit(137);
}

// Runs a byte transfer, or the armed fault in its place (a short transfer runs the call on a
// shorter length).
template <class Call>
ssize_t transfer(Op op, size_t n, Call&& call) {
  // ShortWrite with n = 10 calls with 5, and with n = 1 or 0 calls with n unchanged. ZeroWrite
  // returns 0 without calling, and Errno returns −1 without calling.
  Decision d = check(op);
  if (!d.fire) return call(n);
  switch (d.f.action) {
    case Action::Errno: errno = d.f.err; return -1;
    case Action::ShortWrite: return n <= 1 ? call(n) : call(n / 2);
    case Action::ZeroWrite: return 0;
    case Action::Kill: kill_self();
    case Action::Replace: replace_now(); return call(n);
  }
  return call(n);
}

// Applies a fault to a call without a byte count: returns -1 with errno when it fires.
template <class Call>
int simple(Op op, Call&& call) {
  // ShortWrite and ZeroWrite have no meaning here and fall through to the plain call. Replace runs
  // the replacement and then the call.
  Decision d = check(op);
  if (d.fire) {
    if (d.f.action == Action::Kill) kill_self();
    if (d.f.action == Action::Replace) replace_now();
    if (d.f.action == Action::Errno) {
      errno = d.f.err;
      return -1;
    }
  }
  return call();
}

}  // namespace

// These names double as the op tokens parse_item matches, so changing one changes the accepted
// spec text.
const char* op_name(Op op) {
  switch (op) {
    case Op::OpenWrite: return "open_write";
    case Op::Write: return "write";
    case Op::Read: return "read";
    case Op::Fsync: return "fsync";
    case Op::Fdatasync: return "fdatasync";
    case Op::Rename: return "rename";
    case Op::Unlink: return "unlink";
    case Op::Mkdir: return "mkdir";
    case Op::Ftruncate: return "ftruncate";
    case Op::Link: return "link";
    case Op::Rmdir: return "rmdir";
    case Op::Unlock: return "unlock";
    case Op::OpenRead: return "open_read";
    case Op::Stat: return "stat";
    case Op::Identity: return "identity";
  }
  return "?";
}

void arm(const Fault& f) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  // start is the count already seen. disarm_all zeroes counts, so a fault armed after it starts
  // from 0.
  s.faults.push_back({f, s.counts[static_cast<size_t>(f.op)]});
  refresh_active(s);
}

void arm_hook(Op op, uint64_t nth, std::function<void()> hook) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  // nth = 0 is treated as 1, the next call. If the count is 4, nth = 2 gives at = 6.
  s.hooks.push_back({op, s.counts[static_cast<size_t>(op)] + (nth == 0 ? 1 : nth), std::move(hook)});
  refresh_active(s);
}

void disarm_all() {
  // dropped is declared before the lock guard, so it is destroyed after the unlock; a hook's
  // captured state is released outside mu.
  std::vector<ArmedHook> dropped;  // destroyed outside the lock
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  dropped.swap(s.hooks);
  s.faults.clear();
  // Zeroing the counts makes calls() start over.
  s.counts.fill(0);
  s.counting = false;
  refresh_active(s);
#ifdef TANDREL_TEST_HOOKS
  g_hide_btime.store(false);
  g_hide_generation.store(false);
  g_hide_proc.store(false);
#endif
}

uint64_t calls(Op op) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.counts[static_cast<size_t>(op)];
}

// Holding mu across the fork keeps any thread from being mid-update when the child's copy of State
// is taken.
void fork_prepare() { state().mu.lock(); }

void fork_parent() { state().mu.unlock(); }

// In the child the mutex is still held by the parent's locking thread, so it goes through
// forking::renew rather than unlock.
void fork_child() { forking::renew(state().mu); }

void set_replace_target(std::string_view path) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  replace_target().assign(path);
}

void set_counting(bool on) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  s.counting = on;
  refresh_active(s);
}

#ifdef TANDREL_TEST_HOOKS
namespace {

struct ErrnoName {
  const char* name;
  int value;
};
// Names are matched exactly and case-sensitively.
constexpr ErrnoName kErrnoNames[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EINTR", EINTR},   {"EACCES", EACCES}, {"EPERM", EPERM},
    {"EROFS", EROFS},   {"EDQUOT", EDQUOT}, {"EBADF", EBADF},   {"EINVAL", EINVAL}, {"EAGAIN", EAGAIN},
    {"EEXIST", EEXIST}, {"ENOENT", ENOENT}, {"EXDEV", EXDEV},   {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM},
    {"EFBIG", EFBIG},   {"EISDIR", EISDIR}, {"ENOTDIR", ENOTDIR}, {"ENFILE", ENFILE}, {"ENOBUFS", ENOBUFS},
};

// Rejects empty text, a sign, trailing characters and values that overflow 64 bits.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Always yields at least one piece: "" gives {""}, and "a,,b" gives {"a", "", "b"}. A trailing
// separator leaves an empty last piece, which parse_item then rejects.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t b = 0;
  while (true) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  return out;
}

// "fdatasync:3:EIO" gives op Fdatasync, nth 3, action Errno with EIO, repeat 1. "write:1:short:*"
// gives ShortWrite with repeat 0.
bool parse_item(std::string_view item, Fault& f) {
  auto parts = split(item, ':');
  if (parts.size() < 3 || parts.size() > 4) return false;
  bool op_found = false;
  for (size_t i = 0; i < kOpCount; ++i) {
    if (parts[0] == op_name(static_cast<Op>(i))) {
      f.op = static_cast<Op>(i);
      op_found = true;
    }
  }
  if (!op_found) return false;
  if (!parse_u64(parts[1], f.nth) || f.nth == 0) return false;
  std::string_view what = parts[2];
  if (what == "short") {
    f.action = Action::ShortWrite;
  } else if (what == "zero") {
    f.action = Action::ZeroWrite;
  } else if (what == "kill") {
    f.action = Action::Kill;
  } else if (what == "replace") {
    f.action = Action::Replace;
  } else {
    f.action = Action::Errno;
    bool found = false;
    for (const auto& e : kErrnoNames) {
      if (what == e.name) {
        f.err = e.value;
        found = true;
      }
    }
    uint64_t num = 0;
    // A number is accepted only when no name matched and it lies in 1..4095.
    if (!found && parse_u64(what, num) && num > 0 && num < 4096) {
      f.err = static_cast<int>(num);
      found = true;
    }
    if (!found) return false;
  }
  // repeat defaults to 1 when the fourth field is absent.
  f.repeat = 1;
  if (parts.size() == 4) {
    if (parts[3] == "*") {
      f.repeat = 0;
    } else if (!parse_u64(parts[3], f.repeat) || f.repeat == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Every item is parsed before any is armed, so one bad item leaves nothing armed. The empty check
// matters because splitting "" yields a single empty item, which parse_item rejects.
Status arm_from_spec(std::string_view spec) {
  std::vector<Fault> faults;
  if (!spec.empty()) {
    for (std::string_view item : split(spec, ',')) {
      Fault f;
      if (!parse_item(item, f)) return invalid_input("bad fault spec item: \"" + std::string(item) + "\"");
      faults.push_back(f);
    }
  }
  for (const Fault& f : faults) arm(f);
  return {};
}

void hide_identity_evidence(bool btime, bool generation) {
  g_hide_btime.store(btime);
  g_hide_generation.store(generation);
}

void hide_proc(bool on) { g_hide_proc.store(on); }
#endif

int open(const char* path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  const auto call = [&] {
#ifdef TANDREL_TEST_HOOKS
    if (proc_hidden(path)) {
      errno = ENOENT;
      return -1;
    }
#endif
    return ::open(path, flags, mode);
  };
  // O_RDONLY is 0, so only the write or create bits decide the op; O_TRUNC alone counts as
  // OpenRead.
  return simple((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0 ? Op::OpenWrite : Op::OpenRead, call);
}

int stat(const char* path, struct ::stat* st) {
  return simple(Op::Stat, [&] { return ::stat(path, st); });
}

int lstat(const char* path, struct ::stat* st) {
  return simple(Op::Stat, [&] { return ::lstat(path, st); });
}

int statx(const char* path, int flags, unsigned mask, struct ::statx* out) {
  const int r = simple(Op::Identity, [&] { return ::statx(AT_FDCWD, path, flags, mask, out); });
#ifdef TANDREL_TEST_HOOKS
  // The birth time is hidden only from a successful call; a faulted call returns −1 and leaves out
  // untouched.
  if (r == 0 && g_hide_btime.load()) {
    out->stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
    out->stx_btime = {};
  }
#endif
  return r;
}

int dir_generation(const char* path, uint32_t* out) {
  return simple(Op::Identity, [&] {
#ifdef TANDREL_TEST_HOOKS
    if (g_hide_generation.load()) {
      errno = ENOTTY;
      return -1;
    }
#endif
    // O_DIRECTORY is checked before anything is opened, so a FIFO or a device is refused
    // without waiting; opening a directory waits for no lease.
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The request is declared with a long argument, but file systems store an int at its
    // start: the first four bytes hold the number whatever the byte order.
    long buf = 0;
    const int r = ::ioctl(fd, FS_IOC_GETVERSION, &buf);
    // errno is saved before close, which may overwrite it.
    const int e = errno;
    ::close(fd);
    if (r != 0) {
      errno = e;
      return -1;
    }
    // Copies the first four bytes of buf, which hold the int the file system stored.
    std::memcpy(out, &buf, sizeof *out);
    return 0;
  });
}

ssize_t write(int fd, const void* buf, size_t n) {
  return transfer(Op::Write, n, [&](size_t k) { return ::write(fd, buf, k); });
}

ssize_t read(int fd, void* buf, size_t n) {
  return transfer(Op::Read, n, [&](size_t k) { return ::read(fd, buf, k); });
}

// pread shares the Read count and faults with read; a short fault shrinks only the length, not the
// offset.
ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  return transfer(Op::Read, n, [&](size_t k) { return ::pread(fd, buf, k, off); });
}

namespace {

// A successful sync, told to the power-loss recorder when it runs.
int synced(int fd, int r) {
  // A faulted sync returns −1 and is not reported, so the recorder sees only syncs that ran and
  // succeeded.
  if (r == 0 && powerloss::recording()) powerloss::after_sync(fd);
  return r;
}

// Runs a call that removes a name of `path`, keeping the power-loss recorder's inode lives.
template <class Call>
int removing(const char* path, Call&& call) {
  // The token is taken before the call because the name is gone afterwards; after_remove runs only
  // when the removal succeeded.
  if (!powerloss::recording()) return call();
  const powerloss::RemoveToken t = powerloss::before_remove(path);
  const int r = call();
  if (r == 0) powerloss::after_remove(t);
  return r;
}

}  // namespace

int fsync(int fd) {
  return synced(fd, simple(Op::Fsync, [&] { return ::fsync(fd); }));
}
int fdatasync(int fd) {
  return synced(fd, simple(Op::Fdatasync, [&] { return ::fdatasync(fd); }));
}
int rename(const char* from, const char* to) {
  const auto call = [&] { return simple(Op::Rename, [&] { return ::rename(from, to); }); };
  if (!powerloss::recording()) return call();
  // The entry replaced at `to` loses a name, unless it already is the renamed file.
  struct stat a, b;
  // Plain ::lstat is used here, so these checks are neither counted as Stat nor faulted. When both
  // names already refer to the same inode, POSIX rename does nothing and no name is lost.
  if (::lstat(from, &a) == 0 && ::lstat(to, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) return call();
  return removing(to, call);
}
int unlink(const char* path) {
  return removing(path, [&] { return simple(Op::Unlink, [&] { return ::unlink(path); }); });
}
int mkdir(const char* path, mode_t mode) {
  return simple(Op::Mkdir, [&] { return ::mkdir(path, mode); });
}
int ftruncate(int fd, off_t len) {
  return simple(Op::Ftruncate, [&] { return ::ftruncate(fd, len); });
}
int link(const char* from, const char* to) {
  return simple(Op::Link, [&] { return ::link(from, to); });
}
int rmdir(const char* path) {
  return removing(path, [&] {
    // While recording, the removal goes through powerloss::rmdir_kept in place of ::rmdir, still
    // under the Rmdir fault.
    return simple(Op::Rmdir, [&] { return powerloss::recording() ? powerloss::rmdir_kept(path) : ::rmdir(path); });
  });
}

int unlock(int fd) {
  return simple(Op::Unlock, [&] { return ::flock(fd, LOCK_UN); });
}

void remove_tree(const char* path) {
  struct stat st;
  // The lstat and the directory reads bypass the seam. Only unlink and rmdir are counted.
  if (::lstat(path, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)fileops::unlink(path);
    return;
  }
  // Names are collected and the stream closed before anything is removed, so deletions never run
  // while the directory is being read. A directory that cannot be opened yields no names, and its
  // rmdir then fails unless it is empty.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path)) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::string child(path);
  if (child.empty() || child.back() != '/') child += '/';
  const size_t base = child.size();
  for (const std::string& n : names) {
    child.resize(base);
    child += n;
    remove_tree(child.c_str());
  }
  (void)fileops::rmdir(path);
}

// n = 0 returns success without writing. A ShortWrite fault makes the loop write the rest, and a
// ZeroWrite fault becomes the WriteZero error.
Status write_all(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = fileops::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os();
    }
    if (w == 0) return IoError::msg(ErrorKind::WriteZero, "failed to write whole buffer");
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<size_t> read_full(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t got = 0;
  // A ZeroWrite fault on a read looks like end of file and ends the loop early.
  while (got < n) {
    const ssize_t r = fileops::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return IoError::last_os();
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Status fsync_retrying(int fd) {
  // An armed EINTR fault fires on every retry, so the loop ends only once that fault's repeat
  // count runs out.
  while (fileops::fsync(fd) != 0) {
    if (errno != EINTR) return IoError::last_os();
  }
  return {};
}

Status fdatasync_retrying(int fd) {
  while (fileops::fdatasync(fd) != 0) {
    if (errno != EINTR) return IoError::last_os();
  }
  return {};
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // The self-check stops a self-move from closing its own descriptor.
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  // Closes with plain ::close, outside the seam and ignoring its result.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace ivf_rabitq::fileops
