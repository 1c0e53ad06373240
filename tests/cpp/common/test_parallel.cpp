/*
 * Tests the parallel loop helpers and two small utilities. for_chunks and reduce_chunks run under
 * pools of 1, 2 and 8 threads chosen by with_threads. collect_chunks runs through a custom
 * Executor installed with set_thread_executor, and nested loops run without one. Other tests turn
 * cgroup CPU-limit texts into whole CPUs and check that num_threads follows the calling thread's
 * affinity after it has run pool work. A thread that changes process-wide state puts it back: the
 * executor is cleared, and the affinity change happens on a thread of its own.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>

#include "ivf_rabitq/common/error.hpp"
#include "ivf_rabitq/common/parallel.hpp"
#include "ivf_rabitq/common/simd.hpp"

using namespace ivf_rabitq;

// Chunks are at most 97 long. With 100003 = 1030 * 97 + 93 the last chunk is a short one of 93.
// Any gap or overlap shows as a count other than 1.
TEST(Parallel, ChunksCoverRangeExactlyOnceForEveryPoolSize) {
  for (size_t threads : {1, 2, 8}) {
    for (size_t n : {0, 1, 7, 1000, 100003}) {
      std::vector<std::atomic<int>> hits(n);
      parallel::with_threads(threads, [&] {
        parallel::for_chunks(n, 97, [&](size_t b, size_t e) {
          // An ASSERT here returns only from the chunk's lambda; the failure is still recorded.
          ASSERT_LE(e - b, 97u);
          for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        });
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
    }
  }
}

TEST(Parallel, ReductionIsIndependentOfThreadCount) {
  // A float sum whose value depends on association order: the fold must be fixed.
  std::vector<float> xs(200000);
  // Every third value is -1000/(i+1) and the rest are 1/(i+1), for example -1000, 0.5, 0.333.
  // Mixing magnitudes like this makes the float sum depend on the order of additions.
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = 1.0f / static_cast<float>(i + 1) * ((i % 3) ? 1.f : -1e3f);
  auto run = [&](size_t threads) {
    float r = 0;
    parallel::with_threads(threads, [&] {
      r = parallel::reduce_chunks<float>(
          xs.size(), 1024, 0.0f,
          [&](size_t b, size_t e) {
            float s = 0;
            for (size_t i = b; i < e; ++i) s += xs[i];
            return s;
          },
          [](float a, float b) { return a + b; });
    });
    return r;
  };
  float r1 = run(1);
  // Bit patterns are compared, so a one-ulp or signed-zero difference between pool sizes fails.
  for (size_t t : {2, 8}) EXPECT_EQ(std::bit_cast<uint32_t>(run(t)), std::bit_cast<uint32_t>(r1));
}

TEST(Parallel, NestedLoopsAndExecutorHook) {
  // Runs every task in order on the calling thread and reports 3, which num_threads returns while
  // it is installed.
  struct Inline : parallel::Executor {
    size_t calls = 0;
    size_t concurrency() const override { return 3; }
    void run(size_t n, const std::function<void(size_t)>& task) override {
      ++calls;
      for (size_t i = 0; i < n; ++i) task(i);
    }
  } ex;
  parallel::set_thread_executor(&ex);
  EXPECT_EQ(parallel::num_threads(), 3u);
  auto v = parallel::collect_chunks<int>(10, 3, [](size_t b, size_t e) {
    std::vector<int> out;
    for (size_t i = b; i < e; ++i)
      if (i % 2 == 0) out.push_back(static_cast<int>(i));
    return out;
  });
  parallel::set_thread_executor(nullptr);
  // Ten items in chunks of 3 make four chunks, [0,3) [3,6) [6,9) [9,10), all passed in one run
  // call. Their results joined in chunk order give the even numbers ascending.
  EXPECT_EQ(ex.calls, 1u);
  EXPECT_EQ(v, (std::vector<int>{0, 2, 4, 6, 8}));

  std::atomic<size_t> total{0};
  // With the executor cleared, 16 outer chunks each run an inner loop over 100 items, so the total
  // is 1600.
  parallel::for_chunks(16, 1, [&](size_t, size_t) {
    parallel::for_chunks(100, 7, [&](size_t b, size_t e) { total += e - b; });
  });
  EXPECT_EQ(total.load(), 1600u);
}

// A limit is quota over period, rounded up: 150000/100000 is 1.5 and gives 2, and 1/1000000 gives
// 1. A text that is malformed, has a zero or negative part, or carries extra fields gives 0, like
// "max".
TEST(Parallel, CgroupCpuLimitTexts) {
  struct Case {
    const char* text;
    size_t cpus;
  };
  // cgroup v2 cpu.max: "quota period" or "max period"; a limit rounds up to whole CPUs.
  for (const Case& c : std::initializer_list<Case>{{"max 100000", 0},
                                                   {"max 100000\n", 0},
                                                   {"200000 100000", 2},
                                                   {"200000 100000\n", 2},
                                                   {"50000 100000", 1},
                                                   {"150000 100000", 2},
                                                   {"1 1000000", 1},
                                                   {"800000 100000", 8},
                                                   {"", 0},
                                                   {"max", 0},
                                                   {"100000", 0},
                                                   {"garbage", 0},
                                                   {"garbage 100000", 0},
                                                   {"-1 100000", 0},
                                                   {"0 100000", 0},
                                                   {"100000 0", 0},
                                                   {"12x 100000", 0},
                                                   {"100000 100000 7", 0}})
    EXPECT_EQ(parallel::cpus_of_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
  // cgroup v1: cpu.cfs_quota_us ("-1": no limit) and cpu.cfs_period_us.
  struct V1 {
    const char* quota;
    const char* period;
    size_t cpus;
  };
  // 250000/100000 is 2.5 and gives 3; a quota of "-1", or an empty or malformed text, gives 0.
  for (const V1& c : std::initializer_list<V1>{{"-1\n", "100000\n", 0},
                                               {"200000\n", "100000\n", 2},
                                               {"250000", "100000", 3},
                                               {"50000", "100000", 1},
                                               {"", "100000", 0},
                                               {"100000", "", 0},
                                               {"abc", "100000", 0}})
    EXPECT_EQ(parallel::cpus_of_cfs(c.quota, c.period), c.cpus) << '"' << c.quota << "\" / \"" << c.period << '"';
}

// A thread that ran a parallel loop stays attached to the process's arena; its thread count
// must still follow what it may run on now.
TEST(Parallel, ThreadCountFollowsTheCallingThreadsAffinityAfterPoolWork) {
  // Pinning to one CPU proves nothing unless the thread could run on two.
  if (parallel::affinity_cpus() < 2) GTEST_SKIP() << "needs a thread that may run on two CPUs";
  const size_t quota = parallel::quota_cpus();
  std::thread([&] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::atomic<size_t> sum{0};
    parallel::for_each(4096, 1, [&](size_t i) { sum += i; });
    const size_t cpus = static_cast<size_t>(CPU_COUNT(&all));
    // The count is the smaller of quota and affinity when a quota exists: 8 CPUs with quota 2
    // gives 2, and quota 0 gives 8.
    EXPECT_EQ(parallel::num_threads(), quota != 0 && quota < cpus ? quota : cpus);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Pins this thread to the lowest CPU it was allowed, found by the scan above.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(parallel::affinity_cpus(), 1u);
    EXPECT_EQ(parallel::num_threads(), 1u);
    // Loops still run, on the pool, and a with_threads() pool keeps the size asked for.
    parallel::for_each(4096, 1, [&](size_t i) { sum += i; });
    parallel::with_threads(3, [&] { EXPECT_EQ(parallel::num_threads(), 3u); });
    // Both loops add 0 through 4095, so the sum is twice 4096*4095/2. This shows the pinned loop
    // still covered every index.
    EXPECT_EQ(sum.load(), size_t{2} * 4096 * 4095 / 2);
  }).join();
}

TEST(Errors, DisplayTextByOrigin) {
  // The OS text comes first, followed by the errno value in parentheses.
  EXPECT_EQ(IoError::os(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::os(ENOENT).kind(), ErrorKind::NotFound);
  EXPECT_EQ(invalid_data("corrupt index: x").text(), "corrupt index: x");
  EXPECT_EQ(IoError::kind_only(ErrorKind::UnexpectedEof).text(), "unexpected end of file");
  Result<int> r = 5;
  ASSERT_TRUE(r.ok());
  Result<int> e = invalid_input("add: bad");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ErrorKind::InvalidInput);
}

TEST(Simd, ActiveLevelIsSupported) {
  EXPECT_TRUE(simd::cpu_supports(simd::active_level()));
  EXPECT_EQ(simd::supported_levels().front(), simd::Level::Scalar);
}
