// ctest-labels: tsan
// The open indexes' part in the fork handlers (index/open_indexes.hpp): a child forked while
// other threads hold an index's locks finds them free (the fork waits for the holders), and
// a child holds no copy of its parent's writer's-turn and log descriptors, so a turn its
// parent ends by closing the descriptor is free for every other writer. Children report
// through their exit status; every wait is bounded. A thread alive at a fork is detached:
// ThreadSanitizer reports a joinable one as leaked when the child exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/index/open_indexes.hpp"
#include "live/test_wal_fixture.hpp"
#include "support/fork_child.hpp"

namespace {

using namespace durable_test;
using tandrel_test::in_child;
using tandrel_test::reap;
using tandrel_test::TempDir;
using namespace std::chrono_literals;

std::shared_ptr<IvfIndex> small_index(const TempDir& dir) {
  tandrel_test::write_segment(dir.path(), small_spec());
  return must_open(dir.path());
}

}  // namespace

TEST(ForkHandlers, LocksOtherThreadsHeldAtAForkAreFreeInTheChild) {
  TempDir dir;
  auto ix = small_index(dir);
  ASSERT_TRUE(ix);
  EXPECT_GE(index::open_index_count(), 1u);
  std::promise<void> held, done;
  std::atomic<bool> released{false};
  std::thread([&] {
    {
      std::lock_guard<index::RankedMutex> cp(ix->locks().checkpoint_mutex);
      auto t = ix->locks().tombstones.read();
      auto cache = ix->locks().filter_cache.lock();
      held.set_value();
      std::this_thread::sleep_for(50ms);
      released = true;
    }
    done.set_value();
  }).detach();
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
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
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
