// The one open of segment files (storage::open_segment_file): what stands at the name decides,
// looked at without opening it; a regular file is opened for real (the very file looked at),
// anything else is refused at once naming the path, a missing file is NotFound or created new;
// without /proc the name is opened again without following a link and kept only when it is
// the file looked at; an interrupted open is resumed.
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
      {"missing, created", none, O_RDWR | O_APPEND | O_CREAT, "", ErrorKind::Other, 0},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string name = d.file("delta.bin");
    const std::string outside = d.file("outside");
    c.make(name, outside);
    struct stat st {};
    auto fd = storage::open_segment_file(name, c.flags, st, 0666);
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
    EXPECT_EQ(::fcntl(owned.get(), F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK), c.flags & (O_ACCMODE | O_APPEND));
    EXPECT_NE(::fcntl(owned.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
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

// Without /proc (its open of the descriptor's entry fails as if it did not exist) the name is
// opened again, never following a link, and the descriptor kept only when it is the regular
// file looked at: a file renamed over the name in between is looked at anew, a link put there
// in between is refused.
TEST(SegmentOpen, WithoutProcTheNameIsOpenedAgainWithoutFollowingALink) {
  enum class Meanwhile { Nothing, Replaced, Linked };
  for (const Meanwhile m : {Meanwhile::Nothing, Meanwhile::Replaced, Meanwhile::Linked}) {
    SCOPED_TRACE(static_cast<int>(m));
    TempDir d;
    const std::string name = d.file("manifest.bin");
    const std::string outside = d.file("outside");
    tandrel_test::write_all(name, kContent);
    tandrel_test::write_all(outside, kContent);
    struct stat before {};
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    fo::set_replace_target(name);
    struct stat st {};
    Result<int> fd = -1;
    {
      // OpenWrite 1 is the open through /proc; 2 the open of the name again.
      fo::ScopedFaults f(fo::Fault{fo::Op::OpenWrite, 1, fo::Action::Errno, ENOENT});
      if (m == Meanwhile::Replaced) fo::arm(fo::Fault{fo::Op::OpenWrite, 2, fo::Action::Replace});
      if (m == Meanwhile::Linked) {
        fo::arm_hook(fo::Op::OpenWrite, 2, [&] {
          ASSERT_EQ(::unlink(name.c_str()), 0);
          ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0);
        });
      }
      fd = storage::open_segment_file(name, O_RDWR | O_APPEND, st);
      fo::set_replace_target("");
      if (m == Meanwhile::Linked) {
        ASSERT_FALSE(fd.ok());
        EXPECT_EQ(fd.error().text(),
                  storage::quoted_path(name) + " is not a regular file (a symbolic link stands there)");
        continue;
      }
      EXPECT_EQ(fo::calls(fo::Op::OpenWrite), m == Meanwhile::Replaced ? 3u : 2u);
    }
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    fo::Fd owned(fd.value());
    struct stat at {};
    ASSERT_EQ(::stat(name.c_str(), &at), 0);
    EXPECT_EQ(storage::file_id_of(st), storage::file_id_of(at));  // the file at the name now
    EXPECT_EQ(storage::file_id_of(st) == storage::file_id_of(before), m == Meanwhile::Nothing);
  }
}

// An open that waits (for a lease to be given back) and is interrupted by a signal is resumed.
TEST(SegmentOpen, AnInterruptedOpenIsResumed) {
  TempDir d;
  tandrel_test::write_all(d.file("codes.bin"), kContent);
  fo::ScopedFaults f(fo::Fault{fo::Op::OpenWrite, 1, fo::Action::Errno, EINTR, 2});
  struct stat st {};
  auto fd = storage::open_segment_file(d.file("codes.bin"), O_WRONLY, st);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  fo::Fd owned(fd.value());
  EXPECT_EQ(fo::calls(fo::Op::OpenWrite), 3u);
}

}  // namespace
