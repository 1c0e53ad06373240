/*
 * Records, for crash tests, what each fsync under a root made durable, and rebuilds the root from
 * those records. One process-wide Recorder, guarded by its mutex, holds the root, the journal path
 * and a life count per inode. start snapshots the whole tree; after_sync then rewrites the record
 * of one synced file or directory; before_remove and after_remove raise an inode's life when its
 * last name goes; rmdir_kept parks empty directories in the journal as graves. restore reads the
 * directory records from the root's own record down into a plan, hands existing and grave
 * directories back to plan nodes by inode, empties the root and writes the plan out.
 */
#include "ivf_rabitq/common/powerloss.hpp"

#include "ivf_rabitq/common/forking.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ivf_rabitq::powerloss {

namespace detail {
// Read by recording(); start stores true only after its snapshot succeeded, so the hooks see a
// complete baseline.
std::atomic<bool> g_recording{false};
}

namespace {

// Plain system calls only: the recorder must not feed back into the seam it observes.

struct Recorder {
  // Taken by start, the sync and remove hooks and rmdir_kept; held by the parent across fork
  // through fork_prepare and fork_parent.
  std::mutex mu;
  std::string root;     // real path, no trailing slash
  std::string journal;  // directory of the records
  // Inode to life count, raised by after_remove; an absent inode has life 0. Records are named by
  // inode and life, so a new file that gets a reused inode number is not given the old one's
  // record.
  std::unordered_map<uint64_t, uint64_t> lives;
};

Recorder& rec() {
  static Recorder* r = new Recorder();  // never destroyed: hooks may run during exit
  return *r;
}

// On a read error `out` may keep a partial prefix; EINTR is retried. O_NOFOLLOW makes a symlink at
// `path` fail the open rather than be followed.
Status read_all(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return IoError::last_os();
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const IoError e = IoError::last_os();
      ::close(fd);
      return e;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return {};
}

// Truncates any earlier content and loops until every byte is written, so short writes are
// resumed; nothing here syncs the file.
Status write_all_raw(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return IoError::last_os();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const IoError e = IoError::last_os();
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return {};
}

// A journal record appears whole or not at all, even when the process dies while writing it.
Status put_record(const std::string& name, std::string_view bytes) {
  // The rename replaces any existing record of the same name in one step, so a later sync of the
  // same inode and life overwrites the earlier record.
  const std::string path = rec().journal + "/" + name;
  const std::string tmp = path + ".part";
  TANDREL_TRY(write_all_raw(tmp, bytes));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return IoError::last_os();
  return {};
}

// For example record_name('f', 42, 1) gives "f-42-1".
std::string record_name(char kind, uint64_t ino, uint64_t life) {
  return std::string(1, kind) + "-" + std::to_string(ino) + "-" + std::to_string(life);
}

// Callers hold rec().mu (start, after_sync).
uint64_t life_of(uint64_t ino) {
  auto it = rec().lives.find(ino);
  return it == rec().lives.end() ? 0 : it->second;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  // Sorting makes directory records and traversal order independent of readdir order.
  std::sort(names.begin(), names.end());
  return names;
}

// The entries of a directory, one line each: "d|f <ino> <life> <name>". Other file types
// (the tests make none) are left out.
std::string dir_record(const std::string& dir) {
  std::string out;
  for (const std::string& n : list_dir(dir)) {
    struct stat st;
    // An entry removed between the listing and the lstat is skipped.
    if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    char type;
    if (S_ISDIR(st.st_mode)) {
      type = 'd';
    } else if (S_ISREG(st.st_mode)) {
      type = 'f';
    } else {
      continue;
    }
    const uint64_t ino = static_cast<uint64_t>(st.st_ino);
    out += type;
    // For example a regular file at inode 42 in its first life named wal.bin gives the line "f 42
    // 0 wal.bin"; the name is everything after the third field.
    out += ' ' + std::to_string(ino) + ' ' + std::to_string(life_of(ino)) + ' ' + n + '\n';
  }
  return out;
}

Status record_path(const std::string& path, const struct stat& st) {
  const uint64_t ino = static_cast<uint64_t>(st.st_ino);
  if (S_ISDIR(st.st_mode)) return put_record(record_name('d', ino, life_of(ino)), dir_record(path));
  if (!S_ISREG(st.st_mode)) return {};
  std::string bytes;
  TANDREL_TRY(read_all(path, bytes));
  return put_record(record_name('f', ino, life_of(ino)), bytes);
}

// Records `dir`, then recurses into subdirectories and records regular files; the first failure
// ends the walk and start returns it.
Status snapshot_tree(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return IoError::last_os();
  TANDREL_TRY(record_path(dir, st));
  for (const std::string& n : list_dir(dir)) {
    const std::string p = dir + "/" + n;
    struct stat cs;
    if (::lstat(p.c_str(), &cs) != 0) continue;
    if (S_ISDIR(cs.st_mode)) {
      TANDREL_TRY(snapshot_tree(p));
    } else if (S_ISREG(cs.st_mode)) {
      TANDREL_TRY(record_path(p, cs));
    }
  }
  return {};
}

bool under_root(const std::string& path) {
  const std::string& r = rec().root;
  // The '/' test keeps a sibling such as "/x/rootb" from counting as inside root "/x/root".
  return path == r || (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/');
}

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  // When realpath fails the input is returned unchanged.
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// ---- restore ----

struct Node {
  std::string name;
  bool dir = false;
  uint64_t ino = 0;     // a directory's inode when it was recorded
  std::string keep;     // a directory: where the existing directory of that inode waits, if any
  std::string bytes;
  std::vector<Node> children;
};

constexpr const char* kGravePrefix = "grave-";

// Gives a deterministic value per (seed, inode), so one seed tears every file the same way on each
// restore.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Regular files anywhere below `dir`, by inode; with hard links emplace keeps the first path met
// in sorted order.
void current_files(const std::string& dir, std::unordered_map<uint64_t, std::string>& out) {
  for (const std::string& n : list_dir(dir)) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) current_files(p, out);
    else if (S_ISREG(st.st_mode)) out.emplace(static_cast<uint64_t>(st.st_ino), p);
  }
}

Status plan_dir(const std::string& journal, uint64_t ino, uint64_t life, uint64_t torn_seed,
                const std::unordered_map<uint64_t, std::string>& now, std::vector<Node>& out, int depth) {
  // Bounds the recursion that the records' contents drive.
  if (depth > 64) return other_error("power-loss journal: directories nest too deep");
  std::string text;
  // A directory without a record was never synced, so it comes back with no entries.
  if (!read_all(journal + "/" + record_name('d', ino, life), text).ok()) return {};  // never synced: empty
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Searching from offset 2 skips the type letter and its space: `a` ends the inode field, `b`
    // ends the life field.
    const size_t a = line.find(' ', 2);
    const size_t b = line.find(' ', a + 1);
    if (line.size() < 2 || a == std::string::npos || b == std::string::npos) {
      return other_error("power-loss journal: malformed directory record");
    }
    const uint64_t child = std::stoull(line.substr(2, a - 2));
    const uint64_t child_life = std::stoull(line.substr(a + 1, b - a - 1));
    Node node;
    node.name = line.substr(b + 1);
    node.dir = line[0] == 'd';
    node.ino = child;
    if (node.dir) {
      TANDREL_TRY(plan_dir(journal, child, child_life, torn_seed, now, node.children, depth + 1));
    } else {
      (void)read_all(journal + "/" + record_name('f', child, child_life), node.bytes);  // absent: never synced
      auto it = now.find(child);
      // Tearing applies only to a file still present and longer than its durable bytes. Example:
      // 100 durable bytes, 5000 now: extra = min(4900, 4095) = 4095, keep is in [0, 4095], and
      // that many bytes from offset 100 of the current file are appended.
      if (torn_seed != 0 && it != now.end()) {
        std::string current;
        if (read_all(it->second, current).ok() && current.size() > node.bytes.size()) {
          const size_t extra = std::min<size_t>(current.size() - node.bytes.size(), 4095);
          const size_t keep = static_cast<size_t>(mix(torn_seed ^ mix(child)) % (extra + 1));
          node.bytes.append(current, node.bytes.size(), keep);
        }
      }
    }
    out.push_back(std::move(node));
  }
  return {};
}

// The directories below `dir` (not `dir` itself), by inode.
void current_dirs(const std::string& dir, std::unordered_map<uint64_t, std::string>& out) {
  for (const std::string& n : list_dir(dir)) {
    const std::string p = dir + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.emplace(static_cast<uint64_t>(st.st_ino), p);
    current_dirs(p, out);
  }
}

// Gives each planned directory whose inode still exists that directory (once).
void assign_kept(std::vector<Node>& nodes, std::unordered_map<uint64_t, std::string>& dirs) {
  // Erasing the match hands each existing directory inode to at most one node, the first in
  // depth-first plan order.
  for (Node& n : nodes) {
    if (!n.dir) continue;
    auto it = dirs.find(n.ino);
    if (it != dirs.end()) {
      n.keep = it->second;
      dirs.erase(it);
    }
    assign_kept(n.children, dirs);
  }
}

// Stores pointers into `nodes`; the plan vectors must not be resized while they are in use.
void kept_nodes(std::vector<Node>& nodes, std::vector<Node*>& out) {
  for (Node& n : nodes) {
    if (!n.dir) continue;
    if (!n.keep.empty()) out.push_back(&n);
    kept_nodes(n.children, out);
  }
}

// `except` spares the holding directory while the root is emptied.
void remove_contents(const std::string& dir, const std::string& except = {}) {
  for (const std::string& n : list_dir(dir)) {
    const std::string p = dir + "/" + n;
    if (p == except) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      remove_contents(p);
      ::rmdir(p.c_str());
    } else {
      ::unlink(p.c_str());
    }
  }
}

// A kept directory is renamed into place, keeping its inode; otherwise it is created, an existing
// one accepted. Files are always written anew.
Status materialize(const std::string& dir, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    const std::string p = dir + "/" + n.name;
    if (n.dir) {
      if (!n.keep.empty()) {
        if (::rename(n.keep.c_str(), p.c_str()) != 0) return IoError::last_os();
      } else if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) {
        return IoError::last_os();
      }
      TANDREL_TRY(materialize(p, n.children));
    } else {
      TANDREL_TRY(write_all_raw(p, n.bytes));
    }
  }
  return {};
}

}  // namespace

Status start(const std::string& root, const std::string& journal) {
  Recorder& r = rec();
  std::lock_guard<std::mutex> lk(r.mu);
  // Real paths make under_root comparable with the paths readlink reports in after_sync.
  r.root = real_path(root);
  r.journal = real_path(journal);
  r.lives.clear();
  TANDREL_TRY(snapshot_tree(r.root));
  detail::g_recording.store(true, std::memory_order_relaxed);
  return {};
}

// Holding the mutex across fork keeps the child from inheriting it locked mid-update.
void fork_prepare() { rec().mu.lock(); }

void fork_parent() { rec().mu.unlock(); }

void fork_child() { forking::renew(rec().mu); }

void after_sync(int fd) {
  Recorder& r = rec();
  std::lock_guard<std::mutex> lk(r.mu);
  char link[64];
  // /proc/self/fd/N links to the path the descriptor names now; one byte is kept back from the
  // buffer.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return;
  const std::string path(buf, static_cast<size_t>(n));
  if (!under_root(path)) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  (void)record_path(path, st);
}

RemoveToken before_remove(const char* path) {
  RemoveToken t;
  struct stat st;
  if (::lstat(path, &st) != 0) return t;
  t.ino = static_cast<uint64_t>(st.st_ino);
  // A directory always counts as losing its last name; a file only when it has at most one link.
  t.last_name = S_ISDIR(st.st_mode) || st.st_nlink <= 1;
  return t;
}

int rmdir_kept(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return -1;
  const std::string real = real_path(path);
  std::string journal;
  {
    Recorder& r = rec();
    std::lock_guard<std::mutex> lk(r.mu);
    // Anything but a directory strictly inside the root gets a plain rmdir, so its result and
    // errno are rmdir's.
    if (!S_ISDIR(st.st_mode) || !under_root(real) || real == r.root) return ::rmdir(path);
    journal = r.journal;
  }
  // Matches rmdir's refusal of a non-empty directory.
  if (!list_dir(path).empty()) {
    errno = ENOTEMPTY;
    return -1;
  }
  // The grave is named by inode, which restore reads back through lstat.
  const std::string grave = journal + "/" + kGravePrefix + std::to_string(st.st_ino);
  if (::rename(path, grave.c_str()) == 0) return 0;
  // When the move into the journal fails, an ordinary rmdir decides the result.
  return ::rmdir(path);
}

void after_remove(const RemoveToken& t) {
  if (!t.last_name) return;
  Recorder& r = rec();
  std::lock_guard<std::mutex> lk(r.mu);
  // operator[] starts an unseen inode at 0, so its first removal makes life 1.
  ++r.lives[t.ino];
}

Status restore(const std::string& root_in, const std::string& journal, uint64_t torn_seed) {
  const std::string root = real_path(root_in);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return IoError::last_os();
  std::unordered_map<uint64_t, std::string> now;
  current_files(root, now);
  std::vector<Node> plan;
  // The root is looked up with life 0: the recorder never removes the root itself.
  TANDREL_TRY(plan_dir(journal, static_cast<uint64_t>(st.st_ino), 0, torn_seed, now, plan, 0));

  // Directories that exist now, and those kept alive by rmdir_kept, go back in place with
  // their inode: each is moved into a holding directory (deepest first, so that moving one
  // never carries another along), emptied, and moved to where the plan puts it.
  std::unordered_map<uint64_t, std::string> dirs;
  current_dirs(root, dirs);
  // Graves left by rmdir_kept join the existing directories as candidates for reuse.
  for (const std::string& n : list_dir(journal)) {
    if (!n.starts_with(kGravePrefix)) continue;
    struct stat gs;
    const std::string p = journal + "/" + n;
    if (::lstat(p.c_str(), &gs) == 0 && S_ISDIR(gs.st_mode)) dirs.emplace(static_cast<uint64_t>(gs.st_ino), p);
  }
  assign_kept(plan, dirs);
  std::vector<Node*> kept;
  kept_nodes(plan, kept);
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::sort(kept.begin(), kept.end(), [&](const Node* a, const Node* b) { return depth(a->keep) > depth(b->keep); });
  const std::string hold = root + "/.powerloss-hold";
  // The holding directory is made only when at least one directory is reused.
  if (!kept.empty() && ::mkdir(hold.c_str(), 0777) != 0) return IoError::last_os();
  for (Node* n : kept) {
    const std::string to = hold + "/" + std::to_string(n->ino);
    // Renamed to hold/<recorded inode>; the node now points there for materialize.
    if (::rename(n->keep.c_str(), to.c_str()) != 0) return IoError::last_os();
    n->keep = to;
  }
  // Emptied so that materialize refills them from the plan alone.
  for (Node* n : kept) remove_contents(n->keep);
  remove_contents(root, hold);
  TANDREL_TRY(materialize(root, plan));
  if (!kept.empty()) {
    // Emptied and removed after materialize has renamed the kept directories out of it.
    remove_contents(hold);
    ::rmdir(hold.c_str());
  }
  return {};
}

}  // namespace ivf_rabitq::powerloss
