// Test support: text helpers that the native tests, the scanner benchmark and
// the fuzz target use to build and compare lines (the library itself works on
// UTF-8 and on the host's string widths in place, and needs none of them).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/text.h"
#include "adapter/transcript_scanner.h"

namespace tarnel::text {

// The pieces of `text` between line feeds, as str.split("\n") gives them: an
// empty text gives one empty piece.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const void* hit = std::memchr(text.data() + start, '\n', text.size() - start);
    if (hit == nullptr) break;
    const std::size_t at = std::size_t(static_cast<const char*>(hit) - text.data());
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// `text` split at runs of host whitespace with no empty pieces, as str.split().
inline std::vector<std::u32string_view> split_whitespace(std::u32string_view text) {
  std::vector<std::u32string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

// Code points of valid UTF-8.
inline std::u32string decode_utf8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    std::size_t length;
    out.push_back(decode_utf8_at(p, length));
    p += length;
  }
  return out;
}

// UTF-8 of `text`; surrogate code points are written in the three-byte form
// (callers only pass them where the host would keep them as they are).
inline std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace tarnel::text

namespace tarnel::transcript {

// The decoded code points of a text field of a record scanned from `line`
// (empty for a field that is not text).
inline std::u32string text_of(const Field& field, const Line& line) {
  std::u32string text;
  if (field.kind != Field::Kind::text) return text;
  FieldText cursor(field, line);
  for (char32_t c; cursor.next(c);) text.push_back(c);
  return text;
}

}  // namespace tarnel::transcript
