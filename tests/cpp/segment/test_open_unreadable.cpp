// A file of a segment that cannot be read is not a file that is absent. One call of the open
// refused by the system (an open, a status query or a read), or an open answering not-found
// for a file the directory holds: the open fails with the system's error, of its kind, naming
// the file (never "corrupt index", never a change made by another process), or it opens with
// the same answers (idhash.bin alone, whose fallback answers the same, may be dropped).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/json.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/live/delta.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "support/segment_fixture.hpp"

using namespace ivf_rabitq;
using index::IvfIndex;
using tandrel_test::SegmentSpec;
using tandrel_test::TempDir;
namespace fo = fileops;

namespace {

// Ten main rows with typed columns, metadata texts, sparse postings, the id files and
// idhash.bin, a checkpointed delta of two rows, tombstones, and a log holding one add.
void write_full_segment(const TempDir& d) {
  SegmentSpec s;
  s.ids = tandrel_test::make_ids(10);
  for (int i = 0; i < 10; ++i)
    s.metas.push_back("{\"n\":" + std::to_string(i) + ",\"s\":\"v" + std::to_string(i % 3) + "\"}");
  s.sparse.resize(10);
  for (uint32_t i = 0; i < 10; ++i) s.sparse[i] = {{i % 3, 0.5f}, {7, 1.0f}};
  s.delta = tandrel_test::make_delta(s, {"d0", "d1"}, {"{\"n\":1}", "{\"s\":\"v1\"}"});
  s.tombstones = std::vector<uint32_t>{1, 11};
  tandrel_test::write_segment(d.path(), s);
  auto r = IvfIndex::open_with_skip(d.path(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  json::Value meta;
  ASSERT_TRUE(live::add_logged(**r, "w", std::vector<float>(8, 0.25f), meta, "null", {}).ok());
}

std::set<std::string> files_of(const TempDir& d) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) out.insert(e.path().filename().string());
  return out;
}

// What an open answers: the rows, every id's slot, the files it uses.
std::vector<std::string> answers(const IvfIndex& ix) {
  std::vector<std::string> out{std::to_string(ix.live_count()), std::to_string(ix.meta_bin.has_value()),
                               std::to_string(ix.sparse_bin.has_value()), std::to_string(ix.origscale_bin.has_value()),
                               std::to_string(ix.locks().delta.read()->rows())};
  for (const char* id : {"id0", "id1", "id5", "id9", "d0", "d1", "w"}) {
    const auto s = ix.slot_of(id);
    out.push_back(s ? std::to_string(*s) : "-");
  }
  return out;
}

// The file a failure names: its name in the directory, "." for the directory itself, "" when
// the text is not "{quoted path}: {the system's text for err}".
std::string named_file(const TempDir& d, const IoError& e, int err) {
  const std::string tail = ": " + IoError::os(err).text();
  if (e.text() == storage::quoted_path(d.path()) + tail) return ".";
  for (const auto& f : std::filesystem::directory_iterator(d.path())) {
    const std::string name = f.path().filename().string();
    if (e.text() == storage::quoted_path(d.file(name)) + tail) return name;
  }
  return "";
}

}  // namespace

TEST(OpenUnreadable, OneRefusedCallFailsWithTheSystemsErrorNamingTheFile) {
  TempDir d;
  write_full_segment(d);
  std::vector<std::string> want;
  {
    auto r = IvfIndex::open_with_skip(d.path(), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().text();
    want = answers(**r);
  }
  const std::set<std::string> all = files_of(d);
  std::set<std::string> opened = all;
  opened.erase("generation");  // only its status is taken (the open's consistency check)
  // The status queries: the directory and its changing files before and after the reads (the
  // consistency check), then the checksum pass, codes.bin first.
  const std::set<std::string> queried = {".", "manifest.bin", "generation", "deleted.bin", "delta.bin", "wal.bin",
                                         "codes.bin"};
  // The files read rather than mapped, and the checksum pass's reads.
  const std::set<std::string> read = {"format.bin", "manifest.bin", "crcs.bin", "deleted.bin",
                                      "delta.bin",  "wal.bin",      "codes.bin"};
  struct Case {
    fo::Op op;
    int err;
    const std::set<std::string>& must_name;
  };
  const Case cases[] = {
      {fo::Op::OpenRead, EACCES, opened}, {fo::Op::OpenRead, EPERM, opened}, {fo::Op::OpenRead, EIO, opened},
      // Not found for a file the directory holds: it is there, so it could not be read.
      {fo::Op::OpenRead, ENOENT, opened}, {fo::Op::Stat, EACCES, queried},   {fo::Op::Stat, EIO, queried},
      {fo::Op::Read, EIO, read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fo::op_name(c.op)) + " " + IoError::os(c.err).text());
    fo::set_counting(true);
    ASSERT_TRUE(IvfIndex::open_with_skip(d.path(), std::nullopt).ok());
    const uint64_t calls = fo::calls(c.op);
    fo::disarm_all();
    std::set<std::string> named;
    int opens = 0;
    for (uint64_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE(k);
      fo::ScopedFaults faults(fo::Fault{c.op, k, fo::Action::Errno, c.err, 1});
      auto r = IvfIndex::open_with_skip(d.path(), std::nullopt);
      if (r.ok()) {
        ++opens;
        EXPECT_EQ(answers(**r), want);
        // The one file the open may do without.
        EXPECT_FALSE((*r)->idhash_bin);
        continue;
      }
      EXPECT_EQ(r.error().kind(), kind_from_errno(c.err)) << r.error().text();
      const std::string name = named_file(d, r.error(), c.err);
      EXPECT_NE(name, "") << r.error().text();
      named.insert(name);
    }
    // Only the mapping of idhash.bin is answered by its fallback: one open of the file.
    EXPECT_EQ(opens, c.op == fo::Op::OpenRead ? 1 : 0);
    for (const std::string& f : c.must_name) EXPECT_EQ(named.count(f), 1u) << f;
  }
  EXPECT_EQ(files_of(d), all);
}

TEST(OpenUnreadable, AnUnreadableIdHashWhoseFallbackFailsTooIsTheError) {
  // ids_off.bin with an offset beyond ids.bin (its ends intact): the id map cannot be rebuilt
  // from the ids. With idhash.bin refused, the open says so, naming idhash.bin and its cause.
  TempDir d;
  write_full_segment(d);
  auto off = tandrel_test::read_all(d.file("ids_off.bin"));
  ASSERT_EQ(off.size(), 11u * 8);
  storage::store_u64(off.data() + 5 * 8, 1u << 20);
  tandrel_test::write_all(d.file("ids_off.bin"), off);
  fo::set_counting(true);
  auto plain = IvfIndex::open_with_skip(d.path(), std::nullopt);
  const uint64_t calls = fo::calls(fo::Op::OpenRead);
  fo::disarm_all();
  ASSERT_FALSE(plain.ok());  // the checksum pass finds the damage
  const std::string want = storage::quoted_path(d.file("idhash.bin")) + ": " + IoError::os(EACCES).text() +
                           " (the id map could not be rebuilt from the ids either: corrupt index: ids_off.bin "
                           "offsets are out of range \u2014 refusing to open)";
  int found = 0;
  for (uint64_t k = 1; k <= calls; ++k) {
    fo::ScopedFaults faults(fo::Fault{fo::Op::OpenRead, k, fo::Action::Errno, EACCES, 1});
    auto r = IvfIndex::open_with_skip(d.path(), std::nullopt);
    ASSERT_FALSE(r.ok());
    if (r.error().text() != want) continue;
    ++found;
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
  }
  EXPECT_EQ(found, 1);  // idhash.bin's one open
}
