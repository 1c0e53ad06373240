// Write-ahead log: frame encoding, the frame test, payload decoding, the scan of a log
// image, and the append of one frame to an open index's wal.bin.
#include "ivf_rabitq/live/wal.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/segment/open_util.hpp"
#include "ivf_rabitq/storage/codec_records.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"

namespace ivf_rabitq::live {

using index::IvfIndex;

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The payload, written through the record writer (which appends to its own buffer).
template <bool M>
void put_payload(storage::BasicWriter<M>& w, const WalOp& op) {
  std::visit(Overload{[&](const WalAdd& a) {
                        w.variant_index(0);
                        w.text(a.id);
                        w.plain_list(a.vector);
                        w.text(a.meta);
                        w.count(a.sparse.size());
                        for (const auto& [t, wt] : a.sparse) {
                          w.u32(t);
                          w.f32(wt);
                        }
                      },
                      [&](const WalDelete& d) {
                        w.variant_index(1);
                        w.text(d.id);
                      }},
             op);
}

}  // namespace

uint64_t wal_payload_size(const WalOp& op) {
  return std::visit(Overload{[](const WalAdd& a) -> uint64_t {
                               return 36 + static_cast<uint64_t>(a.id.size()) + 4 * static_cast<uint64_t>(a.vector.size()) +
                                      static_cast<uint64_t>(a.meta.size()) + 8 * static_cast<uint64_t>(a.sparse.size());
                             },
                             [](const WalDelete& d) -> uint64_t { return 12 + static_cast<uint64_t>(d.id.size()); }},
                    op);
}

Result<std::vector<uint8_t>> encode_wal_frame(const WalOp& op) {
  const uint64_t L = wal_payload_size(op);
  if (L > kWalMaxPayload) {
    const char* what = std::holds_alternative<WalAdd>(op) ? "add: " : "delete: ";
    return invalid_input(std::string(what) + "log record of " + std::to_string(L) +
                         " bytes exceeds the largest write-ahead-log frame payload (" + std::to_string(kWalMaxPayload) +
                         " bytes)");
  }
  storage::Writer w(static_cast<size_t>(kWalHeader + L));
  w.u32(kWalMagic);
  w.u32(static_cast<uint32_t>(L));
  w.u32(0);  // CRC, patched below
  put_payload(w, op);
  std::vector<uint8_t> frame = w.take();
  storage::store_u32(frame.data() + 8, storage::crc32(frame.data() + kWalHeader, frame.size() - kWalHeader));
  return frame;
}

std::optional<size_t> wal_frame_ok_at(std::span<const uint8_t> bytes, size_t pos) {
  const size_t n = bytes.size();
  if (pos > n || n - pos < kWalHeader) return std::nullopt;
  const uint8_t* p = bytes.data() + pos;
  if (storage::load_u32(p) != kWalMagic) return std::nullopt;
  const uint64_t L = storage::load_u32(p + 4);
  if (L > n - pos - kWalHeader) return std::nullopt;
  if (storage::crc32(p + kWalHeader, static_cast<size_t>(L)) != storage::load_u32(p + 8)) return std::nullopt;
  return static_cast<size_t>(kWalHeader + L);
}

Result<DecodedWalOp, std::string> decode_wal_payload(std::span<const uint8_t> payload) {
  storage::Reader r(payload);
  DecodedWalOp op;
  uint32_t tag = 0;
  if (!r.variant_index(tag, 2)) return r.error();
  op.kind = static_cast<DecodedWalOp::Kind>(tag);
  if (!r.text(op.id)) return r.error();
  if (tag == 0) {
    if (!r.plain_list(op.vector) || !r.text(op.meta) || !storage::get_sparse_pairs(r, op.sparse)) return r.error();
  }
  return op;
}

WalScanResult scan_wal(std::span<const uint8_t> bytes, const std::function<WalApply(DecodedWalOp&)>& visit) {
  WalScanResult res;
  const size_t n = bytes.size();
  size_t pos = 0;
  while (pos < n) {
    std::optional<size_t> size = wal_frame_ok_at(bytes, pos);
    if (!size) {
      // Search forward for the next intact frame.
      size_t q = pos + 1;
      for (; n >= kWalHeader && q <= n - kWalHeader; ++q) {
        size = wal_frame_ok_at(bytes, q);
        if (size) break;
      }
      if (!size) break;  // a torn tail: stop at its start
      res.damaged = true;
      pos = q;
    }
    const size_t next = pos + *size;
    res.last_frame = pos;
    auto op = decode_wal_payload(bytes.subspan(pos + kWalHeader, *size - kWalHeader));
    if (!op.ok()) {
      res.damaged = true;
    } else if (visit(op.value()) == WalApply::Applied) {
      ++res.applied;
    } else {
      res.damaged = true;
    }
    pos = next;
  }
  res.end = pos;
  return res;
}

namespace {

// What stands at wal.bin is said as it is found there (looked at without following a link);
// the kinds it may be when it is gone by then.
IoError wal_not_regular_error(const std::string& dir) {
  std::string what = storage::what_stands_at(storage::join_path(dir, storage::kWalFile));
  if (what.empty() || what == "a regular file") what = "a symbolic link, FIFO, socket, device or directory";
  return other_error("wal.bin at " + storage::quoted_path(dir) + " is not a regular file (" + what +
                     " stands there); nothing was written");
}

// A system error met opening or reading wal.bin: the path, then the system's own text. The
// kind stays the errno's, so the exception a caller raises for it does not change.
IoError wal_os_error(const std::string& dir, int err) { return wal_error(dir, IoError::os(err)); }

}  // namespace

IoError wal_error(const std::string& dir, const IoError& e) {
  std::string text = "wal.bin at " + storage::quoted_path(dir) + ": " + e.text();
  return e.is_os() ? IoError::os_msg(e.os_code(), std::move(text)) : IoError::msg(e.kind(), std::move(text));
}

Result<int> open_wal_file(const std::string& dir, int flags, struct ::stat& st, mode_t mode) {
  const storage::SegmentOpen o =
      storage::open_segment_file_as(storage::join_path(dir, storage::kWalFile), flags, st, mode);
  if (o.fd >= 0) return o.fd;
  if (o.refused != 0) return wal_not_regular_error(dir);
  if (o.unsettled) {
    return other_error("wal.bin at " + storage::quoted_path(dir) +
                       " was replaced again and again while it was being opened; nothing was written");
  }
  return wal_os_error(dir, o.err);
}

Result<std::vector<uint8_t>> read_wal_whole(const std::string& dir, struct ::stat* st) {
  const std::string path = storage::join_path(dir, storage::kWalFile);
  struct ::stat sb {};
  TANDREL_ASSIGN(const int fd, storage::open_segment_file(path, O_RDONLY, sb));
  fileops::Fd guard(fd);
  if (st != nullptr) *st = sb;
  return storage::read_fd_to_end(fd, path, sb);
}

std::string wal_damage_warning(const std::string& dir) {
  return "Tandrel: wal.bin at " + storage::quoted_path(dir) +
         " had a corrupt/torn record mid-file \u2014 recovered by resyncing past it (one op may be lost); a "
         "checkpoint will quarantine the raw WAL and rewrite it clean";
}

namespace {

std::string wal_path(const IvfIndex& ix) { return storage::join_path(ix.dir, storage::kWalFile); }

// What stands at wal.bin, compared with the log an index counts.
enum class LogFound : uint8_t {
  Ours,        // the file the index counts (or, with none recorded, one it may take up)
  Replaced,    // another file
  Removed,     // nothing, where the index counts a file
  NotRegular,  // a FIFO, socket, device or directory
};

// `st`: the status of wal.bin, or null when there is none. An index that has read nothing
// and records no file may take up a log another writer created.
LogFound classify_log(const IvfIndex& ix, const index::WalLog& log, const struct ::stat* st) {
  if (st == nullptr) return log.file ? LogFound::Removed : LogFound::Ours;
  if (!S_ISREG(st->st_mode)) return LogFound::NotRegular;
  if (log.file) return *log.file == storage::file_id_of(*st) ? LogFound::Ours : LogFound::Replaced;
  return ix.wal_bytes.load() + ix.wal_torn_bytes.load() == 0 ? LogFound::Ours : LogFound::Replaced;
}

// When a write found that wal.bin is not the log the index counts.
enum class RefusedAt : uint8_t {
  Turn,        // before deciding: nothing was written
  AfterWrite,  // after the frame was written: it went to the file that stood there before
  AfterSync,   // after it was also synced, and applied by this index
};

// Why a write refuses a wal.bin that is not the log the index counts. After a replacement or
// a removal the index's view and the log the segment holds may differ for good: only a new
// open reads what the segment holds.
IoError log_refusal(const IvfIndex& ix, LogFound found, const std::string& what = {}, RefusedAt at = RefusedAt::Turn) {
  if (found == LogFound::NotRegular && at == RefusedAt::Turn) return wal_not_regular_error(ix.dir);
  const std::string how = !what.empty()                      ? what
                          : found == LogFound::Removed    ? "was removed"
                          : found == LogFound::NotRegular ? "was replaced by something that is not a regular file"
                                                          : "was replaced by another file";
  std::string text = "wal.bin at " + storage::quoted_path(ix.dir) + " " + how;
  switch (at) {
    case RefusedAt::Turn:
      text += " since this index read it, so it is no longer the log this index applied and appends to; nothing was "
              "written";
      break;
    case RefusedAt::AfterWrite:
      // The frame is in the file this index wrote; whether the segment's log holds it depends on
      // what stands at wal.bin now (a copy of the log taken after the write holds it).
      text += " while this index appended to it, so the operation went to a file that is no longer the segment's log; "
              "this index did not apply it, and whether the segment's log holds it depends on what replaced the file "
              "(a copy taken after the write holds it)";
      break;
    case RefusedAt::AfterSync:
      // This index applied it; whether the segment's log holds it depends, as after a write, on
      // what stands at wal.bin now (a copy taken after the sync holds it, and a reopen applies it).
      text += " while this index appended to it and synced it, so the operation went to a file that is no longer the "
              "segment's log; this index applied it, and whether the segment's log holds it depends on what replaced "
              "the file (a copy taken after the sync holds it)";
      break;
  }
  return invalid_data(text + ": reopen the index (close() the handle; its next call reopens the segment)");
}

// For a writer: the length of the file at wal.bin when it is the log the index counts (with
// none recorded, it becomes that log), else the refusal. `st` as for classify_log.
Result<uint64_t> claim_log(const IvfIndex& ix, index::WalLog& log, const struct ::stat* st) {
  const LogFound found = classify_log(ix, log, st);
  if (found != LogFound::Ours) return log_refusal(ix, found);
  if (st == nullptr) return uint64_t{0};
  log.file = storage::file_id_of(*st);
  return static_cast<uint64_t>(st->st_size);
}

// The status of wal.bin: true with `st` filled, false when there is none, or the error.
Result<bool> stat_log(const IvfIndex& ix, struct ::stat& st) {
  // The entry itself: a symbolic link there is not the log (classify_log: not regular).
  if (::lstat(wal_path(ix).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return wal_os_error(ix.dir, errno);
}

// The same, for a caller holding checkpoint_mutex: the name is looked up in the directory the
// writers' turn is taken on (the segment directory, opened by the first turn; the shared lock
// of the segment keeps it where the path points), which spares the walk of the whole path on
// every write.
Result<bool> stat_log_in_turn(const IvfIndex& ix, struct ::stat& st) {
  if (!ix.wal_turn_dir.valid()) return stat_log(ix, st);
  if (::fstatat(ix.wal_turn_dir.get(), storage::kWalFile, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return wal_os_error(ix.dir, errno);
}

// After a frame went out through the append descriptor (written, or synced): the refusal
// when wal.bin is no longer the file that descriptor writes, the one the index counts. A
// file renamed over wal.bin after the turn looked (during the directory sync of a new log,
// just before the write, or before the sync), or its removal, took the frame away from the
// segment's log, so the operation must not be acknowledged.
Status check_log_after(const IvfIndex& ix, const index::WalLog& log, RefusedAt at) {
  struct stat st {};
  TANDREL_ASSIGN(const bool exists, stat_log_in_turn(ix, st));
  const LogFound found = classify_log(ix, log, exists ? &st : nullptr);
  if (found == LogFound::Ours) return {};
  return log_refusal(ix, found, {}, at);
}

// The append descriptor set up from `fd`, a descriptor of the log the index counts: the reads
// of the tail each turn makes through it leave the access time alone, and when the file is
// empty (just created, or an earlier creation's directory sync failed) the directory is
// fsynced, so an acknowledged operation cannot vanish with the file's directory entry.
Status install_append_descriptor(const IvfIndex& ix, index::WalLog& log, fileops::Fd fd, const struct ::stat& st) {
  // Every turn reads the tail back through this descriptor, and after an append the access
  // time is older than the change time, so each such read would write the inode's access
  // time. Those reads are the module's own checks, not uses of the log: without the access
  // time they cost a page-cache copy. Allowed only to the file's owner; otherwise the reads
  // just update it.
  (void)::fcntl(fd.get(), F_SETFL, O_APPEND | O_NOATIME);
  if (st.st_size == 0) TANDREL_TRY(storage::sync_parent_dir(wal_path(ix)));
  log.reset(fd.release());
  return {};
}

// Creates wal.bin, which did not exist when the turn looked, and makes it the append
// descriptor. A new regular file only (O_EXCL, no link followed): it cannot wait for anyone,
// and whatever was put at the name meanwhile is refused.
Status create_log(const IvfIndex& ix, index::WalLog& log) {
  const std::string path = wal_path(ix);
  const int fd = fileops::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) {
    if (errno == EEXIST) {
      return log_refusal(ix, LogFound::Replaced,
                         "was created by someone else while this index held the writers' turn");
    }
    return wal_os_error(ix.dir, errno);
  }
  fileops::Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return wal_os_error(ix.dir, errno);
  TANDREL_TRY(claim_log(ix, log, &st));
  return install_append_descriptor(ix, log, std::move(guard), st);
}

}  // namespace

Status wal_write(IvfIndex& ix, const WalOp& op) {
  TANDREL_ASSIGN(std::vector<uint8_t> frame, encode_wal_frame(op));
  auto w = ix.locks().wal.lock();
  if (!w->valid()) TANDREL_TRY(create_log(ix, *w));
  if (Status st = fileops::write_all(w->get(), frame.data(), frame.size()); !st) return wal_error(ix.dir, st.error());
  TANDREL_TRY(check_log_after(ix, *w, RefusedAt::AfterWrite));
  // The frame went where the turn found the end of the log: it is now the tail to check.
  w->tail_at = ix.wal_bytes.load() + ix.wal_torn_bytes.load();
  w->tail = std::move(frame);
  ix.wal_bytes.fetch_add(w->tail.size());
  return {};
}

Status wal_check_after_sync(const IvfIndex& ix) {
  auto w = ix.locks().wal.lock();
  return check_log_after(ix, *w, RefusedAt::AfterSync);
}

namespace {

// Whether `want` is still at offset `at` of fd: false when other bytes are there or the file
// ends before them, else true, or the error of a read.
Result<bool> same_bytes_at(const IvfIndex& ix, int fd, uint64_t at, std::span<const uint8_t> want) {
  uint8_t buf[4096];
  size_t done = 0;
  while (done < want.size()) {
    const size_t n = std::min(sizeof buf, want.size() - done);
    const ssize_t r = fileops::pread(fd, buf, n, static_cast<off_t>(at + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return wal_os_error(ix.dir, errno);
    }
    if (r == 0 || std::memcmp(buf, want.data() + done, static_cast<size_t>(r)) != 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Whether the tail the index read last (WalLog::tail) is still where it read it in the file at
// wal.bin, which the caller has found to be the log the index counts: one read through the
// append descriptor, or, with none open, through a descriptor opened for it (false when the
// file opened is another one by then). Only callers that hold no lock of the index may need
// that open (the freshness test of a checkpoint); a writer's turn always has the descriptor.
Result<bool> tail_is_there(const IvfIndex& ix) {
  {
    auto w = ix.locks().wal.lock();
    if (w->tail.empty()) return true;
    if (w->valid()) return same_bytes_at(ix, w->get(), w->tail_at, w->tail);
  }
  struct stat st {};
  TANDREL_ASSIGN(const int fd, open_wal_file(ix.dir, O_RDONLY, st));
  fileops::Fd guard(fd);
  auto w = ix.locks().wal.lock();
  if (classify_log(ix, *w, &st) != LogFound::Ours) return false;
  return same_bytes_at(ix, fd, w->tail_at, w->tail);
}

// The refusal of a log that no longer holds the `size` bytes the index read at offset `at`.
IoError tail_refusal(const IvfIndex& ix, uint64_t at, uint64_t size) {
  return log_refusal(ix, LogFound::Replaced,
                     "no longer holds the " + std::to_string(size) + " bytes this index read at offset " +
                         std::to_string(at) + " (it was cut short and rewritten, or replaced)");
}

}  // namespace

Result<std::optional<uint64_t>> wal_length_if_current(const IvfIndex& ix) {
  struct stat st {};
  TANDREL_ASSIGN(const bool exists, stat_log(ix, st));
  {
    auto w = ix.locks().wal.lock();
    if (classify_log(ix, *w, exists ? &st : nullptr) != LogFound::Ours) return std::optional<uint64_t>{};
  }
  const uint64_t length = exists ? static_cast<uint64_t>(st.st_size) : 0;
  // A log that no longer holds all this index read, even when cut short in place and regrown
  // to the length it counts, is another log.
  if (length < ix.wal_bytes.load() + ix.wal_torn_bytes.load()) return std::optional<uint64_t>{};
  TANDREL_ASSIGN(const bool there, tail_is_there(ix));
  if (!there) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(length);
}

void WalTurn::end(bool holding_checkpoint_mutex) noexcept {
  if (ix_ == nullptr) return;
  if (locked_) {
    locked_ = false;
    // The turn must end whatever the unlock says: closing the descriptor releases the lock of
    // its open file description (this process's own, never shared with a child: see
    // wal_take_turn), and the next turn opens a new descriptor. The slot changes only under
    // checkpoint_mutex, which the fork handlers hold across a fork.
    if (fileops::unlock(ix_->wal_turn_dir.get()) != 0) {
      if (holding_checkpoint_mutex) {
        ix_->wal_turn_dir.reset();
      } else {
        std::lock_guard<index::RankedMutex> cp(ix_->locks().checkpoint_mutex);
        ix_->wal_turn_dir.reset();
      }
    }
  }
  log_.reset();
  if (in_process_.owns_lock()) in_process_.unlock();
  ix_ = nullptr;
}

Result<WalTurn> wal_take_turn(IvfIndex& ix) {
  WalTurn turn;
  turn.ix_ = &ix;
  // This process's other writers of ix first: they share ix's descriptor, whose flock cannot
  // tell them apart.
  turn.in_process_ = std::unique_lock<std::mutex>(ix.turn_mutex);
  // The descriptor is this process's own: a child forked with this index open had its
  // copies of the parent's turn and append descriptors closed by the fork handlers
  // (index/open_indexes.hpp), which share the parent's open file descriptions and so their
  // flock. It is opened and installed under checkpoint_mutex, which the handlers take before a
  // fork: no child gets a copy the handlers do not know of. The directory stands for the log:
  // it exists whether or not wal.bin does yet.
  int fd = -1;
  {
    std::lock_guard<index::RankedMutex> cp(ix.locks().checkpoint_mutex);
    if (!ix.wal_turn_dir.valid()) {
      const int d = fileops::open(ix.dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (d < 0) {
        const int err = errno;
        return IoError::os_msg(err, "segment directory " + storage::quoted_path(ix.dir) + ": " + IoError::os(err).text());
      }
      ix.wal_turn_dir.reset(d);
    }
    fd = ix.wal_turn_dir.get();
  }
  // Other processes' writers and maintenance: waited for holding no lock of the index (only
  // this thread can change the slot now, so the number stays valid).
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      return IoError::os_msg(err, "segment directory " + storage::quoted_path(ix.dir) + ": " + IoError::os(err).text());
    }
  }
  turn.locked_ = true;
  // The log, opened here while the index holds no append descriptor: the open waits for a
  // lease another process holds, which must not happen under the index's locks.
  bool held = false;
  {
    auto w = ix.locks().wal.lock();
    held = w->valid();
  }
  if (!held) {
    struct stat st {};
    auto opened = open_wal_file(ix.dir, O_RDWR | O_APPEND, st);
    if (opened.ok()) {
      turn.log_.reset(opened.value());
      turn.log_st_ = st;
    } else if (opened.error().kind() != ErrorKind::NotFound) {
      return std::move(opened).error();
    }
  }
  return turn;
}

namespace {

// Bytes [from, to) of the log the index counts, read through its append descriptor; a read
// that ends before `to` is an I/O error.
Result<std::vector<uint8_t>> read_log_range(const IvfIndex& ix, int fd, uint64_t from, uint64_t to) {
  std::vector<uint8_t> bytes(static_cast<size_t>(to - from));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = fileops::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return wal_os_error(ix.dir, errno);
    }
    if (r == 0) {
      return IoError::msg(ErrorKind::UnexpectedEof,
                          "wal.bin at " + storage::quoted_path(ix.dir) + ": read ended after " + std::to_string(got) +
                              " of the " + std::to_string(bytes.size()) + " bytes at offset " +
                              std::to_string(from) + "; nothing was applied");
    }
    got += static_cast<size_t>(r);
  }
  return bytes;
}

}  // namespace

Result<bool> wal_catch_up(IvfIndex& ix, WalTurn& turn) {
  // wal.bin must be the log the index counts; its length shows what other writers appended.
  struct stat st {};
  TANDREL_ASSIGN(const bool exists, stat_log_in_turn(ix, st));
  const uint64_t seen = ix.wal_bytes.load() + ix.wal_torn_bytes.load();
  uint64_t length = 0;
  int fd = -1;
  {
    auto w = ix.locks().wal.lock();
    TANDREL_ASSIGN(length, claim_log(ix, *w, exists ? &st : nullptr));
    if (!w->valid() && exists) {
      // The descriptor the turn opened becomes the append descriptor, when it is the file the
      // name leads to now; without one, the index's own was closed since the turn looked.
      if (!turn.log_.valid()) return false;
      if (storage::file_id_of(turn.log_st_) != storage::file_id_of(st)) {
        return log_refusal(ix, LogFound::Replaced, "was replaced by another file while this index took the writers' turn");
      }
      TANDREL_TRY(install_append_descriptor(ix, *w, std::move(turn.log_), st));
    }
    if (!exists) return true;  // nothing to read: the write creates the log
    fd = w->get();
    // The usual case, nothing appended by others since this index's own last write: one read
    // of the tail through the append descriptor.
    if (length == seen) {
      TANDREL_ASSIGN(const bool there, same_bytes_at(ix, fd, w->tail_at, w->tail));
      if (there) return true;
      return tail_refusal(ix, w->tail_at, w->tail.size());
    }
  }
  if (length < seen) {
    return log_refusal(ix, LogFound::Replaced,
                       "holds " + std::to_string(length) + " bytes, fewer than the " + std::to_string(seen) +
                           " this index has read: it was cut short or replaced");
  }
  // The length alone does not show a log cut short in place and regrown by another writer
  // past this index's part, nor a new file that got the inode number of a removed one: the
  // bytes this index read last must still be where it read them, or it would decide on a
  // view that lacks the frames written in their place. The frames appended since are read
  // together with that tail.
  uint64_t from = 0;
  {
    auto w = ix.locks().wal.lock();
    from = w->tail_at;
  }
  TANDREL_ASSIGN(const std::vector<uint8_t> bytes, read_log_range(ix, fd, from, length));
  const size_t old = static_cast<size_t>(seen - from);
  {
    auto w = ix.locks().wal.lock();
    if (w->tail_at != from || w->tail.size() != old || !std::equal(w->tail.begin(), w->tail.end(), bytes.begin())) {
      return tail_refusal(ix, from, old);
    }
  }
  const std::span<const uint8_t> fresh = std::span<const uint8_t>(bytes).subspan(old);
  const WalScanResult res = apply_wal_bytes(ix, fresh);
  if (res.damaged) {
    ix.wal_damaged.store(true);
    segment::detail::warn_line(wal_damage_warning(ix.dir));
  }
  // Bytes after the last intact frame are a torn tail that no writer will complete (writers
  // append only in their turn): passed over, the next frame goes after them. wal_bytes
  // leaves them out, as the open's replay does.
  ix.wal_bytes.fetch_add(res.end);
  ix.wal_torn_bytes.fetch_add(static_cast<uint64_t>(fresh.size()) - res.end);
  // The tail now starts at the last intact frame read; without one, the torn bytes extend it.
  auto w = ix.locks().wal.lock();
  if (res.last_frame) {
    w->tail_at = seen + *res.last_frame;
    w->tail.assign(fresh.begin() + static_cast<std::ptrdiff_t>(*res.last_frame), fresh.end());
  } else {
    w->tail.insert(w->tail.end(), fresh.begin(), fresh.end());
  }
  return true;
}

}  // namespace ivf_rabitq::live
