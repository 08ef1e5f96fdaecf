// Text helpers shared by the adapter: the host's whitespace set, strict UTF-8
// checks, line-end translation and trimming.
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
