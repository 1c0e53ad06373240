// File primitives of a segment directory: atomic durable replacement of a whole file,
// directory sync, whole-file reads, CRC-32 (ISO-HDLC, the CRC of zlib's crc32) of buffers and
// files, and little-endian loads and stores.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "ivf_rabitq/common/error.hpp"

namespace ivf_rabitq::storage {

static_assert(std::endian::native == std::endian::little, "on-disk integers are read in place as little-endian");

// Size of the buffer the file checksum functions stream through.
inline constexpr size_t kCrcBufSize = 65536;

// CRC-32 of a buffer (0 for an empty one).
uint32_t crc32(const void* data, size_t len);
inline uint32_t crc32(std::span<const uint8_t> bytes) { return crc32(bytes.data(), bytes.size()); }
// Continues a running CRC-32: crc32_update(crc32(a), b) == crc32(a ++ b); start from 0.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

// The temporary of a replacement: the path with its extension replaced by "writing.tmp"
// (manifest.bin -> manifest.writing.tmp, generation -> generation.writing.tmp).
std::string writing_tmp_path(std::string_view path);

// Replaces `path` atomically and durably with `bytes`: writes <stem>.writing.tmp, fsyncs it,
// renames it over the target and fsyncs the directory. The temporary is made anew, never
// followed nor waited on: whatever stands at its name (a leftover, a symbolic or hard link, a
// FIFO) is removed as a name first (unlink; not there is fine), then the file is created
// O_CREAT | O_EXCL | O_NOFOLLOW. What stays in the way (a directory, or an entry put back
// between the removal and the creation) fails the write with the error naming the temporary
// ("{quoted tmp}: {system text}", the errno's kind); nothing else is ever written. A failure
// after the creation removes the temporary (best effort) and leaves the target as it was.
// Every failure names what failed, keeping the system's errno and kind: a write or fsync of
// the temporary "{quoted tmp}: {system text}", the rename rename_error, the directory's sync
// as sync_parent_dir says.
Status write_bytes(const std::string& path, std::span<const uint8_t> bytes);
Status write_bytes(const std::string& path, std::string_view bytes);
// The same replacement through a temporary of the caller's choosing (for a file whose
// writing_tmp_path would name another file's temporary).
Status write_bytes_through(const std::string& path, const std::string& tmp, std::string_view bytes);

// Creates `path` as a new regular file for writing, as write_bytes makes its temporary:
// whatever stands at the name is unlinked first, then O_WRONLY | O_CREAT | O_EXCL |
// O_NOFOLLOW with mode 0666 (before umask). Returns the descriptor (the caller's). Every
// failure is the system's error naming the path ("{quoted path}: {system text}", its errno
// kept): a name that cannot be cleared (a directory there), one that something takes again
// before the creation, a creation refused (EIO, EMFILE, a missing directory, ...).
Result<int> create_new_file(const std::string& path);

// fsyncs the directory holding `path` ("." for a bare relative name). A path without a
// parent (the root, the empty path) and a parent that does not exist (ENOENT) succeed; a
// parent that exists but cannot be opened, or whose fsync fails, is the system's error naming
// it: "cannot sync the directory {quoted parent}: {system text}" (errno kept).
Status sync_parent_dir(const std::string& path);

// Renames `from` to `to` (through the file-operations seam); a failure is rename_error.
Status rename_entry(const std::string& from, const std::string& to);
// The error of a rename that failed with `err`: "cannot rename {quoted from} to {quoted to}:
// {system text}", errno kept.
IoError rename_error(std::string_view from, std::string_view to, int err);
// Removes the entry `path` as a name (unlink, through the seam: never follows a link). A name
// that is not there is fine; any other failure is the system's error naming the path
// ("cannot remove {quoted path}: {system text}", errno kept). `removed` (optional) tells
// whether an entry was removed.
Status remove_file(const std::string& path, bool* removed = nullptr);

// What stands at `path` for a message, looked at without following a link: "a symbolic
// link", "a FIFO", "a socket", "a device", "a directory", "a regular file" or "a file of
// another type"; empty when nothing can be looked at there.
std::string what_stands_at(const std::string& path);

// The identity of a file or directory: its device and inode numbers. Two names with the
// same identity are one file; a name whose identity changed now names another file.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId file_id_of(const struct ::stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Opens a file of a segment (or beside one) as a regular file, never waiting on what is not
// one. In the usual case this is one open: the name with `flags` | O_NOFOLLOW | O_NONBLOCK |
// O_NOCTTY (O_CLOEXEC added), which neither follows a symbolic link nor waits for a FIFO's
// other end, then the descriptor's status; anything but a regular file is closed and refused
// at once: a directory as the system's EISDIR error (the error its readers report), a
// symbolic link, FIFO, socket or device with the error "{quoted path} is not a regular file
// (a {what} stands there)" (kind Other). An open the name refuses because of what stands
// there (ELOOP for a link, ENXIO for a FIFO without a reader or a socket, EISDIR, EACCES, ...)
// is the same refusal, said from what is found at the name (lstat). A descriptor opened for
// writing leaves non-blocking mode; a read-only one keeps it (it changes nothing for a
// regular file). Only a lease another process holds on the file (the non-blocking open
// refused with EWOULDBLOCK, which tells the holder to give it back) takes a slower path that
// waits for it: the name is looked at through a descriptor that opens nothing (O_PATH |
// O_NOFOLLOW, refusing as above what is not a regular file) and that very file is opened
// through the descriptor's /proc entry, which blocks until the lease is given back (an open
// interrupted by a signal is resumed); without /proc the name is opened again as above,
// never blocking, after short pauses, until the lease is given back or broken by the kernel.
// A missing file is the system's ENOENT error (kind NotFound); with O_CREAT it is created
// O_CREAT | O_EXCL | O_NOFOLLOW with `mode`. Any failure of a system call is the system's
// error naming the path ("{quoted path}: {system text}"), whose kind and errno callers keep
// (see is_transient); a directory's EISDIR too. `st` receives the status of the descriptor
// opened.
Result<int> open_segment_file(const std::string& path, int flags, struct ::stat& st, mode_t mode = 0);

// What open_segment_file met, for a caller that words its own errors (the log's open). Exactly
// one of: `fd` the descriptor opened (the caller's), `err` the errno of the system call that
// failed, `refused` the file type (S_IFMT bits) of what stands at the name when it is not a
// regular file, `unsettled` when the name was replaced at every round (an open refused for
// what stood there, which was a regular file or nothing when looked at).
struct SegmentOpen {
  int fd = -1;
  int err = 0;
  mode_t refused = 0;
  bool unsettled = false;
};
SegmentOpen open_segment_file_as(const std::string& path, int flags, struct ::stat& st, mode_t mode = 0);

// CRC-32 of a whole file, streamed through a 64 KiB buffer; interrupted reads are retried.
Result<uint32_t> crc32_file(const std::string& path);
// Same, through a caller-owned non-empty buffer, read kCrcBufSize bytes at a time at most
// (content unspecified after); the file is opened by open_regular_for_read. A read that ends
// before the size the opened file reported is short_read_error, never the CRC of a part; a
// failed read is the system's error naming the file.
Result<uint32_t> crc32_file_with_buffer(const std::string& path, std::span<uint8_t> buf);

// Opens an existing file read-only for reading it whole: open_segment_file with O_RDONLY, so a
// FIFO, device or link planted in its place is refused at once and a lease on it is waited
// for. Returns the descriptor (owned by the caller) and the status.
Result<int> open_regular_for_read(const std::string& path, struct ::stat* st_out = nullptr);
// Checks the status of an open descriptor: a directory is the system's EISDIR error, any
// other type but a regular file the error "not a regular file" (kind Other).
Status require_regular_file(const struct ::stat& st);

// Reads a whole regular file (interrupted reads retried); see open_regular_for_read. Every
// failure names the file. `st_out` (optional) receives the status of the file that was read.
Result<std::vector<uint8_t>> read_file(const std::string& path, struct ::stat* st_out = nullptr);
// Reads from an open descriptor's current position to its end. At least the bytes up to the
// size the descriptor reports when the read starts are read: a read that ends before them (the
// file was cut short meanwhile, or the device returned less) is the error of kind
// UnexpectedEof naming `path` (the file's name for messages, unquoted), never a shorter file.
// A failed read is the system's error naming `path`. Bytes appended meanwhile are read too.
Result<std::vector<uint8_t>> read_fd_to_end(int fd, std::string_view path);
// The same for a descriptor just opened (at offset 0) whose status `opened` the open took:
// the size measured there is the size the read starts from (no second status query).
Result<std::vector<uint8_t>> read_fd_to_end(int fd, std::string_view path, const struct ::stat& opened);
// The error of a read of `path` that ended at byte `got` of the `want` bytes it measured:
// "{quoted path}: read ended after {got} of the {want} bytes the file holds", kind
// UnexpectedEof.
IoError short_read_error(std::string_view path, uint64_t got, uint64_t want);

// The names in directory `dir` ("." and ".." left out), sorted, read through the
// file-operations seam in one pass. A directory that does not exist holds nothing; any other
// failure to open or read it is the error naming it.
Result<std::vector<std::string>> list_names(const std::string& dir);

// Whether an operating-system error says the system was short of something for the moment
// (descriptors, memory, buffers) or the call was interrupted, rather than anything about the
// file: EMFILE, ENFILE, ENOMEM, ENOBUFS, EAGAIN, EINTR. A reader never takes such a failure
// for missing or damaged data. The primitives above name the file in every error they return
// and keep its errno, so their callers tell these apart by the errno, never by the text.
bool is_transient(const IoError& e);
// `e` with `path` named before its text ("{quoted path}: {text}"), keeping its kind and, for
// a system error, its errno. A text that already names `path` (quoted) is left as it is: a
// path is named once.
IoError naming(std::string_view path, const IoError& e);
// naming(path, e) for a transient error, `e` unchanged otherwise.
IoError naming_transient(std::string_view path, IoError e);
// The text of `e` without the "{quoted path}: " that naming put before it, for a message that
// names the file its own way (a damage text, a verification report); the whole text when it
// does not begin so.
std::string text_unnamed(std::string_view path, const IoError& e);

// A path in quoted form for warnings and messages: double quotes around it, with '"', '\\'
// and control characters escaped and bytes that are not UTF-8 shown as \xNN.
std::string quoted_path(std::string_view path);

// Joins a directory and a file name with one '/'.
std::string join_path(std::string_view dir, std::string_view name);

// ---- little-endian loads and stores (unaligned) ----
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  size_t at = out.size();
  out.resize(at + 4);
  store_u32(out.data() + at, v);
}
inline void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  size_t at = out.size();
  out.resize(at + 8);
  store_u64(out.data() + at, v);
}

}  // namespace ivf_rabitq::storage
