/*
 * Writes segment directories. create_dir_all makes the directory chain, durable in each parent.
 * clear_stale_segment_files strips an earlier segment, manifest first. SegmentWriter is then used
 * in a fixed order: begin prepares the directory; each data file is either written whole by
 * write_file or streamed through a StreamFile and then checksummed from disk; finish writes the
 * closing files. SegmentWriter keeps a name-to-CRC-32 table that crcs.bin records. StreamFile
 * collects appends in an 8192-byte buffer, writes it out when full, and refuses every call after
 * its first failure.
 */
#include "ivf_rabitq/storage/segment_writer.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/framed.hpp"

namespace ivf_rabitq::storage {

namespace {

// stat follows symbolic links, so a link to a directory counts as a directory here.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True only for a directory that can be listed and holds no entry (a directory just made);
// any doubt counts as not empty.
bool is_empty_directory(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  // readdir returns null both at the end and on failure, so errno is cleared first and is the only
  // way to tell the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  if (errno != 0) empty = false;  // the listing failed part way
  ::closedir(d);
  return empty;
}

}  // namespace

// What stands there when it is not a directory ("{quoted path} is not a directory (a FIFO
// stands there)"), the system's error naming the path otherwise; the errno is kept either way.
IoError mkdir_error(const std::string& path, int err) {
  if (err == EEXIST) {
    const std::string what = what_stands_at(path);
    // An empty description, or a directory appearing there in the meantime, falls through to the
    // generic wording below.
    if (!what.empty() && what != "a directory") {
      return IoError::os_msg(err, quoted_path(path) + " is not a directory (" + what + " stands there)");
    }
  }
  return IoError::os_msg(err, "cannot make the directory " + quoted_path(path) + ": " + IoError::os(err).text());
}

Status create_dir_all(const std::string& path) {
  // An empty path or an existing directory succeeds without making anything or syncing anything.
  if (path.empty() || is_directory(path)) return {};
  if (fileops::mkdir(path.c_str(), 0777) == 0) return sync_parent_dir(path);
  int err = errno;
  // ENOENT means a parent is missing: it is made recursively, then this mkdir is tried once more.
  // Example: "a/b/c/" becomes "a/b/c", its last slash is at 3, so "a/b" is made first.
  if (err == ENOENT) {
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    size_t slash = parent.rfind('/');
    // slash > 0 skips a parent that is the root ("/x"); that error is then returned as it stands.
    if (slash != std::string::npos && slash > 0) {
      TANDREL_TRY(create_dir_all(parent.substr(0, slash)));
      if (fileops::mkdir(path.c_str(), 0777) == 0) return sync_parent_dir(path);
      err = errno;
    }
  }
  // Another process may have made the directory between the failed mkdir and here, so it is
  // accepted after any failure.
  if (is_directory(path)) return {};
  return mkdir_error(path, err);
}

Status clear_stale_segment_files(const std::string& dir) {
  const std::string manifest = join_path(dir, kManifestFile);
  TANDREL_TRY(remove_file(manifest));
  if (!is_empty_directory(dir)) TANDREL_TRY(sync_parent_dir(manifest));
  bool removed = false;
  for (const char* name : kStaleLiveFiles) {
    bool gone = false;
    // removed becomes true once any call reports a removal; only then is the second sync needed.
    TANDREL_TRY(remove_file(join_path(dir, name), &gone));
    removed = removed || gone;
  }
  if (!removed) return {};
  return sync_parent_dir(manifest);
}

// ---- StreamFile ----------------------------------------------------------------------------

Result<StreamFile> StreamFile::create(const std::string& path) {
  // A new file at the name, never what stands there (create_new_file: unlinked, then
  // O_CREAT | O_EXCL | O_NOFOLLOW).
  TANDREL_ASSIGN(const int fd, create_new_file(path));
  StreamFile f;
  f.path_ = path;
  f.fd_ = fileops::Fd(fd);
  f.buf_ = std::make_unique<uint8_t[]>(kBufferBytes);
  return f;
}

Status StreamFile::drain() {
  if (used_ == 0) return {};
  // On failure used_ is left as it is and failed_ is set, so written_ counts only the bytes that
  // were actually written out.
  Status st = fileops::write_all(fd_.get(), buf_.get(), used_);
  if (!st) {
    failed_ = true;
    return naming(path_, st.error());
  }
  written_ += used_;
  used_ = 0;
  return {};
}

Status StreamFile::append(const void* data, size_t n) {
  if (failed_ || !fd_.valid()) return other_error(quoted_path(path_) + ": stream file already failed or finished");
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n != 0) {
    // The buffer is drained only when full. Example: 20000 bytes into an empty buffer write out
    // 8192 twice and leave 3616 buffered for finish.
    if (used_ == kBufferBytes) TANDREL_TRY(drain());
    const size_t take = std::min(n, kBufferBytes - used_);
    std::memcpy(buf_.get() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
  }
  return {};
}

Status StreamFile::finish() {
  if (failed_ || !fd_.valid()) return other_error(quoted_path(path_) + ": stream file already failed or finished");
  TANDREL_TRY(drain());
  if (Status st = fileops::fsync_retrying(fd_.get()); !st) {
    failed_ = true;
    return naming(path_, st.error());
  }
  // Closing the descriptor makes later append or finish calls fail through the fd_.valid() check.
  fd_.reset();
  buf_.reset();
  return {};
}

// ---- The manifest of a new segment ---------------------------------------------------------

SegmentCoding SegmentCoding::of(const Manifest& m) {
  // The PCA spans point into m's vectors, so they are valid only while m lives and those vectors
  // are unchanged.
  return SegmentCoding{m.dim, m.pad, m.words_per_plane, m.n_bits, m.seed, m.quant_scale, m.pca_mean, m.pca_comps};
}

Manifest segment_manifest(const SegmentCoding& coding, SegmentRows rows) {
  Manifest m;
  m.dim = coding.dim;
  m.pad = coding.pad;
  m.words_per_plane = coding.words_per_plane;
  m.n_bits = coding.n_bits;
  m.n_clusters = rows.n_clusters;
  m.n = rows.n;
  m.seed = coding.seed;
  m.quant_scale = coding.quant_scale;
  m.centroids = std::move(rows.centroids);
  m.offsets = std::move(rows.offsets);
  m.fields = std::move(rows.fields);
  m.pca_mean.assign(coding.pca_mean.begin(), coding.pca_mean.end());
  m.pca_comps.assign(coding.pca_comps.begin(), coding.pca_comps.end());
  m.fit_count = rows.fit_count;
  return m;
}

// ---- SegmentWriter -------------------------------------------------------------------------

Result<SegmentWriter> SegmentWriter::begin(const std::string& dir, bool clear_stale) {
  TANDREL_TRY(create_dir_all(dir));
  if (clear_stale) TANDREL_TRY(clear_stale_segment_files(dir));
  return SegmentWriter(dir);
}

std::string SegmentWriter::path_of(std::string_view name) const { return join_path(dir_, name); }

Status SegmentWriter::write_file(const std::string& name, std::span<const uint8_t> bytes) {
  // Writing the same name again replaces its earlier checksum in the table.
  crcs_[name] = crc32(bytes);
  return write_bytes(path_of(name), bytes);
}

// No checksum is recorded here. Unless the caller finishes the file and then calls
// record_crc_from_disk, the file is absent from crcs.bin.
Result<StreamFile> SegmentWriter::stream(const std::string& name) const { return StreamFile::create(path_of(name)); }

Status SegmentWriter::record_crc_from_disk(const std::string& name) {
  // The file is read back, so the checksum covers the bytes as they ended up on disk.
  TANDREL_ASSIGN(const uint32_t crc, crc32_file(path_of(name)));
  crcs_[name] = crc;
  return {};
}

Status SegmentWriter::finish(uint32_t format_version, uint64_t generation, const Manifest& manifest) const {
  TANDREL_TRY(write_file_crcs(path_of(kCrcsFile), crcs_));
  TANDREL_TRY(write_format_version_as(dir_, format_version));
  uint8_t gen[8];
  store_u64(gen, generation);
  // generation is plain 8 little-endian bytes without a frame, the layout read_generation expects.
  TANDREL_TRY(write_bytes(path_of(kGenerationFile), std::span<const uint8_t>(gen, 8)));
  return write_manifest_bin(path_of(kManifestFile), manifest);
}

}  // namespace ivf_rabitq::storage
