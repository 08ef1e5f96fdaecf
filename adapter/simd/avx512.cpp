// The AVX-512 path: 64-byte vectors compared straight into 64-bit masks (F and
// BW), with POPCNT and carry-less multiplication as in the AVX2 path. Run only
// where supported(Isa::avx512) holds.
#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "adapter/simd/blocks.h"
#include "adapter/simd/narrow16.h"
#include "adapter/simd/paths.h"
#include "adapter/simd/utf8_tables.h"

#define TARNEL_SIMD_TARGET __attribute__((target("avx512f,avx512bw,avx2,bmi,popcnt,pclmul")))

namespace tarnel::simd::avx512 {

namespace {

// Sixty-four units narrowed to bytes with signed saturation (see sse2.cpp). The
// packs work within 128-bit lanes, so the groups of units are put back in order.
// (Lanes move with two-source permutes: the compiler's one-source forms start
// from an undefined register, which its warnings flag.)
template <class Unit>
TARNEL_SIMD_TARGET inline __m512i narrow64(const Unit* p) noexcept {
  if constexpr (sizeof(Unit) == 1) {
    return _mm512_loadu_si512(p);
  } else if constexpr (sizeof(Unit) == 2) {
    // Groups of eight units come out as a0 b0 a1 b1 a2 b2 a3 b3.
    const __m512i x = _mm512_packs_epi16(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 32));
    return _mm512_permutex2var_epi64(x, _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), x);
  } else {
    const __m512i ab = _mm512_packs_epi32(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 16));
    const __m512i cd = _mm512_packs_epi32(_mm512_loadu_si512(p + 32), _mm512_loadu_si512(p + 48));
    // Groups of four units come out as a0 b0 c0 d0 a1 b1 c1 d1 ...
    const __m512i x = _mm512_packs_epi16(ab, cd);
    return _mm512_permutex2var_epi32(
        x, _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), x);
  }
}

TARNEL_SIMD_TARGET inline std::uint64_t bytes_equal(__m512i v, char c) noexcept {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
}

// Setting bit 0x20 maps '[' onto '{' and ']' onto '}', and no other byte onto either.
TARNEL_SIMD_TARGET inline std::uint64_t bytes_open(__m512i v) noexcept {
  return bytes_equal(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), '{');
}
TARNEL_SIMD_TARGET inline std::uint64_t bytes_close(__m512i v) noexcept {
  return bytes_equal(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), '}');
}

struct Vec {
  static constexpr bool vector = true;

  template <class Unit>
  TARNEL_SIMD_TARGET static Masks classify(const Unit* p) noexcept {
    const __m512i v = narrow64(p);
    return {bytes_equal(v, '"'), bytes_equal(v, '\\'), bytes_open(v), bytes_close(v)};
  }

  template <class Unit>
  TARNEL_SIMD_TARGET static StringMasks string_masks(const Unit* p) noexcept {
    const __m512i v = narrow64(p);
    return {bytes_equal(v, '"'), bytes_equal(v, '\\')};
  }

  template <class Unit>
  TARNEL_SIMD_TARGET static std::uint64_t quote_mask(const Unit* p) noexcept {
    return bytes_equal(narrow64(p), '"');
  }

  template <bool control, class Unit>
  TARNEL_SIMD_TARGET static std::uint64_t stops(const Unit* p) noexcept {
    const __m512i v = narrow64(p);
    std::uint64_t m = bytes_equal(v, '"') | bytes_equal(v, '\\');
    if constexpr (control) m |= _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20));
    return m;
  }

  template <class Unit>
  static std::uint64_t short_stops(const Unit* p) noexcept {
    return quotes_and_backslashes16(p);
  }

  // Carry-less multiplication by all ones: each bit becomes the parity of the
  // bits at or below it.
  TARNEL_SIMD_TARGET static std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    const __m128i product =
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(std::int64_t(x)), _mm_set1_epi8(char(0xFF)), 0);
    return std::uint64_t(_mm_cvtsi128_si64(product));
  }
  TARNEL_SIMD_TARGET static std::size_t count(std::uint64_t x) noexcept {
    return std::size_t(__builtin_popcountll(x));
  }
};

// --- UTF-8: the lookup-table check (see utf8_tables.h) on 64 bytes at a time.

TARNEL_SIMD_TARGET inline __m512i table(const std::uint8_t (&t)[16]) noexcept {
  alignas(64) std::uint8_t lanes[64];
  for (int i = 0; i < 64; ++i) lanes[i] = t[i % 16];
  return _mm512_load_si512(lanes);
}

// The bytes of `cur` moved up by N, the last N bytes of `prev` coming in first:
// each 128-bit lane of `cur` is joined with the lane before it, the first one
// with the last lane of `prev`.
template <int N>
TARNEL_SIMD_TARGET inline __m512i previous(__m512i cur, __m512i prev) noexcept {
  const __m512i lanes_before =
      _mm512_permutex2var_epi64(prev, _mm512_setr_epi64(6, 7, 8, 9, 10, 11, 12, 13), cur);
  return _mm512_alignr_epi8(cur, lanes_before, 16 - N);
}

struct Utf8Check {
  __m512i first_high, first_low, second_high;
  __m512i nibble = _mm512_set1_epi8(0x0F);

  TARNEL_SIMD_TARGET Utf8Check() noexcept
      : first_high(table(utf8::first_high)),
        first_low(table(utf8::first_low)),
        second_high(table(utf8::second_high)) {}

  // The faults among the 64 bytes of `cur`, `prev` being the 64 bytes before them.
  TARNEL_SIMD_TARGET __m512i faults(__m512i cur, __m512i prev) const noexcept {
    const __m512i prev1 = previous<1>(cur, prev);
    const __m512i pair = _mm512_and_si512(
        _mm512_and_si512(
            _mm512_shuffle_epi8(first_high, _mm512_and_si512(_mm512_srli_epi16(prev1, 4), nibble)),
            _mm512_shuffle_epi8(first_low, _mm512_and_si512(prev1, nibble))),
        _mm512_shuffle_epi8(second_high, _mm512_and_si512(_mm512_srli_epi16(cur, 4), nibble)));
    // Where a third or fourth byte of a sequence must stand.
    const __m512i must = _mm512_or_si512(
        _mm512_subs_epu8(previous<2>(cur, prev), _mm512_set1_epi8(char(utf8::third_after - 1))),
        _mm512_subs_epu8(previous<3>(cur, prev), _mm512_set1_epi8(char(utf8::fourth_after - 1))));
    const __m512i must_bit = _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(must, must),
                                                   _mm512_set1_epi8(char(utf8::two_continuations)));
    return _mm512_xor_si512(pair, must_bit);
  }
};

// Nonzero where the last bytes of `v` begin a sequence that needs more bytes than follow.
TARNEL_SIMD_TARGET inline __m512i unfinished(__m512i v) noexcept {
  alignas(64) static constexpr unsigned char limits[64] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF};
  return _mm512_subs_epu8(v, _mm512_load_si512(limits));
}

}  // namespace

#include "adapter/simd/text_loops.h"

TARNEL_SIMD_TARGET bool utf8_valid(const char* data, std::size_t size) noexcept {
  const Utf8Check check;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* end = p + size;
  __m512i prev = _mm512_setzero_si512();
  __m512i pending = _mm512_setzero_si512();  // unfinished sequences at the end of `prev`
  __m512i faults = _mm512_setzero_si512();
  for (; end - p >= 64; p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    if (_mm512_movepi8_mask(v) == 0) {
      // ASCII: only a sequence left unfinished before it is a fault.
      faults = _mm512_or_si512(faults, pending);
      pending = _mm512_setzero_si512();
    } else {
      faults = _mm512_or_si512(faults, check.faults(v, prev));
      pending = unfinished(v);
    }
    prev = v;
  }
  // The rest, padded with zeros: at least one zero follows the last byte, and
  // it ends any unfinished sequence with a fault.
  alignas(64) unsigned char last[64] = {};
  if (p != end) __builtin_memcpy(last, p, std::size_t(end - p));  // p may be null when empty
  faults = _mm512_or_si512(faults, check.faults(_mm512_load_si512(last), prev));
  return _mm512_test_epi64_mask(faults, faults) == 0;
}

}  // namespace tarnel::simd::avx512

#endif
