// ctest-labels: tsan
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <mutex>
#include <oneapi/tbb/task_arena.h>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ivf_rabitq/common/maint_pool.hpp"
#include "ivf_rabitq/common/parallel.hpp"

using namespace ivf_rabitq;

namespace {

std::string comm_of(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

int nice_of(pid_t tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

pid_t self_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

TEST(MaintConfig, NiceParsing) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {
      {nullptr, 0}, {"5", 5},   {"  5 \t", 5}, {"+7", 7},  {"-3", 0},         {"25", 19},
      {"abc", 0},   {"", 0},    {"5x", 0},     {"0", 0},   {"19", 19},        {"2147483647", 19},
      {"2147483648", 0} /* overflows i32 */,   {"-2147483648", 0},          {"+", 0},
      {"- 3", 0},   {"\xc2\xa0" "4\xe3\x80\x80", 4} /* NBSP and ideographic space */,
      {"\xff" "5", 0} /* not UTF-8 */,         {"\xef\xbc\x95", 0} /* fullwidth digit */,
  };
  for (const auto& c : cases) EXPECT_EQ(maint::parse_nice(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(MaintConfig, ThreadParsingAndDefaults) {
  struct Case {
    const char* value;
    std::optional<uint32_t> want;
  } cases[] = {
      {nullptr, std::nullopt}, {"3", 3u},  {" +3 ", 3u},  {"0", 0u},  {"-2", std::nullopt},  {"two", std::nullopt},
      {"4294967296", std::nullopt}, {"4294967295", 4294967295u}, {"", std::nullopt}, {"3 3", std::nullopt},
      {"\xc3\x28", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(maint::parse_threads(c.value), c.want) << (c.value ? c.value : "(unset)");

  std::pair<size_t, size_t> defaults[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {8, 4}, {16, 4}, {20, 5}, {32, 8}, {64, 16}};
  for (auto [n, want] : defaults) EXPECT_EQ(maint::default_threads(n), want) << n;
}

TEST(MaintConfig, NamesAreCutToFifteenBytes) {
  EXPECT_EQ(maint::thread_name(0), "tandrel-maint-0");
  EXPECT_EQ(maint::thread_name(9), "tandrel-maint-9");
  EXPECT_EQ(maint::thread_name(12), "tandrel-maint-1");  // "tandrel-maint-12" is 16 bytes
}

TEST(MaintPool, WorkersAreNamedAndOnlyTheyAreLowered) {
  const int before = nice_of(self_tid());
  for (int nice : {0, 5}) {
    auto pool = maint::Pool::create({nice, 12});
    ASSERT_TRUE(pool);
    auto tids = pool->worker_tids();
    ASSERT_EQ(tids.size(), 12u);
    for (size_t i = 0; i < tids.size(); ++i) {
      EXPECT_EQ(comm_of(tids[i]), maint::thread_name(i));
      EXPECT_EQ(nice_of(tids[i]), nice > 0 ? std::max(nice, before) : before) << i;
    }
    EXPECT_EQ(pool->setpriority_calls(), nice > 0 ? 12u : 0u);
    EXPECT_EQ(nice_of(self_tid()), before);  // the caller keeps its priority
  }
}

TEST(MaintPool, LoopsInsideAJobStayOnTheMaintenanceThreads) {
  auto pool = maint::Pool::create({0, 4});
  ASSERT_TRUE(pool);
  auto tids = pool->worker_tids();
  std::set<pid_t> workers(tids.begin(), tids.end());
  std::mutex mu;
  std::set<pid_t> seen;
  std::atomic<bool> in_tbb{false};
  std::atomic<size_t> total{0};
  pool->run_job([&] {
    EXPECT_EQ(parallel::num_threads(), 4u);
    // Nested loops: every waiting thread helps its own loop, so this cannot deadlock even
    // when all workers wait in an outer chunk.
    parallel::for_chunks(64, 1, [&](size_t, size_t) {
      parallel::isolate([&] {
        parallel::for_chunks(1000, 7, [&](size_t b, size_t e) {
          if (tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized) in_tbb = true;
          total += e - b;
          std::lock_guard lk(mu);
          seen.insert(self_tid());
        });
      });
    });
  });
  EXPECT_EQ(total.load(), 64u * 1000u);
  EXPECT_FALSE(in_tbb.load());
  for (pid_t t : seen) EXPECT_TRUE(workers.count(t)) << t;
}

TEST(MaintPool, ResultsAndErrorsDoNotDependOnPoolSize) {
  std::vector<float> xs(100000);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = 1.0f / static_cast<float>(i + 1) * ((i % 3) ? 1.f : -1e3f);
  std::optional<uint32_t> first;
  for (size_t threads : {1, 2, 8}) {
    auto pool = maint::Pool::create({0, threads});
    ASSERT_TRUE(pool);
    float r = 0;
    pool->run_job([&] {
      r = parallel::reduce_chunks<float>(
          xs.size(), 513, 0.0f,
          [&](size_t b, size_t e) {
            float s = 0;
            for (size_t i = b; i < e; ++i) s += xs[i];
            return s;
          },
          [](float a, float b) { return a + b; });
    });
    if (!first) first = std::bit_cast<uint32_t>(r);
    EXPECT_EQ(std::bit_cast<uint32_t>(r), *first) << threads;

    // A failing task reaches the caller of the job instead of ending the process.
    EXPECT_THROW(pool->run_job([&] {
      parallel::for_chunks(50, 1, [](size_t b, size_t) {
        if (b == 17) throw std::runtime_error("boom");
      });
    }),
                 std::runtime_error);
  }
}

// The process-wide pool reads the environment once; a forked child sees no pool and runs
// jobs on its own thread.
TEST(MaintPool, ProcessWidePoolFromEnvironmentAndFork) {
  ASSERT_EQ(setenv("TANDREL_MAINT_THREADS", " +3 ", 1), 0);
  ASSERT_EQ(setenv("TANDREL_MAINT_NICE", " 5 ", 1), 0);
  maint::Pool* p = maint::pool();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->concurrency(), 3u);
  EXPECT_EQ(p->config().nice, 5);
  setenv("TANDREL_MAINT_THREADS", "7", 1);
  EXPECT_EQ(maint::pool(), p);
  EXPECT_EQ(maint::pool()->concurrency(), 3u);
  unsetenv("TANDREL_MAINT_THREADS");
  unsetenv("TANDREL_MAINT_NICE");

  pid_t caller = self_tid();
  pid_t ran_on = 0;
  maint::run([&] { ran_on = self_tid(); });
  auto tids = p->worker_tids();
  EXPECT_TRUE(std::find(tids.begin(), tids.end(), ran_on) != tids.end());
  EXPECT_NE(ran_on, caller);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (maint::pool() != nullptr) code |= 1;
    pid_t me = self_tid(), on = 0;
    maint::run([&] { on = self_tid(); });
    if (on != me) code |= 2;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// maint::on_caller hands a job's waits back to the thread that waits for the job, the one a
// signal reaches. Each case calls it from somewhere and records, per call, the thread that
// called it and the thread its function ran on: the caller of run_job when the call came from
// the thread running that caller's job (directly, or from a job nested in it, or from a loop's
// task that this thread took), and otherwise the calling thread itself (no job there, an
// errand already on the caller, a worker helping with the job's loop). A call forwarded where
// it should not be waits for a thread that never answers; one not forwarded waits where no
// signal reaches it.
TEST(MaintPool, OnCallerRunsOnTheThreadThatWaitsForTheJob) {
  auto pool = maint::Pool::create({0, 4});
  ASSERT_TRUE(pool);
  struct Call {
    pid_t from, ran_on;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<pid_t> job_thread{0};
  auto call = [&] {
    const pid_t from = self_tid();
    pid_t ran_on = 0;
    maint::on_caller([&] { ran_on = self_tid(); });
    std::lock_guard lk(mu);
    calls.push_back({from, ran_on});
  };
  // A job that notes the thread it runs on, then does `body`.
  auto job = [&](std::function<void()> body) {
    return [&job_thread, body] {
      job_thread = self_tid();
      body();
    };
  };
  struct Case {
    const char* name;
    std::function<void()> run;  // on the test's thread
  } cases[] = {
      {"no job", call},
      {"a job", [&] { pool->run_job(job(call)); }},
      {"several from one job", [&] { pool->run_job(job([&] { for (int i = 0; i < 5; ++i) call(); })); }},
      {"a job run directly inside a job", [&] { pool->run_job(job([&] { pool->run_job(call); })); }},
      {"inside an errand", [&] { pool->run_job(job([&] { maint::on_caller(call); })); }},
      {"a loop inside a job", [&] {
         pool->run_job(job([&] { parallel::for_chunks(256, 1, [&](size_t, size_t) { call(); }); }));
       }},
  };
  const pid_t caller = self_tid();
  for (const auto& c : cases) {
    calls.clear();
    job_thread = 0;
    c.run();
    ASSERT_FALSE(calls.empty()) << c.name;
    for (const Call& k : calls) EXPECT_EQ(k.ran_on, k.from == job_thread ? caller : k.from) << c.name;
  }
}

// What the function throws is thrown from on_caller in the job, which may catch it and go on;
// what the job throws after its errands reaches the caller of run_job.
TEST(MaintPool, OnCallerCarriesExceptionsBackToTheJob) {
  auto pool = maint::Pool::create({0, 2});
  ASSERT_TRUE(pool);
  std::vector<std::string> seen;
  EXPECT_THROW(pool->run_job([&] {
    try {
      maint::on_caller([] { throw std::runtime_error("refused"); });
      seen.push_back("returned");
    } catch (const std::runtime_error& e) {
      seen.push_back(e.what());
    }
    int after = 0;
    maint::on_caller([&] { after = 7; });
    seen.push_back("then " + std::to_string(after));
    throw std::logic_error("the job's own");
  }),
               std::logic_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"refused", "then 7"}));
}

// A wait handed back ends at a signal to the waiting thread: a read of a pipe that nobody
// writes, with a handler that returns (installed without SA_RESTART, as Python installs its
// own), fails with EINTR there. Run on the worker, it would see no signal: after a few seconds
// the pipe is written to, and the read returns data instead (the test fails, it does not hang).
TEST(MaintPool, OnCallerWaitsEndAtASignalToTheWaitingThread) {
  auto pool = maint::Pool::create({0, 2});
  ASSERT_TRUE(pool);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct sigaction sa {}, previous {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &previous), 0);
  const pthread_t caller = pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until) {
      pthread_kill(caller, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) (void)!write(fds[1], "x", 1);
  });
  int err = 0;
  ssize_t got = 0;
  pool->run_job([&] {
    maint::on_caller([&] {
      char c;
      got = read(fds[0], &c, 1);
      err = got < 0 ? errno : 0;
    });
  });
  done = true;
  poker.join();
  sigaction(SIGUSR1, &previous, nullptr);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(err, EINTR);
}

// A child forked by a thread running a job has no thread waiting for that job: the function
// runs on the child's own thread (a hand-over there would wait for ever; the child's alarm
// ends it then, and the test fails).
TEST(MaintPool, OnCallerInAChildForkedInsideAJobRunsThere) {
  auto pool = maint::Pool::create({0, 2});
  ASSERT_TRUE(pool);
  int status = -1;
  pool->run_job([&] {
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      pid_t ran_on = 0;
      maint::on_caller([&] { ran_on = self_tid(); });
      _exit(ran_on == self_tid() ? 0 : 1);
    }
    if (child > 0) (void)waitpid(child, &status, 0);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
