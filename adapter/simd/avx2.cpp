// The AVX2 path: 32-byte vectors, with POPCNT for bit counts and carry-less
// multiplication for the running parity of the quote bits. Run only where
// supported(Isa::avx2) holds.
#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "adapter/simd/blocks.h"
#include "adapter/simd/narrow16.h"
#include "adapter/simd/paths.h"
#include "adapter/simd/utf8_tables.h"

#define TARNEL_SIMD_TARGET __attribute__((target("avx2,bmi,popcnt,pclmul")))

namespace tarnel::simd::avx2 {

namespace {

// Thirty-two units narrowed to bytes with signed saturation (see sse2.cpp);
// the packs work within 128-bit lanes, so the lanes are put back in order.
template <class Unit>
TARNEL_SIMD_TARGET inline __m256i narrow32(const Unit* p) noexcept {
  const auto* v = reinterpret_cast<const __m256i*>(p);
  if constexpr (sizeof(Unit) == 1) {
    return _mm256_loadu_si256(v);
  } else if constexpr (sizeof(Unit) == 2) {
    // [a0-7 b0-7 | a8-15 b8-15] -> [a0-7 a8-15 | b0-7 b8-15], in quarters 0 2 1 3.
    return _mm256_permute4x64_epi64(
        _mm256_packs_epi16(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)), 0xD8);
  } else {
    const __m256i ab = _mm256_packs_epi32(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1));
    const __m256i cd = _mm256_packs_epi32(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3));
    // Groups of four units come out as a b c d a' b' c' d'.
    return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd),
                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
}

TARNEL_SIMD_TARGET inline __m256i bytes_equal(__m256i v, char c) noexcept {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}

// Setting bit 0x20 maps '[' onto '{' and ']' onto '}', and no other byte onto either.
TARNEL_SIMD_TARGET inline __m256i bytes_open(__m256i v) noexcept {
  return bytes_equal(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), '{');
}
TARNEL_SIMD_TARGET inline __m256i bytes_close(__m256i v) noexcept {
  return bytes_equal(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), '}');
}

TARNEL_SIMD_TARGET inline __m256i bytes_below_space(__m256i v) noexcept {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
}

TARNEL_SIMD_TARGET inline std::uint64_t bits(__m256i m) noexcept {
  return std::uint32_t(_mm256_movemask_epi8(m));
}

TARNEL_SIMD_TARGET inline std::uint64_t bits64(__m256i lo, __m256i hi) noexcept {
  return bits(lo) | bits(hi) << 32;
}

struct Vec {
  static constexpr bool vector = true;

  template <class Unit>
  TARNEL_SIMD_TARGET static Masks classify(const Unit* p) noexcept {
    const __m256i v0 = narrow32(p), v1 = narrow32(p + 32);
    Masks c;
    c.quote = bits64(bytes_equal(v0, '"'), bytes_equal(v1, '"'));
    c.backslash = bits64(bytes_equal(v0, '\\'), bytes_equal(v1, '\\'));
    c.open = bits64(bytes_open(v0), bytes_open(v1));
    c.close = bits64(bytes_close(v0), bytes_close(v1));
    return c;
  }

  template <class Unit>
  TARNEL_SIMD_TARGET static StringMasks string_masks(const Unit* p) noexcept {
    const __m256i v0 = narrow32(p), v1 = narrow32(p + 32);
    return {bits64(bytes_equal(v0, '"'), bytes_equal(v1, '"')),
            bits64(bytes_equal(v0, '\\'), bytes_equal(v1, '\\'))};
  }

  // Nonzero when the 64 units hold a quote.
  template <class Unit>
  TARNEL_SIMD_TARGET static std::uint64_t quote_mask(const Unit* p) noexcept {
    return bits(_mm256_or_si256(bytes_equal(narrow32(p), '"'), bytes_equal(narrow32(p + 32), '"')));
  }

  template <bool control>
  TARNEL_SIMD_TARGET static __m256i stop_bytes(__m256i v) noexcept {
    __m256i m = _mm256_or_si256(bytes_equal(v, '"'), bytes_equal(v, '\\'));
    if constexpr (control) m = _mm256_or_si256(m, bytes_below_space(v));
    return m;
  }

  template <bool control, class Unit>
  TARNEL_SIMD_TARGET static std::uint64_t stops(const Unit* p) noexcept {
    return bits64(stop_bytes<control>(narrow32(p)), stop_bytes<control>(narrow32(p + 32)));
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

// --- UTF-8: the lookup-table check (see utf8_tables.h) on 32 bytes at a time.

TARNEL_SIMD_TARGET inline __m256i table(const std::uint8_t (&t)[16]) noexcept {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(half);
}

// The bytes of `cur` moved up by N, the last N bytes of `prev` coming in first.
template <int N>
TARNEL_SIMD_TARGET inline __m256i previous(__m256i cur, __m256i prev) noexcept {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - N);
}

struct Utf8Check {
  __m256i first_high, first_low, second_high;
  __m256i nibble = _mm256_set1_epi8(0x0F);

  TARNEL_SIMD_TARGET Utf8Check() noexcept
      : first_high(table(utf8::first_high)),
        first_low(table(utf8::first_low)),
        second_high(table(utf8::second_high)) {}

  // The faults among the 32 bytes of `cur`, `prev` being the 32 bytes before them.
  TARNEL_SIMD_TARGET __m256i faults(__m256i cur, __m256i prev) const noexcept {
    const __m256i prev1 = previous<1>(cur, prev);
    const __m256i pair = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
            _mm256_shuffle_epi8(first_low, _mm256_and_si256(prev1, nibble))),
        _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(cur, 4), nibble)));
    // Where a third or fourth byte of a sequence must stand.
    const __m256i must = _mm256_or_si256(
        _mm256_subs_epu8(previous<2>(cur, prev), _mm256_set1_epi8(char(utf8::third_after - 1))),
        _mm256_subs_epu8(previous<3>(cur, prev), _mm256_set1_epi8(char(utf8::fourth_after - 1))));
    const __m256i must_bit = _mm256_and_si256(_mm256_cmpgt_epi8(must, _mm256_setzero_si256()),
                                              _mm256_set1_epi8(char(utf8::two_continuations)));
    return _mm256_xor_si256(pair, must_bit);
  }
};

// Nonzero where the last bytes of `v` begin a sequence that needs more bytes than follow.
TARNEL_SIMD_TARGET inline __m256i unfinished(__m256i v) noexcept {
  const __m256i limits =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, char(0xEF), char(0xDF), char(0xBF));
  return _mm256_subs_epu8(v, limits);
}

}  // namespace

#include "adapter/simd/text_loops.h"

TARNEL_SIMD_TARGET bool utf8_valid(const char* data, std::size_t size) noexcept {
  const Utf8Check check;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* end = p + size;
  __m256i prev = _mm256_setzero_si256();
  __m256i pending = _mm256_setzero_si256();  // unfinished sequences at the end of `prev`
  __m256i faults = _mm256_setzero_si256();
  for (; end - p >= 64; p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      // ASCII: only a sequence left unfinished before it is a fault.
      faults = _mm256_or_si256(faults, pending);
      pending = _mm256_setzero_si256();
    } else {
      faults = _mm256_or_si256(faults, _mm256_or_si256(check.faults(a, prev), check.faults(b, a)));
      pending = unfinished(b);
    }
    prev = b;
  }
  // The rest, padded with zeros: at least one zero follows the last byte, and
  // it ends any unfinished sequence with a fault.
  alignas(32) unsigned char last[64] = {};
  if (p != end) __builtin_memcpy(last, p, std::size_t(end - p));  // p may be null when empty
  const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
  const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(last + 32));
  faults = _mm256_or_si256(faults, _mm256_or_si256(check.faults(a, prev), check.faults(b, a)));
  return _mm256_testz_si256(faults, faults) != 0;
}

}  // namespace tarnel::simd::avx2

#endif
