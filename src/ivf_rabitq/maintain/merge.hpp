// Merge: several segment directories folded into one new segment.
//
// IvfIndex::merge(out, dirs, tombstones, n_clusters, scale, skip, pca_mean, pca_comps, n_bits,
// seed) runs in three stages:
//   1. inputs: `out` is refused when it names one of the inputs, and when it is anything but
//      nothing yet or an empty directory (an error naming `out` and its first entry, what an
//      unfinished merge left there, or what stands there: check_merge_output; the merge writes
//      a new segment there and removes nothing; with an output guard that look is the
//      caller's); each input is
//      looked at (check_merge_input), then opened (no
//      skip set), all must share the first input's dim, and each input's recorded data files
//      must match its crcs.bin (else the "corrupt index: " error, nothing written); the live rows are collected source by
//      source in `dirs` order (main rows by slot, then delta rows), rows whose id the caller
//      tombstones are dropped and listed, and each id keeps one row: the content of the last
//      live row met, at the position where the id was first met.
//   2. clustering and encoding: every vector is rebuilt from the int8 codes its source stored;
//      k-means runs on an evenly strided sample (cap: TANDREL_MERGE_SAMPLE); each row goes to
//      its nearest centroid, rows are ordered by cluster (row-list order inside a cluster) and
//      re-encoded (binary codes of the rotated residual, four factors, int8 codes with a
//      power-of-two scale).
//   3. files: the metadata keys are typed over all rows (sorted keys, a numeric and/or a
//      string column each; a null value counts as the key's absence); then, inside the
//      caller's output guard when given, `out` is looked at again (still nothing or empty) and
//      made with its missing parents, the data files are streamed batch by batch, then the
//      atomic files, crcs.bin, format.bin (3), generation (0) and manifest.bin last, and
//      `out`'s parent is synced.
// Nothing is written when no row survives. A failed merge leaves `out` without a manifest of
// its own; the inputs are never changed. Every parallel pass runs on the calling thread's pool
// and results never depend on its size.
//
// Inputs other processes change. Everything the merge reads of an input by path — the open
// itself and the check of its recorded data files against crcs.bin — happens in one step per
// input, which merge_with_guard runs inside a guard of the caller's: the Python layer holds the
// input's lock file shared around it, as a handle's reopen does, so that no checkpoint,
// compaction, rebuild or build of that input runs meanwhile. Nothing is held afterwards: the
// rest of the merge reads the open input's mappings and in-memory copies, which stay what they
// were when a checkpoint replaces the input's files or a swap renames its directory away.
//
// Two merges into one `out`. The looks at `out` cannot keep a second merge from writing into
// the directory a first one is filling (both find it new, or empty just after the first made
// it, and each would take the other's files for leftovers). So the writing stage (stage 3
// from its look at `out` to the sync of `out`'s parent) runs inside a second guard of the
// caller's: the Python layer holds the exclusive lock of `<out>.lock` (the lock file an index
// at `out` locks) around it, and a second merge waits there, then finds `out` taken and is
// refused. No input's lock is waited for meanwhile: every input was opened, and its lock
// released, before the writing stage begins. The first look at `out`, before any input is
// opened, is the caller's too when it gives an output guard: the Python layer looks without
// a lock, or, when `<out>.lock` exists (a merge may be writing `out` right now), under that
// lock, released before any input is locked.
//
// Where the guards wait. The guards are called on the thread that runs the merge (a maintenance
// thread, when the caller runs the merge on the maintenance pool), which no signal reaches. The
// Python layer's guards therefore wait for their locks on the thread that called the merge
// (maint::on_caller), where a signal ends the wait as it ends any other call's: the guard then
// returns that failure (EINTR) and the merge fails before anything is written. Once the
// output's lock is held, the writing stage runs to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ivf_rabitq/common/error.hpp"

namespace ivf_rabitq::index {
struct MergeResult;
}

namespace ivf_rabitq::maintain {

// Runs `read` (the open of the input `dir` and the check of its files) while the caller holds
// that input still, and returns success; or returns the caller's own failure to do so (for
// example a lock file that cannot be locked), in which case `read` did not run and the merge
// fails with that error.
using InputGuard = std::function<Status(const std::string& dir, const std::function<void()>& read)>;

// Runs `write` (the merge's writing stage: its second look at `out`, then every write into
// `out` up to the sync of `out`'s parent) while the caller keeps every other merge from writing
// `out`, and returns what `write` returned; or returns the caller's own failure to do so (for
// example a lock file that cannot be locked), in which case `write` did not run and the merge
// fails with that error. It is called once per merge, after every input guard has returned, on
// the thread that runs the merge.
using OutputGuard = std::function<Status(const std::function<Status()>& write)>;

// Whether `dir` can be a merge input: a directory holding a segment (manifest.bin there). A
// missing input ("merge: input {quoted dir} does not exist"), one that is not a directory
// ("... is not a directory (a regular file stands there)") and one without a manifest ("...
// holds no segment (no manifest.bin)") are refused naming the input, with the system's errno
// (ENOENT, ENOTDIR); a status query that fails otherwise is the error naming the file. The
// merge looks at each input so before opening it; a guard that would create something beside
// an input (its lock file) looks first, so that nothing is left beside what is no segment.
Status check_merge_input(const std::string& dir);

// Whether `out` can take a merge's output: nothing yet (the merge makes it, and its missing
// parents) or an empty directory. The merge writes a new segment there and removes nothing, so
// a directory that holds anything (an earlier segment, a file of the user's) is refused with
// ENOTEMPTY, naming `out` and its first entry in byte order ("merge: {quoted out} holds
// {quoted entry}; the output must be a new or empty directory (the merge removes nothing
// there)"). One that holds only regular files under the names of a segment's own files
// (storage::is_segment_file_name) and no manifest.bin is what a merge or build that did not
// finish left there (killed, or failed part way): its refusal says so ("... holds the files of
// a merge (or build) that did not finish (no manifest.bin); it holds no segment and may be
// removed before merging again"). Something other than a directory at `out` is refused saying
// what stands there; a failure to look is the error naming `out`, with its errno. The merge
// (or, when it has an output guard, its caller) looks before any input is opened, and the
// merge again inside the output guard, just before it writes.
Status check_merge_output(const std::string& out);

// The refusal of an output that is one of the inputs (same_directory: any spelling), or
// success. The merge refuses so before it opens anything; a caller that locks the output
// refuses so before it locks.
Status check_output_is_no_input(const std::string& out, std::span<const std::string> dirs);

// IvfIndex::merge with each input's reads inside `input_guard` and the writing stage inside
// `output_guard` (IvfIndex::merge runs them unguarded; either may be empty). With an output
// guard the merge does not look at `out` before opening the inputs: the caller has (a look
// without the caller's means of keeping merges apart could take the files of a merge writing
// `out` right now for what an unfinished one left); `out` is still refused when it names an
// input, and looked at inside the output guard before anything is written.
Result<index::MergeResult> merge_with_guard(const std::string& out, std::span<const std::string> dirs,
                                            const std::unordered_set<std::string>& tombstones,
                                            uint64_t n_clusters, float scale, std::span<const std::string> skip,
                                            std::span<const float> pca_mean, std::span<const float> pca_comps,
                                            uint64_t n_bits, uint64_t seed, const InputGuard& input_guard,
                                            const OutputGuard& output_guard);

// The k-means sample cap when TANDREL_MERGE_SAMPLE is unset or invalid.
inline constexpr uint64_t kDefaultMergeSample = 1000000;

// Parses a TANDREL_MERGE_SAMPLE value: an optional '+' then decimal digits fitting 64 bits, no
// white space; anything else, and 0, gives the default.
uint64_t read_merge_sample_env(std::optional<std::string_view> value);
// The cap, read from the environment at the first call and kept for the process.
uint64_t merge_sample_cap();

// Whether two path texts name the same path component by component: repeated and trailing
// separators and "." components (other than a leading one) make no difference.
bool same_path_components(std::string_view a, std::string_view b);
// same_path_components, or both name existing directories with the same device and inode
// (a symbolic link, a relative against an absolute form, ".." components).
bool same_directory(const std::string& a, const std::string& b);

// Cluster count and sample size for n rows: k from n_clusters (0: floor(sqrt(n))) clamped to
// 1..n, m = min(max(40 k, 50000), cap, n), then k = min(k, m). n must be at least 1.
struct MergePlan {
  size_t k = 1;
  size_t m = 1;
};
MergePlan merge_plan(size_t n, uint64_t n_clusters, uint64_t cap);

// Rows per encoding batch: min(max(16777216 / (8 n_bits words + dim + 88), 1024), n, 16384).
size_t merge_batch_rows(size_t n, size_t n_bits, size_t words, size_t dim);

}  // namespace ivf_rabitq::maintain
