// The directory swap's record, `<path>.swap`: which directories beside `<path>` the swap made
// or moved, by their marks (swap_marks.hpp), and whether it is done. Its text, its read, its
// atomic write and its end.
#pragma once

#include <cstdint>
#include <optional>

#include "ivf_rabitq/common/error.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"
#include "ivf_rabitq_py/handle/swap_marks.hpp"

namespace ivf_rabitq_py {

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

// `<path>.swap.writing.tmp`, the record's temporary.
fs::path intent_temp(const fs::path& path);
// The directory the intent names at `<path>.compacting`, if any.
const std::optional<DirMark>& named_staging(const SwapIntent& in);
// The directory the intent names at `<path>.old`: its live one, once the renames may have begun.
std::optional<DirMark> named_old(const SwapIntent& in);

}  // namespace ivf_rabitq_py
