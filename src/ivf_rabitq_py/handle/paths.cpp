#include "ivf_rabitq_py/handle/paths.hpp"

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/utf8.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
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

ivf_rabitq::Result<bool> manifest_state(const fs::path& dir) {
  struct stat st;
  const fs::path m = dir / ivf_rabitq::storage::kManifestFile;
  if (ivf_rabitq::fileops::stat(m.c_str(), &st) == 0) return true;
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

using ivf_rabitq::IoError;
using ivf_rabitq::Result;
using ivf_rabitq::Status;
namespace fileops = ivf_rabitq::fileops;
namespace storage = ivf_rabitq::storage;

IoError identity_error(const fs::path& p, int e) {
  return IoError::os_msg(e, "cannot read the identity of " + quote_path(p.native()) + ": " + IoError::os(e).text());
}

// A status query of `p` that failed with `e` (not ENOENT): the error naming it.
IoError look_error(const fs::path& p, int e) {
  return IoError::os_msg(e, "cannot look at " + quote_path(p.native()) + ": " + IoError::os(e).text());
}

// What stands at `p`, not following a link: true with `st` filled, false when nothing is
// there (ENOENT, or a component that is no directory), a refused query as the error.
Result<bool> look(const fs::path& p, struct stat& st) {
  if (fileops::lstat(p.c_str(), &st) == 0) return true;
  const int e = errno;
  if (e == ENOENT || e == ENOTDIR) return false;
  return look_error(p, e);
}

bool gone(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// The name of the token's temporary inside a marked directory.
const std::string& token_temp_name() {
  static const std::string name = storage::writing_tmp_path(storage::kSwapTokenFile);
  return name;
}

// A directory at `p` without a token to read: Empty when it holds nothing (or only the token's
// temporary), else Other. `open_missed`: the token's open answered not-found; a listing that
// shows the token all the same is a file system contradicting itself, and the error says so
// (it never calls a file that is there missing). Otherwise a token there makes it Other.
Result<Claim> empty_or_other(const fs::path& p, bool open_missed) {
  TANDREL_ASSIGN(const std::vector<std::string> names, storage::list_names(p.native()));
  Claim at = Claim::Empty;
  for (const std::string& n : names) {
    if (n == storage::kSwapTokenFile && open_missed) {
      const std::string file = storage::join_path(p.native(), storage::kSwapTokenFile);
      return ivf_rabitq::other_error("cannot read " + quote_path(file) + ": " + quote_path(p.native()) +
                                     " lists it, but its open answered " + IoError::os(ENOENT).text());
    }
    if (n != token_temp_name()) at = Claim::Other;
  }
  return at;
}

Result<Claim> claim_token(const std::string& token, const fs::path& p) {
  struct stat st;
  TANDREL_ASSIGN(const bool there, look(p, st));
  if (!there) return Claim::Absent;
  if (!S_ISDIR(st.st_mode)) return Claim::Other;
  const std::string file = storage::join_path(p.native(), storage::kSwapTokenFile);
  struct stat fst;
  const storage::SegmentOpen o = storage::open_segment_file_as(file, O_RDONLY, fst);
  if (o.fd >= 0) {
    fileops::Fd guard(o.fd);
    char buf[80];
    auto got = fileops::read_full(o.fd, buf, sizeof buf);
    if (!got) return storage::naming(file, got.error());
    const std::string want = token + "\n";
    return std::string_view(buf, *got) == want ? Claim::Ours : Claim::Other;
  }
  if (o.refused != 0) return Claim::Other;  // a link, FIFO, directory, ... at the token's name
  if (o.unsettled) {
    return ivf_rabitq::other_error(quote_path(file) + " was replaced again and again while it was being read");
  }
  if (o.err == ENOENT) return empty_or_other(p, /*open_missed=*/true);
  return storage::naming(file, IoError::os(o.err));
}

Result<Claim> claim_identity(const EntryId& named, const fs::path& p) {
  TANDREL_ASSIGN(const std::optional<EntryId> id, entry_identity(p));
  if (!id) return Claim::Absent;
  if (id->dev != named.dev || id->ino != named.ino || id->btime_sec != named.btime_sec ||
      id->btime_nsec != named.btime_nsec) {
    return Claim::Other;
  }
  const bool generations = id->generation && named.generation;
  if (generations && *id->generation != *named.generation) return Claim::Other;
  return named.has_btime() || generations ? Claim::Ours : Claim::Unproven;
}

}  // namespace

ivf_rabitq::Result<std::optional<EntryId>> entry_identity(const fs::path& p) {
  struct statx sx;
  if (fileops::statx(p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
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
    if (fileops::dir_generation(p.c_str(), &generation) == 0) {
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

DirMark new_mark() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {
    // No getrandom (an old kernel, a sandbox that refuses it): the standard library's source.
    std::random_device rd;
    for (size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  DirMark m;
  for (unsigned char b : bytes) {
    m.token.push_back(kHex[b >> 4]);
    m.token.push_back(kHex[b & 15]);
  }
  return m;
}

ivf_rabitq::Status write_mark(const fs::path& dir, const DirMark& mark) {
  return storage::write_bytes(storage::join_path(dir.native(), storage::kSwapTokenFile), mark.token + "\n");
}

ivf_rabitq::Result<Claim> claim(const std::optional<DirMark>& named, const fs::path& p) {
  if (named && !named->token.empty()) return claim_token(named->token, p);
  if (named && named->legacy) return claim_identity(*named->legacy, p);
  // Nothing named: whatever stands there is not the swap's.
  struct stat st;
  TANDREL_ASSIGN(const bool there, look(p, st));
  return there ? Claim::Other : Claim::Absent;
}

bool remove_marked(const std::optional<DirMark>& named, const fs::path& p) {
  if (!named || named->token.empty()) {
    // A legacy record's directory: it carries no token to keep until last.
    fileops::remove_tree(p.c_str());
    return gone(p);
  }
  auto names = storage::list_names(p.native());
  if (!names) return false;
  for (const std::string& n : *names) {
    if (n != storage::kSwapTokenFile) fileops::remove_tree(storage::join_path(p.native(), n).c_str());
  }
  // The token goes only once nothing else is left, so that a removal stopped part way leaves
  // a directory recovery still knows for the swap's.
  auto left = storage::list_names(p.native());
  if (!left) return false;
  for (const std::string& n : *left) {
    if (n != storage::kSwapTokenFile) return false;
  }
  const std::string token = storage::join_path(p.native(), storage::kSwapTokenFile);
  if (fileops::unlink(token.c_str()) != 0 && errno != ENOENT) return false;
  (void)fileops::rmdir(p.c_str());
  return gone(p);
}

namespace {

// The record's text: a header line, then one line per named directory in the order live,
// staging, staged, broken: "<role> <token>", or for a legacy identity "<role> <dev> <ino>
// <birth seconds> <birth nanoseconds>[ <generation>]"; then "done" when the swap finished.
// Records of older versions have the header "tandrel directory swap 1" and identity lines only.
constexpr std::string_view kIntentHeader = "tandrel directory swap 2";
constexpr std::string_view kLegacyHeader = "tandrel directory swap 1";
constexpr std::string_view kDoneLine = "done";
constexpr size_t kIntentMaxBytes = 4096;
constexpr size_t kTokenChars = 32;
constexpr const char* kRoles[] = {"live", "staging", "staged", "broken"};

std::optional<DirMark> SwapIntent::*const kRoleFields[] = {&SwapIntent::live, &SwapIntent::staging,
                                                            &SwapIntent::staged, &SwapIntent::broken};

std::string intent_text(const SwapIntent& intent) {
  // A record naming only legacy identities (one an older version began) keeps their header.
  bool tokens = intent.done;
  for (const auto field : kRoleFields) tokens = tokens || ((intent.*field) && !(intent.*field)->token.empty());
  std::string out(tokens || intent == SwapIntent{} ? kIntentHeader : kLegacyHeader);
  out += '\n';
  for (size_t r = 0; r < std::size(kRoles); ++r) {
    const std::optional<DirMark>& m = intent.*kRoleFields[r];
    if (!m) continue;
    out += kRoles[r];
    if (!m->token.empty()) {
      out += ' ' + m->token;
    } else if (m->legacy) {
      const EntryId& id = *m->legacy;
      out += ' ' + std::to_string(id.dev) + ' ' + std::to_string(id.ino) + ' ' + std::to_string(id.btime_sec) + ' ' +
             std::to_string(id.btime_nsec);
      if (id.generation) out += ' ' + std::to_string(*id.generation);
    }
    out += '\n';
  }
  if (intent.done) {
    out += kDoneLine;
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

bool is_token(std::string_view t) {
  if (t.size() != kTokenChars) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The text written by intent_text (or by an older version), exactly; anything else is not an
// intent.
std::optional<SwapIntent> parse_intent(std::string_view text) {
  bool legacy_header = false;
  if (text.starts_with(kIntentHeader)) {
    text.remove_prefix(kIntentHeader.size());
  } else if (text.starts_with(kLegacyHeader)) {
    legacy_header = true;
    text.remove_prefix(kLegacyHeader.size());
  } else {
    return std::nullopt;
  }
  if (text.empty() || text[0] != '\n') return std::nullopt;
  text.remove_prefix(1);
  SwapIntent out;
  int last_role = -1;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    if (out.done) return std::nullopt;  // "done" is the last line
    if (line == kDoneLine && !legacy_header) {
      out.done = true;
      continue;
    }
    std::vector<std::string_view> f;
    size_t at = 0;
    for (;;) {
      const size_t sp = line.find(' ', at);
      f.push_back(line.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at));
      if (sp == std::string_view::npos) break;
      at = sp + 1;
    }
    int role = -1;
    for (size_t r = 0; r < std::size(kRoles); ++r) {
      if (f[0] == kRoles[r]) role = static_cast<int>(r);
    }
    if (role <= last_role) return std::nullopt;  // unknown, repeated or out of order
    last_role = role;
    DirMark mark;
    if (f.size() == 2 && !legacy_header) {
      if (!is_token(f[1])) return std::nullopt;
      mark.token = std::string(f[1]);
    } else if (f.size() == 5 || f.size() == 6) {
      uint64_t v[5] = {};
      for (size_t i = 1; i < f.size(); ++i) {
        if (!parse_u64(f[i], v[i - 1])) return std::nullopt;
      }
      if (v[2] > static_cast<uint64_t>(INT64_MAX) || v[3] >= 1000000000u || v[4] > UINT32_MAX) return std::nullopt;
      EntryId id{v[0], v[1], static_cast<int64_t>(v[2]), static_cast<uint32_t>(v[3]), std::nullopt};
      if (f.size() == 6) id.generation = static_cast<uint32_t>(v[4]);
      mark.legacy = id;
    } else {
      return std::nullopt;
    }
    out.*kRoleFields[static_cast<size_t>(role)] = std::move(mark);
  }
  // This version names the live directory with the staging or the staged one, or a `.broken`
  // alone; older versions also named the live directory alone. A record naming nothing was
  // never written (the swap's end removes it): one cut short.
  if (!out.live && !out.broken) return std::nullopt;
  if (!legacy_header && out.live && !out.staging && !out.staged) return std::nullopt;
  if ((out.staging || out.staged) && !out.live) return std::nullopt;
  if (out.staging && out.staged) return std::nullopt;
  if (out.done && !out.staged) return std::nullopt;
  return out;
}

fs::path intent_temp(const fs::path& path) {
  fs::path t = sibling(path, kSwapSuffix);
  t += storage::kWritingTmpSuffix;
  return t;
}

// The directory the intent names at `<path>.compacting`, if any.
const std::optional<DirMark>& named_staging(const SwapIntent& in) { return in.staging ? in.staging : in.staged; }

// The directory the intent names at `<path>.old`: its live one, once the renames may have begun.
std::optional<DirMark> named_old(const SwapIntent& in) { return in.staged ? in.live : std::nullopt; }

}  // namespace

ivf_rabitq::Result<IntentRead> read_swap_intent(const fs::path& path) {
  const fs::path file = sibling(path, kSwapSuffix);
  struct stat st;
  if (fileops::lstat(file.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return IntentRead{};
    return storage::naming(file.native(), IoError::os(e));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kIntentMaxBytes) {
    return IntentRead{IntentState::Foreign, {}};
  }
  TANDREL_ASSIGN(const std::vector<uint8_t> bytes, storage::read_file(file.native()));
  const auto parsed =
      parse_intent(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return IntentRead{IntentState::Foreign, {}};
  return IntentRead{IntentState::Valid, *parsed};
}

ivf_rabitq::Status write_swap_intent(const fs::path& path, const SwapIntent& intent) {
  return storage::write_bytes_through(sibling(path, kSwapSuffix).native(), intent_temp(path).native(),
                                      intent_text(intent));
}

ivf_rabitq::Status finish_swap(const fs::path& path, const std::optional<DirMark>& broken) {
  if (broken) {
    TANDREL_ASSIGN(const Claim at, claim(broken, sibling(path, kBrokenSuffix)));
    if (at == Claim::Ours || at == Claim::Unproven) {
      SwapIntent rest;
      rest.broken = broken;
      return write_swap_intent(path, rest);
    }
  }
  const fs::path file = sibling(path, kSwapSuffix);
  TANDREL_TRY(storage::remove_file(file.native()));
  return storage::sync_parent_dir(file.native());
}

namespace {

// The names recovery works with.
struct Siblings {
  fs::path path, compacting, old, broken;
  explicit Siblings(const fs::path& p)
      : path(p), compacting(sibling(p, kCompactingSuffix)), old(sibling(p, kOldSuffix)), broken(sibling(p, kBrokenSuffix)) {}
};

// The full open a handle makes of the segment in `dir` (log replay included, without the scan
// copy), closed again at once.
Status open_check(const fs::path& dir) {
  auto r = ivf_rabitq::index::IvfIndex::open_with_skip(dir.native(), std::nullopt, /*for_search=*/false);
  if (!r) return std::move(r).error();
  return {};
}

// Whether an open's failure says something about what the directory holds (a damaged or
// missing file, a directory where a file belongs), as opposed to a call the system refused
// (EIO, EACCES, EMFILE, a short read, ...), which says nothing about it: only the former lets
// recovery prefer another copy.
bool content_failure(const IoError& e) {
  if (e.is_os()) {
    const int c = e.os_code();
    return c == ENOENT || c == ENOTDIR || c == EISDIR;
  }
  return e.kind() == ivf_rabitq::ErrorKind::InvalidData || e.kind() == ivf_rabitq::ErrorKind::NotFound;
}

IoError cannot_restore(const Siblings& s, int e) {
  return IoError::os_msg(e, "cannot restore the segment " + quote_path(s.old.native()) + " to " +
                                quote_path(s.path.native()) + ": " + IoError::os(e).text());
}

// Removes a directory that a claim found to be the named one (Ours) or an empty one the swap
// was stopped from marking (Empty: rmdir, which removes nothing else). True when it is gone.
bool remove_claimed(const std::optional<DirMark>& named, const fs::path& p, Claim at) {
  if (at == Claim::Ours) return remove_marked(named, p);
  if (at != Claim::Empty) return false;
  (void)fileops::unlink(storage::join_path(p.native(), token_temp_name()).c_str());
  (void)fileops::rmdir(p.c_str());
  return gone(p);
}

// Moves the previous segment at `.old` back to `<path>`: the exact undo of the swap's first
// rename, and, before the record says done, recovery's only act on a `.old` it proved its own.
// It loses nothing whatever `.old` holds or seems to hold (a file system that answers not-found
// for a manifest that is there cannot make it remove the rows); a `.old` that really holds no
// segment comes back as a `<path>` without one, as `<path>` was before the swap. Something
// without a segment at `<path>` (a directory left half made, an empty one) is first moved aside
// to `<path>.broken`, only where nothing stands there, so nothing that could be the only good
// copy is deleted. False, with nothing moved, when `<path>` holds a segment of its own.
Result<bool> restore_old(const Siblings& s) {
  struct stat st;
  TANDREL_ASSIGN(const bool occupied, look(s.path, st));
  if (occupied) {
    TANDREL_ASSIGN(const bool built, manifest_state(s.path));
    if (built) return false;
    TANDREL_ASSIGN(const bool broken_taken, look(s.broken, st));
    if (broken_taken) return cannot_restore(s, ENOTEMPTY);
    if (fileops::rename(s.path.c_str(), s.broken.c_str()) != 0) return cannot_restore(s, errno);
  }
  if (fileops::rename(s.old.c_str(), s.path.c_str()) != 0) return cannot_restore(s, errno);
  (void)storage::sync_parent_dir(s.path.native());
  return true;
}

// What settling an intent allows: ending it (`end`), keeping the `.broken` it names (`keep`).
struct Ending {
  bool end = false;
  std::optional<DirMark> keep;
};

// Staging under way, no rename yet: the staging directory is discarded, unless `<path>` holds
// no segment and it does (it may then be the only copy; recover reports it).
Result<Ending> settle_staging(const Siblings& s, const SwapIntent& in) {
  Claim at;
  if (in.staging) {
    TANDREL_ASSIGN(at, claim(in.staging, s.compacting));
  } else {
    // A legacy record naming the live directory alone: the swap had at most made its staging
    // directory, empty.
    struct stat st;
    TANDREL_ASSIGN(const bool there, look(s.compacting, st));
    if (!there) {
      at = Claim::Absent;
    } else if (!S_ISDIR(st.st_mode)) {
      at = Claim::Other;
    } else {
      TANDREL_ASSIGN(at, empty_or_other(s.compacting, /*open_missed=*/false));
    }
  }
  if (at == Claim::Unproven) return Ending{};
  if (at == Claim::Ours || at == Claim::Empty) {
    TANDREL_ASSIGN(const bool built, manifest_state(s.path));
    if (!built) {
      TANDREL_ASSIGN(const bool staged, manifest_state(s.compacting));
      if (staged) return Ending{};
    }
    if (!remove_claimed(in.staging, s.compacting, at)) return Ending{};
  }
  return Ending{true, in.broken};
}

// The renames may have begun (the intent names the staged directory).
Result<Ending> settle_swapped(const Siblings& s, const SwapIntent& in) {
  TANDREL_ASSIGN(const Claim at_old, claim(in.live, s.old));
  if (in.done) {
    // The new segment opened at `<path>` and writes may have followed: only the removal of
    // `.old` is left. While `<path>` holds no segment, `.old` stays (recover reports it).
    if (at_old == Claim::Ours || at_old == Claim::Empty) {
      TANDREL_ASSIGN(const bool built, manifest_state(s.path));
      if (!built && at_old == Claim::Ours) return Ending{};
      if (!remove_claimed(in.live, s.old, at_old)) return Ending{};
    } else if (at_old == Claim::Unproven) {
      return Ending{};
    }
    return Ending{true, in.broken};
  }

  TANDREL_ASSIGN(const Claim at_path, claim(in.staged, s.path));
  if (at_path == Claim::Ours || at_path == Claim::Unproven) {
    // Both renames happened. The new segment wins when it opens; it is rolled back only when it
    // fails the open's checks of its content and the previous one opens.
    if (at_old == Claim::Ours || at_old == Claim::Unproven) {
      Status opened = open_check(s.path);
      if (opened) {
        // From here on the swap is finished: writes may follow, and nothing rolls it back.
        SwapIntent done = in;
        done.done = true;
        TANDREL_TRY(write_swap_intent(s.path, done));
        if (at_old == Claim::Unproven || !remove_marked(in.live, s.old)) return Ending{};
      } else {
        if (!content_failure(opened.error()) || at_old != Claim::Ours) return std::move(opened).error();
        Status old_opens = open_check(s.old);
        if (!old_opens) {
          // Neither opens: both stay. A refused call on the previous one is its error.
          if (!content_failure(old_opens.error())) return std::move(old_opens).error();
          return std::move(opened).error();
        }
        TANDREL_ASSIGN(const Claim at_broken, claim(in.broken, s.broken));
        if (at_broken == Claim::Ours) (void)remove_marked(in.broken, s.broken);
        if (at_broken != Claim::Absent && !gone(s.broken)) {
          IoError e = opened.error();
          return IoError::msg(e.kind(), e.text() + "; the previous segment in " + quote_path(s.old.native()) +
                                            " opens, but " + quote_path(s.broken.native()) +
                                            " is in the way of the roll-back: move it elsewhere");
        }
        if (fileops::rename(s.path.c_str(), s.broken.c_str()) != 0) {
          return storage::rename_error(s.path.native(), s.broken.native(), errno);
        }
        if (fileops::rename(s.old.c_str(), s.path.c_str()) != 0) return cannot_restore(s, errno);
        (void)storage::sync_parent_dir(s.path.native());
        return Ending{true, in.staged};
      }
    } else if (at_old == Claim::Empty) {
      if (!remove_claimed(in.live, s.old, at_old)) return Ending{};
    }
    return Ending{true, in.broken};
  }

  TANDREL_ASSIGN(const Claim at_staging, claim(in.staged, s.compacting));
  if (at_staging != Claim::Absent && at_staging != Claim::Other) {
    // The new directory is still where it was staged: the renames have not both happened, and
    // the previous segment is the one to keep.
    if (at_old == Claim::Ours) {
      TANDREL_ASSIGN(const bool settled, restore_old(s));
      if (!settled) return Ending{};
    } else if (at_old == Claim::Unproven) {
      return Ending{};
    } else if (at_old == Claim::Empty) {
      (void)remove_claimed(in.live, s.old, at_old);
    }
    if (at_staging == Claim::Unproven) return Ending{};
    TANDREL_ASSIGN(const bool built, manifest_state(s.path));
    if (!built) {
      TANDREL_ASSIGN(const bool staged, manifest_state(s.compacting));
      if (staged) return Ending{};
    }
    if (!remove_claimed(in.staged, s.compacting, at_staging)) return Ending{};
    return Ending{true, in.broken};
  }

  TANDREL_ASSIGN(const Claim at_broken, claim(in.staged, s.broken));
  if (at_broken == Claim::Ours || at_broken == Claim::Unproven) {
    // A roll-back moved the new directory aside and was stopped before the previous one was
    // back: it comes back now.
    if (at_old == Claim::Ours) {
      TANDREL_ASSIGN(const bool back, restore_old(s));
      if (!back) return Ending{};
    } else if (at_old == Claim::Unproven) {
      return Ending{};
    }
    return Ending{true, in.staged};
  }

  // The new directory is nowhere the swap puts it (moved or removed by hand). The previous
  // segment comes back only where `<path>` holds none.
  if (at_old == Claim::Ours) {
    TANDREL_ASSIGN(const bool built, manifest_state(s.path));
    if (built) return Ending{};
    TANDREL_ASSIGN(const bool settled, restore_old(s));
    if (!settled) return Ending{};
  } else if (at_old == Claim::Empty) {
    if (!remove_claimed(in.live, s.old, at_old)) return Ending{};
  } else if (at_old == Claim::Unproven) {
    return Ending{};
  }
  return Ending{true, in.broken};
}

// The atomic writer's temporaries directly inside `<path>` and the intent's own, removed as
// names whatever they are (a link, a FIFO: unlink neither follows nor opens it). A directory at
// such a name stays; the write that needs the name refuses it. Returns the names left in
// `<path>` (sorted), none when it could not be listed or does not exist.
std::optional<std::vector<std::string>> remove_temporaries(const fs::path& path) {
  std::optional<std::vector<std::string>> left;
  struct stat st;
  if (auto names = storage::list_names(path.native()); names && !(names->empty() && gone(path))) {
    left.emplace();
    for (const std::string& name : *names) {
      if (std::string_view(ivf_rabitq::utf8::lossy(name)).ends_with(storage::kWritingTmpSuffix) &&
          fileops::unlink(storage::join_path(path.native(), name).c_str()) == 0) {
        continue;
      }
      left->push_back(name);
    }
  }
  const fs::path temp = intent_temp(path);
  if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)fileops::unlink(temp.c_str());
  return left;
}

// A record at `<path>.swap` that does not read as one (cut short, changed, a directory at its
// name) while `<path>` holds no segment: what it named is unknown, so nothing is settled, and the
// rows it may have guarded beside `<path>` must not pass for an index never built.
Status record_readable_or_built(const Siblings& s) {
  TANDREL_ASSIGN(const bool built, manifest_state(s.path));
  if (built) return {};
  const std::string path = quote_path(s.path.native());
  return IoError::msg(ivf_rabitq::ErrorKind::InvalidData,
                      quote_path(sibling(s.path, kSwapSuffix).native()) +
                          " does not read as the record of this index's directory swap (damaged, or not "
                          "written by this module), and " + path + " holds no segment: the rows of an interrupted "
                          "compact, rebuild or build may be in " + quote_path(s.old.native()) +
                          " (the segment it replaced) or " + quote_path(s.compacting.native()) +
                          " (its new one); move the one to keep to " + path + " by hand, then remove the record");
}

// When `<path>` holds no segment, a directory the intent names at `.old` or `.compacting` that
// holds one must not pass for an index never built: the error names it and says what to do.
Status not_stranded(const Siblings& s, const SwapIntent& in) {
  if (!in.live) return {};
  TANDREL_ASSIGN(const bool built, manifest_state(s.path));
  if (built) return {};
  struct stat st;
  const std::optional<DirMark> at_old = named_old(in);
  TANDREL_ASSIGN(const bool old_there, look(s.old, st));
  if (at_old && old_there) {
    TANDREL_ASSIGN(const bool held, manifest_state(s.old));
    if (held) {
      TANDREL_ASSIGN(const Claim c, claim(at_old, s.old));
      const std::string head =
          "cannot restore the segment " + quote_path(s.old.native()) + " to " + quote_path(s.path.native()) + ": ";
      if (c == Claim::Unproven) {
        return IoError::msg(ivf_rabitq::ErrorKind::AlreadyExists,
                            head + "it may be left there by this index's directory swap, but the file system keeps no "
                                   "birth time or inode generation that would prove it; move it back by hand if it is");
      }
      if (in.done) {
        return ivf_rabitq::other_error(
            head + "it holds the segment that this index's last compact, rebuild or build replaced, and " +
            quote_path(s.path.native()) + " no longer holds the segment that replaced it (moved or removed since); "
            "move the one you want back to " + quote_path(s.path.native()) + " by hand");
      }
      return ivf_rabitq::other_error(
          head + "the record of this index's interrupted directory swap (" +
          quote_path(sibling(s.path, kSwapSuffix).native()) +
          ") names a directory there, but not this one (moved, copied or restored since?); if it holds this index's "
          "rows, move it back by hand");
    }
  }
  const std::optional<DirMark>& at_staging = named_staging(in);
  TANDREL_ASSIGN(const bool staging_there, look(s.compacting, st));
  if (at_staging && staging_there) {
    TANDREL_ASSIGN(const bool held, manifest_state(s.compacting));
    if (held) {
      return ivf_rabitq::other_error(
          quote_path(s.path.native()) + " holds no segment, and " + quote_path(s.compacting.native()) +
          " holds the new segment of an interrupted compact, rebuild or build of it; move it to " +
          quote_path(s.path.native()) + " by hand to serve it");
    }
  }
  return {};
}

}  // namespace

ivf_rabitq::Status recover(const fs::path& path, std::optional<std::vector<std::string>>* listed) {
  const Siblings s(path);
  // A record that cannot be read leaves everything as it is: what it names is unknown.
  TANDREL_ASSIGN(const IntentRead read, read_swap_intent(path));
  Result<Ending> settled = Ending{};
  if (read.state == IntentState::Valid) {
    const SwapIntent& in = read.intent;
    if (in.staged) {
      settled = settle_swapped(s, in);
    } else if (in.live) {
      settled = settle_staging(s, in);
    } else if (in.broken) {
      // A record naming only the `.broken` of a roll-back ends once that is gone.
      auto at = claim(in.broken, s.broken);
      if (!at) {
        settled = std::move(at).error();
      } else if (*at != Claim::Ours && *at != Claim::Unproven) {
        settled = Ending{true, std::nullopt};
      }
    }
  }
  auto left = remove_temporaries(path);
  if (listed != nullptr) *listed = std::move(left);
  if (!settled) return std::move(settled).error();
  if (read.state == IntentState::Foreign) return record_readable_or_built(s);
  if (read.state != IntentState::Valid) return {};
  // The record ends only when no directory it names may hold the rows while `<path>` holds
  // none.
  TANDREL_TRY(not_stranded(s, read.intent));
  if (settled->end) (void)finish_swap(path, settled->keep);
  return {};
}

ivf_rabitq::Result<bool> heal_orphaned_compaction(const fs::path& path) {
  TANDREL_ASSIGN(const bool built, manifest_state(path));
  if (built) return true;
  TANDREL_ASSIGN(const IntentRead read, read_swap_intent(path));
  // A record that does not read as one is recover's error here (never "not built").
  if (read.state != IntentState::Absent) TANDREL_TRY(recover(path));
  return manifest_state(path);
}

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
    return IoError::msg(ivf_rabitq::ErrorKind::AlreadyExists, std::move(text));
  }
  SwapIntent out;
  const fs::path broken = sibling(path, kBrokenSuffix);
  TANDREL_ASSIGN(const Claim at_broken, claim(left.broken, broken));
  if (at_broken == Claim::Other || at_broken == Claim::Empty) return in_the_way(op, broken);
  if (at_broken == Claim::Unproven) return unproven_in_the_way(op, broken);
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
