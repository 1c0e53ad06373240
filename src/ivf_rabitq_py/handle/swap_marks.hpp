// The marks by which the directory swap knows its own directories beside `<path>`: a random
// token it writes into each directory it makes or moves (`swap.token`) and into its record, and
// what stands at a name against the mark the record gives for it. `<path>.compacting`,
// `<path>.old` and `<path>.broken` are the module's only while its record names them by a mark
// that no other directory carries: recovery and the swap remove or move nothing else, whatever
// its name, so a user's `idx.old` (a previous index kept aside by hand) is never taken for a
// swap's leftover. Records of older versions name a directory by its identity (device, inode
// number, birth time or inode generation) instead; those are still read and settled. Nothing
// here takes a lock: callers hold the exclusive lock of `<path>.lock` and have released the
// interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ivf_rabitq/common/error.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"

namespace ivf_rabitq_py {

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
// A directory at `p` without a token to read: Empty when it holds nothing (or only the token's
// temporary), else Other. `open_missed`: the token's open answered not-found; a listing that
// shows the token all the same is a file system contradicting itself, and the error says so
// (it never calls a file that is there missing). Otherwise a token there makes it Other.
ivf_rabitq::Result<Claim> empty_or_other(const fs::path& p, bool open_missed);

// A failure to look at `p` or to read its token is returned (never Absent or Other).
ivf_rabitq::Result<Claim> claim(const std::optional<DirMark>& named, const fs::path& p);

// Removes the directory at `p` that `named` names (Claim::Ours or Claim::Empty; the caller
// has claimed it) so that it stays provably the named one until it is gone: everything in it
// but its token first, then the token, then the directory itself. True when nothing is left at
// `p`; false when a step failed (what is left still holds the token, for the next try).
bool remove_marked(const std::optional<DirMark>& named, const fs::path& p);
// Removes a directory that a claim found to be the named one (Ours: remove_marked) or an empty
// one the swap was stopped from marking or stopped while removing (Empty: rmdir, which removes
// nothing but an empty directory). True when it is gone.
bool remove_claimed(const std::optional<DirMark>& named, const fs::path& p, Claim at);

}  // namespace ivf_rabitq_py
