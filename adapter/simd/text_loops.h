// The loops of the JSON kernels, written once for every path. A path's source
// file defines TARNEL_SIMD_TARGET (its target attribute, or nothing) and, in its
// own namespace, a struct Vec with its block primitives over 64 units:
//   classify(p)        the Masks of p[0..63]
//   quote_mask(p)      the quotes of p[0..63]
//   string_masks(p)    the StringMasks of p[0..63]
//   stops<control>(p)  the quotes and backslashes of p[0..63], with `control`
//                      also the units below 0x20
//   short_width, short_stops(p)  the quotes and backslashes of the first
//                      short_width units, for strings that end soon; 16 on
//                      every path, so that which strings count as certainly
//                      free of backslashes (see skip_string) is the same on all
//   prefix_xor(x), count(x)
// then includes this file inside that namespace. No include guard: each path
// includes it once.
// NOLINTBEGIN(bugprone-macro-parentheses)

template <class Unit>
constexpr bool is_stop(Unit u, bool control) noexcept {
  return u == '"' || u == '\\' || (control && u < 0x20);
}

template <bool control, class Unit>
TARNEL_SIMD_TARGET const Unit* find_stop(const Unit* p, const Unit* end) noexcept {
  if constexpr (!Vec::vector) {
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
TARNEL_SIMD_TARGET const Unit* find_quote_or_backslash(const Unit* p, const Unit* end) noexcept {
  return find_stop<false>(p, end);
}

template <class Unit>
TARNEL_SIMD_TARGET const Unit* find_string_stop(const Unit* p, const Unit* end) noexcept {
  return find_stop<true>(p, end);
}

template <class Unit>
TARNEL_SIMD_TARGET const Unit* skip_string(const Unit* p, const Unit* end, bool& escaped) noexcept {
  // Most strings are short: one block finds their end.
  if (end - p >= Vec::short_width) {
    const std::uint64_t first = Vec::short_stops(p);
    if (first == 0) {
      p += Vec::short_width;
    } else if (p[__builtin_ctzll(first)] == '"') {
      return p + __builtin_ctzll(first) + 1;
    }
  }
  escaped = true;
  // Then 64 units at a time. A chunk without a quote cannot end the string, and
  // only a backslash in its last unit matters to the next one; in a chunk with
  // quotes the escapes are resolved on the bits, so text with many escapes does
  // not restart the search at each of them.
  bool carry = false;
  for (; end - p >= 64; p += 64) {
    if (Vec::quote_mask(p) == 0) {
      if (p[63] == '\\') escaped_bits(Vec::string_masks(p).backslash, carry);
      else carry = false;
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
// strings, and only brackets outside them count. A string still open at the end
// of a chunk (long text, mostly) is crossed with skip_string.
template <class Unit>
TARNEL_SIMD_TARGET const Unit* skip_nested(const Unit* p, const Unit* end) noexcept {
  std::size_t depth = 0;
  while (p < end) {
    const std::size_t left = std::size_t(end - p);
    Masks c;
    if (left >= 64) {
      c = Vec::classify(p);
    } else {
      Unit padded[64];
      pad_block(p, left, padded);
      c = Vec::classify(padded);
    }
    bool escaped_carry = false;
    const std::uint64_t quotes = c.quote & ~escaped_bits(c.backslash, escaped_carry);
    const std::uint64_t inside = Vec::prefix_xor(quotes);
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
    if (inside >> 63) {
      // Inside a string: find its closing quote, then go on after it.
      if (escaped_carry) ++p;
      bool escaped = false;
      p = skip_string(p, end, escaped);
      if (p == nullptr) break;
    } else if (escaped_carry) {
      ++p;  // a stray backslash outside a string: the line is refused anyway
    }
  }
  return nullptr;
}

const TextKernels<std::uint8_t> text8 = {&find_quote_or_backslash<std::uint8_t>,
                                         &find_string_stop<std::uint8_t>,
                                         &skip_string<std::uint8_t>, &skip_nested<std::uint8_t>};
const TextKernels<char16_t> text16 = {&find_quote_or_backslash<char16_t>,
                                      &find_string_stop<char16_t>, &skip_string<char16_t>,
                                      &skip_nested<char16_t>};
const TextKernels<char32_t> text32 = {&find_quote_or_backslash<char32_t>,
                                      &find_string_stop<char32_t>, &skip_string<char32_t>,
                                      &skip_nested<char32_t>};

// NOLINTEND(bugprone-macro-parentheses)
