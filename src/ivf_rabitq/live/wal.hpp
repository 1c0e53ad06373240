// The write-ahead log of an open segment: wal.bin in the segment directory holds one
// self-checking frame per logged add or delete since the last checkpoint.
//
// Frame, back to back from offset 0 (no file header, no trailer):
//   u32 magic 0x52425157 ("WQBR"), u32 payload length L, u32 CRC-32 of the payload, payload.
// Payload (the record encoding, little-endian, no padding):
//   Add    : u32 0, text id, f32 list vector, text metadata, list of (u32 term, f32 weight)
//   Delete : u32 1, text id
// with a text as u64 byte length + UTF-8 bytes and a list as u64 count + elements.
//
// Replay tells damage from a torn tail: a frame is good only when its magic, its length
// (inside the file) and its CRC all hold. Damage in the middle is skipped by searching
// forward one byte at a time for the next good frame; a tail without any later good frame
// is a torn last write and ends the replay silently.
//
// The pure byte-level parts (encoding, the frame test, payload decoding, the scan) take no
// index and are tested on their own; wal_write and the replay bind them to an IvfIndex.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ivf_rabitq/common/error.hpp"
#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/storage/records.hpp"

namespace ivf_rabitq::index {
class IvfIndex;
}  // namespace ivf_rabitq::index

namespace ivf_rabitq::live {

inline constexpr uint32_t kWalMagic = 0x52425157u;  // bytes "WQBR"
inline constexpr size_t kWalHeader = 12;
// A payload must fit the u32 length field.
inline constexpr uint64_t kWalMaxPayload = 0xFFFFFFFFull;

// One logged operation. The record only borrows its texts and lists from the caller.
struct WalAdd {
  std::string_view id;
  std::span<const float> vector;
  std::string_view meta;  // compact JSON text ("null" for a row without metadata)
  std::span<const std::pair<uint32_t, float>> sparse;
};
struct WalDelete {
  std::string_view id;
};
using WalOp = std::variant<WalAdd, WalDelete>;

// Exact payload size: Add 36 + id + 4 x vector + meta + 8 x pairs, Delete 12 + id
// (computed in 64 bits; may exceed the frame limit).
uint64_t wal_payload_size(const WalOp& op);

// The whole frame of op in one buffer. A payload of 4 GiB or more cannot be framed (its
// length would not fit the u32 field): invalid-input error "add: ..." / "delete: ...".
Result<std::vector<uint8_t>> encode_wal_frame(const WalOp& op);

// The size 12 + L of the intact frame starting at pos, or none when no complete, intact
// frame starts there (short header, wrong magic, length past the end, CRC mismatch).
std::optional<size_t> wal_frame_ok_at(std::span<const uint8_t> bytes, size_t pos);

// A decoded payload (owning its data).
struct DecodedWalOp {
  enum class Kind : uint8_t { Add = 0, Delete = 1 };
  Kind kind = Kind::Add;
  std::string id;
  std::vector<float> vector;
  std::string meta;
  storage::SparsePairs sparse;
};
// Decodes one payload. Failure (too short, invalid UTF-8 in a text, a tag other than 0/1)
// gives the decoder's text. Bytes after a complete record are ignored.
Result<DecodedWalOp, std::string> decode_wal_payload(std::span<const uint8_t> payload);

// What the visitor of scan_wal made of one decoded operation.
enum class WalApply : uint8_t {
  Applied,  // applied (or ignored as harmless, such as a delete of an unknown id)
  Skipped,  // not applied: the frame counts as damage (wrong vector length, a non-finite
            // vector component or sparse weight, slot space)
};

struct WalScanResult {
  uint64_t end = 0;      // end of the last byte accounted for (start of a torn tail)
  bool damaged = false;  // a frame was skipped or bytes were searched past
  uint64_t applied = 0;  // frames the visitor applied
  // Where the last intact frame starts (it ends at `end`), applied or skipped; none when the
  // bytes hold no intact frame.
  std::optional<uint64_t> last_frame;
  bool operator==(const WalScanResult&) const = default;
};

// Walks a whole log image: every intact frame is decoded and handed to visit in file
// order; an undecodable payload is skipped as damage; bytes that are no frame are
// searched past to the next intact frame (damage) or, without one, end the scan at the
// start of that tail (no damage). Prints nothing.
WalScanResult scan_wal(std::span<const uint8_t> bytes, const std::function<WalApply(DecodedWalOp&)>& visit);

// Opens dir/wal.bin with `flags` (O_CLOEXEC added) when it is a regular file, through
// storage::open_segment_file_as (one open of the name in the usual case); `st` receives the
// status of the descriptor opened. A symbolic link, FIFO, socket, device or directory there is
// never followed nor waited on, and is refused at once with the error "wal.bin at "<dir>" is
// not a regular file ..."; a lease another process holds on a regular file is waited for
// until it is given back (through /proc, or without /proc by opening the name again, never
// blocking). A descriptor opened for writing is not left non-blocking. With O_CREAT a missing
// file is created (O_EXCL | O_NOFOLLOW: a new regular file). Every system error names the path
// ("wal.bin at "<dir>": <system text>") and keeps the errno's kind; a missing file is of kind
// NotFound; a name replaced at every round is an error of kind Other.
Result<int> open_wal_file(const std::string& dir, int flags, struct ::stat& st, mode_t mode = 0);

// An error met on the log of `dir` (a failed write, sync or status query): "wal.bin at
// {quoted dir}: {text}", keeping the kind and, for a system error, the errno.
IoError wal_error(const std::string& dir, const IoError& e);

// The whole of dir/wal.bin, as the open's replay and a checkpoint's quarantine read it, with
// its status in `st` (when given), opened by storage::open_segment_file: what is not a regular
// file (a symbolic link included) is refused without waiting, with the error naming the path;
// a lease another process holds on the file is waited for. A missing file is the system's
// ENOENT error; every system error names the file, as storage::open_segment_file names it.
Result<std::vector<uint8_t>> read_wal_whole(const std::string& dir, struct ::stat* st = nullptr);

// The warning line replay prints after damage (without the newline), for directory dir.
std::string wal_damage_warning(const std::string& dir);

// ---- bound to an open index ----

// Applies every operation of a log image (a whole wal.bin, or the part of it after what an
// index has already applied) to ix the way the open's replay does: adds through apply_add
// (an add of an id with a live row is an upsert), deletes through apply_delete (an unknown
// id changes nothing); an add whose vector has the wrong length or a non-finite component,
// that carries a non-finite sparse weight, or that would overflow the slot space, is skipped
// as damage. Prints nothing. The caller
// serialises writers of ix (the open before sharing, or checkpoint_mutex).
WalScanResult apply_wal_bytes(index::IvfIndex& ix, std::span<const uint8_t> log);

// The log's length as the file system sees it, when wal.bin is still the log ix counts
// (WalLog::file; with none recorded, any regular file) and still holds what ix read of it:
// none when wal.bin was replaced by another file, removed while ix counts one, is not a
// regular file, is shorter than the part ix has read, or no longer holds the tail ix read
// last where ix read it (WalLog::tail: cut short in place and rewritten). A missing wal.bin
// that ix never had is length 0. Takes and releases the wal lock; reads the tail (through the
// append descriptor, or a descriptor opened for it). Errors: the system's, of the status
// query, the open or the read.
Result<std::optional<uint64_t>> wal_length_if_current(const index::IvfIndex& ix);

// One writer's turn at the log of a segment shared by several handles (of this process or
// of others). Every write decides on the rows it sees (is the id live, is the add an
// upsert), so before deciding it must have applied every operation any other writer
// appended. A turn is, in this process, the index's `turn_mutex`, then an exclusive flock of
// the segment directory through the index's own descriptor of it (wal_turn_dir: one open file
// description per open index and process, so two handles of one process, and a process and
// the child it forked, exclude each other as two processes do); while it is held no other
// writer appends, and no checkpoint, compact, rebuild or build of any process runs (each holds
// the directory's turn too, through a descriptor of its own). Both waits (for this process's
// other writers, for other processes) come before any lock of the index is taken, and so does
// every open of wal.bin that a lease another process holds can delay: a fork never waits for
// another process (the fork handlers take checkpoint_mutex, never `turn_mutex`, which a forked
// child makes anew).
//
// Ending the turn (end() or destruction) unlocks the descriptor, then lets go of
// `turn_mutex`; when the unlock fails the descriptor is closed, which releases the lock all
// the same, and the next turn opens a new one. A caller that holds checkpoint_mutex ends the
// turn with end(true); the destructor (end(false)) takes checkpoint_mutex itself for that rare
// close, so a turn must never be destroyed while its thread holds checkpoint_mutex.
class WalTurn {
 public:
  WalTurn() = default;
  WalTurn(WalTurn&& o) noexcept
      : ix_(std::exchange(o.ix_, nullptr)),
        in_process_(std::move(o.in_process_)),
        locked_(std::exchange(o.locked_, false)),
        log_(std::move(o.log_)),
        log_st_(o.log_st_) {}
  WalTurn& operator=(WalTurn&&) = delete;
  WalTurn(const WalTurn&) = delete;
  WalTurn& operator=(const WalTurn&) = delete;
  ~WalTurn() { end(false); }
  void end(bool holding_checkpoint_mutex) noexcept;

 private:
  friend Result<WalTurn> wal_take_turn(index::IvfIndex& ix);
  friend Result<bool> wal_catch_up(index::IvfIndex& ix, WalTurn& turn);
  index::IvfIndex* ix_ = nullptr;
  std::unique_lock<std::mutex> in_process_;
  bool locked_ = false;  // the flock of wal_turn_dir is held
  // wal.bin, opened for reading and appending by the turn while the index held no append
  // descriptor (none when it held one, or when wal.bin did not exist then), with its status.
  fileops::Fd log_;
  struct ::stat log_st_ {};
};

// Takes the turn (blocking; an interrupted wait is resumed), holding no lock of the index while
// it waits, and, when the index holds no append descriptor, opens wal.bin for reading and
// appending (open_wal_file: a lease another process holds is waited for here; a missing file
// is created later, by the write). Errors: the open of the directory or of wal.bin, the flock.
Result<WalTurn> wal_take_turn(index::IvfIndex& ix);

// Then, holding checkpoint_mutex: catches ix up with the log. The frames appended after the
// part ix has read (wal_bytes + wal_torn_bytes) are applied (apply_wal_bytes) and added to
// wal_bytes. Bytes past the last intact frame are a torn tail that no writer will complete
// (writers append only during their turn): they are added to wal_torn_bytes and the next frame
// goes after them. Damage found in the new frames sets wal_damaged and prints the replay's
// warning. When nothing was appended this costs one status call of the log and one read of
// the tail. The caller also holds the shared lock of the segment's lock file. A descriptor the
// turn opened becomes the index's append descriptor. False (nothing applied) when the index's
// append descriptor was closed after the turn looked (a failed log sync of another thread):
// the caller ends the turn and takes it again. Opens nothing but what the turn opened.
//
// The write that follows decides on this view and appends to the log ix counts, so the turn
// refuses, with nothing applied or written, a wal.bin that is not that log: another file
// renamed over it, a removed one, one shorter than the part read, one that no longer holds
// the tail ix read last where ix read it (WalLog::tail: a log cut short in place and
// rewritten, to any length, or a new file that got the inode number of a removed one; the
// errors name the path and say to reopen), or one that is not a regular file. The tail is
// checked with one read of its bytes, or, when there are new bytes, read with them; the new
// bytes are read from the file their length was measured on, and a read that ends before
// them is an I/O error. In a process forked with ix open, the first turn opens the
// process's own descriptors (the fork handlers closed the copies of the parent's).
Result<bool> wal_catch_up(index::IvfIndex& ix, WalTurn& turn);

// Appends one frame of op to dir/wal.bin through the index's append descriptor (when there is
// none, wal.bin did not exist when the turn looked: it is created here, a new regular file of
// mode 0666 before umask (O_EXCL: anything put there meanwhile is refused), and the directory
// fsynced), and adds its size to wal_bytes; the frame becomes the tail the next turn checks.
// No sync. After the write, wal.bin must still be the file written: a file renamed over it (or
// its removal) since the turn looked makes the write fail with the refusal that says to
// reopen, and the operation must not be applied. On a failed write or check the descriptor
// stays open and wal_bytes is unchanged. Callers hold the index's checkpoint_mutex and the
// writer's turn, caught up (wal_catch_up), so the frame goes where the turn found the end of
// the log.
Status wal_write(index::IvfIndex& ix, const WalOp& op);

// After the group commit synced the append descriptor: the refusal (naming the path, saying
// to reopen) when wal.bin is no longer the file that descriptor wrote, so the operations
// just synced went to a file that is not the segment's log. Callers hold checkpoint_mutex
// (the name is looked up in the directory of the writers' turn). Takes the wal lock.
Status wal_check_after_sync(const index::IvfIndex& ix);

}  // namespace ivf_rabitq::live
