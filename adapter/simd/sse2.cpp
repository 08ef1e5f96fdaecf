// The SSE2 path: 16-byte vectors, part of every x86-64 CPU.
#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>

#include "adapter/simd/blocks.h"
#include "adapter/simd/narrow16.h"
#include "adapter/simd/paths.h"

// Must be defined before text_loops.h is included, which puts it on the loops so that they are
// compiled for the same target as the helpers they call.
#define TARNEL_SIMD_TARGET __attribute__((target("sse2")))

namespace tarnel::simd::sse2 {

namespace {

TARNEL_SIMD_TARGET inline __m128i bytes_equal(__m128i v, char c) noexcept {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

// Setting bit 0x20 maps '[' onto '{' and ']' onto '}', and no other byte onto either.
TARNEL_SIMD_TARGET inline __m128i bytes_open(__m128i v) noexcept {
  return bytes_equal(_mm_or_si128(v, _mm_set1_epi8(0x20)), '{');
}
TARNEL_SIMD_TARGET inline __m128i bytes_close(__m128i v) noexcept {
  return bytes_equal(_mm_or_si128(v, _mm_set1_epi8(0x20)), '}');
}

// Bytes below 0x20, the control characters refused raw in a string.
TARNEL_SIMD_TARGET inline __m128i bytes_below_space(__m128i v) noexcept {
  // SSE2 compares bytes for order only as signed, which would put 0x80 and above below the space.
  // The unsigned minimum avoids that: 0x0A stays 0x0A and matches, while 0x80 becomes 0x1F and
  // does not.
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
}

TARNEL_SIMD_TARGET inline std::uint64_t bits(__m128i m) noexcept {
  // The 16 result bits are widened to 64 here, so that bits64 can shift them by up to 48 without
  // losing any.
  return unsigned(_mm_movemask_epi8(m));
}

// One bit per byte of four blocks.
TARNEL_SIMD_TARGET inline std::uint64_t bits64(__m128i m0, __m128i m1, __m128i m2,
                                               __m128i m3) noexcept {
  // Bit i stands for unit i of the block: byte 5 of m2 becomes bit 37.
  return bits(m0) | bits(m1) << 16 | bits(m2) << 32 | bits(m3) << 48;
}

struct Vec {
  // Selects the block loops in find_stop and skip_nested. Apart from short_stops, the primitives
  // that take a pointer read 64 units, so a shorter tail must go through pad_block first.
  static constexpr bool vector = true;

  template <class Unit>
  TARNEL_SIMD_TARGET static Masks classify(const Unit* p) noexcept {
    // The offsets count units, not bytes. For char32_t each narrow16 reads 64 bytes, yet still
    // yields 16, so the masks keep one bit per unit at each width.
    const __m128i v0 = narrow16(p), v1 = narrow16(p + 16), v2 = narrow16(p + 32),
                  v3 = narrow16(p + 48);
    Masks c;
    c.quote = bits64(bytes_equal(v0, '"'), bytes_equal(v1, '"'), bytes_equal(v2, '"'),
                     bytes_equal(v3, '"'));
    c.backslash = bits64(bytes_equal(v0, '\\'), bytes_equal(v1, '\\'), bytes_equal(v2, '\\'),
                         bytes_equal(v3, '\\'));
    c.open = bits64(bytes_open(v0), bytes_open(v1), bytes_open(v2), bytes_open(v3));
    c.close = bits64(bytes_close(v0), bytes_close(v1), bytes_close(v2), bytes_close(v3));
    return c;
  }

  template <class Unit>
  TARNEL_SIMD_TARGET static StringMasks string_masks(const Unit* p) noexcept {
    const __m128i v0 = narrow16(p), v1 = narrow16(p + 16), v2 = narrow16(p + 32),
                  v3 = narrow16(p + 48);
    StringMasks c;
    c.quote = bits64(bytes_equal(v0, '"'), bytes_equal(v1, '"'), bytes_equal(v2, '"'),
                     bytes_equal(v3, '"'));
    c.backslash = bits64(bytes_equal(v0, '\\'), bytes_equal(v1, '\\'), bytes_equal(v2, '\\'),
                         bytes_equal(v3, '\\'));
    return c;
  }

  // Nonzero when the 64 units hold a quote.
  template <class Unit>
  TARNEL_SIMD_TARGET static std::uint64_t quote_mask(const Unit* p) noexcept {
    const __m128i q = _mm_set1_epi8('"');
    // The four vectors are merged before the bits are taken, so positions are lost: quotes at
    // units 3 and 19 both show as bit 3. Callers may only compare the result with zero.
    return bits(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(narrow16(p), q), _mm_cmpeq_epi8(narrow16(p + 16), q)),
        _mm_or_si128(_mm_cmpeq_epi8(narrow16(p + 32), q), _mm_cmpeq_epi8(narrow16(p + 48), q))));
  }

  template <bool control>
  TARNEL_SIMD_TARGET static __m128i stop_bytes(__m128i v) noexcept {
    __m128i m = _mm_or_si128(bytes_equal(v, '"'), bytes_equal(v, '\\'));
    // Works on narrowed units: those above ASCII have become 0x7F or 0x80 and up, so they are not
    // mistaken for control characters.
    if constexpr (control) m = _mm_or_si128(m, bytes_below_space(v));
    return m;
  }

  template <bool control, class Unit>
  TARNEL_SIMD_TARGET static std::uint64_t stops(const Unit* p) noexcept {
    // Keeps positions, unlike quote_mask, because find_stop takes the lowest set bit as the first
    // stop.
    return bits64(stop_bytes<control>(narrow16(p)), stop_bytes<control>(narrow16(p + 16)),
                  stop_bytes<control>(narrow16(p + 32)), stop_bytes<control>(narrow16(p + 48)));
  }

  template <class Unit>
  static std::uint64_t short_stops(const Unit* p) noexcept {
    return quotes_and_backslashes16(p);
  }

  // The shared shift and add versions are used because carry-less multiply and POPCNT are not part
  // of SSE2. With quotes at bits 2 and 5, prefix_xor sets bits 2, 3 and 4.
  static std::uint64_t prefix_xor(std::uint64_t x) noexcept { return prefix_xor_shifts(x); }
  static std::size_t count(std::uint64_t x) noexcept { return count_bits_portable(x); }
};

}  // namespace

#include "adapter/simd/text_loops.h"

// ASCII 64 bytes at a time; the blocks with other bytes one sequence at a time.
TARNEL_SIMD_TARGET bool utf8_valid(const char* data, std::size_t size) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* end = p + size;
  while (end - p >= 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    // The movemask collects the top bit of each byte, and in the OR of the four vectors it is set
    // exactly when one of the 64 bytes is not ASCII.
    if (_mm_movemask_epi8(any) == 0) {
      p += 64;
      continue;
    }
    // The result can be up to three bytes past p + 64, when a four-byte sequence starts on the
    // last byte of the block. The next block starts from there, always on a sequence boundary,
    // hence the unaligned loads.
    p = portable::utf8_sequences(p, end, p + 64);
    if (p == nullptr) return false;
  }
  // Fewer than 64 bytes are left. A sequence cut off by the end of the data gives null here.
  return portable::utf8_sequences(p, end, end) != nullptr;
}

}  // namespace tarnel::simd::sse2

#endif
