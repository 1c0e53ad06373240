// The names of the files in a segment directory. Every engine path that creates, opens,
// checks or removes one of them names it through these constants, so a file is spelled once.
// The names are part of the stored format (crcs.bin records them) and of error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ivf_rabitq::storage {

// Row data, one record per slot.
inline constexpr char kCodesFile[] = "codes.bin";          // binary codes, n_bits planes per row
inline constexpr char kMetasFile[] = "metas.bin";          // four row factors per row
inline constexpr char kOrigFile[] = "orig.bin";            // int8 rerank codes
inline constexpr char kOrigScaleFile[] = "origscale.bin";  // (energy, exponent) per row
// Typed metadata columns: num_{i}.bin and str_{j}.bin, numbered per kind in schema order.
inline constexpr std::string_view kNumColumnPrefix = "num_";
inline constexpr std::string_view kStrColumnPrefix = "str_";
// Metadata texts and ids: concatenated bytes and their n + 1 offsets.
inline constexpr char kMetaFile[] = "meta.bin";
inline constexpr char kMetaOffFile[] = "meta_off.bin";
inline constexpr char kIdsFile[] = "ids.bin";
inline constexpr char kIdsOffFile[] = "ids_off.bin";
inline constexpr char kIdHashFile[] = "idhash.bin";  // (hash, slot) records sorted by hash
inline constexpr char kSparseFile[] = "sparse.bin";  // postings per term
// The closing files, written last in this order (manifest.bin makes the directory a segment).
inline constexpr char kCrcsFile[] = "crcs.bin";
inline constexpr char kFormatFile[] = "format.bin";
inline constexpr char kGenerationFile[] = "generation";
inline constexpr char kManifestFile[] = "manifest.bin";
// The live files beside a segment: the log, a damaged log set aside, the checkpointed delta
// rows and tombstones.
inline constexpr char kWalFile[] = "wal.bin";
inline constexpr char kWalCorruptFile[] = "wal.corrupt.bin";
inline constexpr char kDeltaFile[] = "delta.bin";
inline constexpr char kDeletedFile[] = "deleted.bin";
// The directory swap's mark: a random token that the swap of compact, rebuild and build writes
// into each directory it makes or moves and into its record beside the segment, so that the
// record can tell its own directories from any other (see the module's handle/swap_marks.hpp).
inline constexpr char kSwapTokenFile[] = "swap.token";

// The temporaries of the atomic file writer: "<stem>.writing.tmp" beside the file it replaces.
inline constexpr std::string_view kWritingTmpSuffix = ".writing.tmp";

// num_{i}.bin: numeric column i.
inline std::string num_column_file(size_t i) { return std::string(kNumColumnPrefix) + std::to_string(i) + ".bin"; }
// str_{j}.bin: string (dictionary code) column j.
inline std::string str_column_file(size_t j) { return std::string(kStrColumnPrefix) + std::to_string(j) + ".bin"; }

// Whether `name` may belong to a segment directory's own file: a file named above, a typed
// column file (num_ or str_ followed by decimal digits and ".bin"), or a temporary of the
// atomic file writer, which a crash can leave behind (any name ending in ".writing.tmp", as
// crash recovery deletes them).
inline bool is_segment_file_name(std::string_view name) {
  static constexpr std::string_view kFixed[] = {
      kCodesFile, kMetasFile,   kOrigFile,   kOrigScaleFile, kMetaFile,       kMetaOffFile,   kIdsFile,
      kIdsOffFile, kIdHashFile, kSparseFile, kCrcsFile,      kFormatFile,     kGenerationFile, kManifestFile,
      kWalFile,    kWalCorruptFile, kDeltaFile, kDeletedFile,  kSwapTokenFile};
  for (std::string_view fixed : kFixed) {
    if (name == fixed) return true;
  }
  if (name.ends_with(kWritingTmpSuffix)) return true;
  for (std::string_view prefix : {kNumColumnPrefix, kStrColumnPrefix}) {
    if (!name.starts_with(prefix) || !name.ends_with(".bin")) continue;
    if (name.size() <= prefix.size() + 4) return false;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

}  // namespace ivf_rabitq::storage
