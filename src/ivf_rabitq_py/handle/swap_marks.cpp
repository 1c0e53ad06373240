#include "ivf_rabitq_py/handle/swap_marks.hpp"

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ivf_rabitq_py {

namespace {

using ivf_rabitq::IoError;
using ivf_rabitq::Result;
using ivf_rabitq::Status;
namespace fileops = ivf_rabitq::fileops;
namespace storage = ivf_rabitq::storage;

IoError identity_error(const fs::path& p, int e) {
  return IoError::os_msg(e, "cannot read the identity of " + quote_path(p.native()) + ": " + IoError::os(e).text());
}

// The name of the token's temporary inside a marked directory.
const std::string& token_temp_name() {
  static const std::string name = storage::writing_tmp_path(storage::kSwapTokenFile);
  return name;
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

ivf_rabitq::Result<Claim> empty_or_other(const fs::path& p, bool open_missed) {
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

// Removes a directory that a claim found to be the named one (Ours) or an empty one the swap
// was stopped from marking (Empty: rmdir, which removes nothing else). True when it is gone.
bool remove_claimed(const std::optional<DirMark>& named, const fs::path& p, Claim at) {
  if (at == Claim::Ours) return remove_marked(named, p);
  if (at != Claim::Empty) return false;
  (void)fileops::unlink(storage::join_path(p.native(), token_temp_name()).c_str());
  (void)fileops::rmdir(p.c_str());
  return gone(p);
}

}  // namespace ivf_rabitq_py
