/*
 * Validates, trims, encodes and normalises text for the adapter. Trimming walks whole code points
 * inward from either end and returns a view into the caller's bytes, so it copies nothing and the
 * view lasts only as long as they do. Line ends are rewritten within the caller's buffer, while
 * encoding appends to a string.
 */
#include "adapter/text.h"

#include <cstring>
#include <string>
#include <string_view>

#include "adapter/simd/isa.h"
#include "adapter/simd/kernels.h"

namespace tarnel::text {

namespace {

// Start of the code point that ends just before `end` (valid UTF-8 assumed).
const unsigned char* previous_start(const unsigned char* begin, const unsigned char* end) noexcept {
  // Needs end > begin. Continuation bytes have the form 10xxxxxx, so stepping back over them stops
  // at the lead byte.
  const unsigned char* p = end - 1;
  while (p > begin && (*p & 0xC0) == 0x80) --p;
  return p;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  return simd::utf8_valid(simd::active(), bytes.data(), bytes.size());
}

std::size_t translate_line_ends(char* data, std::size_t size) noexcept {
  // Text without a CR is returned without a write; otherwise rewriting starts at the first CR.
  char* cr = static_cast<char*>(std::memchr(data, '\r', size));
  if (cr == nullptr) return size;
  char* out = cr;
  const char* in = cr;
  const char* end = data + size;
  while (in < end) {
    const char c = *in++;
    if (c == '\r') {
      *out++ = '\n';
      // Skipping the LF of a pair makes CR LF one line end: "a\r\nb\rc" shrinks from 6 bytes to 5.
      // `out` never overtakes `in`, so no unread byte is overwritten.
      if (in < end && *in == '\n') ++in;
    } else {
      *out++ = c;
    }
  }
  return std::size_t(out - data);
}

std::string_view trim_start(std::string_view utf8) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = begin + utf8.size();
  while (begin < end) {
    std::size_t len;
    if (!is_space(decode_utf8_at(begin, len))) break;
    begin += len;
  }
  return {reinterpret_cast<const char*>(begin), std::size_t(end - begin)};
}

std::string_view trim_end(std::string_view utf8) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = begin + utf8.size();
  while (end > begin) {
    const unsigned char* start = previous_start(begin, end);
    std::size_t len;
    if (!is_space(decode_utf8_at(start, len))) break;
    end = start;
  }
  return {reinterpret_cast<const char*>(begin), std::size_t(end - begin)};
}

std::string_view trim(std::string_view utf8) noexcept { return trim_end(trim_start(utf8)); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: its top bits, 3, join C0 and its low six, 29 hex, join 80.
    out.push_back(char(0xC0 | c >> 6));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | c >> 12));
    out.push_back(char(0x80 | (c >> 6 & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | c >> 18));
    out.push_back(char(0x80 | (c >> 12 & 0x3F)));
    out.push_back(char(0x80 | (c >> 6 & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

}  // namespace tarnel::text
