// Paths beside a segment directory and the repair of an interrupted directory swap.
//
// A segment directory `<path>` is exchanged with a staged one by renames through
// `<path>.compacting` and `<path>.old`; `<path>.broken` keeps a swapped-in directory that
// failed to open; `<path>.lock` is the advisory lock file; `<path>.swap` is the swap's own
// record of the directories it made or moved (the intent). Those three directories are the
// module's only while the intent names them by an identity that a reused inode number cannot
// fake: recovery and the swap remove or move nothing else, whatever its name, so a user's
// `idx.old` (a previous index kept aside by hand) is never taken for a swap's leftover. A
// directory holds a segment exactly when a status query on its `manifest.bin` succeeds.
//
// Nothing here takes a lock: callers of `recover`, `heal_orphaned_compaction` and the swap
// steps hold the exclusive lock of `<path>.lock` and have released the interpreter lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/common/error.hpp"
#include "ivf_rabitq/storage/files.hpp"

namespace ivf_rabitq_py {

namespace fs = std::filesystem;

inline constexpr std::string_view kLockSuffix = ".lock";
inline constexpr std::string_view kCompactingSuffix = ".compacting";
inline constexpr std::string_view kOldSuffix = ".old";
inline constexpr std::string_view kBrokenSuffix = ".broken";
inline constexpr std::string_view kSwapSuffix = ".swap";

// The path beside `path` named by its last component followed directly by `suffix`, in the
// parent directory of `path`. Trailing separators and trailing "." components are ignored
// ("/data/idx/" and "/data/idx/." give "/data/idx.lock"); a last component that is not a
// normal name (the root, "..", a lone ".") counts as the empty name; the root's parent is
// ".": sibling("/", ".lock") is "./.lock". Invalid UTF-8 in the name is replaced by U+FFFD.
// Pure path arithmetic, no I/O.
fs::path sibling(const fs::path& path, std::string_view suffix);

// The parent of `path` by component (trailing separators and "." ignored): "" for a bare
// relative name, "/" for "/x"; `has_parent` is false for the root and the empty path.
fs::path parent_of(const fs::path& path, bool* has_parent = nullptr);

// The quoted form of a path for messages: between double quotes, with \" \\ \t \r \n \0
// escaped and other non-printable characters as \u{hex}.
std::string quote_path(std::string_view text);

// Whether `dir` holds a segment (a status query on `<dir>/manifest.bin` succeeds).
bool has_segment(const fs::path& dir);

// Whether `dir` holds a segment, telling "not there" from "could not look": a status query
// on `<dir>/manifest.bin` that succeeds gives true, one that fails with ENOENT or ENOTDIR
// false, any other failure (EACCES, EIO, ...) is returned naming the file. Decisions that would build or
// write over `<dir>` use this, so an unreadable segment is never taken for an absent one.
ivf_rabitq::Result<bool> manifest_state(const fs::path& dir);

// Identity of a directory: device and inode number of `dir` (symbolic links followed).
using DirId = ivf_rabitq::storage::FileId;
// None when `dir` cannot be queried.
std::optional<DirId> dir_identity(const fs::path& dir);

// Identity of the entry at a path, not following a symbolic link in its last component: the
// device and inode numbers, the birth time where the file system keeps one (0 where it does
// not, or where it is before 1970), and, for a directory on a file system that keeps no birth
// time, its inode generation where the file system gives one. A rename keeps them all. A
// directory made in place of a removed one may get its inode number; its birth time, or its
// generation, then differs.
struct EntryId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t btime_sec = 0;
  uint32_t btime_nsec = 0;
  std::optional<uint32_t> generation;
  bool has_btime() const { return btime_sec != 0 || btime_nsec != 0; }
  bool operator==(const EntryId&) const = default;
};
// None when nothing is at `p` (ENOENT). Any other failure of the query (statx refused, EIO,
// EACCES on the directory opened for its generation, ...) is an error naming `p`.
ivf_rabitq::Result<std::optional<EntryId>> entry_identity(const fs::path& p);

// What stands at a name beside `<path>`, against the identity a record gives for it.
enum class Claim : uint8_t {
  Absent,    // nothing there
  Other,     // not the recorded directory: none recorded, or another device, inode number,
             // birth time or generation
  Ours,      // the recorded directory: the same device and inode number, and the same birth
             // time or generation
  Unproven,  // the same device and inode number, but neither a birth time nor a generation on
             // both sides to tell it from a directory made since in place of a removed one
};
// A failure to read the identity at `p` is returned (never Absent or Other).
ivf_rabitq::Result<Claim> claim(const std::optional<EntryId>& named, const fs::path& p);

// The swap's record in `<path>.swap`, naming the directories it may leave beside `<path>`. It
// names a directory only once it exists, and is removed only after the last step it guards:
//   live alone: the swap is about to make its staging directory, or has made it and not named
//     it yet; such a directory is still empty, so only an empty `<path>.compacting` is taken;
//   live and staging: staging is under way in the named `<path>.compacting`; no rename yet;
//   live and staged: the renames may have begun; `live` is the segment directory that was at
//     `<path>` (it may be at `<path>.old`), `staged` the new one (at `<path>.compacting`,
//     `<path>` or, after a roll-back, `<path>.broken`);
//   broken: a directory that a roll-back left at `<path>.broken`, replaceable by the next
//     roll-back. A record naming only that stays after the swap that made it.
struct SwapIntent {
  std::optional<EntryId> live;
  std::optional<EntryId> staging;
  std::optional<EntryId> staged;
  std::optional<EntryId> broken;
  bool operator==(const SwapIntent&) const = default;
};

enum class IntentState : uint8_t { Absent, Valid, Foreign };
struct IntentRead {
  IntentState state = IntentState::Absent;
  SwapIntent intent;
};
// Reads `<path>.swap`: Absent when nothing is there, Foreign when something is there that is
// not an intent this module wrote (a directory, another file), a failure of its status query
// (through the file-operations seam) or of its read as the error naming it.
ivf_rabitq::Result<IntentRead> read_swap_intent(const fs::path& path);
// Replaces `<path>.swap` atomically and durably (temporary `<path>.swap.writing.tmp`, fsync,
// rename, fsync of the parent).
ivf_rabitq::Status write_swap_intent(const fs::path& path, const SwapIntent& intent);
// Ends a swap: the intent is removed (and the removal synced), or, when `broken` still stands
// at `<path>.broken`, replaced by one naming only that. An identity that cannot be read is the
// error, and the intent stays as it is.
ivf_rabitq::Status finish_swap(const fs::path& path, const std::optional<EntryId>& broken);

// Crash clean-up after an interrupted directory swap, acting only on what the intent in
// `<path>.swap` names and only on proof of identity (Claim::Ours); without a valid intent,
// steps 1, 2 and 4 do nothing:
//   1. remove the staging directory at `<path>.compacting` when the intent names it; when the
//      intent names only the live directory, remove `<path>.compacting` only if it is an empty
//      directory (rmdir, which removes nothing else);
//   2. if the intent names a staged directory and `<path>.old` is its live directory: when both
//      it and `<path>` hold a segment, remove `.old` if `<path>` opens; else, if `.old` opens,
//      finish the swap's roll-back (`<path>` moved to a free `<path>.broken`, `.old` back to
//      `<path>`, the parent fsynced); else keep both. When only `<path>` holds a segment, remove
//      `.old`; else when `.old` holds one, move it back to `<path>` (a `<path>` that exists
//      without a segment is first moved aside to a free `<path>.broken`, so nothing that could
//      be the only good copy is deleted) and fsync the parent; else remove `.old`;
//   3. unlink the atomic writer's temporaries ("*.writing.tmp") directly inside `<path>`, and
//      the intent's own temporary;
//   4. once nothing the intent names is left at `.compacting` or `.old` (nor could be: an
//      unproven match stays named), end it (finish_swap, keeping a `.broken` that it names).
// A failure to read an identity stops steps 1, 2 and 4 where it happens: nothing is removed,
// moved or forgotten on a guess; an intent that cannot be read does not let them start. Other
// failures of a step are ignored. The result is an error when `<path>` holds no segment and
// either the intent or an identity could not be read (that error, naming the file or entry)
// or a segment is left in the intent's `<path>.old` (proven or unproven): the caller must raise
// rather than treat `<path>` as unbuilt (a later build would otherwise leave that copy behind).
ivf_rabitq::Status recover(const fs::path& path);

// True when `<path>` holds a segment, after running `recover` when `<path>` holds none and a
// swap's intent is there. recover's error when it has one (a stranded segment that could not
// be moved back, an identity that could not be read), and the error of an intent that cannot
// be read (never "not built").
ivf_rabitq::Result<bool> heal_orphaned_compaction(const fs::path& path);

// What the swap of compact, rebuild or a replacing build `op` may take over beside `<path>`:
// settles the leftovers of an interrupted swap (recover), then refuses, naming it, anything at
// `<path>.compacting`, `<path>.old`, `<path>.broken` or `<path>.swap` that the module did not
// provably leave there, before anything is changed; an identity that cannot be read is the
// error. Returns the intent to stage under: the live directory and the `.broken` of an earlier
// roll-back that the next roll-back may replace.
ivf_rabitq::Result<SwapIntent> prepare_swap(const fs::path& path, std::string_view op);

// The refusal of an entry at `p` that stands in the way of the swap of `op`.
ivf_rabitq::IoError in_the_way(std::string_view op, const fs::path& p);
// The refusal of an entry at `p` that may be the swap's own but cannot be proven to be
// (Claim::Unproven).
ivf_rabitq::IoError unproven_in_the_way(std::string_view op, const fs::path& p);

// The entries directly inside `dir` that are not a segment's own: every entry whose name is not
// one `storage::is_segment_file_name` accepts, and every directory whatever its name (a
// segment holds none). Sorted by name. A `dir` that does not exist or is not a directory has
// none; any other failure to list it is returned naming it.
ivf_rabitq::Result<std::vector<std::string>> foreign_entries(const fs::path& dir);

}  // namespace ivf_rabitq_py
