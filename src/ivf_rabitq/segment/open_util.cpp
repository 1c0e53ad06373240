#include "ivf_rabitq/segment/open_util.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "ivf_rabitq/storage/files.hpp"

namespace ivf_rabitq::segment::detail {

void warn_line(const std::string& text) {
  std::string line = text;
  line.push_back('\n');
  std::fflush(stderr);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (w == 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

IoError unreadable(std::string_view path, const IoError& e) {
  // A read that ended early names its file already.
  if (!e.is_os() && e.kind() == ErrorKind::UnexpectedEof) return e;
  // The file primitives (and the refusal of what stands at the name) name the file already;
  // naming leaves such a text as it is.
  return storage::naming(path, e);
}

bool is_refusal(const IoError& e) {
  switch (e.os_code()) {
    case 0:
    case ENOENT:
    case EISDIR:
    case ELOOP: return false;
    default: return true;
  }
}

Status DirListing::list() {
  auto names = storage::list_names(dir_);
  if (!names.ok()) return unreadable(dir_, names.error());
  names_ = std::move(names).value();
  return {};
}

Result<bool> DirListing::absent(std::string_view name, const IoError& failure) {
  if (failure.kind() != ErrorKind::NotFound) return false;
  if (!names_) TANDREL_TRY(list());
  return !std::binary_search(names_->begin(), names_->end(), name);
}

}  // namespace ivf_rabitq::segment::detail
