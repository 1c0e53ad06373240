#include "ivf_rabitq/storage/framed.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"

namespace ivf_rabitq::storage {

namespace {

// A directory that could not be listed: the system's error naming it, of its kind.
// Whether a control file whose open answered not-found is absent: the directory holding it
// does not show its name either. A file the listing shows could not be
// opened, and is never taken for a missing one (a segment without format.bin, crcs.bin or a
// generation counter is read differently from one with them): its not-found is the error. A
// directory that does not exist shows nothing; a failure to list it is the error naming it.
Result<bool> absent_from_listing(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  TANDREL_ASSIGN(const std::vector<std::string> names, list_names(dir));
  return !std::binary_search(names.begin(), names.end(), name);
}

// A control file read whole: nullopt when it is absent (see absent_from_listing), any other
// failure the error naming the file.
Result<std::optional<std::vector<uint8_t>>> read_if_present(const std::string& path) {
  auto file = read_file(path);
  if (file.ok()) return std::optional<std::vector<uint8_t>>(std::move(file).value());
  if (file.error().kind() == ErrorKind::NotFound) {
    TANDREL_ASSIGN(const bool absent, absent_from_listing(path));
    if (absent) return std::optional<std::vector<uint8_t>>();
  }
  return naming(path, file.error());
}

// The directory holding the file at `path`, for messages ("." for a bare name).
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FrameCheck check_frame(std::span<const uint8_t> file, std::string_view magic, std::span<const uint8_t>* body) {
  if (file.size() < 8 || magic.size() != 4 || std::memcmp(file.data(), magic.data(), 4) != 0) {
    return FrameCheck::BadHeader;
  }
  std::span<const uint8_t> b = file.subspan(8);
  if (crc32(b) != load_u32(file.data() + 4)) return FrameCheck::BadCrc;
  if (body) *body = b;
  return FrameCheck::Ok;
}

std::vector<uint8_t> frame_bytes(std::string_view magic, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(8 + body.size());
  out.insert(out.end(), magic.begin(), magic.end());
  append_u32(out, crc32(body));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Status write_framed(const std::string& path, std::string_view magic, std::span<const uint8_t> body) {
  return write_bytes(path, frame_bytes(magic, body));
}

Result<std::vector<uint8_t>> read_manifest_bin(const std::string& path) {
  auto read = read_file(path);
  if (!read.ok()) return naming(path, read.error());
  std::vector<uint8_t> file = std::move(read).value();
  std::span<const uint8_t> body;
  switch (check_frame(file, kManifestMagic, &body)) {
    case FrameCheck::BadHeader: return invalid_data("corrupt index: bad manifest header (missing magic)");
    case FrameCheck::BadCrc:
      // Which directory's manifest: after a stopped swap two copies of a segment may be read.
      return invalid_data("corrupt index: manifest.bin checksum mismatch in " + quoted_path(dir_of(path)));
    case FrameCheck::Ok: break;
  }
  file.erase(file.begin(), file.begin() + 8);
  return file;
}

Status write_manifest_bin(const std::string& path, const Manifest& m) {
  return write_framed(path, kManifestMagic, encode_manifest(m));
}

Result<FileCrcs> read_file_crcs(const std::string& path) {
  TANDREL_ASSIGN(auto file, read_if_present(path));
  if (!file) return FileCrcs{};
  std::span<const uint8_t> body;
  if (check_frame(*file, kCrcsMagic, &body) != FrameCheck::Ok) {
    return invalid_data(
        "corrupt index: crcs.bin failed magic+CRC \u2014 refusing to open (would silently disable at-rest CRC "
        "verification); restore from backup or run repair");
  }
  auto table = decode_file_crcs(body);
  if (!table.ok()) {
    return invalid_data("corrupt index: crcs.bin body undeserializable (" + table.error().message() +
                        ") \u2014 refusing to open (would silently disable at-rest CRC verification)");
  }
  return std::move(table).value();
}

Status write_file_crcs(const std::string& path, const FileCrcs& table) {
  return write_framed(path, kCrcsMagic, encode_file_crcs(table));
}

std::vector<uint8_t> format_version_bytes(uint32_t v) {
  uint8_t vb[4];
  store_u32(vb, v);
  std::vector<uint8_t> out(kFormatMagic.begin(), kFormatMagic.end());
  append_u32(out, crc32(vb, 4));
  append_u32(out, v);
  return out;
}

Status write_format_version_as(const std::string& dir, uint32_t v) {
  return write_bytes(join_path(dir, kFormatFile), format_version_bytes(v));
}

Result<uint32_t> read_format_version(const std::string& dir) {
  const std::string path = join_path(dir, kFormatFile);
  TANDREL_ASSIGN(auto file, read_if_present(path));
  if (!file) return uint32_t{1};
  const std::vector<uint8_t>& b = *file;
  if (b.size() != 12 || std::memcmp(b.data(), kFormatMagic.data(), 4) != 0) {
    return invalid_data("corrupt index: format.bin bad header (truncated/tampered version marker)");
  }
  if (crc32(b.data() + 8, 4) != load_u32(b.data() + 4)) {
    return invalid_data("corrupt index: format.bin checksum mismatch");
  }
  uint32_t v = load_u32(b.data() + 8);
  if (v > kFormatVersion) {
    return invalid_data("index at " + quoted_path(dir) + " was written by a newer Tandrel (on-disk format v" +
                        std::to_string(v) + " > supported v" + std::to_string(kFormatVersion) +
                        "); upgrade Tandrel to open it");
  }
  return v;
}

namespace {

// Reads up to the first 8 bytes of dir/generation: the bytes read, or the error.
Result<std::vector<uint8_t>> read_generation_prefix(const std::string& dir) {
  std::string path = join_path(dir, kGenerationFile);
  struct ::stat st {};
  // Opened as every segment file is: what is not a regular file is refused at once, a lease is
  // waited for. The writes look at the counter's identity first and read it only when it
  // changed (the handle's dir_state_for_write), so this is no longer on every write's path.
  auto opened = open_segment_file(path, O_RDONLY, st);
  if (!opened.ok()) return std::move(opened).error();
  fileops::Fd guard(*opened);
  const int fd = guard.get();
  std::vector<uint8_t> out(8);
  auto len = fileops::read_full(fd, out.data(), out.size());
  if (!len.ok()) return naming(path, len.error());
  // Fewer bytes than the file holds is a failed read, not a short file.
  const uint64_t want = std::min<uint64_t>(out.size(), st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0);
  if (*len < want) return short_read_error(path, *len, want);
  out.resize(*len);
  return out;
}

}  // namespace

uint64_t read_generation(const std::string& dir) {
  auto b = read_generation_prefix(dir);
  if (!b.ok() || b->size() < 8) return 0;
  return load_u64(b->data());
}

Result<uint64_t> read_generation_for_write(const std::string& dir) {
  auto b = read_generation_prefix(dir);
  if (!b.ok()) {
    if (b.error().kind() == ErrorKind::NotFound) {
      const std::string path = join_path(dir, kGenerationFile);
      TANDREL_ASSIGN(const bool absent, absent_from_listing(path));
      if (absent) return uint64_t{0};
    }
    return std::move(b).error();
  }
  if (b->size() < 8) return uint64_t{0};
  return load_u64(b->data());
}

Status write_generation(const std::string& dir, uint64_t v) {
  uint8_t b[8];
  store_u64(b, v);
  return write_bytes(join_path(dir, kGenerationFile), std::span<const uint8_t>(b, 8));
}

}  // namespace ivf_rabitq::storage
