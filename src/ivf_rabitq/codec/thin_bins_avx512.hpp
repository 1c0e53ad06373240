// The histogram side of the candidate thinning, 16 estimates at a time (AVX-512): shared by
// the thinned batch kernel of the search and the fused scan that thins as it estimates, so
// both bin, count and list exactly the same rows. Included only by files compiled for
// AVX-512 dispatch.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace ivf_rabitq::codec::avx512_thin {

struct ThinBins {
  __m512i vlo, vlast, vtop, vsign;
  __m128i vshift;

  __attribute__((target("avx512f,avx512bw"), always_inline)) ThinBins(uint32_t lo, unsigned shift, uint32_t bins,
                                                                      uint32_t top)
      : vlo(_mm512_set1_epi32(static_cast<int>(lo))),
        vlast(_mm512_set1_epi32(static_cast<int>(bins - 1))),
        vtop(_mm512_set1_epi32(static_cast<int>(top))),
        vsign(_mm512_set1_epi32(static_cast<int>(0x80000000u))),
        vshift(_mm_cvtsi32_si128(static_cast<int>(shift))) {}

  // Bins the live rows' estimates by their total-order key; the bins of the rows at or below
  // the top bin are compressed in a register and staged as u16 at staged + ns (room for 16),
  // ns and c grow by their count. Returns those rows: rows above the top bin are neither
  // counted nor listed. Compressed and stored at every step, with no branch on whether a step
  // counts, which mispredicts where steps with and without such rows alternate.
  __attribute__((target("avx512f,avx512bw"), always_inline)) __mmask16 stage(__m512 est, __mmask16 live,
                                                                             uint16_t* staged, size_t& ns,
                                                                             uint64_t& c) const {
    const __m512i b = _mm512_castps_si512(est);
    // total-order key: negative values flip every bit, the others set the sign bit
    const __m512i key = _mm512_xor_si512(b, _mm512_or_si512(_mm512_srai_epi32(b, 31), vsign));
    const __m512i d = _mm512_sub_epi32(_mm512_max_epu32(key, vlo), vlo);
    const __m512i bin = _mm512_min_epu32(_mm512_srl_epi32(d, vshift), vlast);
    const __mmask16 counts = _mm512_mask_cmple_epu32_mask(live, bin, vtop);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(staged + ns),
                        _mm512_cvtepi32_epi16(_mm512_maskz_compress_epi32(counts, bin)));
    const unsigned nc = static_cast<unsigned>(__builtin_popcount(counts));
    ns += nc;
    c += nc;
    return counts;
  }
};

}  // namespace ivf_rabitq::codec::avx512_thin
