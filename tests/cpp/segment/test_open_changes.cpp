// An open whose directory changes under it: a directory swapped in (a compaction, rebuild or
// build) or a checkpoint replacing the control files, at every read of the open, is opened
// again whole; a second change is an I/O error saying so, never a "corrupt index" text; and
// the failures of the open that say nothing about the files keep their kind and name the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/json.hpp"
#include "ivf_rabitq/live/delta.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/framed.hpp"
#include "support/segment_fixture.hpp"

using namespace ivf_rabitq;
using index::IvfIndex;
using tandrel_test::SegmentSpec;
using tandrel_test::TempDir;
namespace fo = fileops;
namespace fs = std::filesystem;

namespace {

// n main rows "{prefix}0".. with metadata and sparse terms, a checkpointed delta of `delta`
// rows and tombstones.
SegmentSpec spec_of(size_t n, const std::string& prefix, size_t delta, std::vector<uint32_t> tombs) {
  SegmentSpec s;
  s.ids = tandrel_test::make_ids(n, prefix);
  for (size_t i = 0; i < n; ++i) s.metas.push_back("{\"n\":" + std::to_string(i) + ",\"s\":\"v" + std::to_string(i % 3) + "\"}");
  s.sparse.resize(n);
  for (uint32_t i = 0; i < n; ++i) s.sparse[i] = {{i % 3, 0.5f}, {7, 1.0f}};
  std::vector<std::string> ids, metas;
  for (size_t i = 0; i < delta; ++i) {
    ids.push_back(prefix + "d" + std::to_string(i));
    metas.push_back("{\"n\":" + std::to_string(i) + "}");
  }
  s.delta = tandrel_test::make_delta(s, ids, metas);
  s.tombstones = std::move(tombs);
  return s;
}

void copy_tree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// Read-only opens (OpenRead calls) of one quiet open of dir.
uint64_t reads_of_an_open(const std::string& dir) {
  fo::set_counting(true);
  auto r = IvfIndex::open_with_skip(dir, std::nullopt);
  const uint64_t n = fo::calls(fo::Op::OpenRead);
  fo::disarm_all();
  EXPECT_TRUE(r.ok()) << r.error().text();
  return n;
}

// What a swap does: the live directory moved aside, the staged one renamed into its place.
void swap_in(const std::string& dir, const std::string& staged) {
  fs::remove_all(dir + ".old");
  ASSERT_EQ(std::rename(dir.c_str(), (dir + ".old").c_str()), 0);
  ASSERT_EQ(std::rename(staged.c_str(), dir.c_str()), 0);
}

// What a checkpoint does to the control files, in its order: deleted.bin, delta.bin and
// generation of `later` renamed over those of dir, then wal.bin emptied through a rename.
void checkpoint_into(const std::string& dir, const std::string& later) {
  for (const char* name : {"deleted.bin", "delta.bin", "generation"}) {
    fs::copy_file(later + "/" + name, dir + "/" + name + ".writing.tmp", fs::copy_options::overwrite_existing);
    ASSERT_EQ(std::rename((dir + "/" + name + ".writing.tmp").c_str(), (dir + "/" + name).c_str()), 0);
  }
  ASSERT_TRUE(storage::write_bytes(dir + "/wal.bin", std::span<const uint8_t>()).ok());
}

std::string changed_text(const std::string& dir) {
  return "segment at " + storage::quoted_path(dir) +
         " changed while it was being opened (another process swapped in a new segment or checkpointed it "
         "meanwhile); nothing was found damaged \u2014 retry the open";
}

struct Fixture {
  TempDir root;
  std::string seg = root.path() + "/seg";
  std::string a = root.path() + "/a";  // the segment before the change
  std::string b = root.path() + "/b";  // after it: another segment, or a later checkpoint
};

}  // namespace

TEST(OpenChanges, ADirectorySwappedInAtAnyReadIsOpenedAgainWhole) {
  Fixture f;
  tandrel_test::write_segment(f.a, spec_of(10, "a", 2, {1, 11}));
  tandrel_test::write_segment(f.b, spec_of(14, "b", 1, {3}));
  copy_tree(f.a, f.seg);
  const uint64_t reads = reads_of_an_open(f.seg);
  ASSERT_GE(reads, 12u);
  for (uint64_t k = 1; k <= reads; ++k) {
    SCOPED_TRACE(k);
    copy_tree(f.a, f.seg);
    copy_tree(f.b, f.root.path() + "/staged");
    const uint64_t opens = index::OPEN_COUNT.load();
    fo::ScopedFaults faults;
    fo::arm_hook(fo::Op::OpenRead, k, [&] { swap_in(f.seg, f.root.path() + "/staged"); });
    testing::internal::CaptureStderr();
    auto r = IvfIndex::open_with_skip(f.seg, std::nullopt);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().text();
    // All of b: its rows, its delta, its tombstones.
    EXPECT_EQ((*r)->manifest.n, 14u);
    EXPECT_EQ((*r)->locks().delta.read()->ids, (std::vector<std::string>{"bd0"}));
    EXPECT_EQ((*r)->locks().tombstones.read()->to_vector(), (std::vector<uint32_t>{3}));
    EXPECT_TRUE((*r)->slot_of("b13").has_value());
    EXPECT_FALSE((*r)->slot_of("a1").has_value());
    EXPECT_EQ(index::OPEN_COUNT.load(), opens + 1);  // one call of the open
  }
}

TEST(OpenChanges, ACheckpointAtAnyReadIsOpenedAgainWhole) {
  Fixture f;
  // The same main rows, checkpointed twice: a delta of two rows and tombstones {1, 11}, then a
  // delta of three rows and tombstones {2, 10, 12}.
  tandrel_test::write_segment(f.a, spec_of(10, "r", 2, {1, 11}));
  tandrel_test::write_segment(f.b, spec_of(10, "r", 3, {2, 10, 12}));
  ASSERT_TRUE(storage::write_generation(f.b, 1).ok());
  copy_tree(f.a, f.seg);
  const uint64_t reads = reads_of_an_open(f.seg);
  for (uint64_t k = 1; k <= reads; ++k) {
    SCOPED_TRACE(k);
    copy_tree(f.a, f.seg);
    fo::ScopedFaults faults;
    fo::arm_hook(fo::Op::OpenRead, k, [&] { checkpoint_into(f.seg, f.b); });
    auto r = IvfIndex::open_with_skip(f.seg, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)->locks().delta.read()->ids, (std::vector<std::string>{"rd0", "rd1", "rd2"}));
    EXPECT_EQ((*r)->locks().tombstones.read()->to_vector(), (std::vector<uint32_t>{2, 10, 12}));
  }
}

TEST(OpenChanges, AChangeWhileTheOpenReadsAgainIsAnIoErrorSayingSo) {
  Fixture f;
  tandrel_test::write_segment(f.a, spec_of(10, "a", 2, {1, 11}));
  tandrel_test::write_segment(f.b, spec_of(14, "b", 1, {3}));
  const uint64_t reads_b = reads_of_an_open(f.b);
  copy_tree(f.a, f.seg);
  copy_tree(f.b, f.root.path() + "/staged");
  fo::ScopedFaults faults;
  // b swapped in before the first read: the first pass reads b whole, but the directory is not
  // the one it began with; a swaps back in at the second read of the pass that follows.
  fo::arm_hook(fo::Op::OpenRead, 1, [&] { swap_in(f.seg, f.root.path() + "/staged"); });
  fo::arm_hook(fo::Op::OpenRead, reads_b + 2, [&] {
    copy_tree(f.a, f.root.path() + "/staged");
    swap_in(f.seg, f.root.path() + "/staged");
  });
  testing::internal::CaptureStderr();
  auto r = IvfIndex::open_with_skip(f.seg, std::nullopt);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().text(), changed_text(f.seg));
  // A quiet directory opens again.
  fo::disarm_all();
  EXPECT_TRUE(IvfIndex::open_with_skip(f.seg, std::nullopt).ok());
}

TEST(OpenChanges, FailuresThatSayNothingOfTheFilesKeepTheirKindAndNameTheFile) {
  // Every read-only open, read and status query of the open fails in turn; the open fails
  // with an error of the system's kind whose text begins with the path of the file it was
  // reading (quoted), never "corrupt index", and the directory is left as it was. (A read that
  // reports nothing where the file ends anyway changes nothing.)
  Fixture f;
  tandrel_test::write_segment(f.seg, spec_of(10, "a", 2, {1, 11}));
  {
    auto r = IvfIndex::open_with_skip(f.seg, std::nullopt);
    ASSERT_TRUE(r.ok());
    json::Value meta;
    ASSERT_TRUE(live::add_logged(**r, "w", std::vector<float>(8, 0.25f), meta, "null", {}).ok());
  }
  struct Case {
    fo::Op op;
    fo::Action action;
    int err;
    ErrorKind kind;
    std::string what;  // the text after the path and ": "
    bool at_end_is_fine = false;  // a read reporting nothing where the file ends anyway
  };
  const Case cases[] = {
      {fo::Op::OpenRead, fo::Action::Errno, EMFILE, ErrorKind::Other, IoError::os(EMFILE).text()},
      {fo::Op::OpenRead, fo::Action::Errno, ENFILE, ErrorKind::Other, IoError::os(ENFILE).text()},
      {fo::Op::OpenRead, fo::Action::Errno, ENOMEM, ErrorKind::OutOfMemory, IoError::os(ENOMEM).text()},
      {fo::Op::Read, fo::Action::Errno, EAGAIN, ErrorKind::WouldBlock, IoError::os(EAGAIN).text()},
      {fo::Op::Read, fo::Action::ZeroWrite, 0, ErrorKind::UnexpectedEof, "read ended after 0 of the ", true},
      {fo::Op::Stat, fo::Action::Errno, ENOMEM, ErrorKind::OutOfMemory, IoError::os(ENOMEM).text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fo::op_name(c.op)) + " " + c.what);
    fo::set_counting(true);
    ASSERT_TRUE(IvfIndex::open_with_skip(f.seg, std::nullopt).ok());
    const uint64_t calls = fo::calls(c.op);
    fo::disarm_all();
    ASSERT_GE(calls, 1u);
    for (uint64_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE(k);
      fo::ScopedFaults faults(fo::Fault{c.op, k, c.action, c.err, 1});
      auto r = IvfIndex::open_with_skip(f.seg, std::nullopt);
      if (r.ok() && c.at_end_is_fine) continue;
      ASSERT_FALSE(r.ok());
      const std::string& text = r.error().text();
      EXPECT_EQ(r.error().kind(), c.kind) << text;
      // A file of the segment, or the directory itself (its status, taken before and after
      // the reads to tell whether it changed meanwhile).
      EXPECT_TRUE(text.rfind("\"" + f.seg + "/", 0) == 0 || text.rfind(storage::quoted_path(f.seg) + ": ", 0) == 0)
          << text;
      const size_t colon = text.find(": ");
      ASSERT_NE(colon, std::string::npos) << text;
      EXPECT_EQ(text.find('/', colon), std::string::npos) << text;  // one file named, then the failure
      EXPECT_EQ(text.substr(colon + 2, c.what.size()), c.what) << text;
    }
  }
  auto r = IvfIndex::open_with_skip(f.seg, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->slot_of("w").has_value());
}
