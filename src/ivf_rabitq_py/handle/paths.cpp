#include "ivf_rabitq_py/handle/paths.hpp"

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/utf8.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace ivf_rabitq_py {

namespace {

enum class CompKind : uint8_t { Normal, CurDir, ParentDir };
struct Comp {
  size_t begin, end;
  CompKind kind;
};

// Splits a path into components the way path parsing usually does: repeated separators
// collapse, "." components vanish except a leading one in a relative path.
std::vector<Comp> components(const std::string& s, bool* has_root) {
  std::vector<Comp> out;
  *has_root = !s.empty() && s[0] == '/';
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && s[j] != '/') ++j;
    std::string_view c(s.data() + i, j - i);
    if (c == ".") {
      if (i == 0) out.push_back({i, j, CompKind::CurDir});
    } else if (c == "..") {
      out.push_back({i, j, CompKind::ParentDir});
    } else {
      out.push_back({i, j, CompKind::Normal});
    }
    i = j;
  }
  return out;
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void remove_tree(const fs::path& p) { ivf_rabitq::fileops::remove_tree(p.c_str()); }

// Whether the segment in `dir` opens (the full open a handle makes, log replay included,
// without the scan copy); the index is closed again at once.
bool opens(const fs::path& dir) {
  return ivf_rabitq::index::IvfIndex::open_with_skip(dir.native(), std::nullopt, /*for_search=*/false).ok();
}

}  // namespace

fs::path parent_of(const fs::path& path, bool* has_parent) {
  const std::string& s = path.native();
  bool root = false;
  std::vector<Comp> comps = components(s, &root);
  if (has_parent) *has_parent = !comps.empty();
  if (comps.empty()) return fs::path();
  if (comps.size() >= 2) return fs::path(s.substr(0, comps[comps.size() - 2].end));
  return root ? fs::path("/") : fs::path();
}

fs::path sibling(const fs::path& path, std::string_view suffix) {
  const std::string& s = path.native();
  bool root = false;
  std::vector<Comp> comps = components(s, &root);
  std::string name;
  if (!comps.empty() && comps.back().kind == CompKind::Normal) {
    const Comp& c = comps.back();
    name = ivf_rabitq::utf8::lossy(std::string_view(s).substr(c.begin, c.end - c.begin));
  }
  name += suffix;
  bool has_parent = false;
  std::string parent = parent_of(path, &has_parent).native();
  if (!has_parent) parent = ".";
  if (parent.empty()) return fs::path(name);
  if (parent.back() != '/') parent.push_back('/');
  return fs::path(parent + name);
}

std::string quote_path(std::string_view text) {
  // Bytes that are not UTF-8 are first replaced, so the message is valid text for Python.
  return ivf_rabitq::storage::quoted_path(ivf_rabitq::utf8::lossy(text));
}

bool has_segment(const fs::path& dir) { return path_exists(dir / ivf_rabitq::storage::kManifestFile); }

ivf_rabitq::Result<bool> manifest_state(const fs::path& dir) {
  struct stat st;
  const fs::path m = dir / ivf_rabitq::storage::kManifestFile;
  if (::stat(m.c_str(), &st) == 0) return true;
  const int e = errno;
  if (e == ENOENT || e == ENOTDIR) return false;
  return ivf_rabitq::storage::naming(m.native(), ivf_rabitq::IoError::os(e));
}

std::optional<DirId> dir_identity(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return ivf_rabitq::storage::file_id_of(st);
}

namespace {

ivf_rabitq::IoError identity_error(const fs::path& p, int e) {
  return ivf_rabitq::IoError::msg(ivf_rabitq::kind_from_errno(e), "cannot read the identity of " +
                                                                      quote_path(p.native()) + ": " +
                                                                      ivf_rabitq::IoError::os(e).text());
}

}  // namespace

ivf_rabitq::Result<std::optional<EntryId>> entry_identity(const fs::path& p) {
  struct statx sx;
  if (ivf_rabitq::fileops::statx(p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
    const int e = errno;
    if (e == ENOENT) return std::optional<EntryId>();
    return identity_error(p, e);
  }
  EntryId id;
  id.dev = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  id.ino = static_cast<uint64_t>(sx.stx_ino);
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec >= 0) {
    id.btime_sec = static_cast<int64_t>(sx.stx_btime.tv_sec);
    id.btime_nsec = sx.stx_btime.tv_nsec;
  }
  if (!id.has_btime() && S_ISDIR(sx.stx_mode)) {
    // Without a birth time, the inode generation tells a directory from one that was given its
    // inode number after it was removed.
    uint32_t generation = 0;
    if (ivf_rabitq::fileops::dir_generation(p.c_str(), &generation) == 0) {
      id.generation = generation;
    } else {
      const int e = errno;
      if (e == ENOENT) return std::optional<EntryId>();
      // ENOTTY, EOPNOTSUPP, EINVAL, ENOSYS: the file system gives none; ENOTDIR, ELOOP: not a
      // directory any more (replaced since the query), so not one the swap could have made.
      if (e != ENOTTY && e != EOPNOTSUPP && e != EINVAL && e != ENOSYS && e != ENOTDIR && e != ELOOP) {
        return identity_error(p, e);
      }
    }
  }
  return std::optional<EntryId>(id);
}

ivf_rabitq::Result<Claim> claim(const std::optional<EntryId>& named, const fs::path& p) {
  TANDREL_ASSIGN(const std::optional<EntryId> id, entry_identity(p));
  if (!id) return Claim::Absent;
  if (!named || id->dev != named->dev || id->ino != named->ino || id->btime_sec != named->btime_sec ||
      id->btime_nsec != named->btime_nsec) {
    return Claim::Other;
  }
  const bool generations = id->generation && named->generation;
  if (generations && *id->generation != *named->generation) return Claim::Other;
  return named->has_btime() || generations ? Claim::Ours : Claim::Unproven;
}

namespace {

// The intent's text: a header line, then one line per named directory, "<role> <dev> <ino>
// <birth seconds> <birth nanoseconds>[ <generation>]" (the generation only where the identity
// has one), roles in this order.
constexpr std::string_view kIntentHeader = "tandrel directory swap 1";
constexpr size_t kIntentMaxBytes = 4096;
constexpr const char* kRoles[] = {"live", "staging", "staged", "broken"};

std::optional<EntryId> SwapIntent::*const kRoleFields[] = {&SwapIntent::live, &SwapIntent::staging,
                                                            &SwapIntent::staged, &SwapIntent::broken};

std::string intent_text(const SwapIntent& intent) {
  std::string out(kIntentHeader);
  out += '\n';
  for (size_t r = 0; r < std::size(kRoles); ++r) {
    const std::optional<EntryId>& id = intent.*kRoleFields[r];
    if (!id) continue;
    out += kRoles[r];
    out += ' ' + std::to_string(id->dev) + ' ' + std::to_string(id->ino) + ' ' + std::to_string(id->btime_sec) + ' ' +
           std::to_string(id->btime_nsec);
    if (id->generation) out += ' ' + std::to_string(*id->generation);
    out += '\n';
  }
  return out;
}

// Decimal digits only, no sign, no overflow.
bool parse_u64(std::string_view t, uint64_t& out) {
  if (t.empty() || t.size() > 20) return false;
  unsigned __int128 v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > UINT64_MAX) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

// The text written by intent_text, exactly; anything else is not an intent. Lines without a
// generation are those of identities without one, as every line was before generations were
// recorded.
std::optional<SwapIntent> parse_intent(std::string_view text) {
  if (!text.starts_with(kIntentHeader) || text.size() == kIntentHeader.size() || text[kIntentHeader.size()] != '\n') {
    return std::nullopt;
  }
  text.remove_prefix(kIntentHeader.size() + 1);
  SwapIntent out;
  int last_role = -1;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    std::vector<std::string_view> f;
    size_t at = 0;
    for (;;) {
      const size_t sp = line.find(' ', at);
      f.push_back(line.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
      if (sp == std::string_view::npos) break;
      at = sp + 1;
    }
    if (f.size() != 5 && f.size() != 6) return std::nullopt;
    int role = -1;
    for (size_t r = 0; r < std::size(kRoles); ++r) {
      if (f[0] == kRoles[r]) role = static_cast<int>(r);
    }
    if (role <= last_role) return std::nullopt;  // unknown, repeated or out of order
    last_role = role;
    uint64_t v[5] = {};
    for (size_t i = 1; i < f.size(); ++i) {
      if (!parse_u64(f[i], v[i - 1])) return std::nullopt;
    }
    if (v[2] > static_cast<uint64_t>(INT64_MAX) || v[3] >= 1000000000u || v[4] > UINT32_MAX) return std::nullopt;
    EntryId id{v[0], v[1], static_cast<int64_t>(v[2]), static_cast<uint32_t>(v[3]), std::nullopt};
    if (f.size() == 6) id.generation = static_cast<uint32_t>(v[4]);
    out.*kRoleFields[static_cast<size_t>(role)] = id;
  }
  if ((out.staging || out.staged) && !out.live) return std::nullopt;
  if (out.staging && out.staged) return std::nullopt;
  return out;
}

fs::path intent_temp(const fs::path& path) {
  fs::path t = sibling(path, kSwapSuffix);
  t += ivf_rabitq::storage::kWritingTmpSuffix;
  return t;
}

// The directory the intent names at `<path>.compacting`, if any.
const std::optional<EntryId>& named_staging(const SwapIntent& in) { return in.staging ? in.staging : in.staged; }

// The directory the intent names at `<path>.old`: its live one, once the renames may have begun.
std::optional<EntryId> named_old(const SwapIntent& in) { return in.staged ? in.live : std::nullopt; }

bool is_directory_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ivf_rabitq::Result<IntentRead> read_swap_intent(const fs::path& path) {
  const fs::path file = sibling(path, kSwapSuffix);
  struct stat st;
  if (ivf_rabitq::fileops::lstat(file.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return IntentRead{};
    return ivf_rabitq::storage::naming(file.native(), ivf_rabitq::IoError::os(e));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kIntentMaxBytes) {
    return IntentRead{IntentState::Foreign, {}};
  }
  TANDREL_ASSIGN(const std::vector<uint8_t> bytes, ivf_rabitq::storage::read_file(file.native()));
  const auto parsed =
      parse_intent(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return IntentRead{IntentState::Foreign, {}};
  return IntentRead{IntentState::Valid, *parsed};
}

ivf_rabitq::Status write_swap_intent(const fs::path& path, const SwapIntent& intent) {
  return ivf_rabitq::storage::write_bytes_through(sibling(path, kSwapSuffix).native(), intent_temp(path).native(),
                                                  intent_text(intent));
}

ivf_rabitq::Status finish_swap(const fs::path& path, const std::optional<EntryId>& broken) {
  if (broken) {
    TANDREL_ASSIGN(const Claim at, claim(broken, sibling(path, kBrokenSuffix)));
    if (at == Claim::Ours || at == Claim::Unproven) {
      SwapIntent rest;
      rest.broken = broken;
      return write_swap_intent(path, rest);
    }
  }
  const fs::path file = sibling(path, kSwapSuffix);
  TANDREL_TRY(ivf_rabitq::storage::remove_file(file.native()));
  return ivf_rabitq::storage::sync_parent_dir(file.native());
}

ivf_rabitq::Status recover(const fs::path& path) {
  const fs::path compacting = sibling(path, kCompactingSuffix);
  const fs::path old = sibling(path, kOldSuffix);
  const fs::path broken = sibling(path, kBrokenSuffix);

  // A record that cannot be read is no record: steps 1, 2 and 4 do nothing; the error is the
  // result when `<path>` holds no segment (the record may name one stranded in `.old`).
  auto read = read_swap_intent(path);
  const bool valid = read && read->state == IntentState::Valid;
  const SwapIntent intent = valid ? read->intent : SwapIntent{};

  // The first identity that could not be read. From then on steps 1, 2 and 4 do nothing: what
  // cannot be told apart is neither removed, nor moved, nor forgotten by ending the intent.
  ivf_rabitq::Status unread;
  auto claim_at = [&](const std::optional<EntryId>& named, const fs::path& p) -> std::optional<Claim> {
    if (!unread.ok()) return std::nullopt;
    auto c = claim(named, p);
    if (!c) {
      unread = std::move(c).error();
      return std::nullopt;
    }
    return *c;
  };

  // 1. A staging directory never holds the only copy of anything: the swap renames it into
  //    place only after it is complete. Before the intent names it, the swap has at most made
  //    it, empty: rmdir removes an empty directory and nothing else.
  bool staging_left = false;
  if (valid && intent.live) {
    if (named_staging(intent)) {
      if (claim_at(named_staging(intent), compacting) == Claim::Ours) remove_tree(compacting);
    } else if (is_directory_no_follow(compacting) && ivf_rabitq::fileops::rmdir(compacting.c_str()) != 0) {
      // Not empty (or not removable here): not a directory the swap made. Any other failure
      // keeps the intent, for the next recovery to try again.
      const int e = errno;
      staging_left = e != ENOTEMPTY && e != EEXIST && e != ENOENT && e != ENOTDIR && e != EBUSY;
    }
  }

  // 2. The previous segment, left beside `<path>` by the swap's first rename.
  int move_errno = 0;
  if (valid && claim_at(named_old(intent), old) == Claim::Ours) {
    // Makes `<path>.broken` free for a roll-back: absent, or a directory that the intent names,
    // removed. Anything else stays, and the roll-back does not happen.
    auto free_broken = [&] {
      const auto at = claim_at(intent.broken, broken);
      if (at == Claim::Absent) return true;
      if (at != Claim::Ours) return false;
      remove_tree(broken);
      return !exists_no_follow(broken);
    };
    if (has_segment(path) && has_segment(old)) {
      // Two segments: `<path>` is the one swapped in. It wins when it opens (the swap was
      // interrupted after its renames, or only its directory's removal failed). When it does
      // not, the swap's roll-back failed part way: finish it when `.old` opens, moving the
      // new directory aside to `<path>.broken` (over an earlier one only when the intent names
      // it). When neither opens, both stay: deleting either could delete the only copy that
      // ever opens again.
      if (opens(path)) {
        remove_tree(old);
      } else if (opens(old) && free_broken() && ivf_rabitq::fileops::rename(path.c_str(), broken.c_str()) == 0) {
        if (ivf_rabitq::fileops::rename(old.c_str(), path.c_str()) == 0) {
          (void)ivf_rabitq::storage::sync_parent_dir(path.native());
        } else {
          move_errno = errno;
        }
      }
    } else if (has_segment(path)) {
      remove_tree(old);
    } else if (has_segment(old)) {
      if (exists_no_follow(path)) {
        // Something without a segment is in the way; keep it as `<path>.broken` rather than
        // delete it (only where nothing stands there yet), and never delete the segment in
        // `.old`.
        if (exists_no_follow(broken)) {
          move_errno = ENOTEMPTY;
        } else if (ivf_rabitq::fileops::rename(path.c_str(), broken.c_str()) != 0) {
          move_errno = errno;
        }
      }
      if (ivf_rabitq::fileops::rename(old.c_str(), path.c_str()) == 0) {
        (void)ivf_rabitq::storage::sync_parent_dir(path.native());
      } else if (move_errno == 0) {
        move_errno = errno;
      }
    } else {
      remove_tree(old);
    }
  }

  // 3. Temporaries of the atomic file writer, directly inside `<path>`, and of the intent,
  //    removed as names whatever they are (a link, a FIFO: unlink neither follows nor opens
  //    it). A directory at such a name stays; the write that needs the name refuses it. The
  //    intent's temporary is looked at first, so that nothing there costs no removal call.
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = ivf_rabitq::utf8::lossy(it->path().filename().native());
      if (std::string_view(name).ends_with(ivf_rabitq::storage::kWritingTmpSuffix)) {
        (void)ivf_rabitq::fileops::unlink(it->path().c_str());
      }
    }
  }
  const fs::path temp = intent_temp(path);
  struct stat st;
  if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)ivf_rabitq::fileops::unlink(temp.c_str());

  // 4. The intent ends once nothing it names is left to settle at `.compacting` or `.old`; a
  //    directory there that may be the one it names (Claim::Unproven) keeps it. A `.broken` it
  //    names stays named, so that the next roll-back may replace it.
  if (valid && !staging_left) {
    const auto at_staging = claim_at(named_staging(intent), compacting);
    const auto at_old = claim_at(named_old(intent), old);
    const auto settled = [](std::optional<Claim> c) { return c == Claim::Absent || c == Claim::Other; };
    if (settled(at_staging) && settled(at_old)) {
      std::optional<EntryId> keep;
      for (const std::optional<EntryId>* named : {&intent.broken, &intent.staged}) {
        const auto at = claim_at(*named, broken);
        if (at == Claim::Ours || at == Claim::Unproven) {
          keep = *named;
          break;
        }
      }
      SwapIntent rest;
      rest.broken = keep;
      if (unread.ok() && !(rest == intent)) (void)finish_swap(path, keep);
    }
  }

  if (has_segment(path)) return {};
  // `<path>` holds no segment: a copy the intent may name in `.old`, or one that could not be
  // looked for, must not pass for an index never built.
  if (!read) return std::move(read).error();
  if (!unread.ok()) return unread;
  Claim at_old = Claim::Absent;
  if (valid && has_segment(old)) {
    auto c = claim(named_old(intent), old);
    if (!c) return std::move(c).error();
    at_old = *c;
  }
  if (at_old == Claim::Ours) {
    const int e = move_errno != 0 ? move_errno : EIO;
    std::string text = "cannot restore the segment " + quote_path(old.native()) + " to " + quote_path(path.native()) +
                       ": " + ivf_rabitq::IoError::os(e).text();
    return ivf_rabitq::IoError::msg(ivf_rabitq::kind_from_errno(e), std::move(text));
  }
  if (at_old == Claim::Unproven) {
    std::string text = "cannot restore the segment " + quote_path(old.native()) + " to " + quote_path(path.native()) +
                       ": it may be left there by this index's directory swap, but the file system keeps no birth "
                       "time or inode generation that would prove it; move it back by hand if it is";
    return ivf_rabitq::IoError::msg(ivf_rabitq::ErrorKind::AlreadyExists, std::move(text));
  }
  return {};
}

ivf_rabitq::Result<bool> heal_orphaned_compaction(const fs::path& path) {
  TANDREL_ASSIGN(const bool built, manifest_state(path));
  if (built) return true;
  TANDREL_ASSIGN(const IntentRead read, read_swap_intent(path));
  if (read.state == IntentState::Valid) TANDREL_TRY(recover(path));
  return manifest_state(path);
}

ivf_rabitq::IoError in_the_way(std::string_view op, const fs::path& p) {
  std::string text(op);
  text += ": " + quote_path(p.native()) +
          " was not left there by this index's directory swap, which needs that name; move it elsewhere "
          "(compact, rebuild and build never remove or move what they did not leave)";
  return ivf_rabitq::IoError::msg(ivf_rabitq::ErrorKind::AlreadyExists, std::move(text));
}

ivf_rabitq::IoError unproven_in_the_way(std::string_view op, const fs::path& p) {
  std::string text(op);
  text += ": " + quote_path(p.native()) +
          " may be left there by this index's directory swap, which needs that name, but the file system keeps no "
          "birth time or inode generation that would prove it; move it elsewhere (compact, rebuild and build never "
          "remove or move what they cannot tell is theirs)";
  return ivf_rabitq::IoError::msg(ivf_rabitq::ErrorKind::AlreadyExists, std::move(text));
}

ivf_rabitq::Result<SwapIntent> prepare_swap(const fs::path& path, std::string_view op) {
  const fs::path intent_file = sibling(path, kSwapSuffix);
  TANDREL_ASSIGN(IntentRead read, read_swap_intent(path));
  if (read.state == IntentState::Foreign) return in_the_way(op, intent_file);
  if (read.state == IntentState::Valid && read.intent.live) {
    // An interrupted swap: settle what it left first.
    TANDREL_TRY(recover(path));
    TANDREL_ASSIGN(read, read_swap_intent(path));
    if (read.state == IntentState::Foreign) return in_the_way(op, intent_file);
  }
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
    return ivf_rabitq::IoError::msg(ivf_rabitq::ErrorKind::AlreadyExists, std::move(text));
  }
  SwapIntent out;
  const fs::path broken = sibling(path, kBrokenSuffix);
  TANDREL_ASSIGN(const Claim at_broken, claim(left.broken, broken));
  if (at_broken == Claim::Other) return in_the_way(op, broken);
  if (at_broken == Claim::Unproven) return unproven_in_the_way(op, broken);
  if (at_broken == Claim::Ours) out.broken = left.broken;
  TANDREL_ASSIGN(out.live, entry_identity(path));
  if (!out.live) return identity_error(path, ENOENT);
  return out;
}

ivf_rabitq::Result<std::vector<std::string>> foreign_entries(const fs::path& dir) {
  std::vector<std::string> out;
  auto unlisted = [&](int e) { return ivf_rabitq::storage::naming(dir.native(), ivf_rabitq::IoError::os(e)); };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    const int e = ec.value();
    if (e == ENOENT || e == ENOTDIR) return out;
    return unlisted(e);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unlisted(ec.value());
    const std::string name = it->path().filename().native();
    std::error_code type_ec;
    const bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
    if (is_dir || !ivf_rabitq::storage::is_segment_file_name(name)) out.push_back(name);
  }
  if (ec) return unlisted(ec.value());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ivf_rabitq_py
