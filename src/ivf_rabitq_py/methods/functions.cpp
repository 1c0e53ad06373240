#include "ivf_rabitq_py/methods/functions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ivf_rabitq/common/maint_pool.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/maintain/merge.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/mmap.hpp"
#include "ivf_rabitq/storage/segment_writer.hpp"
#include "ivf_rabitq_py/binder/errors.hpp"
#include "ivf_rabitq_py/handle/handle.hpp"
#include "ivf_rabitq_py/handle/lock_file.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"
#include "ivf_rabitq_py/methods/methods.hpp"

namespace ivf_rabitq_py {

namespace {

using ivf_rabitq::IoError;
using ivf_rabitq::Status;

// `e` names the lock file already.
IoError input_lock_error(const std::string& dir, const IoError& e) {
  return IoError::msg(e.kind(), "merge: cannot lock input " + ivf_rabitq::storage::quoted_path(dir) + ": " + e.text());
}

// The lock of one merge input, for its reads (its open and the check of its files): the shared
// lock of `<dir>.lock`, as a handle's reopen takes it: no flush, compaction, rebuild or build of
// the input (each holds the lock exclusively) runs meanwhile, so the merge sees one generation
// of it. A reader that may not write beside the input (a read-only file system, or no write
// permission there) locks through the existing lock file opened read-only; where there is none,
// no handle has ever locked the input and the input is read as it is (the open then still
// notices a directory that changes under it), as it is under a parent directory that does not
// exist (the open then reports the input's own error): an unopened LockFile. Where no lock file
// exists yet, the input is looked at before one is created: nothing is left beside an input
// that is no segment (a missing path, a file, an empty directory), and the merge fails naming
// it. An existing lock file is locked first and the input looked at under it (a swap of the
// input in progress is waited for).
ivf_rabitq::Result<LockFile> lock_input(const std::string& dir) {
  struct stat st {};
  if (::lstat(sibling(dir, kLockSuffix).c_str(), &st) != 0 && errno == ENOENT) {
    TANDREL_TRY(ivf_rabitq::maintain::check_merge_input(dir));
  }
  auto opened = LockFile::open(dir);
  if (!opened) {
    const int code = opened.error().os_code();
    if (code == EROFS || code == EACCES || code == EPERM) {
      auto ro = LockFile::open_existing_for_reading(dir);
      if (ro) {
        opened = std::move(ro);
      } else if (ro.error().os_code() != ENOENT) {
        return input_lock_error(dir, ro.error());
      }
    } else if (code != ENOENT && code != ENOTDIR) {
      return input_lock_error(dir, opened.error());
    }
    if (!opened) return LockFile();
  }
  LockFile file = std::move(opened).value();
  if (Status st = file.lock_shared(); !st) return input_lock_error(dir, st.error());
  return file;
}

// Runs the reads of one merge input under its lock (lock_input), released as soon as the reads
// are done (unlock, then close); the merge goes on from the open input's mappings. The look,
// the open of the lock file and the wait for the lock run on the thread that called the merge
// (maint::on_caller), which a signal to the process reaches: a handler that returns ends the
// wait with EINTR, and the merge fails naming the input and its lock file before anything is
// written, as a handle's lock wait fails; a handler that raises has its exception raised once
// the merge has returned. The reads run on the thread that runs the merge.
Status read_input_locked(const std::string& dir, const std::function<void()>& read) {
  std::optional<ivf_rabitq::Result<LockFile>> locked;
  ivf_rabitq::maint::on_caller([&] { locked.emplace(lock_input(dir)); });
  if (!*locked) return std::move(*locked).error();
  LockFile file = std::move(*locked).value();
  read();
  file.unlock();
  file.close();
  return {};
}

IoError output_lock_error(const std::string& out, const IoError& e) {
  return IoError::msg(e.kind(), "merge: cannot lock the output " + ivf_rabitq::storage::quoted_path(out) + ": " +
                                    e.text());
}

// Whether nothing stands at the name of `out`'s lock file (ENOTDIR: nor can anything, a
// component of the path being no directory). Any other failure to look counts as something
// there: the open of the lock file then reports it.
bool no_lock_file(const std::string& lock) {
  struct stat st {};
  return ::lstat(lock.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// `<out>.lock`, opened (created when missing) for the output's exclusive lock, which keeps two
// merges from writing one output. The lock file's directory (`out`'s parent) is made when
// missing, as the merge makes `out`'s missing parents anyway. Errors name the output.
ivf_rabitq::Result<LockFile> open_output_lock(const std::string& out) {
  auto opened = LockFile::open(out);
  if (!opened && opened.error().os_code() == ENOENT) {
    bool has_parent = false;
    const fs::path parent = parent_of(out, &has_parent);
    if (has_parent && !parent.empty()) {
      if (Status made = ivf_rabitq::storage::create_dir_all(parent.native()); !made) {
        return output_lock_error(out, made.error());
      }
      opened = LockFile::open(out);
    }
  }
  if (!opened) return output_lock_error(out, opened.error());
  return opened;
}

// The exclusive lock of `<out>.lock`: a blocking flock, as a handle's lock waits, taken with
// neither the interpreter lock nor any mutex of the module held, on the thread that called the
// merge (the first look runs there; the writing stage hands its wait there). An interrupted
// wait fails with EINTR, as a handle's does. LockFile re-checks the lock against the path after
// each flock, so a lock file removed or replaced meanwhile is not trusted.
ivf_rabitq::Result<LockFile> lock_output(const std::string& out) {
  TANDREL_ASSIGN(LockFile file, open_output_lock(out));
  if (Status st = file.lock_exclusive(); !st) return output_lock_error(out, st.error());
  return file;
}

// The merge's first look at `out`, on the calling thread before any input is opened: a fast
// refusal of an output the merge would refuse anyway. Where no lock file stands beside `out`,
// `out` is looked at without a lock, and a refusal (a directory of the user's, a FIFO, a failed
// look) stands with nothing made beside `out` — as long as there is still no lock file after the
// look. Otherwise a merge may be writing `out` right now (it holds the lock file from before it
// makes anything in `out`), and what was seen may be its work in progress, not what an
// unfinished merge left: `out` is looked at again under the output's exclusive lock, which waits
// for that merge's last write, and that look decides. The lock is released at once; no other
// lock is held while waiting for it (no input is open yet).
Status look_at_output(const std::string& out) {
  const std::string lock = sibling(out, kLockSuffix).native();
  if (no_lock_file(lock)) {
    Status seen = ivf_rabitq::maintain::check_merge_output(out);
    if (seen || no_lock_file(lock)) return seen;
  }
  TANDREL_ASSIGN(LockFile file, lock_output(out));
  Status seen = ivf_rabitq::maintain::check_merge_output(out);
  file.close();
  return seen;
}

// The merge's writing stage (its second look at `out`, then everything up to the sync of
// `out`'s parent) under the exclusive lock of `<out>.lock`, so that two merges never write one
// output: a second merge waits here, then finds `out` taken and is refused. The lock is waited
// for after every input was opened and its shared lock released (no lock is held meanwhile), on
// the thread that called the merge (maint::on_caller): a signal to the process ends the wait as
// it ends an input's, with nothing written. The stage itself runs on the thread that runs the
// merge, and once the lock is held it runs to its end: no signal stops it half way. Released
// (unlock, then close) once the stage is done or failed.
Status write_output_locked(const std::string& out, const std::function<Status()>& write) {
  std::optional<ivf_rabitq::Result<LockFile>> locked;
  ivf_rabitq::maint::on_caller([&] { locked.emplace(lock_output(out)); });
  if (!*locked) return std::move(*locked).error();
  LockFile file = std::move(*locked).value();
  Status written = write();
  file.close();
  return written;
}

}  // namespace

PyObject* slot_space_ok(PyObject* /*module*/, Args& args) {
  uint32_t current = 0, adding = 0;
  if (!args.get(0, current) || !args.get(1, adding)) return nullptr;
  uint32_t sum = 0;
  // 4294967295 is never a slot: main rows + delta rows stay at most 4294967294.
  const bool ok = !__builtin_add_overflow(current, adding, &sum) && sum != 0xFFFFFFFFu;
  return boolean(ok);
}

PyObject* merge_segments(PyObject* /*module*/, Args& args) {
  // Every argument is converted (and owned) before the lock is released or a file touched.
  std::string out;
  std::vector<std::string> dirs, tombstone_list, skip;
  uint64_t n_clusters = 0, n_bits = 0, seed = 42;
  float scale = 0.0f;
  std::optional<PcaArg> pca;
  if (!args.get(0, out) || !args.get(1, dirs) || !args.get(2, tombstone_list) || !args.get(3, n_clusters) ||
      !args.get(4, scale) || !args.get(5, skip) || !convert_pca(args[6], pca) || !args.get(7, n_bits) ||
      !args.get(8, seed)) {
    return nullptr;
  }
  std::unordered_set<std::string> tombstones(std::make_move_iterator(tombstone_list.begin()),
                                             std::make_move_iterator(tombstone_list.end()));
  tombstone_list = {};
  const std::vector<float> no_basis;
  const std::vector<float>& mean = pca ? pca->mean : no_basis;
  const std::vector<float>& comps = pca ? pca->comps : no_basis;
  using Merged = ivf_rabitq::Result<ivf_rabitq::index::MergeResult>;
  std::optional<Merged> merged;
  without_gil([&] {
    // An output that is one of the inputs is refused before anything is locked or opened.
    if (Status st = ivf_rabitq::maintain::check_output_is_no_input(out, dirs); !st) {
      merged.emplace(std::move(st).error());
      return;
    }
    // The first look at out, on this thread, holding nothing: a wait for the output's lock here
    // (when a lock file stands beside out) is interrupted by a signal to this thread.
    if (Status st = look_at_output(out); !st) {
      merged.emplace(std::move(st).error());
      return;
    }
    // On the maintenance pool (its lowered priority and its own threads for every parallel
    // pass), or on this thread when the pool could not be made. Each input is opened under its
    // shared lock, released before the next is taken; the writing stage runs under the
    // output's exclusive lock, taken only once every input is open. Every wait for those locks
    // runs on this thread (maint::on_caller), where a signal ends it.
    ivf_rabitq::maint::run([&] {
      merged.emplace(ivf_rabitq::maintain::merge_with_guard(out, dirs, tombstones, n_clusters, scale, skip, mean,
                                                           comps, n_bits, seed, read_input_locked,
                                                           [&](const std::function<Status()>& write) {
                                                             return write_output_locked(out, write);
                                                           }));
    });
  });
  if (!merged->ok()) return io_err(merged->error()).raise();
  ivf_rabitq::index::MergeResult r = std::move(*merged).value();
  Ref dropped = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.dropped.size())));
  if (!dropped) return nullptr;
  for (size_t i = 0; i < r.dropped.size(); ++i) {
    Ref s = str_from(r.dropped[i]);
    if (!s) return nullptr;
    if (PyList_SetItem(dropped.get(), static_cast<Py_ssize_t>(i), s.release()) != 0) return nullptr;
  }
  return Py_BuildValue("(KN)", static_cast<unsigned long long>(r.rows), dropped.release());
}

PyObject* ivf_open_count(PyObject* /*module*/) {
  return PyLong_FromUnsignedLongLong(ivf_rabitq::index::OPEN_COUNT.load());
}

PyObject* set_residency(PyObject* /*module*/, Args& args) {
  bool prewarm = false, mlock = false;
  if (!args.get(0, prewarm) || !args.get(1, mlock)) return nullptr;
  // From now on the environment is no longer consulted; segments opened later follow these.
  ivf_rabitq::storage::PREWARM.store(prewarm ? 2 : 1, std::memory_order_relaxed);
  ivf_rabitq::storage::MLOCK.store(mlock ? 2 : 1, std::memory_order_relaxed);
  return none();
}

}  // namespace ivf_rabitq_py
