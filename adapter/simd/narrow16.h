// Sixteen units narrowed to sixteen bytes with signed saturation, for the x86
// paths: ASCII units keep their value, every other unit becomes 0x7F or 0x80,
// so byte compares against ASCII characters are exact for each width (a UCS-4
// U+10022 does not turn into a quote). SSE2 only, which every x86-64 CPU has.
#pragma once

#if defined(__x86_64__)

#include <cstdint>

#include <emmintrin.h>

namespace tarnel::simd {

template <class Unit>
inline __m128i narrow16(const Unit* p) noexcept {
  const auto* v = reinterpret_cast<const __m128i*>(p);
  if constexpr (sizeof(Unit) == 1) {
    return _mm_loadu_si128(v);
  } else if constexpr (sizeof(Unit) == 2) {
    return _mm_packs_epi16(_mm_loadu_si128(v), _mm_loadu_si128(v + 1));
  } else {
    return _mm_packs_epi16(_mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                           _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
  }
}

// The quotes and backslashes of the sixteen units at `p`, one bit per unit.
template <class Unit>
inline std::uint64_t quotes_and_backslashes16(const Unit* p) noexcept {
  const __m128i v = narrow16(p);
  const __m128i m =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return unsigned(_mm_movemask_epi8(m));
}

}  // namespace tarnel::simd

#endif
