/*
 * Checks the names a directory swap needs before compact, rebuild or a replacing build changes
 * anything. prepare_swap reads the `.swap` record, runs recovery when the record is valid, then
 * re-reads it. It then tests `.compacting`, `.old` and `.broken` with claim against the marks that
 * record names, and refuses any entry it cannot prove is its own. Only a `.broken` proven ours is
 * carried into the returned intent. foreign_entries lists what a segment directory holds that no
 * segment owns.
 */
#include "ivf_rabitq_py/handle/swap_prepare.hpp"

#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"
#include "ivf_rabitq_py/handle/recovery.hpp"
#include "ivf_rabitq_py/handle/swap_marks.hpp"
#include "ivf_rabitq_py/handle/swap_record.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ivf_rabitq_py {

using ivf_rabitq::IoError;

// Both refusals use ErrorKind::AlreadyExists and quote the path. They differ only in whether
// ownership was disproved or merely could not be proven.
ivf_rabitq::IoError in_the_way(std::string_view op, const fs::path& p) {
  std::string text(op);
  text += ": " + quote_path(p.native()) +
          " was not left there by this index's directory swap, which needs that name; move it elsewhere "
          "(compact, rebuild and build never remove or move what they did not leave)";
  return IoError::msg(ivf_rabitq::ErrorKind::AlreadyExists, std::move(text));
}

ivf_rabitq::IoError unproven_in_the_way(std::string_view op, const fs::path& p) {
  std::string text(op);
  text += ": " + quote_path(p.native()) +
          " may be left there by this index's directory swap, which needs that name, but the file system keeps no "
          "birth time or inode generation that would prove it; move it elsewhere (compact, rebuild and build never "
          "remove or move what they cannot tell is theirs)";
  return IoError::msg(ivf_rabitq::ErrorKind::AlreadyExists, std::move(text));
}

ivf_rabitq::Result<SwapIntent> prepare_swap(const fs::path& path, std::string_view op) {
  const fs::path intent_file = sibling(path, kSwapSuffix);
  TANDREL_ASSIGN(IntentRead read, read_swap_intent(path));
  if (read.state == IntentState::Foreign) return in_the_way(op, intent_file);
  if (read.state == IntentState::Valid) {
    // An interrupted swap, or a `.broken` that may be gone: settle what it left first.
    TANDREL_TRY(recover(path));
    // Recovery may rewrite or remove the record, so the marks checked below come from a fresh
    // read.
    TANDREL_ASSIGN(read, read_swap_intent(path));
    if (read.state == IntentState::Foreign) return in_the_way(op, intent_file);
  }
  // With no valid record every mark is empty, so nothing at the three names can count as the
  // swap's own.
  const SwapIntent left = read.state == IntentState::Valid ? read.intent : SwapIntent{};
  const fs::path compacting = sibling(path, kCompactingSuffix);
  const fs::path old = sibling(path, kOldSuffix);
  for (const auto& [p, named] : {std::pair(compacting, named_staging(left)), std::pair(old, named_old(left))}) {
    TANDREL_ASSIGN(const Claim at, claim(named, p));
    if (at == Claim::Absent) continue;
    if (at == Claim::Other) return in_the_way(op, p);
    if (at == Claim::Unproven) return unproven_in_the_way(op, p);
    // Recovery kept it: a removal failed, or neither copy of a half rolled-back swap opens.
    std::string text(op);
    text += ": " + quote_path(p.native()) +
            " is left from an interrupted directory swap that recovery could not finish";
    return IoError::msg(ivf_rabitq::ErrorKind::AlreadyExists, std::move(text));
  }
  SwapIntent out;
  const fs::path broken = sibling(path, kBrokenSuffix);
  TANDREL_ASSIGN(const Claim at_broken, claim(left.broken, broken));
  // Unlike at `.compacting` and `.old`, an Empty claim here is refused as someone else's, not
  // reported as a leftover.
  if (at_broken == Claim::Other || at_broken == Claim::Empty) return in_the_way(op, broken);
  if (at_broken == Claim::Unproven) return unproven_in_the_way(op, broken);
  // Kept so the next roll-back may replace it; an Absent `.broken` is dropped.
  if (at_broken == Claim::Ours) out.broken = left.broken;
  out.live = new_mark();
  out.staging = new_mark();
  return out;
}

ivf_rabitq::Result<std::vector<std::string>> foreign_entries(const fs::path& dir) {
  std::vector<std::string> out;
  auto unlisted = [&](int e) { return ivf_rabitq::storage::naming(dir.native(), ivf_rabitq::IoError::os(e)); };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    const int e = ec.value();
    // A missing or non-directory `dir` yields an empty list, not an error.
    if (e == ENOENT || e == ENOTDIR) return out;
    return unlisted(e);
  }
  // increment reports failure through ec instead of throwing, which is checked at the top of each
  // pass and again after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unlisted(ec.value());
    const std::string name = it->path().filename().native();
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is judged by its name. An
    // ignored failure of the status query counts as not a directory.
    const bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
    if (is_dir || !ivf_rabitq::storage::is_segment_file_name(name)) out.push_back(name);
  }
  if (ec) return unlisted(ec.value());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ivf_rabitq_py
