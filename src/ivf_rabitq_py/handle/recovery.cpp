#include "ivf_rabitq_py/handle/recovery.hpp"

#include "ivf_rabitq/common/fileops.hpp"
#include "ivf_rabitq/common/utf8.hpp"
#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"
#include "ivf_rabitq_py/handle/paths.hpp"
#include "ivf_rabitq_py/handle/swap_marks.hpp"
#include "ivf_rabitq_py/handle/swap_record.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ivf_rabitq_py {

namespace {

using ivf_rabitq::IoError;
using ivf_rabitq::Result;
using ivf_rabitq::Status;
namespace fileops = ivf_rabitq::fileops;
namespace storage = ivf_rabitq::storage;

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

// Removes the staging directory that a claim found to be the named one (Ours) or an empty one
// (Empty), unless `<path>` holds no segment and it does (it may then be the only copy; recover
// reports it). True when it is gone.
Result<bool> discard_staging(const Siblings& s, const std::optional<DirMark>& named, Claim at) {
  TANDREL_ASSIGN(const bool built, manifest_state(s.path));
  if (!built) {
    TANDREL_ASSIGN(const bool staged, manifest_state(s.compacting));
    if (staged) return false;
  }
  return remove_claimed(named, s.compacting, at);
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
    TANDREL_ASSIGN(const bool discarded, discard_staging(s, in.staging, at));
    if (!discarded) return Ending{};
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
    TANDREL_ASSIGN(const bool discarded, discard_staging(s, in.staged, at_staging));
    if (!discarded) return Ending{};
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

}  // namespace ivf_rabitq_py
