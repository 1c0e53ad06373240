#include "ivf_rabitq/storage/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/utf8.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"

namespace ivf_rabitq::storage {

uint32_t crc32(const void* data, size_t len) { return len == 0 ? 0u : libdeflate_crc32(0, data, len); }

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  return len == 0 ? crc : libdeflate_crc32(crc, data, len);
}

namespace {

// Strips trailing slashes, keeping a lone "/".
std::string_view trim_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

std::string writing_tmp_path(std::string_view path) {
  path = trim_trailing_slashes(path);
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(name_start);
  size_t dot = name.rfind('.');
  // The extension follows the last dot of the last component; a leading dot does not count,
  // and ".." has none.
  bool has_ext = dot != std::string_view::npos && dot != 0 && name != "..";
  std::string out(path.substr(0, has_ext ? name_start + dot : path.size()));
  out += kWritingTmpSuffix;
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Status sync_parent_dir(const std::string& path_in) {
  std::string_view path = trim_trailing_slashes(path_in);
  if (path.empty() || path == "/") return {};
  size_t slash = path.rfind('/');
  std::string parent;
  if (slash == std::string_view::npos) {
    // A bare relative name lives in the working directory: sync "." rather than nothing.
    parent = ".";
  } else if (slash == 0) {
    parent = "/";
  } else {
    parent = std::string(trim_trailing_slashes(path.substr(0, slash)));
  }
  // Only a parent that does not exist has nothing to make durable; one that cannot be opened
  // (EMFILE, ENOMEM, EACCES, ...) or synced leaves the entry's durability unknown.
  auto failed = [&](const IoError& e) {
    return IoError::os_msg(e.os_code(), "cannot sync the directory " + quoted_path(parent) + ": " + e.text());
  };
  int fd = fileops::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return failed(IoError::last_os());
  }
  fileops::Fd guard(fd);
  if (Status st = fileops::fsync_retrying(fd); !st) return failed(st.error());
  return {};
}

IoError rename_error(std::string_view from, std::string_view to, int err) {
  return IoError::os_msg(err, "cannot rename " + quoted_path(from) + " to " + quoted_path(to) + ": " +
                                  IoError::os(err).text());
}

Status rename_entry(const std::string& from, const std::string& to) {
  if (fileops::rename(from.c_str(), to.c_str()) != 0) return rename_error(from, to, errno);
  return {};
}

Status remove_file(const std::string& path, bool* removed) {
  if (removed != nullptr) *removed = false;
  if (fileops::unlink(path.c_str()) == 0) {
    if (removed != nullptr) *removed = true;
    return {};
  }
  const int err = errno;
  if (err == ENOENT) return {};
  return IoError::os_msg(err, "cannot remove " + quoted_path(path) + ": " + IoError::os(err).text());
}

namespace {

// "{quoted path}: {system text}", keeping the errno and its kind.
IoError os_error_naming(const std::string& path, int err) { return naming(path, IoError::os(err)); }

Status write_bytes_impl(const std::string& path, const std::string& tmp, const uint8_t* data, size_t len) {
  TANDREL_ASSIGN(const int fd, create_new_file(tmp));
  fileops::Fd guard(fd);
  auto fail = [&](IoError e) -> Status {
    guard.reset();
    // Best effort: a failed replacement leaves no temporary behind (the one it created: the
    // name was cleared and taken with O_EXCL).
    (void)fileops::unlink(tmp.c_str());
    return e;
  };
  if (Status s = fileops::write_all(fd, data, len); !s.ok()) return fail(naming(tmp, s.error()));
  if (Status s = fileops::fsync_retrying(fd); !s.ok()) return fail(naming(tmp, s.error()));
  guard.reset();
  if (fileops::rename(tmp.c_str(), path.c_str()) != 0) return fail(rename_error(tmp, path, errno));
  return sync_parent_dir(path);
}

}  // namespace

Result<int> create_new_file(const std::string& path) {
  // Whatever stands at the name goes as a name: unlink never follows a link, never opens a
  // FIFO, and takes a hard link's name without touching the file it shares.
  if (fileops::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error_naming(path, errno);
  // O_EXCL creates a new regular file or fails: an entry put back meanwhile (a link, a FIFO)
  // is EEXIST, never followed nor opened.
  const int fd = fileops::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return os_error_naming(path, errno);
  return fd;
}

Status write_bytes(const std::string& path, std::span<const uint8_t> bytes) {
  return write_bytes_impl(path, writing_tmp_path(path), bytes.data(), bytes.size());
}

Status write_bytes(const std::string& path, std::string_view bytes) {
  return write_bytes_impl(path, writing_tmp_path(path), reinterpret_cast<const uint8_t*>(bytes.data()),
                          bytes.size());
}

Status write_bytes_through(const std::string& path, const std::string& tmp, std::string_view bytes) {
  return write_bytes_impl(path, tmp, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Result<uint32_t> crc32_file_with_buffer(const std::string& path, std::span<uint8_t> buf) {
  if (buf.empty()) return invalid_input("crc32_file_with_buffer: empty buffer");
  struct ::stat st;
  TANDREL_ASSIGN(const int fd, open_regular_for_read(path, &st));
  fileops::Fd guard(fd);
  // A file cut short while it is read ends early: that is a failed read, not a checksum of the
  // file (which would then look damaged).
  const uint64_t want = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const size_t chunk = buf.size() < kCrcBufSize ? buf.size() : kCrcBufSize;
  uint32_t crc = 0;
  uint64_t total = 0;
  for (;;) {
    auto read = fileops::read_full(fd, buf.data(), chunk);
    if (!read.ok()) return naming(path, read.error());
    const size_t got = *read;
    crc = crc32_update(crc, buf.data(), got);
    total += got;
    if (got < chunk) {
      if (total < want) return short_read_error(path, total, want);
      return crc;
    }
  }
}

Result<uint32_t> crc32_file(const std::string& path) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCrcBufSize]());
  return crc32_file_with_buffer(path, std::span<uint8_t>(buf.get(), kCrcBufSize));
}

IoError short_read_error(std::string_view path, uint64_t got, uint64_t want) {
  return IoError::msg(ErrorKind::UnexpectedEof, quoted_path(path) + ": read ended after " + std::to_string(got) +
                                                    " of the " + std::to_string(want) + " bytes the file holds");
}

bool is_transient(const IoError& e) {
  switch (e.os_code()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR: return true;
    default: return false;
  }
}

Result<std::vector<std::string>> list_names(const std::string& dir) {
  std::vector<std::string> names;
  // O_DIRECTORY refuses anything else; non-blocking like every open here.
  const int fd = fileops::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) {
    const IoError e = IoError::last_os();
    if (e.os_code() == ENOENT) return names;  // no directory: nothing in it
    return naming(dir, e);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const IoError e = IoError::last_os();
    ::close(fd);
    return naming(dir, e);
  }
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    const std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return naming(dir, IoError::os(err));
  std::sort(names.begin(), names.end());
  return names;
}

IoError naming(std::string_view path, const IoError& e) {
  const std::string quoted = quoted_path(path);
  std::string text = e.text();
  if (text.find(quoted) != std::string::npos) return e;
  text = quoted + ": " + text;
  return e.is_os() ? IoError::os_msg(e.os_code(), std::move(text)) : IoError::msg(e.kind(), std::move(text));
}

std::string text_unnamed(std::string_view path, const IoError& e) {
  const std::string prefix = quoted_path(path) + ": ";
  std::string text = e.text();
  if (std::string_view(text).starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

IoError naming_transient(std::string_view path, IoError e) {
  if (!is_transient(e)) return e;
  return naming(path, e);
}

namespace {

// Reads `want` bytes (the size the file reported) and then the rest until the end of file.
Result<std::vector<uint8_t>> read_sized(int fd, std::string_view path, size_t want) {
  std::vector<uint8_t> out(want);
  auto first = fileops::read_full(fd, out.data(), want);
  if (!first.ok()) return naming(path, first.error());
  const size_t len = *first;
  if (len < want) return short_read_error(path, len, want);
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kCrcBufSize]);
  for (;;) {
    auto more = fileops::read_full(fd, chunk.get(), kCrcBufSize);
    if (!more.ok()) return naming(path, more.error());
    const size_t got = *more;
    out.insert(out.end(), chunk.get(), chunk.get() + got);
    if (got < kCrcBufSize) return out;
  }
}

}  // namespace

Result<std::vector<uint8_t>> read_fd_to_end(int fd, std::string_view path) {
  // Exactly the size the file reports is read first: ending before it is an error (whoever
  // reads a log or a checkpoint file must never take a part of it for the whole). Then the
  // rest in chunks until end of file (the file may have grown meanwhile).
  size_t want = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos >= 0 && pos < st.st_size) want = static_cast<size_t>(st.st_size - pos);
  }
  return read_sized(fd, path, want);
}

Result<std::vector<uint8_t>> read_fd_to_end(int fd, std::string_view path, const struct ::stat& opened) {
  const size_t want = S_ISREG(opened.st_mode) && opened.st_size > 0 ? static_cast<size_t>(opened.st_size) : 0;
  return read_sized(fd, path, want);
}

Status require_regular_file(const struct ::stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return IoError::os(EISDIR);
  return other_error("not a regular file");
}

namespace {

// Rounds of opening a name: one is lost only when another process creates, removes or
// replaces the file between two calls.
constexpr int kOpenRounds = 8;

// The pauses between two opens of a leased file's name where there is no /proc: short at
// first, since the holder usually gives the lease back as soon as it is told to.
constexpr auto kLeasePauseFirst = std::chrono::milliseconds(1);
constexpr auto kLeasePauseMax = std::chrono::milliseconds(20);

// An open resumed when a signal interrupts it (the open through /proc waits for a lease).
int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = fileops::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

const char* file_type_name(mode_t type) {
  switch (type) {
    case S_IFLNK: return "symbolic link";
    case S_IFIFO: return "FIFO";
    case S_IFSOCK: return "socket";
    case S_IFCHR:
    case S_IFBLK: return "device";
    case S_IFDIR: return "directory";
    case S_IFREG: return "regular file";
    default: return "file of another type";
  }
}

// Keeps the descriptor `fd` just opened at a segment file's name when it is a regular file
// (its status in `st`), refuses and closes it otherwise. A descriptor opened for writing
// leaves non-blocking mode: it is kept for appending, and no write of it is to be answered
// "try again" by a file system that honours the flag on regular files. A read-only one keeps
// the flag, which changes nothing for a regular file.
SegmentOpen keep_regular(int fd, struct ::stat& st, bool writing) {
  fileops::Fd guard(fd);
  if (::fstat(fd, &st) != 0) return SegmentOpen{.err = errno};
  if (!S_ISREG(st.st_mode)) return SegmentOpen{.refused = static_cast<mode_t>(st.st_mode & S_IFMT)};
  if (writing) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ((fl & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)) {
      return SegmentOpen{.err = errno};
    }
  }
  return SegmentOpen{.fd = guard.release()};
}

// Whether a failed open of a name may have been refused because of what stands there: a
// symbolic link (ELOOP with O_NOFOLLOW), a FIFO without a reader or a socket (ENXIO), a
// directory opened for writing (EISDIR), or anything the caller may not open (EACCES, ...).
// A missing file, a lease, and a system short of something say nothing about it.
bool may_be_what_stands_there(int err) {
  switch (err) {
    case ENOENT:
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS: return false;
    default: return true;
  }
}

// Whether the error of an open by name says for certain that the name was no regular file.
bool says_not_regular(int err) { return err == ELOOP || err == ENXIO || err == EISDIR; }

// How a wait for a lease through /proc ended when it opened nothing.
enum class ProcWait : uint8_t { Done, NoProc, Gone };

// Waits until the lease another process holds on the regular file at `path` is given back,
// and opens it with `flags`: what stands at the name is looked at through a descriptor that
// opens nothing (O_PATH | O_NOFOLLOW neither waits for a FIFO's other end nor breaks a lease),
// and a regular file is opened through that descriptor's /proc entry, which reaches that very
// file whatever the name points at by now, and blocks exactly until the lease is given back.
// `how` is NoProc when there is no /proc, Gone when nothing stands at the name any more.
SegmentOpen open_through_proc(const std::string& path, int flags, struct ::stat& st, ProcWait& how) {
  how = ProcWait::Done;
  const int pfd = fileops::open(path.c_str(), O_PATH | O_NOFOLLOW);
  if (pfd < 0) {
    if (errno == ENOENT) how = ProcWait::Gone;
    return SegmentOpen{.err = errno};
  }
  fileops::Fd seen(pfd);
  struct ::stat there {};
  if (::fstat(pfd, &there) != 0) return SegmentOpen{.err = errno};
  if (!S_ISREG(there.st_mode)) return SegmentOpen{.refused = static_cast<mode_t>(there.st_mode & S_IFMT)};
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", pfd);
  const int fd = open_retrying(self, flags | O_NOCTTY, 0);
  if (fd < 0) {
    if (errno == ENOENT) how = ProcWait::NoProc;
    return SegmentOpen{.err = errno};
  }
  return keep_regular(fd, st, false);  // opened without O_NONBLOCK
}

}  // namespace

std::string what_stands_at(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return std::string("a ") + file_type_name(st.st_mode & S_IFMT);
}

SegmentOpen open_segment_file_as(const std::string& path, int flags, struct ::stat& st, mode_t mode) {
  const int real_flags = flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW);
  const bool writing = (real_flags & O_ACCMODE) != O_RDONLY;
  bool have_proc = true;  // until an open through it finds none
  auto pause = kLeasePauseFirst;
  for (int round = 1;;) {
    const bool last = round >= kOpenRounds;
    // The one open: a symbolic link is not followed (ELOOP), a FIFO or device is not waited
    // on, a terminal does not become the process's.
    const int fd = open_retrying(path.c_str(), real_flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (fd >= 0) return keep_regular(fd, st, writing);
    const int err = errno;
    if (err == ENOENT) {
      if ((flags & O_CREAT) == 0) return SegmentOpen{.err = err};
      // Missing: created here. O_EXCL makes a new regular file, or fails when something was
      // put there meanwhile (opened again).
      const int made = open_retrying(path.c_str(), real_flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (made < 0) {
        if (errno == EEXIST && !last) {
          ++round;
          continue;
        }
        return SegmentOpen{.err = errno};
      }
      fileops::Fd guard(made);
      if (::fstat(made, &st) != 0) return SegmentOpen{.err = errno};
      return SegmentOpen{.fd = guard.release()};
    }
    if (err == EWOULDBLOCK || err == EAGAIN) {
      // A regular file another process holds a lease on: the open told it to give the lease
      // back. Waited for through /proc; without /proc the name is opened again, never
      // blocking, after a short pause, until the lease is given back (or the kernel breaks it
      // after lease-break-time).
      if (have_proc) {
        ProcWait how = ProcWait::Done;
        SegmentOpen o = open_through_proc(path, real_flags, st, how);
        if (how == ProcWait::Done) return o;
        if (how == ProcWait::Gone) {
          if (last) return o;
          ++round;
          continue;
        }
        have_proc = false;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLeasePauseMax);
      continue;
    }
    if (may_be_what_stands_there(err)) {
      // Said as what stands at the name, looked at without following it.
      struct ::stat there {};
      const bool seen = ::lstat(path.c_str(), &there) == 0;
      if (seen && !S_ISREG(there.st_mode)) {
        return SegmentOpen{.refused = static_cast<mode_t>(there.st_mode & S_IFMT)};
      }
      // A regular file (or nothing) stands there by now, where the open met something else.
      if (says_not_regular(err) && (seen || errno == ENOENT)) {
        if (last) return SegmentOpen{.unsettled = true};
        ++round;
        continue;
      }
    }
    return SegmentOpen{.err = err};
  }
}

Result<int> open_segment_file(const std::string& path, int flags, struct ::stat& st, mode_t mode) {
  const SegmentOpen o = open_segment_file_as(path, flags, st, mode);
  if (o.fd >= 0) return o.fd;
  // A directory stays the system's EISDIR error (named), the error its readers have always
  // reported.
  if (o.refused == S_IFDIR) return naming(path, IoError::os(EISDIR));
  if (o.refused != 0) {
    return other_error(quoted_path(path) + " is not a regular file (a " + file_type_name(o.refused) +
                       " stands there)");
  }
  if (o.unsettled) return other_error(quoted_path(path) + " was replaced again and again while it was being opened");
  return naming(path, IoError::os(o.err));
}

Result<int> open_regular_for_read(const std::string& path, struct ::stat* st_out) {
  struct ::stat st {};
  TANDREL_ASSIGN(const int fd, open_segment_file(path, O_RDONLY, st));
  if (st_out != nullptr) *st_out = st;
  return fd;
}

Result<std::vector<uint8_t>> read_file(const std::string& path, struct ::stat* st_out) {
  struct ::stat st {};
  TANDREL_ASSIGN(const int fd, open_regular_for_read(path, &st));
  fileops::Fd guard(fd);
  if (st_out != nullptr) *st_out = st;
  return read_fd_to_end(fd, path, st);
}

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  char tmp[16];
  for (size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    const utf8::Step st = utf8::decode(path, i);
    if (!st.ok) {
      // One byte at a time: each byte of an ill-formed sequence shows as itself.
      std::snprintf(tmp, sizeof tmp, "\\x%02X", c);
      out += tmp;
      ++i;
      continue;
    }
    switch (st.cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Controls and invisible format marks show as \u{hex}; the rest prints as it is.
        if (utf8::prints_visibly(st.cp)) {
          out.append(path.substr(i, st.len));
        } else {
          std::snprintf(tmp, sizeof tmp, "\\u{%x}", static_cast<unsigned>(st.cp));
          out += tmp;
        }
    }
    i += st.len;
  }
  out += '"';
  return out;
}

}  // namespace ivf_rabitq::storage
