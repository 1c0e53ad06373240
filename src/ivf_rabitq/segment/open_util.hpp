// Small helpers of the open path: the warning printer, the plain-name check, the error of a
// file that cannot be read, and the listing that tells a missing file from an unreadable one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/common/error.hpp"

namespace ivf_rabitq::segment::detail {

// Writes one whole line (text plus newline) to standard error in a single write.
void warn_line(const std::string& text);

// True when `name` is a single path component: not empty, not "." or "..", and free of
// '/' and NUL. Only such names recorded in crcs.bin are ever joined to the directory.
bool is_plain_file_name(std::string_view name);

// The error of a file that could not be opened, mapped, queried or read: `e` with the file
// named ("{quoted path}: {text}", storage::naming), keeping its kind and errno. An error that
// names the file already (those of the file primitives, a read that ended early) is returned
// as it is.
IoError unreadable(std::string_view path, const IoError& e);

// Whether `e` is the system refusing an operation on a file that is there (EIO, EACCES, EPERM,
// ...): an operating-system error other than not-found and other than the file-type errors
// (EISDIR, and ELOOP where links are not followed), which say what stands at the name.
bool is_refusal(const IoError& e);

// The names in a directory, listed once (one pass of getdents) on first use and kept for the
// rest of the open. Only the system's not-found means a file is absent, and only when the
// directory does not show it either: a file the listing shows that an open then does not
// find cannot be told from a file that could not be read. (A file removed by another process
// meanwhile is caught by the open's comparison of the directory before and after.)
class DirListing {
 public:
  explicit DirListing(std::string dir) : dir_(std::move(dir)) {}
  // With the names a caller listed already (sorted), taken while nothing could change the
  // directory since (under the segment's exclusive lock): no listing of its own.
  DirListing(std::string dir, std::vector<std::string> listed) : dir_(std::move(dir)), names_(std::move(listed)) {}

  // Whether a failed open of `name` means the file is absent: `failure` is of kind NotFound
  // and the listing does not show `name`. A failure to list the directory is the error naming
  // it; a directory that does not exist shows nothing.
  Result<bool> absent(std::string_view name, const IoError& failure);

 private:
  Status list();

  std::string dir_;
  std::optional<std::vector<std::string>> names_;  // sorted, once listed
};

}  // namespace ivf_rabitq::segment::detail
