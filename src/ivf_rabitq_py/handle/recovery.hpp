// The repair of an interrupted directory swap, at the open and before maintenance: it settles
// what the swap's record (swap_record.hpp) names, proven by its marks (swap_marks.hpp), and only
// on what it could read. Nothing here takes a lock: callers hold the exclusive lock of
// `<path>.lock` and have released the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ivf_rabitq/common/error.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"

namespace ivf_rabitq_py {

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

}  // namespace ivf_rabitq_py
