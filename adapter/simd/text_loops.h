// The loops of the JSON kernels, written once for every path. A path's source
// file defines TARNEL_SIMD_TARGET (its target attribute, or nothing) and, in its
// own namespace, a struct Vec with its block primitives over 64 units:
//   classify(p)        the Masks of p[0..63]
//   quote_mask(p)      the quotes of p[0..63]
//   string_masks(p)    the StringMasks of p[0..63]
//   stops<control>(p)  the quotes and backslashes of p[0..63], with `control`
//                      also the units below 0x20
//   short_stops(p)     the quotes and backslashes of the first 16 units, for
//                      strings that end soon; 16 on every path, so that which
//                      strings count as certainly free of backslashes (see
//                      skip_string) is the same on all
//   prefix_xor(x), count(x)
// then includes this file inside that namespace. No include guard: each path
// includes it once.

template <class Unit>
constexpr bool is_stop(Unit u, bool control) noexcept {
  return u == '"' || u == '\\' || (control && u < 0x20);
}

template <bool control, class Unit>
TARNEL_SIMD_TARGET const Unit* find_stop(const Unit* p, const Unit* end) noexcept {
  if constexpr (!Vec::vector) {
    if constexpr (sizeof(Unit) == 1 && !control) {
      // Eight bytes at a time while none is a quote or a backslash.
      for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        __builtin_memcpy(&word, p, 8);
        if (has_byte(word, '"') || has_byte(word, '\\')) break;
      }
    }
    while (p < end && !is_stop(*p, control)) ++p;
    return p;
  } else {
    for (; end - p >= 64; p += 64) {
      const std::uint64_t m = Vec::template stops<control>(p);
      if (m != 0) return p + __builtin_ctzll(m);
    }
    if (p == end) return end;
    Unit padded[64];
    pad_block(p, std::size_t(end - p), padded);
    const std::uint64_t m = Vec::template stops<control>(padded);
    return m != 0 ? p + __builtin_ctzll(m) : end;
  }
}

template <class Unit>
TARNEL_SIMD_TARGET const Unit* find_string_stop(const Unit* p, const Unit* end) noexcept {
  return find_stop<true>(p, end);
}

// The escape carry past 64 units inside a string that hold no quote: only a
// backslash in the last unit can escape the next one.
template <class Unit>
TARNEL_SIMD_TARGET inline void cross_quoteless(const Unit* p, bool& carry) noexcept {
  if (p[63] == '\\') escaped_bits(Vec::string_masks(p).backslash, carry);
  else carry = false;
}

template <class Unit>
TARNEL_SIMD_TARGET const Unit* skip_string(const Unit* p, const Unit* end, bool& escaped) noexcept {
  // Most strings are short: up to four blocks of 16 units find their end. A
  // string that ends there without a backslash leaves `escaped` alone.
  for (int block = 0; block < 4 && end - p >= 16; ++block) {
    const std::uint64_t first = Vec::short_stops(p);
    if (first == 0) {
      p += 16;
      continue;
    }
    if (p[__builtin_ctzll(first)] == '"') return p + __builtin_ctzll(first) + 1;
    break;
  }
  escaped = true;
  // Then 64 units at a time. A chunk without a quote cannot end the string, and
  // only a backslash in its last unit matters to the next one; in a chunk with
  // quotes the escapes are resolved on the bits, so text with many escapes does
  // not restart the search at each of them.
  bool carry = false;
  for (; end - p >= 64; p += 64) {
    if (Vec::quote_mask(p) == 0) {
      cross_quoteless(p, carry);
      continue;
    }
    const StringMasks c = Vec::string_masks(p);
    const std::uint64_t quotes = c.quote & ~escaped_bits(c.backslash, carry);
    if (quotes != 0) return p + __builtin_ctzll(quotes) + 1;
  }
  if (p == end) return nullptr;
  Unit padded[64];
  pad_block(p, std::size_t(end - p), padded);
  const StringMasks c = Vec::string_masks(padded);
  const std::uint64_t quotes = c.quote & ~escaped_bits(c.backslash, carry);
  return quotes != 0 ? p + __builtin_ctzll(quotes) + 1 : nullptr;
}

// Works on 64 units at a time: the quotes that are not escaped delimit the
// strings, and only brackets outside them count. Whether a chunk ends inside a
// string, and whether its last backslash escapes the next unit, carry over to
// the next chunk. Inside a string (long text, mostly) a chunk without a quote
// cannot end it, so such chunks are crossed with the quote test alone.
template <class Unit>
TARNEL_SIMD_TARGET const Unit* skip_nested(const Unit* p, const Unit* end) noexcept {
  if constexpr (!Vec::vector) {
    // One unit at a time: a string is crossed to its closing quote, an escape
    // skips the unit after the backslash, as the block loop counts them.
    std::size_t depth = 0;
    while (p < end) {
      const Unit u = *p++;
      if (u == '"') {
        for (;;) {
          p = find_stop<false>(p, end);
          if (p == end) return nullptr;
          if (*p == '"') break;
          if (end - p < 2) return nullptr;
          p += 2;
        }
        ++p;
      } else if (u == '\\') {
        // A stray backslash outside a string (the line is refused anyway)
        // escapes the next unit: a quote or backslash then counts for nothing.
        if (p < end && (*p == '"' || *p == '\\')) ++p;
      } else if ((u | 0x20) == '{') {
        ++depth;
      } else if ((u | 0x20) == '}') {
        if (--depth == 0) return p;
      }
    }
    return nullptr;
  }
  // A line is a fresh stretch of memory: ask for its next 4 KiB at once rather
  // than waiting for the hardware to notice the stream.
  const auto* bytes = reinterpret_cast<const char*>(p);
  const std::size_t span = std::min<std::size_t>(std::size_t(end - p) * sizeof(Unit), 4096);
  for (std::size_t at = 64; at < span; at += 64) __builtin_prefetch(bytes + at);
  std::size_t depth = 0;
  bool escaped_carry = false;
  std::uint64_t in_string = 0;  // all ones when the previous chunk ended inside a string
  while (p < end) {
    const std::size_t left = std::size_t(end - p);
    if (in_string != 0 && left >= 128 && (Vec::quote_mask(p) | Vec::quote_mask(p + 64)) == 0) {
      cross_quoteless(p, escaped_carry);
      cross_quoteless(p + 64, escaped_carry);
      p += 128;
      continue;
    }
    if (in_string != 0 && left >= 64 && Vec::quote_mask(p) == 0) {
      cross_quoteless(p, escaped_carry);
      p += 64;
      continue;
    }
    Masks c;
    if (left >= 64) {
      c = Vec::classify(p);
    } else {
      Unit padded[64];
      pad_block(p, left, padded);
      c = Vec::classify(padded);
    }
    const std::uint64_t quotes = c.quote & ~escaped_bits(c.backslash, escaped_carry);
    const std::uint64_t inside = Vec::prefix_xor(quotes) ^ in_string;
    in_string = std::uint64_t(std::int64_t(inside) >> 63);
    const std::uint64_t opens = c.open & ~inside;
    const std::uint64_t closes = c.close & ~inside;
    if (closes == 0) {
      depth += Vec::count(opens);
    } else if (Vec::count(closes) >= depth) {
      // The value may end here: follow the brackets in order.
      for (std::uint64_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
        const int i = __builtin_ctzll(brackets);
        if (opens >> i & 1) ++depth;
        else if (--depth == 0) return p + i + 1;
      }
    } else {
      depth = depth + Vec::count(opens) - Vec::count(closes);
    }
    if (left <= 64) break;
    p += 64;
  }
  return nullptr;
}

const TextKernels<std::uint8_t> text8 = {&find_string_stop<std::uint8_t>,
                                         &skip_string<std::uint8_t>, &skip_nested<std::uint8_t>};
const TextKernels<char16_t> text16 = {&find_string_stop<char16_t>, &skip_string<char16_t>,
                                      &skip_nested<char16_t>};
const TextKernels<char32_t> text32 = {&find_string_stop<char32_t>, &skip_string<char32_t>,
                                      &skip_nested<char32_t>};
