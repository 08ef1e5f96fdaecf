// JSON string content as the host's decoder reads it, over units of any of the
// scanner's widths: its escapes, its check, and its code points one at a time.
// Content is what lies between the quotes. In the host's widths each unit that
// is not part of an escape is one code point; in UTF-8 (valid) the sequences
// are decoded.
#pragma once

#include <cstddef>
#include <string_view>

#include "adapter/simd/kernels.h"
#include "adapter/text.h"

namespace tarnel::json {

// The value of the four hex digits at `p`; false when one is not a hex digit.
template <class Unit>
bool hex4(const Unit* p, char32_t& value) noexcept {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char32_t u = p[i];
    v <<= 4;
    if (u >= '0' && u <= '9') v |= u - '0';
    else if (u >= 'a' && u <= 'f') v |= u - 'a' + 10;
    else if (u >= 'A' && u <= 'F') v |= u - 'A' + 10;
    else return false;
  }
  value = v;
  return true;
}

// The escapes the decoder knows besides \uXXXX, and what they stand for.
constexpr bool simple_escape(char32_t u, char32_t& value) noexcept {
  switch (u) {
    case '"':
    case '\\':
    case '/':
      value = u;
      return true;
    case 'b':
      value = '\b';
      return true;
    case 'f':
      value = '\f';
      return true;
    case 'n':
      value = '\n';
      return true;
    case 'r':
      value = '\r';
      return true;
    case 't':
      value = '\t';
      return true;
    default:
      return false;
  }
}

// The escape whose backslash is at `p` (before `end`): its value, and its
// length in units (2, or 6 for \uXXXX), or 0 when the decoder refuses it.
template <class Unit>
std::size_t escape_at(const Unit* p, const Unit* end, char32_t& value) noexcept {
  if (end - p < 2) return 0;
  if (p[1] != 'u') return simple_escape(p[1], value) ? 2 : 0;
  return end - p >= 6 && hex4(p + 2, value) ? 6 : 0;
}

// As escape_at, but a high surrogate escape directly followed by a low one
// joins into one code point (length 12); any other surrogate is kept as it is.
template <class Unit>
std::size_t decode_escape(const Unit* p, const Unit* end, char32_t& value) noexcept {
  const std::size_t length = escape_at(p, end, value);
  if (length != 6 || !text::is_high_surrogate(value)) return length;
  const Unit* next = p + 6;
  char32_t low;
  if (next < end && *next == '\\' && escape_at(next, end, low) == 6 &&
      text::is_low_surrogate(low)) {
    value = text::join_surrogates(value, low);
    return 12;
  }
  return length;
}

enum class Read { code_point, end, refused };

// Reads the code point at `p` in string content that ends at `end`, and moves
// `p` past it; nothing moves at the end or at an escape the decoder refuses.
// Other units are taken as they are: whether the content holds a control
// character is the check's to say.
template <class Unit, bool utf8>
Read next_code_point(const Unit*& p, const Unit* end, char32_t& c) noexcept {
  if (p == end) return Read::end;
  const char32_t u = *p;
  if (u == '\\') {
    const std::size_t length = decode_escape(p, end, c);
    if (length == 0) return Read::refused;
    p += length;
    return Read::code_point;
  }
  if constexpr (utf8) {
    if (u >= 0x80) {
      std::size_t length;
      c = text::decode_utf8_at(p, length);
      p += length;
      return Read::code_point;
    }
  }
  c = u;
  ++p;
  return Read::code_point;
}

// Whether the string content [b, e) decodes to the ASCII `word`. Content the
// decoder refuses counts as a match, so that a caller which has not checked
// the string yet leaves the answer to the check.
template <class Unit, bool utf8>
bool decodes_to(const Unit* b, const Unit* e, std::string_view word) noexcept {
  std::size_t i = 0;
  bool same = true;
  for (char32_t c;;) {
    if (b < e && *b < 0x20) return true;
    switch (next_code_point<Unit, utf8>(b, e, c)) {
      case Read::refused:
        return true;
      case Read::end:
        return same && i == word.size();
      case Read::code_point:
        same = same && i < word.size() && c == char32_t(static_cast<unsigned char>(word[i]));
        ++i;
        break;
    }
  }
}

// Checks the string whose content starts at `p` as the decoder reads it,
// keeping nothing: the position after the closing quote, or null when the
// decoder refuses the string. `escaped` is set when the string holds an escape.
template <class Unit>
const Unit* check_string(const simd::TextKernels<Unit>& kernels, const Unit* p, const Unit* end,
                         bool& escaped) noexcept {
  for (;;) {
    const Unit* q = kernels.find_string_stop(p, end);
    if (q == end || *q < 0x20) return nullptr;
    if (*q == '"') return q + 1;
    escaped = true;
    char32_t c;
    const std::size_t length = escape_at(q, end, c);
    if (length == 0) return nullptr;
    p = q + length;
  }
}

}  // namespace tarnel::json
