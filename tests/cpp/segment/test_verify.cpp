// Open-time checksum verification: which recorded files are checked, the byte budget and
// its environment variable, the order of reports, unsafe recorded names, and the failures
// that are not damage (a file changed under the pass, a transient failure).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/segment/verify.hpp"
#include "support/segment_fixture.hpp"

using namespace ivf_rabitq;
using segment::verify_files_under;
using tandrel_test::TempDir;

namespace {

const uint64_t kDefault = 67108864;

void put_file(const TempDir& d, const std::string& name, const std::string& content) {
  tandrel_test::write_all(d.file(name), std::vector<uint8_t>(content.begin(), content.end()));
}

uint32_t crc_of(const std::string& s) { return storage::crc32(s.data(), s.size()); }

std::string mismatch(const std::string& name, uint32_t got, uint32_t want) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "(got %08x, want %08x)", got, want);
  return "corrupt index: " + name + " content CRC mismatch " + buf +
         " \u2014 at-rest bit-rot; refusing to serve wrong results";
}

}  // namespace

TEST(VerifyBudget, EnvironmentValueTable) {
  struct Case {
    const char* value;  // nullptr: unset
    uint64_t budget;
  };
  const Case cases[] = {
      {nullptr, kDefault},
      {"1024", 1024},
      {" +1024 ", 1024},
      {"\t\n+1024\r\n", 1024},
      {"\xC2\xA0" "42\xE3\x80\x80", 42},  // Unicode white space (U+00A0, U+3000) is trimmed
      {"0", 0},
      {"+0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", kDefault},
      {"99999999999999999999999", kDefault},
      {"1e6", kDefault},
      {"-5", kDefault},
      {"", kDefault},
      {"   ", kDefault},
      {"+", kDefault},
      {"++1", kDefault},
      {"1 2", kDefault},
      {"0x10", kDefault},
      {"12abc", kDefault},
      {"\xFF" "12", kDefault},  // not UTF-8
      {"\xEF\xBC\x91", kDefault},  // a full-width digit is not an ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment::parse_verify_budget(c.value), c.budget) << (c.value ? c.value : "(unset)");
  }
}

TEST(VerifyBudget, ReadOnceAndLatched) {
  // read_env follows the environment; verify_open_budget keeps its first value.
  ASSERT_EQ(::setenv("TANDREL_VERIFY_MAX_BYTES", " 4096 ", 1), 0);
  EXPECT_EQ(segment::read_env(), 4096u);
  const uint64_t first = segment::verify_open_budget();
  ASSERT_EQ(::setenv("TANDREL_VERIFY_MAX_BYTES", "12", 1), 0);
  EXPECT_EQ(segment::read_env(), 12u);
  EXPECT_EQ(segment::verify_open_budget(), first);
  ASSERT_EQ(::unsetenv("TANDREL_VERIFY_MAX_BYTES"), 0);
  EXPECT_EQ(segment::read_env(), kDefault);
  EXPECT_EQ(segment::verify_open_budget(), first);
}

TEST(Verify, SelectedNamesAndBudgetRule) {
  TempDir d;
  put_file(d, "codes.bin", std::string(100, 'c'));
  put_file(d, "meta.bin", "damaged");
  put_file(d, "num_anything", "n");
  storage::FileCrcs t;
  t["codes.bin"] = crc_of(std::string(100, 'c'));
  t["meta.bin"] = 1;       // not verified at open
  t["idhash.bin"] = 1;     // not verified (and missing)
  t["num_anything"] = 2;  // the prefix alone selects it
  EXPECT_EQ(verify_files_under(d.path(), {}, 0).ok(), true);
  {
    auto r = verify_files_under(d.path(), t, kDefault);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().text(), mismatch("num_anything", crc_of("n"), 2));
  }
  t["num_anything"] = crc_of("n");
  EXPECT_TRUE(verify_files_under(d.path(), t, kDefault).ok());

  // A file whose length equals the budget is verified; a longer one is skipped.
  t["codes.bin"] = 7;
  {
    auto r = verify_files_under(d.path(), t, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), mismatch("codes.bin", crc_of(std::string(100, 'c')), 7));
  }
  EXPECT_TRUE(verify_files_under(d.path(), t, 99).ok());

  // Budget 0 verifies only empty files, whose CRC is 0.
  put_file(d, "str_0.bin", "");
  t["str_0.bin"] = 5;
  {
    auto r = verify_files_under(d.path(), t, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), mismatch("str_0.bin", 0, 5));
  }
  t["str_0.bin"] = 0;
  EXPECT_TRUE(verify_files_under(d.path(), t, 0).ok());

  // A selected file that is missing fails whatever the budget.
  t["codes.bin"] = crc_of(std::string(100, 'c'));
  t["ids.bin"] = 0;
  for (uint64_t budget : {uint64_t{0}, kDefault}) {
    auto r = verify_files_under(d.path(), t, budget);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "corrupt index: recorded file ids.bin is unreadable (" + IoError::os(ENOENT).text() + ")");
  }
}

TEST(Verify, FirstDamagedNameInByteOrderIsReported) {
  TempDir d;
  storage::FileCrcs t;
  for (const char* f : {"str_1.bin", "orig.bin", "metas.bin", "codes.bin", "num_0.bin", "origscale.bin"}) {
    put_file(d, f, f);
    t[f] = crc_of(f) ^ 1;  // every one damaged
  }
  for (const char* first : {"codes.bin", "metas.bin", "num_0.bin", "orig.bin", "origscale.bin", "str_1.bin"}) {
    auto r = verify_files_under(d.path(), t, kDefault);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), mismatch(first, crc_of(first), crc_of(first) ^ 1));
    t[first] = crc_of(first);  // repair it; the next name in byte order is reported next
  }
  EXPECT_TRUE(verify_files_under(d.path(), t, kDefault).ok());
}

TEST(Verify, UnsafeRecordedNamesAndFileTypes) {
  TempDir outer;
  const std::string seg = outer.file("seg");
  std::filesystem::create_directory(seg);
  put_file(outer, "secret", "s");
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"num_/../../secret", [] {}, "corrupt index: recorded file num_/../../secret is unreadable (not a plain file name)"},
      {"str_/x", [] {}, "corrupt index: recorded file str_/x is unreadable (not a plain file name)"},
      {std::string("num_\0x", 6), [] {}, "corrupt index: recorded file " + std::string("num_\0x", 6) +
                                             " is unreadable (not a plain file name)"},
      // A symbolic link in place of a data file is not followed.
      {"codes.bin", [&] { ASSERT_EQ(::symlink(outer.file("secret").c_str(), (seg + "/codes.bin").c_str()), 0); },
       "corrupt index: codes.bin unreadable (" + storage::quoted_path(seg + "/codes.bin") +
           " is not a regular file (a symbolic link stands there))"},
      // A FIFO must not hang the open.
      {"str_9.bin", [&] { ASSERT_EQ(::mkfifo((seg + "/str_9.bin").c_str(), 0600), 0); },
       "corrupt index: str_9.bin unreadable (" + storage::quoted_path(seg + "/str_9.bin") +
           " is not a regular file (a FIFO stands there))"},
      {"num_7.bin", [&] { std::filesystem::create_directory(seg + "/num_7.bin"); },
       "corrupt index: num_7.bin unreadable (" + IoError::os(EISDIR).text() + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    c.setup();
    storage::FileCrcs t{{c.name, 0}};
    auto r = verify_files_under(seg, t, kDefault);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Names that are not selected are never touched, whatever they hold.
  storage::FileCrcs t{{"../../secret", 0}, {"/etc/passwd", 0}, {".", 0}};
  EXPECT_TRUE(verify_files_under(seg, t, kDefault).ok());
}

TEST(Verify, OpenRefusesDamageWithinBudgetOnly) {
  // The open verifies last, with the process budget: a flipped byte in a small recorded bulk
  // file is refused, a flipped byte in meta.bin (recorded, but not checked at open) is not.
  TempDir d;
  tandrel_test::SegmentSpec s;
  s.ids = tandrel_test::make_ids(8);
  s.metas.assign(8, "{\"k\":1}");
  tandrel_test::write_segment(d.path(), s);
  auto meta = tandrel_test::read_all(d.file("meta.bin"));
  meta[0] ^= 1;
  tandrel_test::write_all(d.file("meta.bin"), meta);
  ASSERT_TRUE(index::IvfIndex::open_with_skip(d.path(), std::nullopt).ok());
  if (segment::verify_open_budget() < 64) GTEST_SKIP() << "budget below the file size";
  auto orig = tandrel_test::read_all(d.file("orig.bin"));
  orig[3] ^= 1;
  tandrel_test::write_all(d.file("orig.bin"), orig);
  auto r = index::IvfIndex::open_with_skip(d.path(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("corrupt index: orig.bin content CRC mismatch"), std::string::npos);
}

TEST(Verify, FailuresThatSayNothingOfTheBytesAreIoErrorsNamingTheFile) {
  // Damage is what the bytes say. A file that is no longer the one the open mapped, a read cut
  // short under the pass, a transient failure and the system refusing a call are I/O errors
  // naming the file, whatever the file's content; only a file read whole on a quiet directory
  // can be bit-rot.
  const std::string content(300, 'c');
  const uint32_t crc = crc_of(content);
  namespace fo = fileops;
  struct Case {
    const char* what;
    uint64_t held;                                          // 0: the length is not held
    std::function<void(const std::string& path)> meanwhile;  // run before the pass
    ErrorKind kind;
    std::function<std::string(const std::string& path)> text;
  };
  const std::vector<Case> cases = {
      {"another length than mapped", 200, [](const std::string&) {}, ErrorKind::Other,
       [](const std::string& p) {
         return storage::quoted_path(p) + " is 300 bytes, not the 200 bytes the open mapped"
                ": the file changed while the segment was being read";
       }},
      {"gone since it was mapped", 300, [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
       ErrorKind::Other,
       [](const std::string& p) {
         return storage::quoted_path(p) + " is gone, not the 300 bytes the open mapped"
                ": the file changed while the segment was being read";
       }},
      {"cut short while it is read", 300,
       [](const std::string& p) {
         // After the pass opened the file and took its length, before its first read.
         fo::arm_hook(fo::Op::Read, 1, [p] { ASSERT_EQ(::truncate(p.c_str(), 100), 0); });
       },
       ErrorKind::UnexpectedEof, [](const std::string& p) {
         return storage::quoted_path(p) + ": read ended after 100 of the 300 bytes the file holds";
       }},
      {"its status query short of memory", 300,
       [](const std::string&) { fo::arm({fo::Op::Stat, 1, fo::Action::Errno, ENOMEM, 1}); }, ErrorKind::OutOfMemory,
       [](const std::string& p) { return storage::quoted_path(p) + ": " + IoError::os(ENOMEM).text(); }},
      {"its read short of memory", 0,
       [](const std::string&) { fo::arm({fo::Op::Read, 1, fo::Action::Errno, ENOMEM, 1}); }, ErrorKind::OutOfMemory,
       [](const std::string& p) { return storage::quoted_path(p) + ": " + IoError::os(ENOMEM).text(); }},
      {"its open short of descriptors", 0,
       [](const std::string&) { fo::arm({fo::Op::OpenRead, 1, fo::Action::Errno, EMFILE, 1}); }, ErrorKind::Other,
       [](const std::string& p) { return storage::quoted_path(p) + ": " + IoError::os(EMFILE).text(); }},
      // The system refusing the status query, the open or a read: its error, of its kind.
      {"a read error of the device", 300,
       [](const std::string&) { fo::arm({fo::Op::Read, 1, fo::Action::Errno, EIO, 1}); }, ErrorKind::Other,
       [](const std::string& p) { return storage::quoted_path(p) + ": " + IoError::os(EIO).text(); }},
      {"its status query refused", 300,
       [](const std::string&) { fo::arm({fo::Op::Stat, 1, fo::Action::Errno, EACCES, 1}); },
       ErrorKind::PermissionDenied,
       [](const std::string& p) { return storage::quoted_path(p) + ": " + IoError::os(EACCES).text(); }},
      {"its open refused", 0, [](const std::string&) { fo::arm({fo::Op::OpenRead, 1, fo::Action::Errno, EPERM, 1}); },
       ErrorKind::PermissionDenied,
       [](const std::string& p) { return storage::quoted_path(p) + ": " + IoError::os(EPERM).text(); }},
      // A missing file that was not mapped is damage: crcs.bin lists the files its writer wrote.
      {"missing and not mapped", 0, [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
       ErrorKind::InvalidData,
       [](const std::string&) { return "corrupt index: recorded file codes.bin is unreadable (" + IoError::os(ENOENT).text() + ")"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    put_file(d, "codes.bin", content);
    const std::string path = d.file("codes.bin");
    const storage::FileCrcs t{{"codes.bin", crc}};
    segment::HeldLengths held;
    if (c.held != 0) held.emplace("codes.bin", c.held);
    fo::ScopedFaults faults;
    c.meanwhile(path);
    auto r = verify_files_under(d.path(), t, kDefault, false, c.held != 0 ? &held : nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text(path));
  }
}
