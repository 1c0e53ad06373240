// Log replay: at open, every logged operation since the last checkpoint is applied again
// through apply_add and apply_delete, on top of delta.bin and deleted.bin; a writer's turn
// applies the same way the frames other writers appended since.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

#include "ivf_rabitq/live/delta.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/segment/open_util.hpp"
#include "ivf_rabitq/live/wal.hpp"
#include "ivf_rabitq/common/json.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"

namespace ivf_rabitq::live {

WalScanResult apply_wal_bytes(index::IvfIndex& ix, std::span<const uint8_t> log) {
  const uint64_t dim = ix.manifest.dim;
  return scan_wal(log, [&](DecodedWalOp& op) {
    if (op.kind == DecodedWalOp::Kind::Delete) {
      (void)apply_delete(ix, op.id);
      return WalApply::Applied;
    }
    if (op.vector.size() != dim) return WalApply::Skipped;
    // add never logs a NaN or infinite vector component or sparse weight (neither could be
    // ranked); such a frame is damage, not a row.
    if (!std::all_of(op.vector.begin(), op.vector.end(), [](float x) { return std::isfinite(x); })) {
      return WalApply::Skipped;
    }
    if (!std::all_of(op.sparse.begin(), op.sparse.end(), [](const auto& p) { return std::isfinite(p.second); })) {
      return WalApply::Skipped;
    }
    // Never wrap the slot space: an add beyond it is not applied and marks the log damaged.
    if (!slot_space_allows_one_more(ix.manifest.n, ix.locks().delta.read()->rows())) return WalApply::Skipped;
    json::Value doc;
    if (auto parsed = json::parse(op.meta); parsed.ok()) doc = std::move(parsed).value();
    std::string text = json::to_compact(doc);
    apply_add(ix, std::move(op.id), op.vector, doc, std::move(text), op.sparse);
    return WalApply::Applied;
  });
}

}  // namespace ivf_rabitq::live

namespace ivf_rabitq::index {

Result<std::pair<uint64_t, bool>> IvfIndex::replay_wal() {
  // The file read is the log this index counts from now on (live/wal.hpp): a write never
  // appends to, nor decides on, another file put in its place.
  struct ::stat st {};
  const std::string path = storage::join_path(dir, storage::kWalFile);
  auto bytes = live::read_wal_whole(dir, &st);
  if (!bytes.ok()) {
    const IoError& e = bytes.error();
    // What stands at wal.bin is not a regular file (a directory, a FIFO, a device): refused.
    if (e.os_code() == EISDIR || (!e.is_os() && e.kind() == ErrorKind::Other)) {
      return IoError::msg(e.kind(), "corrupt index: wal.bin at " + storage::quoted_path(dir) +
                                        " exists but is unreadable (" + storage::text_unnamed(path, e) +
                                        "); refusing to open as an empty WAL (un-checkpointed writes would be lost)");
    }
    // Any other failure is the system's error naming the file, of its kind: the system short
    // of descriptors or memory, refusing the open or a read (EIO, EACCES, ...), a log cut short
    // while it was read (a checkpoint emptying it). A log that may be sound was not read; it
    // is never taken for an empty one. Not found included: the open tells an absent log from
    // one it could not open (segment::detail::DirListing). The errors of the log's own open
    // and of a read ending early already name the file.
    return e.is_os() ? segment::detail::unreadable(path, e) : e;
  }
  locks_.wal.lock()->file = storage::file_id_of(st);
  const std::vector<uint8_t>& log = bytes.value();
  if (log.empty()) return std::pair<uint64_t, bool>{0, false};

  const live::WalScanResult res = live::apply_wal_bytes(*this, log);
  if (res.damaged) segment::detail::warn_line(live::wal_damage_warning(dir));
  // The last frame replayed is the tail the first writer's turn checks (live/wal.hpp).
  if (res.last_frame) {
    auto w = locks_.wal.lock();
    w->tail_at = *res.last_frame;
    w->tail.assign(log.begin() + static_cast<std::ptrdiff_t>(*res.last_frame),
                   log.begin() + static_cast<std::ptrdiff_t>(res.end));
  }
  return std::pair<uint64_t, bool>{res.end, res.damaged};
}

}  // namespace ivf_rabitq::index
