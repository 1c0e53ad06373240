// Paths beside a segment directory: their spelling, and what stands at them.
//
// A segment directory `<path>` is exchanged with a staged one by renames through
// `<path>.compacting` and `<path>.old`; `<path>.broken` keeps a swapped-in directory that
// failed to open; `<path>.lock` is the advisory lock file; `<path>.swap` is the swap's own
// record of the directories it made or moved (swap_record.hpp), which it knows by their marks
// (swap_marks.hpp); recovery.hpp settles what an interrupted swap left, swap_prepare.hpp what
// stands in a swap's way. A directory holds a segment exactly when a status query on its
// `manifest.bin` succeeds; one that fails for another reason than absence is an error, never
// "no segment".
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// What stands at `p`, not following a link: true with `st` filled, false when nothing is
// there (ENOENT, or a component that is no directory), a refused query as the error naming `p`
// (look_error).
ivf_rabitq::Result<bool> look(const fs::path& p, struct stat& st);
// A status query of `p` that failed with `e` (not ENOENT): the error naming it.
ivf_rabitq::IoError look_error(const fs::path& p, int e);
// Whether nothing is at `p`: an lstat that fails with ENOENT (any other answer, a refused
// query included, is not "gone").
bool gone(const fs::path& p);

}  // namespace ivf_rabitq_py
