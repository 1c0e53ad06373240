// The registry of the indexes open in this process: their part in the fork handlers
// (common/forking.hpp, stage Indexes).
//
// An IvfIndex belongs to it from the end of its construction (its entry is its last member)
// to the start of its member destruction (after its teardown), so every index a thread can
// reach, and every descriptor an index holds, is in it. The registry's mutex is taken at
// those two moments (by the open and by the last holder of an index, possibly under a
// handle's `generation`) and by prepare, which holds it across the fork and takes every
// lock of every member in the order of lock_order.hpp: `checkpoint_mutex`, `live_schema`,
// `id_map`, `tombstones`, `delta`, `delta_sparse`, then the leaves `filter_cache`, `wal`,
// `delta_stamp`, `wal_last_sync` and the scan copy's mutex. No thread holds the locks of two
// indexes at once (parallel loops entered holding index locks are isolated), so the order
// between members does not matter.
//
// The child makes every lock of every member anew and closes the member's copies of the
// writer's-turn descriptor (its flock is the parent's open file description: a copy would
// keep the parent's turn locked after the parent died or closed its own) and of the log's
// append descriptor; the child's first write opens its own of both.
#pragma once

#include <cstddef>

namespace ivf_rabitq::index {

class IvfIndex;

// The membership of one index (the last member of IvfIndex).
class OpenIndexEntry {
 public:
  explicit OpenIndexEntry(IvfIndex* owner);
  // Closes the owner's writer's-turn descriptor, then leaves the registry.
  ~OpenIndexEntry();
  OpenIndexEntry(const OpenIndexEntry&) = delete;
  OpenIndexEntry& operator=(const OpenIndexEntry&) = delete;

 private:
  friend struct OpenIndexList;
  IvfIndex* const owner_;
  OpenIndexEntry* prev_ = nullptr;
  OpenIndexEntry* next_ = nullptr;
};

// Sets the fork hooks of the open indexes and installs the process's fork handlers (once per
// process; cheap afterwards).
void install_index_fork_hooks();

// Indexes open in this process (for tests).
size_t open_index_count();

}  // namespace ivf_rabitq::index
