// Open-time checksum verification of the bulk files recorded in crcs.bin, and the
// process-wide byte budget that bounds it (TANDREL_VERIFY_MAX_BYTES, read once).
#include "ivf_rabitq/segment/verify.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>

#include "ivf_rabitq/common/env.hpp"
#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/segment/open_util.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"

namespace ivf_rabitq::segment {

namespace {

constexpr uint64_t kDefaultVerifyBudget = 67108864;  // 64 MiB

// Whether a recorded file name is one of the files checked at open. idhash.bin is checked
// only while the open uses it: a copy dropped for its shape is never consulted.
bool selected_for_open_check(std::string_view name, bool check_idhash) {
  if (name == storage::kIdHashFile) return check_idhash;
  return name == storage::kCodesFile || name == storage::kMetasFile || name == storage::kOrigFile ||
         name == storage::kOrigScaleFile || name == storage::kIdsFile || name == storage::kIdsOffFile ||
         name.starts_with(storage::kNumColumnPrefix) || name.starts_with(storage::kStrColumnPrefix);
}

// Whether a recorded file name is a data file the maintenance paths read from (through the
// open segment): everything the open checks, and the files it only checks for shape.
bool selected_for_maintenance_check(std::string_view name) {
  return selected_for_open_check(name, true) || name == storage::kMetaFile || name == storage::kMetaOffFile ||
         name == storage::kSparseFile;
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// CRC-32 of a whole regular file, streamed through `buf`. The file is opened as every segment
// file is (storage::open_segment_file): a symbolic link, FIFO, socket or device at the name is
// refused at once, a directory is the system's EISDIR error, a lease is waited for.
Result<uint32_t> crc32_regular_file(const std::string& path, std::span<uint8_t> buf) {
  return storage::crc32_file_with_buffer(path, buf);
}

}  // namespace

uint64_t parse_verify_budget(const char* value) {
  const auto t = env::trimmed(env::view(value));
  if (!t) return kDefaultVerifyBudget;
  return env::parse_unsigned(*t).value_or(kDefaultVerifyBudget);
}

uint64_t read_env() { return parse_verify_budget(std::getenv("TANDREL_VERIFY_MAX_BYTES")); }

uint64_t verify_open_budget() {
  // A function-local static is initialised exactly once; concurrent first callers wait.
  static const uint64_t CACHE = read_env();
  return CACHE;
}

namespace {

// A file that is not the one the open mapped under its name (another length, or gone).
IoError changed_under_open(const std::string& path, const std::string& now, uint64_t held) {
  return other_error(storage::quoted_path(path) + " " + now + ", not the " + std::to_string(held) +
                     " bytes the open mapped: the file changed while the segment was being read");
}

// The checking loop shared by the open and the maintenance paths: the recorded names that
// `selected` accepts, in byte order, each recomputed and compared; the first failure ends it.
// A file longer than `budget` is skipped. A recorded file that is missing is damage like a
// mismatch: crcs.bin lists exactly the files its writer wrote.
//
// Damage is what the bytes say, or what stands at a recorded name (nothing, a directory, a
// link, a FIFO). A failure that says nothing about them is an I/O error naming the file
// instead, of the system's kind: the system short of descriptors or memory for the moment
// (is_transient), refusing the status query, the open or a read (EIO, EACCES, EPERM, ...), a
// read that ended before the length the file had when it was opened (short_read_error), or a
// file whose length is no longer the one the open mapped (`held`: the lengths of the files the
// index maps, when given) — someone replaced or cut it while the segment was being read.
template <class Select>
Status verify_selected(const std::string& dir, const std::unordered_map<std::string, uint32_t>& file_crcs,
                       uint64_t budget, const HeldLengths* held, Select&& selected) {
  if (file_crcs.empty()) return {};
  std::vector<const std::pair<const std::string, uint32_t>*> entries;
  entries.reserve(file_crcs.size());
  for (const auto& e : file_crcs) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::unique_ptr<uint8_t[]> buf;  // made by the first file that is read
  for (const auto* e : entries) {
    const std::string& name = e->first;
    if (!selected(name)) continue;
    // A recorded name is only ever joined to the directory when it is a single plain
    // path component; anything else could reach outside the segment.
    if (!segment::detail::is_plain_file_name(name)) {
      return invalid_data("corrupt index: recorded file " + name + " is unreadable (not a plain file name)");
    }
    const std::string path = storage::join_path(dir, name);
    const uint64_t* held_len = nullptr;
    if (held != nullptr) {
      if (auto h = held->find(name); h != held->end()) held_len = &h->second;
    }
    struct stat st;
    if (fileops::stat(path.c_str(), &st) != 0) {
      const IoError err = IoError::last_os();
      if (held_len != nullptr && err.os_code() == ENOENT) return changed_under_open(path, "is gone", *held_len);
      if (storage::is_transient(err) || detail::is_refusal(err)) return detail::unreadable(path, err);
      return invalid_data("corrupt index: recorded file " + name + " is unreadable (" + err.text() + ")");
    }
    const uint64_t len = static_cast<uint64_t>(st.st_size);
    if (held_len != nullptr && S_ISREG(st.st_mode) && len != *held_len) {
      return changed_under_open(path, "is " + std::to_string(len) + " bytes", *held_len);
    }
    if (len > budget) continue;
    if (!buf) buf = std::make_unique<uint8_t[]>(storage::kCrcBufSize);  // zero-filled, then reused
    Result<uint32_t> crc = crc32_regular_file(path, std::span<uint8_t>(buf.get(), storage::kCrcBufSize));
    if (!crc.ok()) {
      const IoError& err = crc.error();
      // Not found, where the status query found the file a moment ago, is no missing file either.
      if (storage::is_transient(err) || detail::is_refusal(err) || err.os_code() == ENOENT) {
        return detail::unreadable(path, err);
      }
      if (err.kind() == ErrorKind::UnexpectedEof) return std::move(crc).error();  // names the file
      return invalid_data("corrupt index: " + name + " unreadable (" + storage::text_unnamed(path, err) + ")");
    }
    if (*crc != e->second) {
      return invalid_data("corrupt index: " + name + " content CRC mismatch (got " + hex8(*crc) + ", want " +
                          hex8(e->second) +
                          ") \xE2\x80\x94 at-rest bit-rot; refusing to serve wrong results");
    }
  }
  return {};
}

}  // namespace

Status verify_files_under(const std::string& dir, const std::unordered_map<std::string, uint32_t>& file_crcs,
                          uint64_t budget, bool check_idhash, const HeldLengths* held) {
  return verify_selected(dir, file_crcs, budget, held,
                         [&](std::string_view name) { return selected_for_open_check(name, check_idhash); });
}

Status verify_data_files(const std::string& dir, const std::unordered_map<std::string, uint32_t>& file_crcs,
                         const HeldLengths* held) {
  return verify_selected(dir, file_crcs, UINT64_MAX, held, selected_for_maintenance_check);
}

bool checkpoint_tombstones_lost(const std::string& dir) {
  struct stat st;
  if (::stat(storage::join_path(dir, storage::kDeltaFile).c_str(), &st) != 0) return false;
  return ::stat(storage::join_path(dir, storage::kDeletedFile).c_str(), &st) != 0 && errno == ENOENT;
}

Result<uint32_t> crc32_recorded_file(const std::string& dir, const std::string& name, std::span<uint8_t> buf) {
  if (!segment::detail::is_plain_file_name(name)) return invalid_input("not a plain file name");
  return crc32_regular_file(storage::join_path(dir, name), buf);
}

}  // namespace ivf_rabitq::segment

namespace ivf_rabitq::index {

namespace {

// The length of every file this index maps, by file name.
segment::HeldLengths held_lengths(const IvfIndex& ix) {
  segment::HeldLengths held;
  held.emplace(storage::kCodesFile, ix.codes_bin.byte_len());
  held.emplace(storage::kMetasFile, ix.metas_bin.byte_len());
  held.emplace(storage::kOrigFile, ix.orig_bin.byte_len());
  if (ix.origscale_bin) held.emplace(storage::kOrigScaleFile, ix.origscale_bin->byte_len());
  for (size_t i = 0; i < ix.num_bins.size(); ++i) held.emplace(storage::num_column_file(i), ix.num_bins[i].byte_len());
  for (size_t j = 0; j < ix.str_bins.size(); ++j) held.emplace(storage::str_column_file(j), ix.str_bins[j].byte_len());
  if (ix.meta_bin) held.emplace(storage::kMetaFile, ix.meta_bin->byte_len());
  if (ix.meta_off_bin) held.emplace(storage::kMetaOffFile, ix.meta_off_bin->byte_len());
  if (ix.ids_bin) held.emplace(storage::kIdsFile, ix.ids_bin->byte_len());
  if (ix.ids_off_bin) held.emplace(storage::kIdsOffFile, ix.ids_off_bin->byte_len());
  if (ix.idhash_bin) held.emplace(storage::kIdHashFile, ix.idhash_bin->byte_len());
  if (ix.sparse_bin) held.emplace(storage::kSparseFile, ix.sparse_bin->byte_len());
  return held;
}

}  // namespace

Status IvfIndex::verify_under(uint64_t budget) const {
  const segment::HeldLengths held = held_lengths(*this);
  return segment::verify_files_under(dir, file_crcs, budget, idhash_bin.has_value(), &held);
}

Status IvfIndex::verify_sources() const {
  const segment::HeldLengths held = held_lengths(*this);
  return segment::verify_data_files(dir, file_crcs, &held);
}

}  // namespace ivf_rabitq::index
