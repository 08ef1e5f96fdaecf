// The portable path: plain loops, for any CPU. Its UTF-8 check is also the one
// the other paths use for what their blocks leave over.
#include <cstdint>
#include <cstring>

#include "adapter/simd/blocks.h"
#include "adapter/simd/paths.h"

#define TARNEL_SIMD_TARGET

namespace tarnel::simd::portable {

namespace {

struct Vec {
  // Sends find_stop and skip_nested to their unit-by-unit loops; skip_string still works through
  // the block primitives below.
  static constexpr bool vector = false;

  template <class Unit>
  static Masks classify(const Unit* p) noexcept {
    Masks c;
    for (int i = 0; i < 64; ++i) {
      const std::uint64_t bit = std::uint64_t(1) << i;
      // The whole unit is compared, not its low byte, so 0x10022 is not taken for a quote (0x22).
      const char32_t u = p[i];
      if (u == '"') c.quote |= bit;
      else if (u == '\\') c.backslash |= bit;
      else if ((u | 0x20) == '{') c.open |= bit;
      else if ((u | 0x20) == '}') c.close |= bit;
    }
    return c;
  }

  template <class Unit>
  static StringMasks string_masks(const Unit* p) noexcept {
    StringMasks c;
    for (int i = 0; i < 64; ++i) {
      if (p[i] == '"') c.quote |= std::uint64_t(1) << i;
      else if (p[i] == '\\') c.backslash |= std::uint64_t(1) << i;
    }
    return c;
  }

  // Returns 1 rather than the position of the quote, which is enough because the loops only test
  // the result against zero; string_masks gives the positions.
  template <class Unit>
  static std::uint64_t quote_mask(const Unit* p) noexcept {
    for (int i = 0; i < 64; ++i)
      if (p[i] == '"') return 1;
    return 0;
  }

  template <bool control, class Unit>
  static std::uint64_t stops(const Unit* p) noexcept {
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i)
      if (p[i] == '"' || p[i] == '\\' || (control && p[i] < 0x20)) m |= std::uint64_t(1) << i;
    return m;
  }

  template <class Unit>
  static std::uint64_t short_stops(const Unit* p) noexcept {
    std::uint64_t m = 0;
    // Reads exactly 16 units, so skip_string calls it only while at least 16 remain.
    for (int i = 0; i < 16; ++i)
      if (p[i] == '"' || p[i] == '\\') m |= std::uint64_t(1) << i;
    return m;
  }

  static std::uint64_t prefix_xor(std::uint64_t x) noexcept { return prefix_xor_shifts(x); }
  static std::size_t count(std::uint64_t x) noexcept { return count_bits_portable(x); }
};

}  // namespace

#include "adapter/simd/text_loops.h"

const unsigned char* utf8_sequences(const unsigned char* p, const unsigned char* end,
                                    const unsigned char* stop) noexcept {
  while (p < stop) {
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    // Continuation bytes expected after the lead byte.
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) {
      need = 2;
      lo = 0xA0;  // no overlong forms
    } else if (b0 == 0xED) {
      need = 2;
      hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
      need = 2;
    } else if (b0 == 0xF0) {
      need = 3;
      lo = 0x90;  // no overlong forms
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      need = 3;
    } else if (b0 == 0xF4) {
      need = 3;
      hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF), by 0xC0 and 0xC1, which could only
      // begin overlong forms, and by 0xF5 and above.
      return nullptr;
    }
    // Must come before the reads of p[1] and beyond. The sequence takes need + 1 bytes: a lead
    // byte 0xE2 (need 2) with only two bytes left is refused as cut short.
    if (std::size_t(end - p) <= need) return nullptr;
    // Only the second byte has bounds that depend on the lead: E0 80 80 fails here because 0x80 is
    // below 0xA0. Later bytes need only be continuation bytes.
    if (p[1] < lo || p[1] > hi) return nullptr;
    for (std::size_t i = 2; i <= need; ++i)
      if ((p[i] & 0xC0) != 0x80) return nullptr;
    p += need + 1;
  }
  // May lie up to three bytes past `stop`, when the last sequence straddles it.
  return p;
}

bool utf8_valid(const char* data, std::size_t size) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* end = p + size;
  while (p < end) {
    // Skip ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A byte outside ASCII has its top bit set, so one mask tests all eight, whatever the byte
      // order.
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    // Then one sequence at a time up to the next eight bytes.
    const unsigned char* stop = end - p > 8 ? p + 8 : end;
    // Resumes wherever the last sequence ended: a three-byte one that starts at p + 7 gives p +
    // 10. Since p < stop here, each pass moves forward or fails.
    p = utf8_sequences(p, end, stop);
    if (p == nullptr) return false;
  }
  return true;
}

}  // namespace tarnel::simd::portable
