/*
 * Works out the names beside a segment directory and queries what stands at a path, telling
 * "nothing there" apart from a query that failed. components splits the path string into byte
 * ranges. parent_of and sibling build their results by slicing the original string at those
 * ranges, so the separators inside the kept prefix stay as written. manifest_state, look and gone
 * treat only ENOENT (and ENOTDIR, for the first two) as absence.
 */
#include "ivf_rabitq_py/handle/paths.hpp"

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/utf8.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace ivf_rabitq_py {

namespace {

enum class CompKind : uint8_t { Normal, CurDir, ParentDir };
struct Comp {
  // Byte offsets into the path string, end exclusive.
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
      // i is 0 only without a leading '/', so "./a" keeps its "." while "a/./b" and a trailing
      // "/." drop theirs.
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
  // For "/data/idx/" the components are data [1,5) and idx [6,9), so this cuts at 5 and gives
  // "/data".
  if (comps.size() >= 2) return fs::path(s.substr(0, comps[comps.size() - 2].end));
  // A single component: "/x" gives "/", and "x" gives the empty path.
  return root ? fs::path("/") : fs::path();
}

fs::path sibling(const fs::path& path, std::string_view suffix) {
  const std::string& s = path.native();
  bool root = false;
  std::vector<Comp> comps = components(s, &root);
  std::string name;
  // A last ".." or a lone leading "." gives the empty name, so only the suffix remains.
  if (!comps.empty() && comps.back().kind == CompKind::Normal) {
    const Comp& c = comps.back();
    name = ivf_rabitq::utf8::lossy(std::string_view(s).substr(c.begin, c.end - c.begin));
  }
  name += suffix;
  bool has_parent = false;
  std::string parent = parent_of(path, &has_parent).native();
  // For the root or the empty path, sibling("", ".lock") becomes "./.lock".
  if (!has_parent) parent = ".";
  // A bare relative name has an empty parent: "idx" gives "idx.lock".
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
  // errno is saved at once, before building the error can overwrite it.
  const int e = errno;
  if (e == ENOENT || e == ENOTDIR) return false;
  return ivf_rabitq::storage::naming(m.native(), ivf_rabitq::IoError::os(e));
}

std::optional<DirId> dir_identity(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return ivf_rabitq::storage::file_id_of(st);
}

ivf_rabitq::IoError look_error(const fs::path& p, int e) {
  return ivf_rabitq::IoError::os_msg(e, "cannot look at " + quote_path(p.native()) + ": " +
                                            ivf_rabitq::IoError::os(e).text());
}

ivf_rabitq::Result<bool> look(const fs::path& p, struct stat& st) {
  if (ivf_rabitq::fileops::lstat(p.c_str(), &st) == 0) return true;
  const int e = errno;
  if (e == ENOENT || e == ENOTDIR) return false;
  return look_error(p, e);
}

bool gone(const fs::path& p) {
  struct stat st;
  // errno is read only when lstat failed, thanks to the short-circuit.
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace ivf_rabitq_py
