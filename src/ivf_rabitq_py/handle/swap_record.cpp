#include "ivf_rabitq_py/handle/swap_record.hpp"

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace ivf_rabitq_py {

namespace {

using ivf_rabitq::IoError;
using ivf_rabitq::Result;
using ivf_rabitq::Status;
namespace fileops = ivf_rabitq::fileops;
namespace storage = ivf_rabitq::storage;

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

}  // namespace

fs::path intent_temp(const fs::path& path) {
  fs::path t = sibling(path, kSwapSuffix);
  t += storage::kWritingTmpSuffix;
  return t;
}

// The directory the intent names at `<path>.compacting`, if any.
const std::optional<DirMark>& named_staging(const SwapIntent& in) { return in.staging ? in.staging : in.staged; }

// The directory the intent names at `<path>.old`: its live one, once the renames may have begun.
std::optional<DirMark> named_old(const SwapIntent& in) { return in.staged ? in.live : std::nullopt; }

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

}  // namespace ivf_rabitq_py
