#include "ivf_rabitq/index/open_indexes.hpp"

#include <mutex>

#include "ivf_rabitq/common/forking.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"

namespace ivf_rabitq::index {

// Constant-initialized, never destroyed in a way that matters (a trivial destructor): an
// index dropped during the interpreter's exit still finds them.
struct OpenIndexList {
  static inline std::mutex mu;
  static inline OpenIndexEntry* head = nullptr;
  static inline size_t count = 0;

  static void add(OpenIndexEntry* e) {
    std::lock_guard<std::mutex> g(mu);
    e->next_ = head;
    if (head != nullptr) head->prev_ = e;
    head = e;
    ++count;
  }

  static void remove(OpenIndexEntry* e) {
    std::lock_guard<std::mutex> g(mu);
    // Closed while the registry is held: no fork can copy it between here and the entry's
    // removal. Nothing else can hold it: the index has no other user left.
    e->owner_->wal_turn_dir.reset();
    if (e->prev_ != nullptr) e->prev_->next_ = e->next_;
    if (e->next_ != nullptr) e->next_->prev_ = e->prev_;
    if (head == e) head = e->next_;
    --count;
  }

  // ---- the fork hooks (mu is held from prepare to parent or child) ----

  static void prepare() {
    mu.lock();
    for (OpenIndexEntry* e = head; e != nullptr; e = e->next_) {
      e->owner_->locks().fork_lock_all();
      e->owner_->scan_copy.fork_lock();
    }
  }

  static void parent() {
    for (OpenIndexEntry* e = head; e != nullptr; e = e->next_) {
      e->owner_->scan_copy.fork_unlock();
      e->owner_->locks().fork_unlock_all();
    }
    mu.unlock();
  }

  static void child() {
    // Every lock of every index made anew first, then the descriptors closed (which takes a
    // lock): no lock is taken here while another that prepare took still counts as held.
    forking::renew(mu);
    for (OpenIndexEntry* e = head; e != nullptr; e = e->next_) {
      IvfIndex& ix = *e->owner_;
      ix.locks().fork_renew_all();
      ix.scan_copy.fork_renew();
      // Not taken by prepare (its holder may be waiting for another process): made anew.
      forking::renew_unheld(ix.turn_mutex);
    }
    for (OpenIndexEntry* e = head; e != nullptr; e = e->next_) {
      IvfIndex& ix = *e->owner_;
      // Copies of the parent's descriptors: closed, never unlocked (LOCK_UN here would end
      // the parent's turn).
      ix.wal_turn_dir.reset();
      ix.locks().wal.lock()->reset();
    }
  }
};

OpenIndexEntry::OpenIndexEntry(IvfIndex* owner) : owner_(owner) {
  install_index_fork_hooks();
  OpenIndexList::add(this);
}

OpenIndexEntry::~OpenIndexEntry() { OpenIndexList::remove(this); }

void install_index_fork_hooks() {
  forking::install(forking::Stage::Indexes,
                   {&OpenIndexList::prepare, &OpenIndexList::parent, &OpenIndexList::child});
}

size_t open_index_count() {
  std::lock_guard<std::mutex> g(OpenIndexList::mu);
  return OpenIndexList::count;
}

// ---- IndexLocks ----------------------------------------------------------------------

void IndexLocks::fork_lock_all() const {
  checkpoint_mutex.fork_lock();
  live_schema.raw().fork_lock();
  id_map.raw().fork_lock();
  tombstones.raw().fork_lock();
  delta.raw().fork_lock();
  delta_sparse.raw().fork_lock();
  filter_cache.raw().fork_lock();
  wal.raw().fork_lock();
  delta_stamp.raw().fork_lock();
  wal_last_sync.raw().fork_lock();
}

void IndexLocks::fork_unlock_all() const {
  wal_last_sync.raw().fork_unlock();
  delta_stamp.raw().fork_unlock();
  wal.raw().fork_unlock();
  filter_cache.raw().fork_unlock();
  delta_sparse.raw().fork_unlock();
  delta.raw().fork_unlock();
  tombstones.raw().fork_unlock();
  id_map.raw().fork_unlock();
  live_schema.raw().fork_unlock();
  checkpoint_mutex.fork_unlock();
}

void IndexLocks::fork_renew_all() const {
  checkpoint_mutex.fork_renew();
  live_schema.raw().fork_renew();
  id_map.raw().fork_renew();
  tombstones.raw().fork_renew();
  delta.raw().fork_renew();
  delta_sparse.raw().fork_renew();
  filter_cache.raw().fork_renew();
  wal.raw().fork_renew();
  delta_stamp.raw().fork_renew();
  wal_last_sync.raw().fork_renew();
}

}  // namespace ivf_rabitq::index
