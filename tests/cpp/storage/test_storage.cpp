// Segment storage files: atomic replacement under injected faults, directory sync, CRC-32 of
// buffers and files, reads ending early and transient failures (named after their file), the
// framed control files and their corruption texts, generation, the
// id / id-hash / sparse encoders, the hashes, and typed memory maps with residency switches.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/storage/codec_records.hpp"
#include "ivf_rabitq/storage/data_files.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/framed.hpp"
#include "ivf_rabitq/storage/mmap.hpp"
#include "support/pages.hpp"

using namespace ivf_rabitq;
using namespace ivf_rabitq::storage;
namespace fo = ivf_rabitq::fileops;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters of a string view into a byte vector, so text can be written as file
// contents and compared with what the readers return. A literal's terminating NUL is not part of
// the view, so it is not copied.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The fixture gives each test a fresh directory of its own. CrcFile, WriteBytesDir, Framed and
// Mmap are aliases of it, so every one of those tests starts with an empty directory and leaves
// nothing behind.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/tandrel_storage_XXXXXX";
    // A failed assertion in SetUp ends the test before its body runs. In that case dir stays
    // empty.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Every fault hook is disarmed before cleanup. Hooks armed with fo::arm or fo::arm_hook, and
    // left armed because an assertion returned early, would otherwise fire inside the removal or
    // in the next test.
    fo::disarm_all();
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing when the directory is already gone or
    // cannot be fully removed.
    fs::remove_all(dir, ec);
  }
  std::string path(std::string_view name) const { return join_path(dir, name); }
  void put(std::string_view name, const Bytes& b) const {
    // Truncation matters because several tests rewrite the same name in a loop. Without it, a
    // shorter content would keep the tail of a longer earlier one.
    std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  Bytes get(std::string_view name) const {
    // The read goes through the library's own read_file. A failure is recorded as a non-fatal
    // failure naming the file, and an empty vector is returned so that the comparisons that follow
    // still run.
    auto r = read_file(path(name));
    EXPECT_TRUE(r.ok()) << name;
    return r.ok() ? *r : Bytes{};
  }
  bool exists(std::string_view name) const { return fs::exists(path(name)); }
  // Sorted entry names. Tests compare this listing to a single name to prove that no .writing.tmp
  // file was left after a replacement, whether it succeeded or failed.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
};

// The separator that the crcs.bin corruption texts put before "refusing to open". It is kept as
// bytes so the expected strings match the library's text byte for byte.
std::string em = "\xE2\x80\x94";

}  // namespace

// ---------------------------------------------------------------- CRC

TEST(Crc, GoldenValuesAndIncrementalUpdate) {
  // These fixed values pin crc32 to a fixed result for fixed inputs. Any change to the checksum
  // then shows up here, rather than as every stored checksum failing to match.
  EXPECT_EQ(crc32("abc", 3), 0x352441C2u);
  // An empty input yields 0, and a null pointer is accepted when the length is 0.
  EXPECT_EQ(crc32(nullptr, 0), 0u);
  Bytes zeros(8, 0);
  EXPECT_EQ(crc32(zeros), 0x6522DF69u);
  const uint8_t v3[4] = {3, 0, 0, 0};
  EXPECT_EQ(crc32(v3, 4), 0x33F170F2u);
  std::string s = "The quick brown fox jumps over the lazy dog";
  // The split runs through every cut from 0 to the full length, both ends included. Continuing
  // crc32_update from the prefix's crc32 must equal the one-shot value. For example, at cut 0 the
  // prefix value is 0 and the update covers the whole string. This property is what lets a file be
  // checksummed buffer by buffer.
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    uint32_t c = crc32_update(crc32(s.data(), cut), s.data() + cut, s.size() - cut);
    ASSERT_EQ(c, crc32(s.data(), s.size())) << cut;
  }
  EXPECT_EQ(crc32(s.data(), s.size()), 0x414FA339u);
}

using CrcFile = TempDir;

// The sizes are chosen to cover every shape of the read loop: an empty file, a 3-byte file, a file
// of exactly one buffer, and three full buffers plus a 12345-byte tail.
TEST_F(CrcFile, FilesOfEverySizeMatchTheOneShotCrc) {
  // The fixed seed makes the random contents, and so any failure, reproducible.
  std::mt19937_64 rng(7);
  Bytes big(3 * kCrcBufSize + 12345);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  put("empty", {});
  put("abc", bytes_of("abc"));
  put("big", big);
  put("exact", Bytes(big.begin(), big.begin() + kCrcBufSize));
  // Dereferencing the result presumes success. An empty file gives the same 0 that crc32 gives for
  // no input.
  EXPECT_EQ(*crc32_file(path("empty")), 0u);
  EXPECT_EQ(*crc32_file(path("abc")), 0x352441C2u);
  EXPECT_EQ(*crc32_file(path("big")), crc32(big));
  // One buffer reused across files, as a verifier does.
  std::vector<uint8_t> buf(kCrcBufSize, 0xAB);
  // The buffer starts filled with 0xAB, and after each call it holds that file's bytes. The later
  // calls must checksum only what each read returns. For example, "abc" overwrites 3 bytes and the
  // rest still holds data from "big".
  EXPECT_EQ(*crc32_file_with_buffer(path("exact"), buf), crc32(big.data(), kCrcBufSize));
  EXPECT_EQ(*crc32_file_with_buffer(path("big"), buf), crc32(big));
  EXPECT_EQ(*crc32_file_with_buffer(path("abc"), buf), 0x352441C2u);
}

TEST_F(CrcFile, InterruptedReadsAreRetriedAndOtherErrorsKeepTheirKind) {
  Bytes big(2 * kCrcBufSize + 5, 0x5A);
  put("big", big);
  {
    // Reads are interrupted with EINTR starting at the second one. crc32_file retries them and
    // still returns the checksum of the whole file.
    fo::ScopedFaults g(fo::Fault{fo::Op::Read, 2, fo::Action::Errno, EINTR, 2});
    auto c = crc32_file(path("big"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(*c, crc32(big));
  }
  {
    // The first read returns fewer bytes than asked. The loop keeps reading, so the result still
    // covers every byte.
    fo::ScopedFaults g(fo::Fault{fo::Op::Read, 1, fo::Action::ShortWrite, 0, 0});
    EXPECT_EQ(*crc32_file(path("big")), crc32(big));
  }
  {
    // An EIO is not retried. The error carries the original errno, so a caller can still see the
    // OS cause.
    fo::ScopedFaults g(fo::Fault{fo::Op::Read, 2, fo::Action::Errno, EIO, 1});
    auto c = crc32_file(path("big"));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().os_code(), EIO);
  }
  // An absent file keeps the NotFound kind, which lets callers tell a missing file from a damaged
  // one.
  auto missing = crc32_file(path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(CrcFile, AFileCutShortWhileReadIsAShortReadNamingIt) {
  // The checksum of a part would look like damage: a read ending before the length the file
  // had when opened is the short-read error, whether the file shrank or the read came back empty.
  Bytes big(2 * kCrcBufSize + 5, 0x5A);
  put("big", big);
  const std::string p = path("big");
  {
    // The hook runs at the second read, after one full buffer has been read, and shrinks the file
    // to 1000 bytes. crc32_file compares against the size the file had when opened (2 *
    // kCrcBufSize + 5), so it reports kCrcBufSize of that size instead of checksumming a part.
    fo::arm_hook(fo::Op::Read, 2, [&] { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); });
    auto c = crc32_file(p);
    // The hook is disarmed before the assertions. A failing ASSERT returns early, and the hook
    // captures p by reference, so it must not outlive this block.
    fo::disarm_all();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(c.error().text(), quoted_path(p) + ": read ended after " + std::to_string(kCrcBufSize) + " of the " +
                                    std::to_string(big.size()) + " bytes the file holds");
  }
  put("abc", bytes_of("abc"));
  // The first read returns 0 bytes on a 3-byte file. The text reports 0 of 3, so the file is not
  // treated as empty.
  fo::ScopedFaults g(fo::Fault{fo::Op::Read, 1, fo::Action::ZeroWrite, 0, 1});
  auto c = crc32_file(path("abc"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), quoted_path(path("abc")) + ": read ended after 0 of the 3 bytes the file holds");
}

TEST_F(CrcFile, ShortReadsNameTheFileTheyRead) {
  put("twelve", Bytes(12, 1));
  // The generation file is exactly 8 bytes, the width of the counter. read_generation_for_write
  // therefore expects 8, and its short-read text names this file inside dir.
  put("generation", Bytes(8, 1));
  const std::string gen = path("generation");
  struct Case {
    const char* what;
    std::function<Status()> read;
    std::string file;
    uint64_t size;
  };
  const Case cases[] = {
      {"read_file",
       [&]() -> Status {
         auto r = read_file(path("twelve"));
         return r.ok() ? Status{} : r.error();
       },
       path("twelve"), 12},
      {"read_fd_to_end",
       [&]() -> Status {
         const int fd = ::open(path("twelve").c_str(), O_RDONLY | O_CLOEXEC);
         // The guard holds the descriptor for the lambda's scope, so it is closed whether
         // read_fd_to_end succeeds or fails.
         fo::Fd guard(fd);
         auto r = read_fd_to_end(fd, path("twelve"));
         return r.ok() ? Status{} : r.error();
       },
       path("twelve"), 12},
      {"read_generation_for_write",
       [&]() -> Status {
         auto r = read_generation_for_write(dir);
         return r.ok() ? Status{} : r.error();
       },
       gen, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In each case the reader's first read returns nothing. Every reader must report UnexpectedEof
    // with the quoted path of the file it read and that file's size.
    fo::ScopedFaults g(fo::Fault{fo::Op::Read, 1, fo::Action::ZeroWrite, 0, 0});
    Status st = c.read();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::UnexpectedEof);
    EXPECT_EQ(st.error().text(), quoted_path(c.file) + ": read ended after 0 of the " + std::to_string(c.size) +
                                     " bytes the file holds");
  }
  // short_read_error builds the same text directly: the quoted path, the bytes read and the bytes
  // the file holds. Here ("a/b.bin", 3, 9) gives the string shown.
  EXPECT_EQ(short_read_error("a/b.bin", 3, 9).text(), "\"a/b.bin\": read ended after 3 of the 9 bytes the file holds");
}

TEST(TransientErrors, OnlyTheMomentaryShortagesCount) {
  // Shortages of descriptors, memory or buffers, EAGAIN and EINTR count as transient.
  for (int e : {EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN, EINTR}) EXPECT_TRUE(is_transient(IoError::os(e))) << e;
  // A missing file, an I/O error, denied permission, the wrong file type, a symlink loop, full
  // storage and read-only storage do not count as transient.
  for (int e : {ENOENT, EIO, EACCES, EISDIR, ELOOP, ENOSPC, EROFS}) EXPECT_FALSE(is_transient(IoError::os(e))) << e;
  // Only the system's own errors: a message never counts, whatever its kind.
  EXPECT_FALSE(is_transient(IoError::msg(ErrorKind::OutOfMemory, "x")));
  EXPECT_FALSE(is_transient(short_read_error("f", 0, 1)));
  // naming_transient prefixes the quoted path and ": " to the OS text. It sets the kind to Other
  // but keeps the errno, so the named error is still transient.
  const IoError named = naming_transient("d/f.bin", IoError::os(EMFILE));
  EXPECT_EQ(named.kind(), ErrorKind::Other);
  EXPECT_EQ(named.text(), "\"d/f.bin\": " + IoError::os(EMFILE).text());
  EXPECT_EQ(named.os_code(), EMFILE);  // the errno is kept: still a failure for the moment
  EXPECT_TRUE(is_transient(named));
  // Named once: a text that names the path already is left as it is.
  EXPECT_EQ(naming("d/f.bin", named).text(), named.text());
  // text_unnamed strips the prefix only when it names the given path. For d/g.bin the text stays
  // whole.
  EXPECT_EQ(text_unnamed("d/f.bin", named), IoError::os(EMFILE).text());
  EXPECT_EQ(text_unnamed("d/g.bin", named), named.text());
  // Only EMFILE's kind changes here. ENOMEM keeps OutOfMemory.
  EXPECT_EQ(naming_transient("d/f.bin", IoError::os(ENOMEM)).kind(), ErrorKind::OutOfMemory);
  // A non-transient error passes through unchanged, without a path prefix.
  const IoError eio = naming_transient("d/f.bin", IoError::os(EIO));
  EXPECT_EQ(eio.os_code(), EIO);
  EXPECT_EQ(eio.text(), IoError::os(EIO).text());
}

// ---------------------------------------------------------------- atomic replacement

TEST(WriteBytes, TemporaryPathReplacesTheExtension) {
  // The temporary replaces only the final component's last extension. A leading dot (".hidden") is
  // not an extension, a dot in a directory name ("d.v2") is ignored, and a trailing dot is
  // dropped. For example, x.tar.gz becomes x.tar.writing.tmp.
  const std::pair<const char*, const char*> cases[] = {
      {"manifest.bin", "manifest.writing.tmp"},
      {"codes.bin", "codes.writing.tmp"},
      {"generation", "generation.writing.tmp"},
      {"/a/b/idx/generation", "/a/b/idx/generation.writing.tmp"},
      {"d/x.tar.gz", "d/x.tar.writing.tmp"},
      {"d/.hidden", "d/.hidden.writing.tmp"},
      {"d.v2/file", "d.v2/file.writing.tmp"},
      {"d/name.", "d/name.writing.tmp"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(writing_tmp_path(in), out) << in;
}

using WriteBytesDir = TempDir;

TEST_F(WriteBytesDir, ReplacesContentLeavesNoTemporaryAndReusesALeftover) {
  const std::string gen = path("generation");
  // The first write creates the target through the same temporary-and-rename path used for later
  // replacements.
  ASSERT_TRUE(write_bytes(gen, bytes_of("12345678")).ok());
  EXPECT_EQ(get("generation"), bytes_of("12345678"));
  // A leftover temporary from an earlier crash, longer than the new content.
  put("generation.writing.tmp", Bytes(100, 'x'));
  ASSERT_TRUE(write_bytes(gen, std::string_view("abc")).ok());
  EXPECT_EQ(get("generation"), bytes_of("abc"));
  // Empty content is a valid replacement and produces an empty file, not an error.
  ASSERT_TRUE(write_bytes(gen, Bytes{}).ok());
  EXPECT_TRUE(get("generation").empty());
  EXPECT_EQ(listing(), std::vector<std::string>{"generation"});
}

TEST_F(WriteBytesDir, ReplacementWritesTheTemporaryFirst) {
  // A process killed just before the rename leaves the old target and a complete temporary
  // named after the target's stem.
  put("generation", bytes_of("old!old!"));
  // The fork lets the Kill action end only the child. The parent can then inspect what a crash at
  // the rename leaves on disk.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The fault is armed after the fork, so only the child's copy of the fault state holds it.
    fo::arm({fo::Op::Rename, 1, fo::Action::Kill, 0, 1});
    (void)write_bytes(path("generation"), bytes_of("new!new!"));
    ::_exit(0);  // not reached: the rename kills the child
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFSIGNALED confirms the child died at the injected kill rather than exiting normally.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(get("generation"), bytes_of("old!old!"));
  EXPECT_EQ(get("generation.writing.tmp"), bytes_of("new!new!"));
  // The next replacement reuses the leftover and removes it by renaming it.
  ASSERT_TRUE(write_bytes(path("generation"), bytes_of("newer")).ok());
  EXPECT_EQ(get("generation"), bytes_of("newer"));
  // After the leftover is reused, only the target remains.
  EXPECT_EQ(listing(), std::vector<std::string>{"generation"});
}

TEST_F(WriteBytesDir, EveryStepIsDurableInOrder) {
  // open-for-write, write, fsync(file), rename, fsync(dir): counted through the seam.
  fo::ScopedFaults g;
  fo::set_counting(true);
  ASSERT_TRUE(write_bytes(path("manifest.bin"), bytes_of("body")).ok());
  EXPECT_EQ(fo::calls(fo::Op::OpenWrite), 1u);
  EXPECT_EQ(fo::calls(fo::Op::Write), 1u);
  // There are two fsyncs: the temporary file before the rename, and then the directory after it,
  // so the rename itself is durable.
  EXPECT_EQ(fo::calls(fo::Op::Fsync), 2u);
  EXPECT_EQ(fo::calls(fo::Op::Rename), 1u);
}

// One failure is injected at each step. In every case the target must keep its old content, the
// temporary must be gone, and the errno and its kind_from_errno mapping must both survive.
TEST_F(WriteBytesDir, FailedReplacementKeepsOldContentAndErrorKindAndRemovesTemporary) {
  struct Case {
    const char* what;
    std::vector<fo::Fault> faults;
    int err;
  };
  const Case cases[] = {
      {"open", {{fo::Op::OpenWrite, 1, fo::Action::Errno, EACCES, 1}}, EACCES},
      {"write EIO", {{fo::Op::Write, 1, fo::Action::Errno, EIO, 1}}, EIO},
      {"write ENOSPC after a short write",
       {{fo::Op::Write, 1, fo::Action::ShortWrite, 0, 1}, {fo::Op::Write, 2, fo::Action::Errno, ENOSPC, 1}},
       ENOSPC},
      {"fsync", {{fo::Op::Fsync, 1, fo::Action::Errno, EIO, 1}}, EIO},
      {"rename", {{fo::Op::Rename, 1, fo::Action::Errno, EIO, 1}}, EIO},
      {"rename ENOSPC", {{fo::Op::Rename, 1, fo::Action::Errno, ENOSPC, 1}}, ENOSPC},
  };
  const Bytes old_content = bytes_of("old content");
  // The content is 200000 bytes, large enough for the write to be split: one short write, then
  // ENOSPC on the second write call.
  Bytes new_content(200000, 'n');
  for (const Case& c : cases) {
    // The old content is restored at the start of each case, so every case starts from the same
    // target.
    put("manifest.bin", old_content);
    {
      fo::ScopedFaults g;
      for (const auto& f : c.faults) fo::arm(f);
      Status s = write_bytes(path("manifest.bin"), new_content);
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error().os_code(), c.err) << c.what;
      EXPECT_EQ(s.error().kind(), kind_from_errno(c.err)) << c.what;
    }
    EXPECT_EQ(get("manifest.bin"), old_content) << c.what;
    EXPECT_EQ(listing(), std::vector<std::string>{"manifest.bin"}) << c.what;
  }
  // An interrupted fsync is retried: the replacement succeeds.
  {
    // Interrupted fsyncs are retried, so this replacement succeeds.
    fo::ScopedFaults g(fo::Fault{fo::Op::Fsync, 1, fo::Action::Errno, EINTR, 2});
    ASSERT_TRUE(write_bytes(path("manifest.bin"), new_content).ok());
  }
  EXPECT_EQ(get("manifest.bin"), new_content);
}

TEST_F(WriteBytesDir, ZeroByteWriteIsTheWriteZeroError) {
  put("format.bin", bytes_of("old"));
  // A write that returns 0 bytes would loop forever if it were retried. It is reported as
  // WriteZero instead.
  fo::ScopedFaults g(fo::Fault{fo::Op::Write, 1, fo::Action::ZeroWrite, 0, 1});
  Status s = write_bytes(path("format.bin"), bytes_of("new!"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::WriteZero);
  // The text names the temporary format.writing.tmp, the file actually being written, and not
  // format.bin.
  EXPECT_EQ(s.error().text(), quoted_path(path("format.writing.tmp")) + ": failed to write whole buffer");
  EXPECT_EQ(get("format.bin"), bytes_of("old"));
  EXPECT_EQ(listing(), std::vector<std::string>{"format.bin"});
}

TEST_F(WriteBytesDir, DirectorySyncFailureIsReportedAfterTheReplacement) {
  put("generation", bytes_of("old"));
  // The second fsync is the directory's, after the rename.
  fo::ScopedFaults g(fo::Fault{fo::Op::Fsync, 2, fo::Action::Errno, EIO, 1});
  Status s = write_bytes(path("generation"), bytes_of("new"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), EIO);
  // The error is reported even though the new content is already in place and no temporary is
  // left.
  EXPECT_EQ(get("generation"), bytes_of("new"));
  EXPECT_EQ(listing(), std::vector<std::string>{"generation"});
}

TEST_F(WriteBytesDir, SyncParentDirOfBareNameSyncsTheWorkingDirectory) {
  // The working directory is saved so it can be restored after the test changes into dir.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A bare name has no directory part, so its parent is the working directory, which is now dir.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  {
    fo::ScopedFaults g;
    fo::set_counting(true);
    EXPECT_TRUE(sync_parent_dir("manifest.bin").ok());
    // The one fsync counted here is the working directory's.
    EXPECT_EQ(fo::calls(fo::Op::Fsync), 1u);
    // The sync really happens: a failing directory fsync is reported.
    fo::arm({fo::Op::Fsync, 1, fo::Action::Errno, EIO, 1});
    // "idx" need not exist, since only its parent "." is opened and synced. The injected EIO comes
    // back as the result.
    Status s = sync_parent_dir("idx");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().os_code(), EIO);
    // And so does a relative write_bytes: file fsync, then "." fsync.
    fo::disarm_all();
    fo::set_counting(true);
    EXPECT_TRUE(write_bytes("generation", bytes_of("x")).ok());
    // A relative write_bytes makes two fsyncs: the temporary file, then ".".
    EXPECT_EQ(fo::calls(fo::Op::Fsync), 2u);
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(get("generation"), bytes_of("x"));
}

TEST_F(WriteBytesDir, SyncParentDirWithoutAnOpenableParentSucceedsWithoutSyncing) {
  fo::ScopedFaults g;
  fo::set_counting(true);
  // All three paths succeed without any fsync.
  for (const char* p : {"", "/", "/nonexistent_tandrel_dir/x"}) EXPECT_TRUE(sync_parent_dir(p).ok()) << p;
  EXPECT_EQ(fo::calls(fo::Op::Fsync), 0u);
  // With a trailing slash, the parent of "sub/" is dir itself, so dir is synced once.
  EXPECT_TRUE(sync_parent_dir(path("sub/")).ok());  // parent is dir itself
  EXPECT_TRUE(sync_parent_dir(path("file")).ok());
  // One more sync for "file" gives 2 in all.
  EXPECT_EQ(fo::calls(fo::Op::Fsync), 2u);
}

TEST_F(WriteBytesDir, SyncParentDirReportsAParentItCannotOpen) {
  // A parent that exists but cannot be opened leaves the entry's durability unknown.
  const std::string file = path("plain");
  put("plain", bytes_of("x"));
  // The parent exists but is a regular file, so opening it as a directory fails with ENOTDIR. That
  // error is returned, not hidden as success.
  Status s = sync_parent_dir(file + "/child");  // the "parent" is a regular file
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), ENOTDIR);

  // Out of descriptors: the open fails with EMFILE, and so must the sync.
  struct rlimit old_lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_lim), 0);
  std::vector<int> held;
  struct rlimit lim = old_lim;
  // A soft limit of 64 makes exhausting descriptors quick. The loop opens /dev/null until open
  // fails.
  lim.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  Status t = sync_parent_dir(file);
  // The descriptors are closed and the limit restored before asserting, so a failed assertion does
  // not leave the process without descriptors.
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_lim), 0);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().os_code(), EMFILE);
}

// ---------------------------------------------------------------- framed control files

using Framed = TempDir;

TEST_F(Framed, GoldenBytes) {
  // format.bin is 12 bytes: the 4-byte magic, four check bytes, then version 3 as a little-endian
  // u32.
  ASSERT_TRUE(write_format_version_as(dir, 3).ok());
  EXPECT_EQ(get("format.bin"), (Bytes{'T', 'D', 'F', 'V', 0xF2, 0x70, 0xF1, 0x33, 3, 0, 0, 0}));
  ASSERT_TRUE(write_file_crcs(path("crcs.bin"), {}).ok());
  // An empty table frames an 8-byte zero body after its magic and check bytes, 16 bytes in all.
  EXPECT_EQ(get("crcs.bin"), (Bytes{'T', 'D', 'C', 'R', 0x69, 0xDF, 0x22, 0x65, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Framed, RoundTripsAndUnorderedTables) {
  Manifest m;
  m.dim = 3;
  m.pad = 64;
  m.words_per_plane = 1;
  m.n_bits = 2;
  m.n_clusters = 1;
  m.centroids = {1.f, 2.f, 3.f};
  m.offsets = {0, 0};
  // A small manifest is written through write_manifest_bin and read back.
  ASSERT_TRUE(write_manifest_bin(path("manifest.bin"), m).ok());
  auto body = read_manifest_bin(path("manifest.bin"));
  ASSERT_TRUE(body.ok());
  // read_manifest_bin returns only the body, after its framing has been checked, and that body
  // equals encode_manifest(m). Decoding it gives m back.
  EXPECT_EQ(*body, encode_manifest(m));
  EXPECT_EQ(*decode_manifest(*body), m);

  FileCrcs t;
  // There are 50 names. i * 2654435761 wraps modulo 2^32, which gives spread-out values.
  for (int i = 0; i < 50; ++i) t["num_" + std::to_string(i) + ".bin"] = static_cast<uint32_t>(i * 2654435761u);
  ASSERT_TRUE(write_file_crcs(path("crcs.bin"), t).ok());
  EXPECT_EQ(*read_file_crcs(path("crcs.bin")), t);
  // The same table with another insertion order may encode differently; it reads back equal.
  FileCrcs t2;
  for (int i = 49; i >= 0; --i) t2["num_" + std::to_string(i) + ".bin"] = static_cast<uint32_t>(i * 2654435761u);
  ASSERT_TRUE(write_file_crcs(path("crcs2.bin"), t2).ok());
  // Reading back after a reverse insertion order must still equal the original table.
  EXPECT_EQ(*read_file_crcs(path("crcs2.bin")), t);

  for (uint32_t v : {0u, 1u, 2u, 3u}) {
    ASSERT_TRUE(write_format_version_as(dir, v).ok());
    EXPECT_EQ(*read_format_version(dir), v);
  }
  fs::remove(path("format.bin"));
  // An absent format.bin reads as version 1, not as an error.
  EXPECT_EQ(*read_format_version(dir), 1u);
  auto missing = read_manifest_bin(path("manifest_missing.bin"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // An absent crcs.bin reads as an empty table, while an absent manifest is NotFound.
  EXPECT_TRUE(read_file_crcs(path("crcs_missing.bin"))->empty());
}

TEST_F(Framed, CorruptionFixturesGiveExactTextsAndKinds) {
  // A short file, a wrong magic and a wrong check value all give this one text.
  const std::string crcs_frame = "corrupt index: crcs.bin failed magic+CRC " + em +
                                 " refusing to open (would silently disable at-rest CRC verification); restore from "
                                 "backup or run repair";
  auto framed = [](std::string_view magic, const Bytes& body) { return frame_bytes(magic, body); };
  // The function toggles the lowest bit of byte 4, the first byte after the 4-byte magic, so the
  // stored check no longer matches the body.
  auto flip_crc = [](Bytes b) {
    b[4] ^= 1;
    return b;
  };
  // A table body whose one name is not UTF-8.
  Bytes bad_name = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 1, 2, 3, 4};
  // The decoder's own message is captured and reused, so the expected crcs.bin text embeds it
  // exactly as produced. The next line pins that message.
  std::string bad_name_msg = decode_file_crcs(bad_name).error().message();
  EXPECT_EQ(bad_name_msg, "invalid UTF-8 in text at byte 0");
  // Version 4 is one above the supported 3. fmt13 is a valid 12-byte version file with one extra
  // byte.
  Bytes v4 = format_version_bytes(4);
  Bytes fmt13 = format_version_bytes(3);
  fmt13.push_back(0);

  enum Reader { kManifest, kCrcs, kFormat };
  struct Case {
    const char* what;
    Reader reader;
    Bytes file;
    std::string text;
  };
  // Together the cases show that the manifest and format checks are exact. Any manifest without
  // its magic gives one text, a CRC mismatch names the directory, and format.bin must be exactly
  // 12 bytes, since both 13 and 11 bytes fail.
  const std::vector<Case> cases = {
      {"manifest short", kManifest, bytes_of("TDMF"), "corrupt index: bad manifest header (missing magic)"},
      {"manifest empty", kManifest, {}, "corrupt index: bad manifest header (missing magic)"},
      {"manifest magic", kManifest, framed("TDMX", encode_manifest(Manifest{})),
       "corrupt index: bad manifest header (missing magic)"},
      {"manifest crc", kManifest, flip_crc(framed("TDMF", encode_manifest(Manifest{}))),
       "corrupt index: manifest.bin checksum mismatch in " + quoted_path(dir)},
      {"crcs short", kCrcs, bytes_of("TDCR\x69\xDF\x22"), crcs_frame},
      {"crcs magic", kCrcs, framed("TDMF", encode_file_crcs({})), crcs_frame},
      {"crcs crc", kCrcs, flip_crc(framed("TDCR", encode_file_crcs({}))), crcs_frame},
      {"crcs undecodable", kCrcs, framed("TDCR", bad_name),
       "corrupt index: crcs.bin body undeserializable (" + bad_name_msg + ") " + em +
           " refusing to open (would silently disable at-rest CRC verification)"},
      {"crcs truncated body", kCrcs, framed("TDCR", Bytes{1, 0, 0, 0}),
       "corrupt index: crcs.bin body undeserializable (unexpected end of input: 8 bytes needed at offset 0, 4 left) " +
           em + " refusing to open (would silently disable at-rest CRC verification)"},
      {"format 13 bytes", kFormat, fmt13, "corrupt index: format.bin bad header (truncated/tampered version marker)"},
      {"format 11 bytes", kFormat, Bytes(fmt13.begin(), fmt13.begin() + 11),
       "corrupt index: format.bin bad header (truncated/tampered version marker)"},
      {"format magic", kFormat, bytes_of("TDFX\xF2\x70\xF1\x33\x03\x00\x00\x00"),
       "corrupt index: format.bin bad header (truncated/tampered version marker)"},
      {"format crc", kFormat, flip_crc(format_version_bytes(3)), "corrupt index: format.bin checksum mismatch"},
      {"format v4", kFormat, v4,
       "index at " + quoted_path(dir) +
           " was written by a newer Tandrel (on-disk format v4 > supported v3); upgrade Tandrel to open it"},
  };
  // Each case rewrites the one file its reader reads. Every failure must be InvalidData, with
  // exactly the expected text.
  for (const Case& c : cases) {
    IoError err;
    bool failed = false;
    if (c.reader == kManifest) {
      put("manifest.bin", c.file);
      auto r = read_manifest_bin(path("manifest.bin"));
      failed = !r.ok();
      if (failed) err = r.error();
    } else if (c.reader == kCrcs) {
      put("crcs.bin", c.file);
      auto r = read_file_crcs(path("crcs.bin"));
      failed = !r.ok();
      if (failed) err = r.error();
    } else {
      put("format.bin", c.file);
      auto r = read_format_version(dir);
      failed = !r.ok();
      if (failed) err = r.error();
    }
    ASSERT_TRUE(failed) << c.what;
    EXPECT_EQ(err.kind(), ErrorKind::InvalidData) << c.what;
    EXPECT_EQ(err.text(), c.text) << c.what;
  }
  // The newer-format text names the directory in quoted form.
  EXPECT_EQ(quoted_path("/a/b \"c\"\\d\n"), "\"/a/b \\\"c\\\"\\\\d\\n\"");
  EXPECT_EQ(quoted_path("x\xFFy"), "\"x\\xFFy\"");
  EXPECT_EQ(quoted_path("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // Non-printable characters show as \u{hex}: controls, C1 controls and invisible format marks.
  const std::pair<std::string, std::string> invisible[] = {
      {"a\x01\x7F\tb", "\"a\\u{1}\\u{7f}\\tb\""},
      {"a\xC2\x85" "b", "\"a\\u{85}b\""},
      {"\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF", "\"\\u{ad}\\u{200b}\\u{feff}\""},
      {"\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC2\xA0\xE2\x82\xAC\xF0\x9F\x98\x80\""},
  };
  // Characters in the third group are escaped, while those in the fourth print as they are.
  for (const auto& [in, out] : invisible) EXPECT_EQ(quoted_path(in), out) << out;
}

TEST_F(Framed, EightByteManifestPassesFramingThenFailsToDecode) {
  // A frame with an empty body is 8 bytes. It passes the magic and check-value stage, so the
  // failure must come from decoding.
  put("manifest.bin", frame_bytes("TDMF", {}));
  ASSERT_EQ(get("manifest.bin").size(), 8u);
  auto body = read_manifest_bin(path("manifest.bin"));
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(body->empty());
  auto m = decode_manifest(*body);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), ErrorKind::InvalidData);
  // The text begins with "unexpected end of input", under InvalidData. Framing and decoding are
  // separate steps, each with its own errors.
  EXPECT_EQ(m.error().text().rfind("unexpected end of input", 0), 0u) << m.error().text();
}

TEST_F(Framed, ReadFailuresOtherThanMissingKeepTheirKind) {
  // A directory in place of a file keeps IsADirectory. It is not turned into corruption, or into
  // the absent-file defaults (version 1, empty table).
  fs::create_directory(path("crcs.bin"));
  fs::create_directory(path("format.bin"));
  auto c = read_file_crcs(path("crcs.bin"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::IsADirectory);
  auto f = read_format_version(dir);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind(), ErrorKind::IsADirectory);
  put("manifest.bin", frame_bytes("TDMF", {}));
  {
    fo::ScopedFaults g(fo::Fault{fo::Op::Read, 1, fo::Action::Errno, EIO, 1});
    auto m = read_manifest_bin(path("manifest.bin"));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().os_code(), EIO);
  }
  // Descriptors short for the moment: the same kind, with the file named.
  fs::remove(path("crcs.bin"));
  fs::remove(path("format.bin"));
  put("crcs.bin", frame_bytes("TDCR", Bytes(8, 0)));
  put("format.bin", format_version_bytes(3));
  put("generation", Bytes(8, 0));
  const std::string emfile = IoError::os(EMFILE).text();
  // Opening a file for reading fails with EMFILE. Each reader's text gains its file's quoted path
  // and the kind becomes Other, as naming_transient did above.
  fo::ScopedFaults g(fo::Fault{fo::Op::OpenRead, 1, fo::Action::Errno, EMFILE, 0});
  auto m = read_manifest_bin(path("manifest.bin"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), quoted_path(path("manifest.bin")) + ": " + emfile);
  auto c2 = read_file_crcs(path("crcs.bin"));
  ASSERT_FALSE(c2.ok());
  EXPECT_EQ(c2.error().text(), quoted_path(path("crcs.bin")) + ": " + emfile);
  auto f2 = read_format_version(dir);
  ASSERT_FALSE(f2.ok());
  EXPECT_EQ(f2.error().text(), quoted_path(path("format.bin")) + ": " + emfile);
  auto w = read_generation_for_write(dir);
  ASSERT_FALSE(w.ok());
  // The writer's generation read names its file in the same way.
  EXPECT_EQ(w.error().text(), quoted_path(path("generation")) + ": " + emfile);
  for (const auto* e : {&m.error(), &c2.error(), &f2.error(), &w.error()}) EXPECT_EQ(e->kind(), ErrorKind::Other);
}

TEST_F(Framed, Generation) {
  // An absent generation file reads as 0 for both readers.
  EXPECT_EQ(read_generation(dir), 0u);
  EXPECT_EQ(*read_generation_for_write(dir), 0u);
  ASSERT_TRUE(write_generation(dir, 0x0102030405060708ull).ok());
  // The counter is stored as a little-endian u64.
  EXPECT_EQ(get("generation"), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(read_generation(dir), 0x0102030405060708ull);
  // With 7 bytes, both readers give 0.
  put("generation", Bytes(7, 0xFF));
  EXPECT_EQ(read_generation(dir), 0u);
  EXPECT_EQ(*read_generation_for_write(dir), 0u);
  // With 9 bytes, only the first 8 are read, giving 5 for both readers.
  put("generation", Bytes{5, 0, 0, 0, 0, 0, 0, 0, 9});
  EXPECT_EQ(read_generation(dir), 5u);
  EXPECT_EQ(*read_generation_for_write(dir), 5u);
  {
    // A transient read error: comparing readers see 0, a writer gets the error instead of
    // resetting the counter.
    fo::ScopedFaults g(fo::Fault{fo::Op::Read, 1, fo::Action::Errno, EIO, 0});
    EXPECT_EQ(read_generation(dir), 0u);
    auto w = read_generation_for_write(dir);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().os_code(), EIO);
  }
  {
    // Interrupted and short reads still give all 8 bytes.
    fo::ScopedFaults g(fo::Fault{fo::Op::Read, 1, fo::Action::Errno, EINTR, 1});
    fo::arm({fo::Op::Read, 3, fo::Action::ShortWrite, 0, 2});
    EXPECT_EQ(*read_generation_for_write(dir), 5u);
  }
  fs::remove(path("generation"));
  // A directory named "generation" reads as 0 for a comparing reader. A writer gets IsADirectory
  // instead, so it does not restart the counter at 0.
  fs::create_directory(path("generation"));
  EXPECT_EQ(read_generation(dir), 0u);
  auto w = read_generation_for_write(dir);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), ErrorKind::IsADirectory);
}

TEST_F(Framed, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(write_format_version_as(dir, 2).ok());
  {
    // ENOSPC at the rename maps to StorageFull, and version 2 remains on disk.
    fo::ScopedFaults g(fo::Fault{fo::Op::Rename, 1, fo::Action::Errno, ENOSPC, 1});
    Status s = write_format_version_as(dir, 3);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::StorageFull);
  }
  EXPECT_EQ(*read_format_version(dir), 2u);
  // No temporary survives the failed replacement.
  EXPECT_EQ(listing(), std::vector<std::string>{"format.bin"});
}

// ---------------------------------------------------------------- data-file encoders

TEST(DataFiles, EncodeIds) {
  // With no ids there are no bytes and the offsets are {0}, so the offset count is always one more
  // than the number of ids.
  auto e0 = encode_ids({});
  EXPECT_TRUE(e0.bytes.empty());
  EXPECT_EQ(e0.offsets, std::vector<uint64_t>{0});
  EXPECT_EQ(encode_offsets(e0.offsets), Bytes(8, 0));
  std::vector<std::string> ids = {"a", "bc"};
  auto e = encode_ids(ids);
  EXPECT_EQ(e.bytes, bytes_of("abc"));
  // The ids are concatenated into "abc". Offsets 0, 1, 3 bound each id: id i spans offsets[i] up
  // to offsets[i+1].
  EXPECT_EQ(e.offsets, (std::vector<uint64_t>{0, 1, 3}));
  // Each offset is written as 8 little-endian bytes.
  EXPECT_EQ(encode_offsets(e.offsets), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DataFiles, HashConstants) {
  // FNV-1a of the empty string is the offset basis itself.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(IntHasher::hash(0), 0u);
  EXPECT_EQ(IntHasher::hash(1), 0xdc9c882a5545f306ull);
  EXPECT_EQ(IntHasher::hash(7), 0x0847b9284ce9a530ull);
  EXPECT_EQ(IntHasher::hash(0xFFFFFFFFu), 0x776377d5af569523ull);
  // operator() returns hash's value as size_t.
  EXPECT_EQ(IntHasher{}(1), static_cast<size_t>(0xdc9c882a5545f306ull));
}

// Each record is 12 bytes: the u64 fnv1a64 of an id, then the u32 index of that id. Records are
// ordered by hash, and each index appears exactly once.
TEST(DataFiles, IdHashRecordsAreSortedAndDuplicatesFlagged) {
  struct Case {
    std::vector<std::string> ids;
    bool dup;
  };
  const Case cases[] = {
      {{}, false},
      {{"a", "b"}, false},
      {{"same", "same"}, true},
      {{"x", "y", "x"}, true},
      {{"q", "q", "q", "r"}, true},
      {{"", "0", "00", "000"}, false},
  };
  for (const Case& c : cases) {
    auto e = encode_idhash_checked(c.ids);
    EXPECT_EQ(e.has_duplicate, c.dup) << c.ids.size();
    ASSERT_EQ(e.bytes.size(), c.ids.size() * 12);
    std::vector<bool> seen(c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) {
      uint64_t h = load_u64(e.bytes.data() + 12 * i);
      uint32_t slot = load_u32(e.bytes.data() + 12 * i + 8);
      ASSERT_LT(slot, c.ids.size());
      EXPECT_EQ(h, fnv1a64(c.ids[slot]));
      EXPECT_FALSE(seen[slot]);
      seen[slot] = true;
      if (i > 0) {
        EXPECT_LE(load_u64(e.bytes.data() + 12 * (i - 1)), h);
      }
    }
  }
  // Many distinct ids: no duplicate; one repeated far apart: flagged.
  std::vector<std::string> many;
  // 20000 distinct ids are not flagged. The repeat of id-123, appended far from its first
  // occurrence, is.
  for (int i = 0; i < 20000; ++i) many.push_back("id-" + std::to_string(i));
  EXPECT_FALSE(encode_idhash_checked(many).has_duplicate);
  many.push_back("id-123");
  EXPECT_TRUE(encode_idhash_checked(many).has_duplicate);
}

TEST(DataFiles, SparseGolden) {
  // The key 7 is listed first but 2 is encoded first. Keys go out in ascending order whatever the
  // container, while pairs within a key keep their given order: (1, 1.0) comes before (0, 2.0).
  std::unordered_map<uint32_t, SparsePairs> m = {{7, {{3, 0.5f}}}, {2, {{1, 1.0f}, {0, 2.0f}}}};
  Bytes expect = {2, 0, 0, 0, 0, 0, 0, 0,                                  // T
                  2, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0,          // (2,2) (7,1)
                  1, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x40,  // (1,1.0) (0,2.0)
                  3, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F};                     // (3,0.5)
  EXPECT_EQ(encode_sparse(m), expect);
  // 48 bytes = an 8-byte count, two 8-byte key headers, three 8-byte pairs.
  EXPECT_EQ(expect.size(), 48u);
  std::unordered_map<uint32_t, SparsePairs, IntHasher> hm(m.begin(), m.end());
  // An IntHasher map and an ordered map give the same bytes, so iteration order never reaches the
  // output.
  EXPECT_EQ(encode_sparse(hm), expect);
  std::map<uint32_t, SparsePairs> om(m.begin(), m.end());
  EXPECT_EQ(encode_sparse(om), expect);
  // An empty map encodes to just its zero count.
  EXPECT_EQ(encode_sparse(std::unordered_map<uint32_t, SparsePairs>{}), Bytes(8, 0));
}

// ---------------------------------------------------------------- typed maps

// The on/off rule stated at residency_value_on (storage/mmap.hpp), value by value.
TEST(Residency, ValueTable) {
  // After trimming, unset, empty, "0", and off, no or false in any case, are off. Everything else
  // is on, including "offf", "00" and "n o" with its inner space. A lone \xFF byte is off.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false}, {"", false},    {"  ", false},   {"0", false},     {" Off ", false},
      {"OFF", false},        {"no", false},  {"No", false},   {"FALSE", false}, {"\tfalse\n", false},
      {"offf", true},        {"yes", true},  {"1", true},     {"true", true},   {"on", true},
      {"2", true},           {"00", true},   {"n o", true},   {"\xFF", false},  {" 0 ", false},
      // Whitespace is Unicode whitespace: no-break, ideographic and next-line spaces trim too;
      // a zero-width space is not whitespace.
      {"\xC2\xA0off\xE3\x80\x80", false}, {"\xC2\xA0", false}, {"\xC2\x85no\xE2\x80\xA8", false},
      {"\xE2\x80\x8Boff", true},          {"off\xE2\x80\x8B", true}, {"\xF0\x9F\x98\x80", true},
  };
  for (auto [v, on] : cases) EXPECT_EQ(residency_value_on(v), on) << (v ? std::string(*v) : "<unset>");
}

TEST(Residency, FlagLatchesOnFirstUse) {
  const char* name = "TANDREL_TEST_RESIDENCY_SWITCH";
  std::atomic<uint8_t> sw{0};
  ::setenv(name, " Off ", 1);
  // When sw is 0 the environment is read: the flag stores 1 for off and 2 for on, and returns
  // that.
  EXPECT_FALSE(residency_flag(name, sw));
  EXPECT_EQ(sw.load(), 1);
  ::setenv(name, "yes", 1);
  // While sw is nonzero the environment is not read again, so "yes" is ignored.
  EXPECT_FALSE(residency_flag(name, sw));  // latched
  sw = 0;
  EXPECT_TRUE(residency_flag(name, sw));
  EXPECT_EQ(sw.load(), 2);
  ::unsetenv(name);
  // sw still holds 2, so the unset variable changes nothing until sw is reset.
  EXPECT_TRUE(residency_flag(name, sw));
  sw = 0;
  EXPECT_FALSE(residency_flag(name, sw));
}

using Mmap = TempDir;

namespace {

// Locked memory of this process in kB, from /proc/self/status.
long locked_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // std::stol skips the leading spaces and stops at " kB". A missing VmLck line gives -1.
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

using tandrel_test::present_pages;

TEST_F(Mmap, PlainMapsAreMadeHotAndReleasedOnRequest) {
  // 16 pages of distinct words; a plain map faults nothing in until it is read.
  std::vector<uint64_t> words(16 * 4096 / 8);
  // Distinct words make any wrong page or offset show up in the comparisons.
  for (size_t i = 0; i < words.size(); ++i) words[i] = i * 0x9E3779B97F4A7C15ull;
  Bytes raw(words.size() * 8);
  std::memcpy(raw.data(), words.data(), raw.size());
  put("codes.bin", raw);
  // Both switches are reset to 0, undecided, so this test does not depend on earlier ones.
  PREWARM = 0;
  MLOCK = 0;
  auto m = TypedMmap<uint64_t>::open_with(path("codes.bin"), Residency::Plain);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(PREWARM.load(), 0);
  // A plain map faults nothing in until it is read.
  EXPECT_EQ(present_pages(m->bytes()), 0u);
  // With this policy all 16 pages are made present without locking.
  m->make_hot(HotPolicy{true, false});
  EXPECT_EQ(present_pages(m->bytes()), 16u);
  // Elements 600 .. 1199 lie on pages 1 and 2 (512 words a page): those two go, whole.
  m->release(600, 600);
  // 16 − 2 = 14. The range is widened to whole pages: page 1 begins at element 512 and page 2 ends
  // at element 1535.
  EXPECT_EQ(present_pages(m->bytes()), 14u);
  // A released page reads the file's bytes again (the fault may map its neighbours too).
  EXPECT_EQ((*m)[700], words[700]);
  EXPECT_GE(present_pages(m->bytes()), 15u);
  m->release_all();
  EXPECT_EQ(present_pages(m->bytes()), 0u);
  // After release_all every element still equals the file's word, since released pages are read
  // back from the file.
  EXPECT_EQ(std::vector<uint64_t>(m->view().begin(), m->view().end()), words);
  // A locked mapping is unlocked as it is released.
  const long before = locked_kb();
  m->make_hot(HotPolicy{false, true});
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // the sanitizers turn mlock into a no-op
  // 16 pages of 4 KiB make 64 kB locked.
  EXPECT_EQ(locked_kb(), before + 64);
  EXPECT_EQ(present_pages(m->bytes()), 16u);
#endif
  m->release_all();
  // Releasing unlocks as well, so the locked total returns to its earlier value.
  EXPECT_EQ(locked_kb(), before);
  EXPECT_EQ(present_pages(m->bytes()), 0u);
  // Out-of-range and empty requests do nothing.
  m->release(words.size(), 10);
  m->release(0, 0);
}

TEST_F(Mmap, EmptyFilesMapToEmptyViewsInEveryMode) {
  put("codes.bin", {});
  // Every mode value must give a successful, empty map for a zero-length file.
  for (uint8_t mode : {0, 1, 2}) {
    auto m = TypedMmap<uint64_t>::open_with(path("codes.bin"), mode);
    ASSERT_TRUE(m.ok()) << int(mode);
    EXPECT_EQ(m->len(), 0u);
    EXPECT_TRUE(m->view().empty());
    EXPECT_TRUE(m->bytes().empty());
  }
}

TEST_F(Mmap, FirstHotMapLatchesBothSwitchesEvenWhenEmpty) {
  // A segment of 0 rows has empty hot files; mapping them still decides both switches from
  // the environment, and an unset TANDREL_MLOCK locks nothing.
  put("codes.bin", {});
  put("metas.bin", Bytes(8192, 1));
  PREWARM = 0;
  MLOCK = 0;
  ::unsetenv("TANDREL_PREWARM");
  ::setenv("TANDREL_MLOCK", "\xC2\xA0on ", 1);
  {
    auto hot = TypedMmap<uint64_t>::open_with(path("codes.bin"), Residency::Hot);
    ASSERT_TRUE(hot.ok());
    EXPECT_TRUE(hot->empty());
    EXPECT_EQ(PREWARM.load(), 1);
    // The value trims to "on", so MLOCK is 2, while the unset TANDREL_PREWARM is 1.
    EXPECT_EQ(MLOCK.load(), 2);
  }
  ::unsetenv("TANDREL_MLOCK");
  MLOCK = 0;
  const long before = locked_kb();
  {
    auto hot = TypedMmap<float>::open_with(path("metas.bin"), Residency::Hot);
    ASSERT_TRUE(hot.ok());
    // With TANDREL_MLOCK unset, the lock switch is off and the 8192-byte map locks nothing.
    EXPECT_EQ(MLOCK.load(), 1);
    EXPECT_EQ(locked_kb(), before);
  }
  // Both switches are reset so later tests start undecided.
  PREWARM = 0;
  MLOCK = 0;
}

TEST_F(Mmap, TypedViewsAndOwnership) {
  std::vector<uint64_t> words = {1, 0xFFFFFFFFFFFFFFFFull, 42};
  Bytes raw(words.size() * 8);
  std::memcpy(raw.data(), words.data(), raw.size());
  put("codes.bin", raw);
  auto m = TypedMmap<uint64_t>::open_with(path("codes.bin"), Residency::Random);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::vector<uint64_t>(m->view().begin(), m->view().end()), words);
  // The view starts on a page boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m->view().data()) % 4096, 0u);
  auto f = TypedMmap<float>::open_with(path("codes.bin"), Residency::Plain);
  // len counts elements of the type: the same 24 bytes are 6 floats.
  EXPECT_EQ(f->len(), 6u);
  // Moving keeps the mapping alive; the file can go away meanwhile.
  TypedMmap<uint64_t> moved = std::move(*m);
  fs::remove(path("codes.bin"));
  // Removing the file's name does not end an existing mapping.
  EXPECT_EQ(moved[2], 42u);
  auto missing = TypedMmap<uint8_t>::open_with(path("orig.bin"), Residency::Random);
  ASSERT_FALSE(missing.ok());
  // An absent file keeps NotFound through open_with.
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(Mmap, HotFilesFollowTheSwitches) {
  Bytes raw(64 * 1024, 7);
  put("metas.bin", raw);
  // Environment decides on first use by a hot map, then latches.
  PREWARM = 0;
  MLOCK = 0;
  ::setenv("TANDREL_PREWARM", "yes", 1);
  ::setenv("TANDREL_MLOCK", " off", 1);
  {
    auto plain = TypedMmap<float>::open_with(path("metas.bin"), Residency::Plain);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(PREWARM.load(), 0);  // only hot maps read the switches
    auto hot = TypedMmap<float>::open_with(path("metas.bin"), Residency::Hot);
    ASSERT_TRUE(hot.ok());
    // "yes" latches 2 for prewarm, and " off" latches 1 for lock.
    EXPECT_EQ(PREWARM.load(), 2);
    EXPECT_EQ(MLOCK.load(), 1);
  }
  ::unsetenv("TANDREL_PREWARM");
  ::unsetenv("TANDREL_MLOCK");

  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &rl), 0);
  long before = locked_kb();
  // The second argument decides locking, and false leaves the locked total unchanged.
  set_residency(true, false);
  {
    auto hot = TypedMmap<float>::open_with(path("metas.bin"), Residency::Hot);
    ASSERT_TRUE(hot.ok());
    EXPECT_EQ(locked_kb(), before);  // nothing locked
  }
  set_residency(false, true);
  {
    auto hot = TypedMmap<float>::open_with(path("metas.bin"), Residency::Hot);
    ASSERT_TRUE(hot.ok());  // a failed lock (low limit) is silent
#ifndef __SANITIZE_ADDRESS__  // the address sanitizer turns mlock into a no-op
    // The lock is checked only when RLIMIT_MEMLOCK leaves room for twice the file's size, since a
    // failed lock is not reported.
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= 2 * raw.size()) {
      EXPECT_EQ(locked_kb(), before + 64);
    }
#endif
  }
  // Leaving the scope unmaps the file, which also drops its lock.
  EXPECT_EQ(locked_kb(), before);  // unmapping releases the lock
  // The switches are reset so later tests in the process decide them afresh.
  PREWARM = 0;
  MLOCK = 0;
}
