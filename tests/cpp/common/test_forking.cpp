// Parallel loops and pools in a forked child (common/forking.hpp): in a child forked after
// its parent entered oneTBB and made its maintenance pool, every loop runs on the calling
// thread and the pool is absent, also in children forked while another thread keeps
// oneTBB's workers busy (a copied arena can leave a loop waiting for workers that do not
// exist in the child); a child forked before that uses its own. Not for ThreadSanitizer: it
// cannot see oneTBB's own synchronisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ivf_rabitq/common/forking.hpp"
#include "ivf_rabitq/common/maint_pool.hpp"
#include "ivf_rabitq/common/parallel.hpp"
#include "support/fork_child.hpp"

namespace {

using namespace ivf_rabitq;
using tandrel_test::in_child;

// Every chunk of a loop ran once, on the calling thread; no pool answers.
int loops_run_here() {
  const auto me = std::this_thread::get_id();
  std::vector<int> ran(512, 0);
  bool elsewhere = false;
  parallel::for_chunks(ran.size(), 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) ++ran[i];
    if (std::this_thread::get_id() != me) elsewhere = true;
  });
  bool isolated = false;
  parallel::isolate([&] { isolated = std::this_thread::get_id() == me; });
  int code = 0;
  if (elsewhere || std::count(ran.begin(), ran.end(), 1) != 512) code |= 1;
  if (!isolated) code |= 2;
  if (parallel::num_threads() != 1) code |= 4;
  if (maint::pool() != nullptr) code |= 8;
  return code;
}

}  // namespace

// First in this file (each test binary is one process): the parent has not entered oneTBB
// yet, nor made its maintenance pool.
TEST(Forking, AChildForkedBeforeTheParentEnteredTbbHasItsOwnPools) {
  forking::install_handlers();
  EXPECT_EQ(in_child([] {
              if (!forking::forked_child()) return 16;
              std::vector<int> ran(512, 0);
              parallel::for_chunks(ran.size(), 1, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) ++ran[i];
              });
              int code = 0;
              if (std::count(ran.begin(), ran.end(), 1) != 512) code |= 1;
              if (parallel::num_threads() != parallel::available_cpus()) code |= 2;
              if (maint::pool() == nullptr) code |= 4;
              // Its own children are the ones forked after it entered oneTBB.
              if (in_child([] { return loops_run_here(); }) != 0) code |= 32;
              return code;
            }),
            0);
}

TEST(Forking, AChildRunsParallelLoopsOnItsOwnThreadWithoutPools) {
  // The parent's arena exists and its workers have run; its maintenance pool is made.
  std::atomic<size_t> sum{0};
  parallel::for_chunks(4096, 1, [&](size_t b, size_t) { sum += b; });
  ASSERT_NE(maint::pool(), nullptr);
  EXPECT_FALSE(forking::forked_child());
  EXPECT_EQ(in_child([] {
              if (!forking::forked_child() || forking::generation() != 1) return 16;
              return loops_run_here();
            }),
            0);
  EXPECT_FALSE(forking::forked_child());
  EXPECT_EQ(forking::generation(), 0u);

  // Children forked while another thread keeps the arena's workers busy.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) parallel::for_chunks(1 << 16, 64, [&](size_t b, size_t e) { sum += e - b; });
  });
  std::vector<int> codes;
  for (int k = 0; k < 20; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    codes.push_back(in_child([] { return loops_run_here(); }));
  }
  stop = true;
  busy.join();
  EXPECT_EQ(codes, std::vector<int>(20, 0));
}
