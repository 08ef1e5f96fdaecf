// Bit operations on the masks of 64 units that every path shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnel::simd {

// The structural characters of 64 units, one bit per unit.
struct Masks {
  std::uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

// The quotes and backslashes of 64 units, one bit per unit.
struct StringMasks {
  std::uint64_t quote = 0, backslash = 0;
};

// The units escaped by a backslash, given the chunk's backslashes; `carry` says
// whether the first unit is escaped by the previous chunk, and is set for the
// next one. In a run of backslashes every other one escapes the unit after it,
// counted from the start of the run: adding 1 at the start of each run that
// begins on an odd bit carries through that run, which tells the runs that
// begin on odd bits from those on even bits without a loop.
inline std::uint64_t escaped_bits(std::uint64_t backslash, bool& carry) noexcept {
  constexpr std::uint64_t even_bits = 0x5555555555555555ULL;
  const std::uint64_t first = carry ? 1 : 0;
  backslash &= ~first;  // an escaped backslash escapes nothing
  const std::uint64_t follows_backslash = backslash << 1 | first;
  const std::uint64_t odd_starts = backslash & ~even_bits & ~follows_backslash;
  std::uint64_t even_runs;  // the runs that begin on even bits; the others carried away
  carry = __builtin_add_overflow(odd_starts, backslash, &even_runs);
  return (even_bits ^ (even_runs << 1)) & follows_backslash;
}

// Each bit set to the parity of the bits at or below it: over the quote bits,
// set from an opening quote up to, not including, its closing quote.
inline std::uint64_t prefix_xor_shifts(std::uint64_t x) noexcept {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Bits set in `x`, without the POPCNT instruction (not in the x86-64 baseline,
// and the library call would cost more than this).
inline std::size_t count_bits_portable(std::uint64_t x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return std::size_t((x * 0x0101010101010101ULL) >> 56);
}

// Whether one of the eight bytes of `word` is `c`. (A byte that is `c` becomes
// zero under the xor; subtracting 1 from a zero byte sets its high bit, which no
// byte that was not zero keeps after the mask with ~x, before the first zero.)
inline bool has_byte(std::uint64_t word, char c) noexcept {
  const std::uint64_t x = word ^ (0x0101010101010101ULL * static_cast<unsigned char>(c));
  return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
}

// The `n` (< 64) units at `p`, padded to 64 with spaces, which are no
// structural character, into `out`: the last block of a line is classified
// like the others without reading past the line.
template <class Unit>
inline void pad_block(const Unit* p, std::size_t n, Unit* out) noexcept {
  std::memcpy(out, p, n * sizeof(Unit));
  for (std::size_t i = n; i < 64; ++i) out[i] = Unit(' ');
}

}  // namespace tarnel::simd
