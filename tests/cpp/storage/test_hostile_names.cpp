// Names the storage layer writes are never followed nor waited on, and the readers of segment
// files never follow a link: a symbolic link (to a file outside, or to nothing), a hard link
// to a file outside or a FIFO at the temporary of an atomic replacement, at the record's own
// temporary, or at a streamed file's name is removed as a name and a new file made; a
// directory there, an entry put back between the removal and the creation, and a removal that
// fails are errors naming the path; nothing outside is written or created.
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
#include "ivf_rabitq/storage/mmap.hpp"
#include "ivf_rabitq/storage/segment_writer.hpp"
#include "support/segment_fixture.hpp"

namespace {

using namespace ivf_rabitq;
using tandrel_test::HangGuard;
using tandrel_test::TempDir;
namespace fo = ivf_rabitq::fileops;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const Bytes kOutside = {'o', 'u', 't', 's', 'i', 'd', 'e'};
const Bytes kNew = {'n', 'e', 'w', '!'};
const Bytes kOld = {'o', 'l', 'd'};

bool is_regular_no_follow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A writer of one file of `dir`: the name it writes through (the temporary, or the streamed
// file's own name), and the write of kNew to the target.
struct Writer {
  const char* what;
  const char* target;
  const char* written;  // the name created for writing
  std::function<Status(const std::string& dir)> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> w = {
      {"write_bytes", "manifest.bin", "manifest.writing.tmp",
       [](const std::string& dir) { return storage::write_bytes(dir + "/manifest.bin", kNew); }},
      {"write_bytes_through", "idx.swap", "idx.swap.writing.tmp",
       [](const std::string& dir) {
         return storage::write_bytes_through(dir + "/idx.swap", dir + "/idx.swap.writing.tmp",
                                             std::string_view(reinterpret_cast<const char*>(kNew.data()), kNew.size()));
       }},
      {"StreamFile", "codes.bin", "codes.bin",
       [](const std::string& dir) -> Status {
         TANDREL_ASSIGN(storage::StreamFile f, storage::StreamFile::create(dir + "/codes.bin"));
         TANDREL_TRY(f.append(kNew.data(), kNew.size()));
         return f.finish();
       }},
  };
  return w;
}

// What is put at the written name: each makes its entry pointing at (or sharing) `outside`.
struct Entry {
  const char* what;
  std::function<void(const std::string& name, const std::string& outside)> make;
  bool outside_exists;  // whether `outside` is a file before the write
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> e = {
      {"symlink to a file outside",
       [](const std::string& n, const std::string& o) {
         tandrel_test::write_all(o, kOutside);
         ASSERT_EQ(::symlink(o.c_str(), n.c_str()), 0);
       },
       true},
      {"dangling symlink",
       [](const std::string& n, const std::string& o) { ASSERT_EQ(::symlink(o.c_str(), n.c_str()), 0); }, false},
      {"hard link to a file outside",
       [](const std::string& n, const std::string& o) {
         tandrel_test::write_all(o, kOutside);
         ASSERT_EQ(::link(o.c_str(), n.c_str()), 0);
       },
       true},
      {"fifo", [](const std::string& n, const std::string&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }, false},
  };
  return e;
}

TEST(HostileNames, AnEntryAtAWrittenNameIsReplacedNeverFollowed) {
  HangGuard guard(60);
  for (const Writer& w : writers()) {
    for (const Entry& e : entries()) {
      SCOPED_TRACE(std::string(w.what) + ", " + e.what);
      TempDir t;
      const std::string dir = t.file("seg");
      ASSERT_TRUE(fs::create_directory(dir));
      const std::string outside = t.file("outside");
      e.make(dir + "/" + w.written, outside);
      const Status st = w.write(dir);
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_TRUE(is_regular_no_follow(dir + "/" + w.target));
      EXPECT_EQ(tandrel_test::read_all(dir + "/" + w.target), kNew);
      if (e.outside_exists) {
        EXPECT_EQ(tandrel_test::read_all(outside), kOutside);
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
      }
      // A temporary is gone with its rename: nothing but the target is left.
      std::vector<std::string> names;
      for (const auto& d : fs::directory_iterator(dir)) names.push_back(d.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{w.target});
    }
  }
}

// What stays in the way fails the write with the error naming the written name, with the
// errno's kind; the target and whatever stands at the name are left as they are, and
// nothing outside is written.
TEST(HostileNames, WhatStaysInTheWayIsAnErrorNamingThePath) {
  HangGuard guard(60);
  struct Case {
    const char* what;
    std::function<void(const std::string& name, const std::string& outside)> setup;
    int err;
  };
  const std::vector<Case> cases = {
      {"a directory at the name",
       [](const std::string& n, const std::string&) { ASSERT_EQ(::mkdir(n.c_str(), 0700), 0); }, EISDIR},
      {"a link put there between the removal and the creation",
       [](const std::string& n, const std::string& o) {
         tandrel_test::write_all(o, kOutside);
         fo::arm_hook(fo::Op::OpenWrite, 1, [n, o] { ASSERT_EQ(::symlink(o.c_str(), n.c_str()), 0); });
       },
       EEXIST},
      {"a FIFO put there between the removal and the creation",
       [](const std::string& n, const std::string&) {
         fo::arm_hook(fo::Op::OpenWrite, 1, [n] { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); });
       },
       EEXIST},
      {"a leftover whose removal fails",
       [](const std::string& n, const std::string&) {
         tandrel_test::write_all(n, kOld);
         fo::arm(fo::Fault{fo::Op::Unlink, 1, fo::Action::Errno, EACCES, 1});
       },
       EACCES},
  };
  for (const Writer& w : writers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.what) + ", " + c.what);
      TempDir t;
      const std::string dir = t.file("seg");
      ASSERT_TRUE(fs::create_directory(dir));
      const std::string outside = t.file("outside");
      const std::string name = dir + "/" + w.written;
      Status st;
      {
        fo::ScopedFaults faults;
        c.setup(name, outside);
        st = w.write(dir);
      }
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), kind_from_errno(c.err));
      EXPECT_EQ(st.error().text(), storage::quoted_path(name) + ": " + IoError::os(c.err).text());
      EXPECT_TRUE(fs::exists(fs::symlink_status(name)));  // not the write's own: left there
      if (std::string(w.target) != w.written) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + w.target)));
      }
      if (fs::exists(outside)) {
        EXPECT_EQ(tandrel_test::read_all(outside), kOutside);
      }
    }
  }
}

// The readers of segment files never follow a symbolic link at the name: a link to a regular
// file outside is refused like a FIFO, naming the path, and the file it points to is not read.
TEST(HostileNames, ReadersRefuseASymbolicLink) {
  TempDir t;
  const std::string outside = t.file("outside");
  tandrel_test::write_all(outside, Bytes(64, 7));
  const std::string link = t.file("codes.bin");
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  const std::string want = storage::quoted_path(link) + " is not a regular file (a symbolic link stands there)";
  struct Reader {
    const char* what;
    std::function<std::optional<IoError>()> read;
  };
  auto error_of = [](auto r) -> std::optional<IoError> {
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  const std::vector<Reader> readers = {
      {"read_file", [&] { return error_of(storage::read_file(link)); }},
      {"crc32_file", [&] { return error_of(storage::crc32_file(link)); }},
      {"open_regular_for_read",
       [&] {
         auto r = storage::open_regular_for_read(link);
         if (r.ok()) ::close(r.value());
         return error_of(std::move(r));
       }},
      {"map, plain", [&] { return error_of(storage::MmapRegion::open_with(link, storage::Residency::Plain)); }},
      {"map, hot", [&] { return error_of(storage::MmapRegion::open_hot(link, storage::HotPolicy{})); }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.what);
    const std::optional<IoError> e = r.read();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::Other);
    EXPECT_EQ(e->text(), want);
  }
}

}  // namespace
