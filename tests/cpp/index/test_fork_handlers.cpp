// ctest-labels: tsan
// The fork handlers (common/forking.hpp, index/open_indexes.hpp): a child forked while other
// threads hold an index's locks gets them free (the fork waits for the holders), a child
// holds no copy of its parent's writer's-turn and log descriptors, and a child runs parallel
// loops on its own thread, without pools. Children never start a thread (ThreadSanitizer
// forbids it after a multithreaded fork) and report through their exit status; every wait
// is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/forking.hpp"
#include "ivf_rabitq/common/maint_pool.hpp"
#include "ivf_rabitq/common/parallel.hpp"
#include "ivf_rabitq/index/open_indexes.hpp"
#include "live/test_wal_fixture.hpp"

namespace {

using namespace durable_test;
using tandrel_test::TempDir;
using namespace std::chrono_literals;

// The exit status of a child, waited for at most 60 s (then it is killed: -1).
int reap(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Forks a child that exits with check()'s value (0: every check held); its exit status.
template <class Check>
int in_child(Check&& check) {
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    ::alarm(30);  // a hang ends the child
    ::_exit(check());
  }
  return reap(pid);
}

std::shared_ptr<IvfIndex> small_index(const TempDir& dir) {
  tandrel_test::write_segment(dir.path(), small_spec());
  return must_open(dir.path());
}

// Every chunk of a loop ran once, in order, on the calling thread.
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

TEST(ForkHandlers, AChildRunsParallelLoopsOnItsOwnThreadWithoutPools) {
  // The parent's arena exists and its workers have run.
  std::atomic<size_t> sum{0};
  parallel::for_chunks(4096, 1, [&](size_t b, size_t) { sum += b; });
  EXPECT_FALSE(forking::forked_child());
  EXPECT_EQ(in_child([] {
              if (!forking::forked_child() || forking::generation() != 1) return 16;
              return loops_run_here();
            }),
            0);
  EXPECT_FALSE(forking::forked_child());
  EXPECT_EQ(forking::generation(), 0u);

  // Children forked while another thread keeps the arena's workers busy: nothing of the
  // parent's pool state can hold them up.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      parallel::for_chunks(1 << 16, 64, [&](size_t b, size_t e) { sum += e - b; });
    }
  });
  std::vector<int> codes;
  for (int k = 0; k < 20; ++k) {
    std::this_thread::sleep_for(1ms);
    codes.push_back(in_child([] { return loops_run_here(); }));
  }
  stop = true;
  busy.join();
  EXPECT_EQ(codes, std::vector<int>(20, 0));
}

TEST(ForkHandlers, LocksOtherThreadsHeldAtAForkAreFreeInTheChild) {
  TempDir dir;
  auto ix = small_index(dir);
  ASSERT_TRUE(ix);
  EXPECT_GE(index::open_index_count(), 1u);
  std::promise<void> held;
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::lock_guard<index::RankedMutex> cp(ix->locks().checkpoint_mutex);
    auto t = ix->locks().tombstones.read();
    auto cache = ix->locks().filter_cache.lock();
    held.set_value();
    std::this_thread::sleep_for(50ms);
    released = true;
  });
  held.get_future().wait();
  // The fork waits for the holder; the child finds every lock free and writes at once.
  const int code = in_child([&] {
    int c = 0;
    if (!released.load()) c |= 1;
    if (!ix->locks().checkpoint_mutex.try_lock()) c |= 2;
    ix->locks().checkpoint_mutex.unlock();
    if (!ix->locks().tombstones.try_write() || ix->locks().tombstones.raw().writers_waiting() != 0) c |= 4;
    if (!ix->locks().filter_cache.try_lock()) c |= 8;
    if (!add(*ix, "child", vec_for(1)).ok()) c |= 16;
    if (live_rows(*ix).count("child") != 1) c |= 32;
    return c;
  });
  holder.join();
  EXPECT_EQ(code, 0);
  // The parent's locks are its own again.
  EXPECT_TRUE(add(*ix, "parent", vec_for(2)).ok());
  auto again = must_open(dir.path());
  ASSERT_TRUE(again);
  const auto rows = live_rows(*again);
  EXPECT_EQ(rows.count("child"), 1u);
  EXPECT_EQ(rows.count("parent"), 1u);
}

TEST(ForkHandlers, AChildHoldsNoCopyOfTheWritersTurnOrTheLogDescriptor) {
  TempDir dir;
  auto ix = small_index(dir);
  ASSERT_TRUE(ix);
  ASSERT_TRUE(add(*ix, "p0", vec_for(1)).ok());  // the turn's and the log's descriptors exist
  const int turn_fd = ix->wal_turn_dir.get();
  const int log_fd = ix->locks().wal.lock()->get();
  ASSERT_GE(turn_fd, 0);
  ASSERT_GE(log_fd, 0);
  EXPECT_EQ(in_child([&] {
              int c = 0;
              if (ix->wal_turn_dir.valid() || ::fcntl(turn_fd, F_GETFD) != -1) c |= 1;
              if (ix->locks().wal.lock()->valid() || ::fcntl(log_fd, F_GETFD) != -1) c |= 2;
              // The child's own turn and append descriptors.
              if (!add(*ix, "c0", vec_for(2)).ok() || !ix->wal_turn_dir.valid()) c |= 4;
              return c;
            }),
            0);
  EXPECT_EQ(ix->wal_turn_dir.get(), turn_fd);
  EXPECT_EQ(::fcntl(turn_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The parent's next write applies the child's frame first.
  ASSERT_TRUE(add(*ix, "p1", vec_for(3)).ok());
  const auto rows = live_rows(*ix);
  EXPECT_EQ(rows.count("c0"), 1u);
  EXPECT_EQ(rows.count("p1"), 1u);
}

// A turn whose unlock fails ends by closing the writer's descriptor. With an idle child
// alive that was forked after the descriptor was opened, the turn must still be free for
// every other writer of the segment (here a second open index, as another process's).
TEST(ForkHandlers, AFailedUnlockOfTheTurnFreesItWhileAForkedChildLives) {
  TempDir dir;
  auto ix = small_index(dir);
  auto other = must_open(dir.path());
  ASSERT_TRUE(ix && other);
  ASSERT_TRUE(add(*ix, "p0", vec_for(1)).ok());
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t idle = ::fork();
  ASSERT_GE(idle, 0);
  if (idle == 0) {
    ::close(gate[1]);
    char b;
    (void)!::read(gate[0], &b, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(gate[0]);
  {
    fileops::ScopedFaults fault(fileops::Fault{fileops::Op::Unlock, 1, fileops::Action::Errno, EIO});
    ASSERT_TRUE(add(*ix, "p1", vec_for(2)).ok());
  }
  EXPECT_FALSE(ix->wal_turn_dir.valid());  // closed instead of unlocked
  auto other_add = std::async(std::launch::async, [&] { return add(*other, "o1", vec_for(3)).ok(); });
  const bool returned = other_add.wait_for(10s) == std::future_status::ready;
  ::close(gate[1]);  // the child ends: a turn its copy held is free from here on
  EXPECT_EQ(reap(idle), 0);
  EXPECT_TRUE(returned) << "another writer waited for the turn while the forked child lived";
  EXPECT_TRUE(other_add.get());
}
