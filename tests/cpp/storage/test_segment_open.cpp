// The one open of segment files (storage::open_segment_file): one open of the name, never
// following a link nor waiting on a FIFO, then the descriptor's type decides; a regular file
// is kept (the very file at the name), anything else is refused at once naming the path, a
// missing file is NotFound or created new. Only a lease's refusal takes the slower path that
// waits for it: through /proc, or without /proc by opening the name again, never blocking; an
// interrupted open is resumed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "support/segment_fixture.hpp"

namespace {

using namespace ivf_rabitq;
using tandrel_test::HangGuard;
using tandrel_test::TempDir;
namespace fo = ivf_rabitq::fileops;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const Bytes kContent = {1, 2, 3};

TEST(SegmentOpen, WhatStandsAtTheName) {
  HangGuard guard(30);
  struct Case {
    const char* what;
    std::function<void(const std::string& name, const std::string& outside)> make;  // or nothing
    int flags;
    // The expected refusal after the quoted path ("" for an open, null for a bare system error).
    const char* refusal;
    ErrorKind kind;
    int os_code;  // of a bare system error
    uint64_t opens = 1;
  };
  const auto regular = [](const std::string& n, const std::string&) { tandrel_test::write_all(n, kContent); };
  const auto link_out = [](const std::string& n, const std::string& o) {
    tandrel_test::write_all(o, kContent);
    ASSERT_EQ(::symlink(o.c_str(), n.c_str()), 0);
  };
  const auto dangling = [](const std::string& n, const std::string& o) {
    ASSERT_EQ(::symlink(o.c_str(), n.c_str()), 0);
  };
  const auto fifo = [](const std::string& n, const std::string&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); };
  const auto none = [](const std::string&, const std::string&) {};
  const std::vector<Case> cases = {
      {"missing", none, O_RDONLY, nullptr, ErrorKind::NotFound, ENOENT},
      {"missing, created", none, O_RDWR | O_APPEND | O_CREAT, "", ErrorKind::Other, 0, 2},  // then O_EXCL
      {"regular, read", regular, O_RDONLY, "", ErrorKind::Other, 0},
      {"regular, appended", regular, O_RDWR | O_APPEND | O_CREAT, "", ErrorKind::Other, 0},
      {"symlink to a regular file", link_out, O_RDONLY, " is not a regular file (a symbolic link stands there)",
       ErrorKind::Other, 0},
      {"dangling symlink, created", dangling, O_RDWR | O_CREAT, " is not a regular file (a symbolic link stands there)",
       ErrorKind::Other, 0},
      {"fifo, read", fifo, O_RDONLY, " is not a regular file (a FIFO stands there)", ErrorKind::Other, 0},
      {"fifo without a reader", fifo, O_WRONLY, " is not a regular file (a FIFO stands there)", ErrorKind::Other, 0},
      {"socket",
       [](const std::string& n, const std::string&) { ASSERT_EQ(::mknod(n.c_str(), S_IFSOCK | 0600, 0), 0); },
       O_RDONLY, " is not a regular file (a socket stands there)", ErrorKind::Other, 0},
      {"directory", [](const std::string& n, const std::string&) { ASSERT_EQ(::mkdir(n.c_str(), 0700), 0); },
       O_RDONLY, nullptr, ErrorKind::IsADirectory, EISDIR},
      {"directory, written", [](const std::string& n, const std::string&) { ASSERT_EQ(::mkdir(n.c_str(), 0700), 0); },
       O_RDWR | O_APPEND, nullptr, ErrorKind::IsADirectory, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string name = d.file("delta.bin");
    const std::string outside = d.file("outside");
    c.make(name, outside);
    struct stat st {};
    fo::set_counting(true);
    auto fd = storage::open_segment_file(name, c.flags, st, 0666);
    // One open of the name in every case but a creation: no look at it before the open, and
    // no second open after it.
    EXPECT_EQ(fo::calls(fo::Op::OpenRead) + fo::calls(fo::Op::OpenWrite), c.opens);
    fo::disarm_all();
    if (c.refusal == nullptr || *c.refusal != '\0') {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().kind(), c.kind);
      EXPECT_EQ(fd.error().os_code(), c.os_code);
      if (c.refusal != nullptr) {
        EXPECT_EQ(fd.error().text(), storage::quoted_path(name) + c.refusal);
      }
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    fo::Fd owned(fd.value());
    struct stat at {};
    ASSERT_EQ(::lstat(name.c_str(), &at), 0);
    EXPECT_TRUE(S_ISREG(at.st_mode));
    EXPECT_EQ(storage::file_id_of(st), storage::file_id_of(at));
    // A descriptor for writing (kept for appending) leaves non-blocking mode; a read-only one
    // keeps it, which changes nothing for a regular file. A new file was never non-blocking.
    const bool nonblocking = (c.flags & O_ACCMODE) == O_RDONLY;
    EXPECT_EQ(::fcntl(owned.get(), F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK),
              (c.flags & (O_ACCMODE | O_APPEND)) | (nonblocking ? O_NONBLOCK : 0));
    EXPECT_NE(::fcntl(owned.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

// A link loop in the directories above the name says nothing of what stands at it: the open's
// ELOOP is the system's error naming the path, not a refusal of the file nor a name that kept
// changing.
TEST(SegmentOpen, ALinkLoopAboveTheNameIsTheSystemsError) {
  HangGuard guard(30);
  TempDir d;
  ASSERT_EQ(::symlink(d.file("loop").c_str(), d.file("loop").c_str()), 0);
  const std::string name = d.file("loop") + "/codes.bin";
  struct stat st {};
  auto fd = storage::open_segment_file(name, O_RDONLY, st);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().os_code(), ELOOP);
  EXPECT_EQ(fd.error().text(), storage::quoted_path(name) + ": " + IoError::os(ELOOP).text());
}

// A dangling link opened with O_CREAT creates nothing where it points.
TEST(SegmentOpen, ADanglingLinkIsNeverCreatedThrough) {
  TempDir d;
  const std::string outside = d.file("outside");
  ASSERT_EQ(::symlink(outside.c_str(), d.file("wal.bin").c_str()), 0);
  struct stat st {};
  for (int flags : {O_RDWR | O_APPEND | O_CREAT, O_WRONLY | O_CREAT}) {
    auto fd = storage::open_segment_file(d.file("wal.bin"), flags, st, 0666);
    ASSERT_FALSE(fd.ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  }
}

// A lease another process holds (its refusal made here by the seam: EWOULDBLOCK from the
// non-blocking open) is waited for: through the /proc entry of a descriptor that looks at
// the name without opening it, which reaches the very file looked at; or, without /proc (its
// open of the entry fails as if it did not exist), by opening the name again without
// blocking until it opens. What is put at the name meanwhile is taken as it stands then: a
// regular file opened, a link or FIFO refused at once (never waited on).
TEST(SegmentOpen, ALeaseRefusalIsWaitedForWithAndWithoutProc) {
  HangGuard guard(60);
  enum class Put { Nothing, File, Link, Fifo };
  enum class Get { Before, Now, Link, Fifo };  // the file there before, the file there now, a refusal
  struct Case {
    const char* what;
    bool proc;
    Put put;
    uint64_t at;  // before which open (OpenRead, counted from the refused one) it is put there
    Get get;
    uint64_t opens;
  };
  // With /proc: 1 the refused open, 2 the look (O_PATH), 3 the open through /proc. Without:
  // 1, 2, 3 (not found), 4 the name again (refused once more), 5 the name again.
  const Case cases[] = {
      {"/proc", true, Put::Nothing, 0, Get::Before, 3},
      {"/proc, a file renamed over it before the look", true, Put::File, 2, Get::Now, 3},
      {"/proc, a file renamed over it after the look", true, Put::File, 3, Get::Before, 3},
      {"/proc, a link before the look", true, Put::Link, 2, Get::Link, 2},
      {"/proc, a FIFO before the look", true, Put::Fifo, 2, Get::Fifo, 2},
      {"/proc, a FIFO after the look", true, Put::Fifo, 3, Get::Before, 3},
      {"no /proc", false, Put::Nothing, 0, Get::Before, 5},
      {"no /proc, a file renamed over it", false, Put::File, 5, Get::Now, 5},
      {"no /proc, a link", false, Put::Link, 5, Get::Link, 5},
      {"no /proc, a FIFO", false, Put::Fifo, 5, Get::Fifo, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string name = d.file("manifest.bin");
    const std::string outside = d.file("outside");
    tandrel_test::write_all(name, kContent);
    tandrel_test::write_all(outside, kContent);
    struct stat before {};
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    struct stat st {};
    Result<int> fd = -1;
    {
      fo::ScopedFaults f(fo::Fault{fo::Op::OpenRead, 1, fo::Action::Errno, EWOULDBLOCK});
      if (!c.proc) {
        fo::hide_proc(true);
        fo::arm(fo::Fault{fo::Op::OpenRead, 4, fo::Action::Errno, EWOULDBLOCK});
      }
      if (c.put != Put::Nothing) {
        fo::arm_hook(fo::Op::OpenRead, c.at, [&] {
          ASSERT_EQ(::rename(name.c_str(), d.file("aside").c_str()), 0);
          if (c.put == Put::File) tandrel_test::write_all(name, kContent);
          if (c.put == Put::Link) {
            ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0);
          }
          if (c.put == Put::Fifo) {
            ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
          }
        });
      }
      fd = storage::open_segment_file(name, O_RDONLY, st);
      EXPECT_EQ(fo::calls(fo::Op::OpenRead), c.opens);
      EXPECT_EQ(fo::calls(fo::Op::OpenWrite), 0u);
    }
    if (c.get == Get::Link || c.get == Get::Fifo) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().text(), storage::quoted_path(name) + " is not a regular file (a " +
                                       (c.get == Get::Link ? "symbolic link" : "FIFO") + " stands there)");
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    fo::Fd owned(fd.value());
    struct stat now {};
    ASSERT_EQ(::lstat(name.c_str(), &now), 0);
    EXPECT_EQ(storage::file_id_of(st), storage::file_id_of(c.get == Get::Before ? before : now));
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// An open interrupted by a signal is resumed: the open of the name, and the open through /proc
// that waits for a lease to be given back.
TEST(SegmentOpen, AnInterruptedOpenIsResumed) {
  struct Case {
    const char* what;
    std::vector<fo::Fault> faults;
    uint64_t opens;
  };
  const Case cases[] = {
      {"the open of the name", {fo::Fault{fo::Op::OpenRead, 1, fo::Action::Errno, EINTR, 2}}, 3},
      // 1 refused for a lease, 2 the look, 3 and 4 the open through /proc.
      {"the wait for a lease",
       {fo::Fault{fo::Op::OpenRead, 1, fo::Action::Errno, EWOULDBLOCK},
        fo::Fault{fo::Op::OpenRead, 3, fo::Action::Errno, EINTR}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    tandrel_test::write_all(d.file("codes.bin"), kContent);
    fo::ScopedFaults f;
    for (const fo::Fault& fault : c.faults) fo::arm(fault);
    struct stat st {};
    auto fd = storage::open_segment_file(d.file("codes.bin"), O_RDONLY, st);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    fo::Fd owned(fd.value());
    EXPECT_EQ(fo::calls(fo::Op::OpenRead), c.opens);
  }
}

}  // namespace
