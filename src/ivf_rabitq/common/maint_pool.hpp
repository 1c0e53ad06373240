// The maintenance pool: a second, process-wide pool of named, lower-priority threads for
// long CPU-heavy jobs that run beside live queries (merging segments, background
// calibration). It is our own small pool of std::threads rather than a TBB arena: TBB
// shares one set of workers among all arenas, so a priority lowered on one of them would
// leak into search work. Each worker installs the pool as its thread's executor, so loops
// started inside a job (parallel::for_chunks and friends) run on the maintenance threads
// and never enter TBB.
//
// Waits for other processes stay on the thread that started the job. A signal sent to the
// process goes to its main thread when that thread can take it (Python runs its handlers there,
// and calls into the module usually come from there), and a signal may be sent to one chosen
// thread: either way it ends a system call of that thread with EINTR, never a wait on a worker,
// and a thread waiting for a job on a condition variable resumes its wait as if nothing had
// happened. So a job that must wait for another process (a flock on a lock file) hands that
// wait back to the thread waiting in run() (on_caller), which runs it and returns the outcome
// to the job: a signal to the caller then ends the wait as it ends any other call's.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ivf_rabitq/common/parallel.hpp"

namespace ivf_rabitq::maint {

// Settings read once when the process-wide pool is first used.
struct Config {
  int nice = 0;        // 0 .. 19; 0 leaves the workers' priority alone
  size_t threads = 1;  // at least 1
};

// TANDREL_MAINT_NICE: trimmed signed 32-bit decimal, clamped to 0 .. 19; 0 when unset,
// not UTF-8 or not a valid integer.
int parse_nice(const char* value);
// TANDREL_MAINT_THREADS: trimmed unsigned 32-bit decimal (no "-"); nullopt when unset, not
// UTF-8 or not a valid integer. 0 is returned as 0 (the caller treats it as unset).
std::optional<uint32_t> parse_threads(const char* value);
// max(min(n, 4), n / 4) with n taken as 1 when 0.
size_t default_threads(size_t pool_threads);
// The configuration from the two environment variables, for a caller whose own pool has
// `pool_threads` threads.
Config config_from_env(size_t pool_threads);

// Linux thread names hold at most 15 bytes: longer names are cut, not dropped.
std::string thread_name(size_t worker);

class Pool final : public parallel::Executor {
 public:
  // Starts `cfg.threads` workers; nullptr when a thread cannot be started.
  static std::unique_ptr<Pool> create(const Config& cfg);
  ~Pool() override;  // stops and joins the workers (the process-wide pool is never destroyed)

  size_t concurrency() const override { return workers_.size(); }
  // Runs task(0..n_tasks-1) on the workers; the calling thread helps and returns when all
  // tasks have finished.
  void run(size_t n_tasks, const std::function<void(size_t)>& task) override;

  // Runs job on one worker and blocks until it has finished, running meanwhile on this
  // thread whatever the job hands over (on_caller). On one of this pool's own workers the job
  // runs directly.
  void run_job(const std::function<void()>& job);

  bool is_worker() const;
  const Config& config() const { return cfg_; }
  pid_t owner_pid() const { return pid_; }
  // OS thread ids of the workers (filled once every worker has started).
  std::vector<pid_t> worker_tids() const;
  // Workers that called setpriority at start (for tests).
  size_t setpriority_calls() const;

  // The fork handlers' part: the queue's mutex held by the forking thread across the fork;
  // in the child (where the pool has no threads) the mutex and condition variables anew.
  void fork_prepare();
  void fork_parent();
  void fork_child();

 private:
  explicit Pool(const Config& cfg);
  void worker_main(size_t i);

  Config cfg_;
  pid_t pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable started_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::vector<pid_t> tids_;
  size_t started_ = 0;
  size_t reniced_ = 0;
  bool stop_ = false;
};

// MAINT_POOL: created at the first call (from the environment), then fixed for the life of
// the process; nullptr when it could not be built, or in a child forked once its parent had
// begun to make it (common/forking.hpp: none of the parent's threads are there, and a creation
// that a thread of the parent was in the middle of would never finish). A child forked before
// that makes its own.
Pool* pool();

// The fork handlers' part (common/forking.cpp): the process-wide pool's, when it exists.
void fork_prepare();
void fork_parent();
void fork_child();

// Runs job on the maintenance pool and waits for it; without a pool, on the calling thread.
void run(const std::function<void()>& job);

// Runs fn on the thread that waits in run() (Pool::run_job) for the job this thread runs, and
// returns once fn has returned there; an exception fn throws is thrown here. Where this thread
// runs no such job, fn runs here directly: without a pool, in a forked child (its parent's
// waiting thread is not there), on the waiting thread itself (an errand, or a job run
// directly), on a worker helping with a parallel loop. For the job's waits for other
// processes, which a signal to the waiting thread must be able to end: the job calls it holding
// no mutex that may not be held across such a wait, and fn starts no job of the pool (the
// worker waiting for it may be the pool's only one).
void on_caller(const std::function<void()>& fn);

}  // namespace ivf_rabitq::maint
