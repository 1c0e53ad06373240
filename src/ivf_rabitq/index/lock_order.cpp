/*
 * Keeps, for each thread, a list of the index locks it holds, and checks each new acquisition
 * against a fixed set of ordering rules before adding it to the list. violation() compares the
 * lock being taken with every held lock in the same domain and reports the first rule broken.
 * note_acquire and note_release keep the per-thread list, so each tracked acquire needs a matching
 * release. Reports go to a handler that can be replaced; the default one prints the report and
 * aborts.
 */
#include "ivf_rabitq/index/lock_order.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ivf_rabitq::index {

const char* lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::Untracked: return "untracked";
    case LockRank::CheckpointMutex: return "checkpoint_mutex";
    case LockRank::Wal: return "wal";
    case LockRank::DeltaStamp: return "delta_stamp";
    case LockRank::WalLastSync: return "wal_last_sync";
    case LockRank::IdMap: return "id_map";
    case LockRank::Tombstones: return "tombstones";
    case LockRank::Delta: return "delta";
    case LockRank::DeltaSparse: return "delta_sparse";
    case LockRank::FilterCache: return "filter_cache";
    case LockRank::LiveSchema: return "live_schema";
  }
  return "unknown";
}

namespace lock_order {
namespace {

// Position in the chain of reader-writer locks that may be held together; 0 = not in it.
int chain_position(LockRank r) {
  switch (r) {
    case LockRank::IdMap: return 1;
    case LockRank::Tombstones: return 2;
    case LockRank::Delta: return 3;
    case LockRank::DeltaSparse: return 4;
    default: return 0;
  }
}

// Locks under which no other lock of the index is taken.
bool leaf(LockRank r) {
  return r == LockRank::FilterCache || r == LockRank::Wal || r == LockRank::DeltaStamp || r == LockRank::WalLastSync;
}

bool exclusive_pair(LockRank a, LockRank b, LockRank x, LockRank y) {
  return (a == x && b == y) || (a == y && b == x);
}

const char* mode_name(LockMode m) {
  switch (m) {
    case LockMode::Exclusive: return "exclusive";
    case LockMode::Shared: return "read";
    case LockMode::SharedRecursive: return "recursive read";
  }
  return "?";
}

std::string describe(const Held& acquiring, const Held& held, const char* rule) {
  std::string s = "lock order violation: taking ";
  s += lock_rank_name(acquiring.rank);
  s += " (";
  s += mode_name(acquiring.mode);
  s += ") while holding ";
  s += lock_rank_name(held.rank);
  s += " (";
  s += mode_name(held.mode);
  s += "): ";
  s += rule;
  return s;
}

void default_handler(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

std::atomic<ViolationHandler> g_handler{nullptr};

std::vector<Held>& record() {
  // thread_local gives each thread its own list, so no locking is needed to update it.
  thread_local std::vector<Held> held;
  return held;
}

}  // namespace

// Example: a thread holding delta (position 3) that takes id_map (position 1) gets a=1 and b=3;
// since b>=a, this is reported. The reverse order gives a=3 and b=1 and passes. Untracked ranks
// and held locks from another domain are skipped.
std::optional<std::string> violation(std::span<const Held> held, const Held& acquiring) {
  if (acquiring.rank == LockRank::Untracked) return std::nullopt;
  for (const Held& h : held) {
    if (h.rank == LockRank::Untracked || h.domain != acquiring.domain) continue;
    // Re-entry is matched on the lock's identity before any rank rule, so it gets the
    // self-deadlock message.
    if (h.lock == acquiring.lock) {
      // Re-entry: only a recursive read over a read hold is admitted by the lock.
      if (acquiring.mode == LockMode::SharedRecursive && h.mode != LockMode::Exclusive) continue;
      return describe(acquiring, h, "the thread already holds this lock (self-deadlock)");
    }
    // Any tracked hold in the same domain reaches this line, so checkpoint_mutex can only be taken
    // when nothing else is held.
    if (acquiring.rank == LockRank::CheckpointMutex) {
      return describe(acquiring, h, "checkpoint_mutex must be taken before every other lock of the index");
    }
    if (exclusive_pair(acquiring.rank, h.rank, LockRank::Wal, LockRank::DeltaStamp)) {
      return describe(acquiring, h, "wal and delta_stamp are never held together");
    }
    if (exclusive_pair(acquiring.rank, h.rank, LockRank::FilterCache, LockRank::LiveSchema)) {
      return describe(acquiring, h, "filter_cache and live_schema are never held together");
    }
    // Checked after the pair rules, so those pairs keep their more specific message.
    if (leaf(h.rank)) {
      return describe(acquiring, h,
                      "filter_cache, wal, delta_stamp and wal_last_sync are leaves: no other lock of the index is "
                      "taken under them");
    }
    const int a = chain_position(acquiring.rank);
    const int b = chain_position(h.rank);
    // live_schema has chain position 0, so the chain rule below never sees it and it needs its own
    // check.
    if (acquiring.rank == LockRank::LiveSchema && b != 0) {
      return describe(acquiring, h, "live_schema is taken before id_map, tombstones, delta and delta_sparse");
    }
    // b>=a also rejects taking a second, different lock of the same chain rank.
    if (a != 0 && b != 0 && b >= a) {
      return describe(acquiring, h, "reader-writer locks are taken in the order id_map, tombstones, delta, delta_sparse");
    }
  }
  return std::nullopt;
}

// With check false, the lock is recorded without being checked. If a custom handler returns, the
// lock is still recorded.
void note_acquire(const Held& acquiring, bool check) {
  if (acquiring.rank == LockRank::Untracked) return;
  auto& held = record();
  if (check) {
    if (auto v = violation(held, acquiring)) {
      // The acquire load pairs with the exchange in set_violation_handler.
      ViolationHandler h = g_handler.load(std::memory_order_acquire);
      (h != nullptr ? h : default_handler)(*v);
    }
  }
  held.push_back(acquiring);
}

void note_release(const void* lock) {
  auto& held = record();
  // Searching from the newest entry means a recursive read removes its latest entry first. A lock
  // that is not in the list is ignored.
  for (size_t i = held.size(); i-- > 0;) {
    if (held[i].lock == lock) {
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Returns a copy, so later acquires and releases do not change the result.
std::vector<Held> held_by_this_thread() { return record(); }

// Returns the previous handler. Passing nullptr brings back default_handler.
ViolationHandler set_violation_handler(ViolationHandler handler) {
  return g_handler.exchange(handler, std::memory_order_acq_rel);
}

}  // namespace lock_order
}  // namespace ivf_rabitq::index
