#include "ivf_rabitq/common/forking.hpp"

#include <pthread.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/maint_pool.hpp"
#include "ivf_rabitq/common/parallel.hpp"
#include "ivf_rabitq/common/powerloss.hpp"

namespace ivf_rabitq::forking {

namespace {

using Fn = void (*)();

// Constant-initialized: nothing to construct at load time, nothing destroyed at exit.
struct StageSlot {
  std::atomic<Fn> prepare{nullptr};  // set last: a stage is present once this is
  std::atomic<Fn> parent{nullptr};
  std::atomic<Fn> child{nullptr};
};
StageSlot g_stages[kStages];
// Which stages this fork's prepare ran. Only the fork's handlers touch it, and the C library
// runs the handlers of one fork at a time.
bool g_prepared[kStages];
std::atomic<uint64_t> g_generation{0};
std::atomic<bool> g_installed{false};
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Stage 5: the process-wide mutexes of this folder, leaves all.
void process_prepare() {
  maint::fork_prepare();
  parallel::fork_prepare();
  fileops::fork_prepare();
  powerloss::fork_prepare();
}

void process_parent() {
  powerloss::fork_parent();
  fileops::fork_parent();
  parallel::fork_parent();
  maint::fork_parent();
}

void process_child() {
  powerloss::fork_child();
  fileops::fork_child();
  parallel::fork_child();
  maint::fork_child();
}

void prepare_all() {
  for (size_t s = 0; s < kStages; ++s) {
    const Fn f = g_stages[s].prepare.load(std::memory_order_acquire);
    g_prepared[s] = f != nullptr;
    if (f != nullptr) f();
  }
  process_prepare();
}

void parent_all() {
  process_parent();
  for (size_t s = kStages; s-- > 0;) {
    if (g_prepared[s]) g_stages[s].parent.load(std::memory_order_relaxed)();
  }
}

void child_all() {
  // First: the hooks below and everything after them must see a forked child.
  g_generation.fetch_add(1, std::memory_order_relaxed);
  process_child();
  for (size_t s = kStages; s-- > 0;) {
    if (g_prepared[s]) g_stages[s].child.load(std::memory_order_relaxed)();
  }
}

void register_handlers() { (void)::pthread_atfork(&prepare_all, &parent_all, &child_all); }

}  // namespace

void install_handlers() {
  if (g_installed.load(std::memory_order_acquire)) return;
  (void)::pthread_once(&g_once, &register_handlers);
  g_installed.store(true, std::memory_order_release);
}

void install(Stage stage, const Hooks& hooks) {
  StageSlot& slot = g_stages[static_cast<size_t>(stage)];
  if (slot.prepare.load(std::memory_order_acquire) == nullptr) {
    slot.parent.store(hooks.parent, std::memory_order_relaxed);
    slot.child.store(hooks.child, std::memory_order_relaxed);
    Fn none = nullptr;
    slot.prepare.compare_exchange_strong(none, hooks.prepare, std::memory_order_release);
  }
  install_handlers();
}

bool forked_child() noexcept { return g_generation.load(std::memory_order_relaxed) != 0; }

uint64_t generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

namespace {

// A mutex prepare locked in the forking thread, released in the child by making it anew: the
// thread sanitizer, which cannot see that, is told of an unlock, or it would count the lock as
// held for the child's whole life (and every lock taken after as ordered after it).
void released_by_renewal([[maybe_unused]] void* m) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_unlock(m, 0);
  __tsan_mutex_post_unlock(m, 0);
#endif
}

}  // namespace

void renew(std::mutex& m) noexcept {
  released_by_renewal(m.native_handle());
  (void)::pthread_mutex_init(m.native_handle(), nullptr);
}

void renew_unheld(std::mutex& m) noexcept { (void)::pthread_mutex_init(m.native_handle(), nullptr); }

void renew(std::recursive_mutex& m) noexcept {
  released_by_renewal(m.native_handle());
  pthread_mutexattr_t attr;
  (void)::pthread_mutexattr_init(&attr);
  (void)::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  (void)::pthread_mutex_init(m.native_handle(), &attr);
  (void)::pthread_mutexattr_destroy(&attr);
}

void renew(std::condition_variable& cv) noexcept { (void)::pthread_cond_init(cv.native_handle(), nullptr); }

}  // namespace ivf_rabitq::forking
