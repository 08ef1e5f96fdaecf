// Text helpers shared by the adapter: the host's whitespace set, strict UTF-8
// checks and decoding, surrogate pairs, line-end translation and trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnel::text {

// True for the code points that the host's str.strip() and str.split() treat as
// whitespace.
constexpr bool is_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when `bytes` is UTF-8 that the host's strict decoder accepts: no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, nothing cut off.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The code point of the sequence that starts at `p` in valid UTF-8, and the
// sequence's length in bytes.
constexpr char32_t decode_utf8_at(const unsigned char* p, std::size_t& length) noexcept {
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = c << 6 | (p[k] & 0x3F);
  return c;
}

constexpr bool is_high_surrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }
// The code point that a high and a low surrogate stand for together.
constexpr char32_t join_surrogates(char32_t high, char32_t low) noexcept {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Rewrites every CR LF, then every remaining lone CR, as LF, in place, as the
// host's universal-newline text capture does. Returns the new length.
std::size_t translate_line_ends(char* data, std::size_t size) noexcept;

// Appends the UTF-8 of `c` to `out`; a surrogate code point is written in the
// three-byte form (callers pass one only where the host keeps it as it is).
void append_utf8(std::string& out, char32_t c);

// `utf8` (valid UTF-8) without host whitespace at either end.
std::string_view trim(std::string_view utf8) noexcept;
// `utf8` (valid UTF-8) without host whitespace at its start, or at its end.
std::string_view trim_start(std::string_view utf8) noexcept;
std::string_view trim_end(std::string_view utf8) noexcept;

}  // namespace tarnel::text
