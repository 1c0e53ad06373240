#include "ivf_rabitq/common/parallel.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "ivf_rabitq/common/forking.hpp"

namespace ivf_rabitq::parallel {

namespace {

thread_local Executor* t_executor = nullptr;
// Arena override installed by with_threads() for the calling thread.
thread_local tbb::task_arena* t_arena = nullptr;

// Set (after the fork handlers are installed) before this process first calls into oneTBB:
// from then on a forked child holds a copy of oneTBB's state without its worker threads.
std::atomic<bool> g_entered_tbb{false};
// Set by the fork handlers in a child forked after its parent entered oneTBB: every loop of
// this process then runs on the calling thread. A child forked before that keeps oneTBB,
// which it enters afresh, and its own children are then the ones to stay out.
std::atomic<bool> g_serial{false};

void enter_tbb() {
  if (g_entered_tbb.load(std::memory_order_acquire)) return;
  forking::install_handlers();
  g_entered_tbb.store(true, std::memory_order_seq_cst);
}

bool serial() { return g_serial.load(std::memory_order_relaxed); }

tbb::task_arena& main_arena() {
  // Created lazily at the first parallel operation; never destroyed (no exit hook).
  static tbb::task_arena* arena = [] {
    enter_tbb();
    auto* a = new tbb::task_arena(static_cast<int>(available_cpus()));
    a->initialize();
    return a;
  }();
  return *arena;
}

tbb::task_arena& current_arena() {
  if (t_arena) return *t_arena;
  return main_arena();
}

// A whole unsigned decimal number, nothing else.
bool parse_u64(std::string_view t, uint64_t& v) {
  if (t.empty()) return false;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size();
}

std::string_view trim(std::string_view t) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

size_t cpus_of(uint64_t quota, uint64_t period) {
  if (quota == 0 || period == 0) return 0;
  const uint64_t cpus = quota / period + (quota % period != 0);
  return static_cast<size_t>(std::min<uint64_t>(cpus, INT_MAX));
}

// The text of a small system file (empty when it cannot be read). These are kernel
// interfaces, not the index's files: they are read directly rather than through the
// file-operations seam, so faults injected into the storage never see them.
std::string read_small(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0 || out.size() > 65536) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

// The smallest limit of the cgroup at `rel` under `mount` and its ancestors (0: none).
// Under a cgroup namespace or a container's own mount the process's path may not exist
// below the mount; its root is then the process's cgroup, and it is read too.
template <class ReadLimit>
size_t smallest_limit(const std::string& mount, std::string rel, ReadLimit&& read_limit) {
  size_t best = 0;
  for (;;) {
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    const size_t cpus = read_limit(rel == "/" || rel.empty() ? mount : mount + rel);
    if (cpus != 0 && (best == 0 || cpus < best)) best = cpus;
    if (rel.empty() || rel == "/") break;
    const size_t slash = rel.rfind('/');
    rel = slash == 0 || slash == std::string::npos ? std::string("/") : rel.substr(0, slash);
  }
  return best;
}

size_t read_quota_cpus() {
  const std::string self = read_small("/proc/self/cgroup");
  size_t best = 0;
  const auto take = [&best](size_t cpus) {
    if (cpus != 0 && (best == 0 || cpus < best)) best = cpus;
  };
  std::string_view rest(self);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // hierarchy-id:controllers:path
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path(trim(line.substr(c2 + 1)));
    if (path.empty() || path.front() != '/') continue;
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        take(smallest_limit(mount, path, [](const std::string& dir) { return cpus_of_cpu_max(read_small(dir + "/cpu.max")); }));
      continue;
    }
    bool cpu = false;
    for (std::string_view c = controllers; !c.empty();) {
      const size_t comma = c.find(',');
      cpu = cpu || c.substr(0, comma) == "cpu";
      c = comma == std::string_view::npos ? std::string_view() : c.substr(comma + 1);
    }
    if (!cpu) continue;
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"})
      take(smallest_limit(mount, path, [](const std::string& dir) {
        return cpus_of_cfs(read_small(dir + "/cpu.cfs_quota_us"), read_small(dir + "/cpu.cfs_period_us"));
      }));
  }
  return best;
}

// quota_cpus()'s cache: the value and when it was read (steady clock, ns; 0: never).
constexpr int64_t kQuotaRefreshNs = 1'000'000'000;
std::atomic<size_t> g_quota{0};
std::atomic<int64_t> g_quota_at{0};
std::mutex g_quota_mu;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         1;  // never 0, the "never read" mark
}

}  // namespace

size_t cpus_of_cpu_max(std::string_view text) {
  text = trim(text);
  const size_t sp = text.find_first_of(" \t");
  if (sp == std::string_view::npos) return 0;
  const std::string_view q = text.substr(0, sp);
  const std::string_view p = trim(text.substr(sp));
  uint64_t quota = 0, period = 0;
  if (q == "max" || !parse_u64(q, quota) || !parse_u64(p, period)) return 0;
  return cpus_of(quota, period);
}

size_t cpus_of_cfs(std::string_view quota_text, std::string_view period_text) {
  uint64_t quota = 0, period = 0;
  // "-1" (no limit) does not parse as unsigned.
  if (!parse_u64(trim(quota_text), quota) || !parse_u64(trim(period_text), period)) return 0;
  return cpus_of(quota, period);
}

size_t quota_cpus() {
  const int64_t now = steady_ns();
  const int64_t at = g_quota_at.load(std::memory_order_acquire);
  if (at != 0 && now - at < kQuotaRefreshNs) return g_quota.load(std::memory_order_relaxed);
  std::lock_guard lk(g_quota_mu);
  const int64_t again = g_quota_at.load(std::memory_order_acquire);
  if (again != 0 && steady_ns() - again < kQuotaRefreshNs) return g_quota.load(std::memory_order_relaxed);
  const size_t cpus = read_quota_cpus();
  g_quota.store(cpus, std::memory_order_relaxed);
  g_quota_at.store(steady_ns(), std::memory_order_release);
  return cpus;
}

size_t available_cpus() {
  const size_t cpus = affinity_cpus();
  const size_t quota = quota_cpus();
  return quota != 0 && quota < cpus ? quota : cpus;
}

void fork_prepare() { g_quota_mu.lock(); }
void fork_parent() { g_quota_mu.unlock(); }
void fork_child() {
  forking::renew(g_quota_mu);
  if (g_entered_tbb.load(std::memory_order_relaxed)) g_serial.store(true, std::memory_order_relaxed);
}

Executor* thread_executor() { return t_executor; }
void set_thread_executor(Executor* ex) { t_executor = ex; }

size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 1;
}

size_t num_threads() {
  if (t_executor) return t_executor->concurrency();
  if (serial()) return 1;
  // A with_threads() pool was asked for by size (tests and benchmarks at a thread count).
  if (t_arena) return static_cast<size_t>(t_arena->max_concurrency());
  // Once a thread has run a parallel loop, oneTBB keeps it attached to an arena and answers
  // that arena's size even after the thread has left it; what the thread may run on now is
  // what counts.
  size_t n = available_cpus();
  if (tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized)
    n = std::min(n, static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  return n;
}

void with_threads(size_t threads, const std::function<void()>& fn) {
  if (serial()) {
    fn();  // every loop runs on this thread here
    return;
  }
  enter_tbb();
  if (threads == 0) threads = 1;
  tbb::task_arena arena(static_cast<int>(threads));
  tbb::task_arena* prev = t_arena;
  Executor* prev_ex = t_executor;
  t_executor = nullptr;
  t_arena = &arena;
  struct Restore {
    tbb::task_arena* a;
    Executor* e;
    ~Restore() {
      t_arena = a;
      t_executor = e;
    }
  } restore{prev, prev_ex};
  arena.execute([&] {
    // Worker threads of this arena read t_arena too when they start nested loops.
    fn();
  });
}

void isolate(const std::function<void()>& fn) {
  // A thread with its own executor (a maintenance worker) never enters TBB; its executor
  // only ever runs the waiting loop's own tasks, so there is nothing to isolate from. Nor is
  // there in a forked child whose loops all run on the calling thread.
  if (t_executor || serial()) {
    fn();
    return;
  }
  enter_tbb();
  tbb::this_task_arena::isolate([&] { fn(); });
}

void for_chunks(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  size_t nchunks = (n + chunk - 1) / chunk;
  auto run_chunk = [&](size_t c) {
    size_t b = c * chunk;
    size_t e = (n - b > chunk) ? b + chunk : n;
    body(b, e);
  };
  if (nchunks == 1) {
    run_chunk(0);
    return;
  }
  if (Executor* ex = t_executor) {
    ex->run(nchunks, run_chunk);
    return;
  }
  if (serial()) {
    for (size_t c = 0; c < nchunks; ++c) run_chunk(c);
    return;
  }
  auto loop = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nchunks, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t c = r.begin(); c != r.end(); ++c) run_chunk(c);
                      },
                      tbb::simple_partitioner());
  };
  if (tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized) {
    // Already inside an arena (a nested loop or a with_threads region): stay there.
    loop();
  } else {
    current_arena().execute(loop);
  }
}

void for_each(size_t n, size_t chunk, const std::function<void(size_t)>& body) {
  for_chunks(n, chunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) body(i);
  });
}

}  // namespace ivf_rabitq::parallel
