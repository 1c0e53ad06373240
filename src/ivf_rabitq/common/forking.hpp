// The process's fork handlers: a child forked at any moment, by any thread, can use the
// module, and never holds a lock its parent took.
//
// Python forks at moments its caller does not choose: multiprocessing starts replacement
// workers from a helper thread while another thread may be inside a call. A child gets a copy
// of every mutex in whatever state the parent's threads left it, but none of those threads,
// and a copy of every descriptor, sharing the parent's open file descriptions and so their
// flock locks. The handlers (pthread_atfork, installed once per process at the first handle,
// index or pool) therefore:
//   - prepare, in the forking thread before the fork: take every lock of the module in one
//     total order, waiting for holders to finish, so that no lock is held mid-change at the
//     fork;
//   - parent: release them;
//   - child: mark the process as a forked child (pools are absent there and parallel loops
//     run on the calling thread), put every lock back to a fresh unlocked state with no
//     waiters (the threads that held or waited for them in the parent do not exist here),
//     and close the child's copies of the descriptors that carry a flock of the parent (the
//     writer's-turn descriptor and the log's append descriptor of every open index, the
//     lock-file descriptors of threads other than the forking one). Closing, never
//     unlocking: LOCK_UN on a copy would release the parent's lock.
//
// The total order of prepare, stage by stage (a stage's locks after the previous stage's;
// parent and child run the stages in reverse):
//   1. Handles: the handle registry, then per handle `generation`, `durability`,
//      `wal_sync_ms`, `inner` (a handle's lock order; no thread holds two handles' locks).
//   2. Indexes: the index registry (its lock is taken by the open and the teardown of an
//      index, possibly under a handle's `generation`), then per open index the order of
//      index/lock_order.hpp: `checkpoint_mutex`, `live_schema`, `id_map`, `tombstones`,
//      `delta`, `delta_sparse`, then the leaves `filter_cache`, `wal`, `delta_stamp`,
//      `wal_last_sync` and the scan copy's mutex (no thread holds two indexes' locks: loops
//      entered holding index locks are isolated).
//   3. HandleLeaves: per handle `gen_check` (a leaf, taken alone or under an index's
//      `checkpoint_mutex` by a checkpoint's generation bump).
//   4. LockFiles: the registry of open lock-file descriptors.
//   5. This folder's process-wide mutexes: the maintenance pool's queue, the CPU-quota
//      cache, the file-operations seam, the power-loss recorder (all leaves).
// No module lock is held across a wait for another process, except the writer's turn under
// `checkpoint_mutex`, which lasts one write of another writer; and no thread holding a module
// lock waits for the interpreter lock (the forking thread holds it), so prepare's waits end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ivf_rabitq::forking {

// The stages whose locks live outside this folder, in prepare's order.
enum class Stage : uint8_t {
  Handles = 0,
  Indexes = 1,
  HandleLeaves = 2,
  LockFiles = 3,
};
inline constexpr size_t kStages = 4;

// One stage's part of the handlers. prepare takes the stage's locks; parent releases them;
// child makes them anew and closes the stage's lock-bearing descriptors of other threads.
struct Hooks {
  void (*prepare)() = nullptr;
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
};

// Sets the hooks of a stage (the first call for a stage wins) and installs the process's
// fork handlers when they are not installed yet. Cheap once done (one atomic load): callers
// may call it on every object they create.
void install(Stage stage, const Hooks& hooks);

// Installs the process's fork handlers alone (the process-wide stage, 5 above).
void install_handlers();

// Whether this process is a child forked (after the handlers were installed) from a process
// that had them: its parent's threads, pools included, do not exist here.
bool forked_child() noexcept;

// How many forks lie between this process and the one the handlers were installed in (0
// there, 1 in its children, ...): what a descriptor records to know whether the process
// closing it is the one that took its lock.
uint64_t generation() noexcept;

// For child hooks: `m` (or `cv`) made anew, unlocked and without waiters, whatever state the
// parent's threads left it in. Only in the child, where no other thread can touch it. `m` is a
// mutex prepare took in the forking thread: it counts as released here (a race detector
// watching the locks is told so).
void renew(std::mutex& m) noexcept;
void renew(std::recursive_mutex& m) noexcept;
void renew(std::condition_variable& cv) noexcept;
// The same for a mutex prepare does not take (one held while its holder waits for another
// process, or taken only inside a lock's own steps): made anew, whoever held it.
void renew_unheld(std::mutex& m) noexcept;

}  // namespace ivf_rabitq::forking
