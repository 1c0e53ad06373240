#include "ivf_rabitq/common/maint_pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <utility>

#include "ivf_rabitq/common/env.hpp"
#include "ivf_rabitq/common/forking.hpp"

namespace ivf_rabitq::maint {

namespace {

thread_local Pool* t_worker_of = nullptr;

// One job of Pool::run_job, shared by the thread that waits for it and the worker that runs
// it. The waiting thread sleeps until the job has finished or has handed it an errand
// (on_caller), which it runs and reports back before it sleeps again.
struct JobRecord {
  pid_t pid = 0;  // the process of the waiting thread: a forked child has no such thread
  std::mutex mu;
  std::condition_variable cv;  // both ways: an errand posted or the job finished; an errand done
  bool finished = false;
  std::exception_ptr error;  // what the job threw
  const std::function<void()>* errand = nullptr;  // posted by the job, taken by the waiting thread
  bool errand_done = false;
  std::exception_ptr errand_error;  // what the errand threw
};

// The record of the job this thread runs as a worker of run_job (null on every other thread,
// and on a worker between jobs or helping with a parallel loop).
thread_local JobRecord* t_job = nullptr;

// The process-wide pool once it is made, for the fork handlers (which never make it).
std::atomic<Pool*> g_pool{nullptr};
// Set (after the fork handlers are installed) as the process starts making its pool.
std::atomic<bool> g_pool_started{false};
// Set by the fork handlers in a child forked after its parent started making its pool.
std::atomic<bool> g_no_pool{false};

}  // namespace

int parse_nice(const char* value) {
  const auto t = env::trimmed(env::view(value));
  if (!t) return 0;
  const auto v = env::parse_signed(*t);
  // Outside i32 is invalid (0); a negative value is clamped up to 0.
  if (!v || *v < 0 || *v > INT32_MAX) return 0;
  return *v > 19 ? 19 : static_cast<int>(*v);
}

std::optional<uint32_t> parse_threads(const char* value) {
  const auto t = env::trimmed(env::view(value));
  if (!t) return std::nullopt;
  const auto v = env::parse_unsigned(*t);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

size_t default_threads(size_t n) {
  if (n == 0) n = 1;
  size_t a = n < 4 ? n : 4;
  size_t b = n / 4;
  return a > b ? a : b;
}

Config config_from_env(size_t pool_threads) {
  Config cfg;
  cfg.nice = parse_nice(std::getenv("TANDREL_MAINT_NICE"));
  auto t = parse_threads(std::getenv("TANDREL_MAINT_THREADS"));
  cfg.threads = (t && *t != 0) ? *t : default_threads(pool_threads);
  return cfg;
}

std::string thread_name(size_t worker) {
  std::string name = "tandrel-maint-" + std::to_string(worker);
  if (name.size() > 15) name.resize(15);
  return name;
}

Pool::Pool(const Config& cfg) : cfg_(cfg), pid_(getpid()) {}

std::unique_ptr<Pool> Pool::create(const Config& cfg) {
  std::unique_ptr<Pool> p(new Pool(cfg));
  size_t n = cfg.threads == 0 ? 1 : cfg.threads;
  p->tids_.assign(n, 0);
  try {
    p->workers_.reserve(n);
    for (size_t i = 0; i < n; ++i) p->workers_.emplace_back([raw = p.get(), i] { raw->worker_main(i); });
  } catch (...) {
    // The destructor stops and joins the workers that did start.
    return nullptr;
  }
  std::unique_lock lk(p->mu_);
  p->started_cv_.wait(lk, [&] { return p->started_ == n; });
  return p;
}

Pool::~Pool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void Pool::worker_main(size_t i) {
  pthread_setname_np(pthread_self(), thread_name(i).c_str());
  bool reniced = false;
  if (cfg_.nice > 0) {
    // PRIO_PROCESS with who = 0 changes the calling thread only on Linux. The worker only
    // ever lowers its priority: in a process already niced further (a privileged one could
    // go back up) it keeps the nice value it inherited, below the searches'.
    errno = 0;
    const int inherited = getpriority(PRIO_PROCESS, 0);
    const bool known = !(inherited == -1 && errno != 0);
    (void)setpriority(PRIO_PROCESS, 0, known ? std::max(cfg_.nice, inherited) : cfg_.nice);
    reniced = true;
  }
  t_worker_of = this;
  parallel::set_thread_executor(this);
  {
    std::lock_guard lk(mu_);
    tids_[i] = static_cast<pid_t>(syscall(SYS_gettid));
    ++started_;
    if (reniced) ++reniced_;
  }
  started_cv_.notify_all();
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    item();
  }
}

bool Pool::is_worker() const { return t_worker_of == this; }

std::vector<pid_t> Pool::worker_tids() const {
  std::lock_guard lk(mu_);
  return tids_;
}

size_t Pool::setpriority_calls() const {
  std::lock_guard lk(mu_);
  return reniced_;
}

namespace {
// One loop's tasks: whoever takes an index runs it. The caller waits until every index has
// finished; helpers that arrive after all indices are taken do nothing and never touch
// `task`, which lives only as long as the caller waits.
struct Batch {
  const std::function<void(size_t)>* task;
  size_t n;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mu;
  std::condition_variable cv;
  std::exception_ptr error;  // the first exception a task threw (guarded by mu)

  // Runs indices until none is left.
  void drain() {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        (*task)(i);
      } catch (...) {
        std::lock_guard lk(mu);
        if (!error) error = std::current_exception();
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        std::lock_guard lk(mu);
        cv.notify_all();
      }
    }
  }
};
}  // namespace

void Pool::run(size_t n_tasks, const std::function<void(size_t)>& task) {
  if (n_tasks == 0) return;
  if (n_tasks == 1 || workers_.size() <= 1) {
    for (size_t i = 0; i < n_tasks; ++i) task(i);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->task = &task;
  batch->n = n_tasks;
  size_t helpers = n_tasks - 1 < workers_.size() ? n_tasks - 1 : workers_.size();
  {
    std::lock_guard lk(mu_);
    for (size_t h = 0; h < helpers; ++h) queue_.emplace_back([batch] { batch->drain(); });
  }
  if (helpers == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
  // The caller helps with its own loop, so nested loops on busy workers still progress.
  batch->drain();
  std::unique_lock lk(batch->mu);
  batch->cv.wait(lk, [&] { return batch->done.load(std::memory_order_acquire) == n_tasks; });
  if (batch->error) std::rethrow_exception(batch->error);
}

void Pool::run_job(const std::function<void()>& job) {
  if (is_worker()) {
    job();
    return;
  }
  auto rec = std::make_shared<JobRecord>();
  rec->pid = getpid();
  {
    std::lock_guard lk(mu_);
    queue_.emplace_back([rec, &job] {
      std::exception_ptr err;
      t_job = rec.get();
      try {
        job();
      } catch (...) {
        err = std::current_exception();
      }
      t_job = nullptr;
      std::lock_guard dlk(rec->mu);
      rec->error = err;
      rec->finished = true;
      rec->cv.notify_all();
    });
  }
  cv_.notify_one();
  // Waits for the job, running the errands it hands over meanwhile, outside the record's mutex
  // (an errand may wait for another process; the job waits for the errand, nothing else does).
  std::unique_lock lk(rec->mu);
  for (;;) {
    rec->cv.wait(lk, [&] { return rec->finished || rec->errand != nullptr; });
    if (rec->errand == nullptr) break;
    const std::function<void()>* errand = std::exchange(rec->errand, nullptr);
    lk.unlock();
    std::exception_ptr err;
    try {
      (*errand)();
    } catch (...) {
      err = std::current_exception();
    }
    lk.lock();
    rec->errand_error = err;
    rec->errand_done = true;
    rec->cv.notify_all();
  }
  if (rec->error) std::rethrow_exception(rec->error);
}

void Pool::fork_prepare() { mu_.lock(); }

void Pool::fork_parent() { mu_.unlock(); }

void Pool::fork_child() {
  forking::renew(mu_);
  forking::renew(cv_);
  forking::renew(started_cv_);
}

Pool* pool() {
  // A child forked once the pool was being made has no threads behind it (and, when the fork
  // came in the middle of making it, an initialisation that never ends here): no pool. A
  // child forked before makes its own.
  if (g_no_pool.load(std::memory_order_relaxed)) return nullptr;
  static Pool* const instance = []() -> Pool* {
    forking::install_handlers();
    g_pool_started.store(true, std::memory_order_seq_cst);
    Config cfg = config_from_env(parallel::num_threads());
    Pool* p = Pool::create(cfg).release();  // never torn down, never joined at exit
    g_pool.store(p, std::memory_order_release);
    return p;
  }();
  // A child forked after the pool started has no threads behind it.
  if (instance && instance->owner_pid() != getpid()) return nullptr;
  return instance;
}

void fork_prepare() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) p->fork_prepare();
}

void fork_parent() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) p->fork_parent();
}

void fork_child() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) p->fork_child();
  if (g_pool_started.load(std::memory_order_relaxed)) g_no_pool.store(true, std::memory_order_relaxed);
}

void run(const std::function<void()>& job) {
  if (Pool* p = pool()) {
    p->run_job(job);
  } else {
    job();
  }
}

void on_caller(const std::function<void()>& fn) {
  JobRecord* const rec = t_job;
  // No job of run_job on this thread, or a child forked from a worker running one: the thread
  // waiting for it is not here.
  if (rec == nullptr || rec->pid != getpid()) {
    fn();
    return;
  }
  std::unique_lock lk(rec->mu);
  rec->errand = &fn;
  rec->errand_done = false;
  rec->cv.notify_all();
  rec->cv.wait(lk, [&] { return rec->errand_done; });
  rec->errand_done = false;
  std::exception_ptr err = std::exchange(rec->errand_error, nullptr);
  lk.unlock();
  if (err) std::rethrow_exception(err);
}

}  // namespace ivf_rabitq::maint
