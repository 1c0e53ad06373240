// What stands in the way of a directory swap, checked before compact, rebuild or a replacing
// build begins: the leftovers of an interrupted swap are settled first (recovery.hpp), then
// whatever the module did not provably leave at the swap's names, or a file of the user's inside
// the segment directory a build replaces whole, is refused naming it, before anything changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/common/error.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"
#include "ivf_rabitq_py/handle/swap_record.hpp"

namespace ivf_rabitq_py {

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
