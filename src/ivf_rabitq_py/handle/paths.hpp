// Paths beside a segment directory and the repair of an interrupted directory swap.
//
// A segment directory `<path>` is exchanged with a staged one by renames through
// `<path>.compacting` and `<path>.old`; `<path>.broken` keeps a swapped-in directory that
// failed to open; `<path>.lock` is the advisory lock file; `<path>.swap` is the swap's own
// record of the directories it made or moved (the intent). Those three directories are the
// module's only while the intent names them by a mark that no other directory carries (a
// random token the swap writes into each of them): recovery and the swap remove or move
// nothing else, whatever its name, so a user's `idx.old` (a previous index kept aside by hand)
// is never taken for a swap's leftover. A directory holds a segment exactly when a status
// query on its `manifest.bin` succeeds; one that fails for another reason than absence is an
// error, never "no segment".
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

// Whether `dir` holds a segment, telling "not there" from "could not look": a status query
// on `<dir>/manifest.bin` (through the file-operations seam) that succeeds gives true, one that
// fails with ENOENT or ENOTDIR false, any other failure (EACCES, EIO, ...) is returned naming
// the file. Every decision to build, write, remove or move uses this, so an unreadable segment
// is never taken for an absent one.
ivf_rabitq::Result<bool> manifest_state(const fs::path& dir);

// Identity of a directory: device and inode number of `dir` (symbolic links followed).
using DirId = ivf_rabitq::storage::FileId;
// None when `dir` cannot be queried.
std::optional<DirId> dir_identity(const fs::path& dir);

// Identity of the entry at a path, not following a symbolic link in its last component: the
// device and inode numbers, the birth time where the file system keeps one (0 where it does
// not, or where it is before 1970), and, for a directory on a file system that keeps no birth
// time, its inode generation where the file system gives one. Records written before the swap
// marked its directories with tokens named directories this way; such a record is still read
// and settled by these identities.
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

// How the swap's record names one of its directories. The swap writes a random token into a
// file of each directory it makes or moves (`swap.token`, see storage::kSwapTokenFile) and the
// same token into the record: the token travels with the directory through every rename and
// every copy of it (a backup restored with `cp -a`), keeps on every file system, and no other
// directory holds it, whatever inode number it gets. Records of older versions name a
// directory by its identity instead (`legacy`).
struct DirMark {
  std::string token;              // 32 lowercase hex digits; empty for a legacy identity
  std::optional<EntryId> legacy;  // the identity a legacy record gives
  bool operator==(const DirMark&) const = default;
};
// A new random token.
DirMark new_mark();
// Writes `mark`'s token into `<dir>/swap.token` (atomically and durably, `dir` fsynced).
ivf_rabitq::Status write_mark(const fs::path& dir, const DirMark& mark);

// What stands at a name beside `<path>`, against the mark a record gives for it.
enum class Claim : uint8_t {
  Absent,    // nothing there
  Other,     // not the named directory: none named, not a directory, no token or another one,
             // or (legacy) another device, inode number, birth time or generation
  Ours,      // the named directory: it holds the named token (legacy: the same device and inode
             // number, and the same birth time or generation)
  Empty,     // an empty directory (or one holding only the token's temporary): the swap made it
             // and was stopped before its token was in place; rmdir removes it and nothing else
  Unproven,  // legacy only: the same device and inode number, but neither a birth time nor a
             // generation on both sides to tell it from a directory made since in its place
};
// A failure to look at `p` or to read its token is returned (never Absent or Other).
ivf_rabitq::Result<Claim> claim(const std::optional<DirMark>& named, const fs::path& p);

// The swap's record in `<path>.swap`, naming the directories it may leave beside `<path>`. It
// is written before the step that may leave a directory it names, and removed only after the
// last step it guards:
//   live and staging: staging is under way in `<path>.compacting` (made after the record, its
//     token written into it right after the mkdir); no rename yet. `live` is the token the
//     swap writes into `<path>` before its renames;
//   live and staged: the renames may have begun; `live` is the segment directory that was at
//     `<path>` (it may be at `<path>.old`), `staged` the new one (at `<path>.compacting`,
//     `<path>` or, after a roll-back, `<path>.broken`);
//   done (with live and staged): the new directory opened at `<path>` and writes may have
//     followed; only the removal of `<path>.old` is left, and nothing is ever rolled back;
//   broken: a directory that a roll-back left at `<path>.broken`, replaceable by the next
//     roll-back. A record naming only that stays after the swap that made it.
// Legacy records may also name the live directory alone (a stop between the mkdir and the
// record naming the staging directory: only an empty `<path>.compacting` is taken then).
struct SwapIntent {
  std::optional<DirMark> live;
  std::optional<DirMark> staging;
  std::optional<DirMark> staged;
  std::optional<DirMark> broken;
  bool done = false;
  bool operator==(const SwapIntent&) const = default;
};

enum class IntentState : uint8_t { Absent, Valid, Foreign };
struct IntentRead {
  IntentState state = IntentState::Absent;
  SwapIntent intent;
};
// Reads `<path>.swap`: Absent when nothing is there, Foreign when something is there that does
// not read as an intent this module wrote (a directory, another file, a record cut short or
// changed: one naming nothing, or, from this version, the live directory alone), a failure of
// its status query (through the file-operations seam) or of its read as the error naming it.
ivf_rabitq::Result<IntentRead> read_swap_intent(const fs::path& path);
// Replaces `<path>.swap` atomically and durably (temporary `<path>.swap.writing.tmp`, fsync,
// rename, fsync of the parent).
ivf_rabitq::Status write_swap_intent(const fs::path& path, const SwapIntent& intent);
// Ends a swap: the intent is removed (and the removal synced), or, when `broken` still stands
// at `<path>.broken`, replaced by one naming only that. A look that fails is the error, and the
// intent stays as it is.
ivf_rabitq::Status finish_swap(const fs::path& path, const std::optional<DirMark>& broken);

// Removes the directory at `p` that `named` names (Claim::Ours or Claim::Empty; the caller
// has claimed it) so that it stays provably the named one until it is gone: everything in it
// but its token first, then the token, then the directory itself. True when nothing is left at
// `p`; false when a step failed (what is left still holds the token, for the next try).
bool remove_marked(const std::optional<DirMark>& named, const fs::path& p);

// Crash clean-up after an interrupted directory swap. It acts only on what the intent in
// `<path>.swap` names, proven (Claim::Ours), and only on what it could read: a look that fails
// (a status query, a token, a manifest, an open refused with EIO, EACCES, EMFILE, ...) leaves
// everything as it is and is the error, naming what it could not read; "no segment" is only
// ever a manifest that is not there. No branch removes the last directory that may hold the
// rows. By the intent's state:
//   staging (no rename yet): the staging directory is removed (token last) while `<path>` holds
//     the segment, or while the staging directory holds none;
//   staged, the new directory at `<path>` and the previous one at `<path>.old`: when `<path>`
//     opens, the intent is marked done first, then `.old` is removed; when it fails the open's
//     checks of its content (a damaged or missing file) and `.old` opens, the swap is rolled
//     back (`<path>` moved to a free `<path>.broken`, `.old` back to `<path>`); when both fail
//     those checks both stay, and the open's error is the result; a call the system refused
//     moves nothing and is the error;
//   staged, the new directory still at `<path>.compacting`: `.old` (when the first rename
//     happened) is moved back to `<path>` (a `<path>` without a segment moved aside to a free
//     `<path>.broken`, never deleted), then the staging directory is removed;
//   before the intent says done, the only act on a `.old` it names is that rename back (an empty
//     one, which rmdir alone removes, aside): it is taken back whatever it seems to hold, never
//     removed;
//   staged, the new directory at `<path>.broken` (a roll-back stopped between its renames):
//     `.old` is moved back;
//   done: `.old` is removed while `<path>` holds a segment;
// then the atomic writer's temporaries directly inside `<path>`, and the intent's own, are
// unlinked; the intent ends once nothing it names is left at `.compacting` or `.old` (a
// `.broken` that it names stays named). The result is also an error when `<path>` holds no
// segment and a directory the intent names at `.old` or `.compacting` holds one (moved back
// failed, or not provably the swap's), and when `<path>.swap` does not read as an intent while
// `<path>` holds no segment (naming the record): the caller raises rather than treat `<path>`
// as unbuilt, naming that directory or the record and what to do.
// `listed` (optional) receives the sorted names left directly inside `<path>` once the
// temporaries are gone (none when the directory could not be listed, or does not exist): the
// caller, holding the exclusive lock since, may open the segment without listing it again.
ivf_rabitq::Status recover(const fs::path& path, std::optional<std::vector<std::string>>* listed = nullptr);

// True when `<path>` holds a segment, after running `recover` when `<path>` holds none and
// something stands at `<path>.swap`. recover's error when it has one, and the error of a look that fails
// (never "not built").
ivf_rabitq::Result<bool> heal_orphaned_compaction(const fs::path& path);

// What the swap of compact, rebuild or a replacing build `op` may take over beside `<path>`:
// settles the leftovers of an interrupted swap (recover), then refuses, naming it, anything at
// `<path>.compacting`, `<path>.old`, `<path>.broken` or `<path>.swap` that the module did not
// provably leave there, before anything is changed; a look that fails is the error. Returns
// the intent to stage under: fresh marks for the live and the staging directory, and the
// `.broken` of an earlier roll-back that the next roll-back may replace.
ivf_rabitq::Result<SwapIntent> prepare_swap(const fs::path& path, std::string_view op);

// The refusal of an entry at `p` that stands in the way of the swap of `op`.
ivf_rabitq::IoError in_the_way(std::string_view op, const fs::path& p);
// The refusal of an entry at `p` that may be the swap's own but cannot be proven to be
// (Claim::Unproven, legacy records only).
ivf_rabitq::IoError unproven_in_the_way(std::string_view op, const fs::path& p);

// The entries directly inside `dir` that are not a segment's own: every entry whose name is not
// one `storage::is_segment_file_name` accepts, and every directory whatever its name (a
// segment holds none). Sorted by name. A `dir` that does not exist or is not a directory has
// none; any other failure to list it is returned naming it.
ivf_rabitq::Result<std::vector<std::string>> foreign_entries(const fs::path& dir);

}  // namespace ivf_rabitq_py
