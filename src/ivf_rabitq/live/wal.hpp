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
  bool operator==(const WalScanResult&) const = default;
};

// Walks a whole log image: every intact frame is decoded and handed to visit in file
// order; an undecodable payload is skipped as damage; bytes that are no frame are
// searched past to the next intact frame (damage) or, without one, end the scan at the
// start of that tail (no damage). Prints nothing.
WalScanResult scan_wal(std::span<const uint8_t> bytes, const std::function<WalApply(DecodedWalOp&)>& visit);

// Opens dir/wal.bin with `flags` (O_CLOEXEC and O_NONBLOCK added, so a FIFO there never
// hangs the caller) and keeps it only when it is a regular file; `st` receives its status.
// Something else there is the error "wal.bin at "<dir>" is not a regular file ...", naming
// the path; a missing file is the system's ENOENT error (kind NotFound).
Result<int> open_wal_file(const std::string& dir, int flags, struct ::stat& st, mode_t mode = 0);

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
// (WalLog::file; with none recorded, any regular file): none when wal.bin was replaced by
// another file, removed while ix counts one, or is not a regular file. A missing wal.bin that
// ix never had is length 0. Takes and releases the wal lock.
Result<std::optional<uint64_t>> wal_length_if_current(const index::IvfIndex& ix);

// One writer's turn at the log of a segment shared by several handles (of this process or
// of others). Every write decides on the rows it sees (is the id live, is the add an
// upsert), so before deciding it must have applied every operation any other writer
// appended. A turn is an exclusive flock of the segment directory through the index's own
// descriptor of it (wal_turn_dir: one open file description per open index and process, so
// two handles of one process, and a process and the child it forked, exclude each other as
// two processes do); while it is held no other writer appends. Ending the turn (end() or
// destruction) unlocks the descriptor; when the unlock fails the descriptor is closed, which
// releases the lock all the same, and the next turn opens a new one.
class WalTurn {
 public:
  WalTurn() = default;
  explicit WalTurn(fileops::Fd* locked) : fd_(locked) {}
  WalTurn(WalTurn&& o) noexcept : fd_(std::exchange(o.fd_, nullptr)) {}
  WalTurn& operator=(WalTurn&& o) noexcept {
    if (this != &o) {
      end();
      fd_ = std::exchange(o.fd_, nullptr);
    }
    return *this;
  }
  WalTurn(const WalTurn&) = delete;
  WalTurn& operator=(const WalTurn&) = delete;
  ~WalTurn() { end(); }
  void end() noexcept;

 private:
  fileops::Fd* fd_ = nullptr;  // the locked directory descriptor (owned by the index), or none
};

// Takes the turn (blocking; an interrupted wait is resumed), then catches ix up with the
// log: the frames appended after the part ix has read (wal_bytes + wal_torn_bytes) are
// applied (apply_wal_bytes) and added to wal_bytes. Bytes past the last intact frame are a
// torn tail that no writer will complete (writers append only during their turn): they are
// added to wal_torn_bytes and the next frame goes after them. Damage found in the new frames
// sets wal_damaged and prints the replay's warning. When nothing was appended this costs one
// status call of the log. Callers hold checkpoint_mutex and the shared lock of the
// segment's lock file (no checkpoint replaces the log meanwhile).
//
// The write that follows decides on this view and appends to the log ix counts, so the turn
// refuses, with nothing applied or written, a wal.bin that is not that log: another file
// renamed over it, a removed one, one shorter than the part read (the error names the path
// and says to reopen), or one that is not a regular file. The new bytes are read from the
// file their length was measured on; a read that ends before them is an I/O error. In a
// process forked with ix open, the first turn opens the process's own descriptor (the fork
// handlers closed the copies of the parent's).
Result<WalTurn> wal_begin_turn(index::IvfIndex& ix);

// Appends one frame of op to dir/wal.bin (opening it in append mode on first use, created
// when missing with mode 0666 before umask; the directory is fsynced when this call created
// the file) and adds its size to wal_bytes. No sync. On a failed write the descriptor stays
// open and wal_bytes is unchanged. The open never blocks (a FIFO is refused) and accepts only
// a regular file that is the log ix counts. Callers hold the index's checkpoint_mutex and, on
// the write path, the writer's turn (wal_begin_turn), so the frame follows every frame it saw.
Status wal_write(index::IvfIndex& ix, const WalOp& op);

}  // namespace ivf_rabitq::live
