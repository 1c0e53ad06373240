// Compaction, re-clustering and integrity verification of the handle's segment.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "ivf_rabitq/index/ivf_index.hpp"
#include "ivf_rabitq/segment/verify.hpp"
#include "ivf_rabitq/storage/files.hpp"
#include "ivf_rabitq/storage/segment_files.hpp"
#include "ivf_rabitq_py/handle/handle.hpp"
#include "ivf_rabitq_py/handle/lock_file.hpp"
#include "ivf_rabitq_py/methods/methods.hpp"

namespace ivf_rabitq_py {

const char* const method_compact_doc = "";
PyObject* method_compact(PyObject* self) { return handle_of(self).compact(); }

const char* const method_rebuild_doc =
    "Full re-cluster: rebuild the index from scratch with fresh k-means and a\n"
    "right-sized number of clusters (default sqrt(live)), restoring recall after\n"
    "large incremental growth. Heavier than compact (re-runs k-means); same\n"
    "crash-safe swap + cross-process locking. Preserves ids/metadata/sparse/PCA.";
// Reads the optional cluster count from argument 0 (left empty when not given), returns null to
// Python if conversion fails, and passes it to the handle's rebuild.
PyObject* method_rebuild(PyObject* self, Args& args) {
  std::optional<uint32_t> n_clusters;
  if (!args.get(0, n_clusters)) return nullptr;
  return handle_of(self).rebuild(n_clusters);
}

const char* const method_verify_integrity_doc =
    "At-rest fsck of this segment's data files against their recorded CRCs.\n"
    "Returns (ok, messages). ok=false means detected bit-rot; a legacy index\n"
    "(no recorded checksums) returns (true, [informational note]). Streams the\n"
    "files GIL-free.";

namespace {

constexpr const char* kNoChecksums = "no per-file checksums recorded (legacy index; run vacuum/rebuild to enable)";
constexpr const char* kTombstonesLost = "deleted.bin: missing beside delta.bin (checkpointed tombstones lost)";

// Formats a CRC as eight zero-padded lowercase hex digits; for example, 0x1a2b becomes "00001a2b".
// The 16-byte buffer holds the eight digits plus the terminator.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Carries the check's result out of the section run without the interpreter lock. When err is set,
// the caller raises it instead of building the (ok, messages) tuple.
struct VerifyOutcome {
  std::optional<PyErrValue> err;
  bool ok = true;
  std::vector<std::string> messages;
};

}  // namespace

PyObject* method_verify_integrity(PyObject* self) {
  RabitqIndex& h = handle_of(self);
  VerifyOutcome out = without_gil([&]() -> VerifyOutcome {
    VerifyOutcome o;
    auto lf = lock_file(h.path);
    if (!lf) {
      o.err = std::move(lf).error();
      return o;
    }
    LockFile file = std::move(lf).value();
    // The shared lock is taken before the index is opened and held until the check ends.
    if (ivf_rabitq::Status st = file.lock_shared(); !st) {
      o.err = io_err(st.error());
      return o;
    }
    auto opened = h.opened();
    if (!opened) {
      o.err = std::move(opened).error();
      return o;
    }
    IndexPtr ix = std::move(opened).value();
    // deleted.bin is not a recorded file, but its loss beside delta.bin is damage (the open
    // refuses it): reported among the recorded files in name order.
    bool tombstones_lost = ivf_rabitq::segment::checkpoint_tombstones_lost(ix->dir);
    // Emits the lost-tombstones message at most once, because it clears the flag. It is called
    // before the first recorded name that sorts after kDeletedFile, and again after the loop for
    // the case where no name does.
    auto report_lost = [&] {
      if (tombstones_lost) o.messages.emplace_back(kTombstonesLost);
      tombstones_lost = false;
    };
    if (ix->file_crcs.empty()) {
      o.messages.emplace_back(kNoChecksums);
      // On a legacy index the informational note does not make ok false; only lost tombstones do.
      o.ok = !tombstones_lost;
      report_lost();
      return o;
    }
    // Sorts pointers to the entries by name so the messages come out in name order, whatever order
    // file_crcs iterates in.
    std::vector<const std::pair<const std::string, uint32_t>*> entries;
    entries.reserve(ix->file_crcs.size());
    for (const auto& e : ix->file_crcs) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    // One buffer is reused to stream the CRC of every file.
    auto buf = std::make_unique<uint8_t[]>(ivf_rabitq::storage::kCrcBufSize);
    const std::span<uint8_t> view(buf.get(), ivf_rabitq::storage::kCrcBufSize);
    for (const auto* e : entries) {
      if (std::string_view(e->first) > ivf_rabitq::storage::kDeletedFile) report_lost();
      // An unreadable file is reported and the loop goes on, so one report lists every damaged
      // file.
      auto crc = ivf_rabitq::segment::crc32_recorded_file(ix->dir, e->first, view);
      if (!crc) {
        // The report names the file by its recorded name: the cause alone, without the path
        // the file primitives put before it.
        const std::string path = ivf_rabitq::storage::join_path(ix->dir, e->first);
        o.messages.push_back(e->first + ": unreadable (" + ivf_rabitq::storage::text_unnamed(path, crc.error()) + ")");
      } else if (*crc != e->second) {
        o.messages.push_back(e->first + ": checksum mismatch (got " + hex8(*crc) + ", want " + hex8(e->second) + ")");
      }
    }
    report_lost();
    buf.reset();
    // With checksums recorded, any message (unreadable, mismatch or lost tombstones) makes ok
    // false.
    o.ok = o.messages.empty();
    // The index and the lock file are released here, still without the interpreter lock.
    ix.reset();
    file.close();
    return o;
  });
  if (out.err) return out.err->raise();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(out.messages.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < out.messages.size(); ++i) {
    // Decoding with "replace" keeps a file name with invalid UTF-8 from failing the whole call.
    PyObject* s = PyUnicode_DecodeUTF8(out.messages[i].data(), static_cast<Py_ssize_t>(out.messages[i].size()),
                                       "replace");
    if (s == nullptr) {
      // Dropping the list also releases the strings already stored in it.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to s.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
  }
  // "O" adds a reference to the boolean, and "N" hands the list's reference to the tuple.
  return Py_BuildValue("(ON)", out.ok ? Py_True : Py_False, list);
}

}  // namespace ivf_rabitq_py
