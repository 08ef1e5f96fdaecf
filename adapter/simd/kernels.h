// Block-wise kernels over JSON text and UTF-8, one set per instruction-set path
// (see isa.h). The JSON kernels work on units of one width: Latin-1 or UTF-8
// bytes, UCS-2 or UCS-4 units. Every structural character of JSON is ASCII, and
// every unit >= 0x80 is an ordinary character to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "adapter/simd/isa.h"

namespace tarnel::simd {

template <class Unit>
struct TextKernels {
  // The first '"', '\\' or unit below 0x20 in [p, end), or end.
  const Unit* (*find_string_stop)(const Unit* p, const Unit* end) noexcept;
  // Skips the string whose content starts at `p` without checking it: the
  // position after its closing quote, or null when the line ends first.
  // `escaped` is left alone only when the string certainly holds no backslash.
  const Unit* (*skip_string)(const Unit* p, const Unit* end, bool& escaped) noexcept;
  // Skips the array or object whose opening bracket is at `p`, strings inside
  // included: the position after its closing bracket, or null when the line
  // ends first. Only brackets count; the grammar is not checked.
  const Unit* (*skip_nested)(const Unit* p, const Unit* end) noexcept;
};

namespace detail {
// Per path, in the order of Isa; a path the build lacks has the portable kernels.
extern const TextKernels<std::uint8_t>* const text8[std::size(all_isas)];
extern const TextKernels<char16_t>* const text16[std::size(all_isas)];
extern const TextKernels<char32_t>* const text32[std::size(all_isas)];
}  // namespace detail

template <class Unit>
const TextKernels<Unit>& text_kernels(Isa isa) noexcept {
  if constexpr (sizeof(Unit) == 1) return *detail::text8[int(isa)];
  else if constexpr (sizeof(Unit) == 2) return *detail::text16[int(isa)];
  else return *detail::text32[int(isa)];
}

// The kernels of the path in use.
template <class Unit>
const TextKernels<Unit>& text_kernels() noexcept {
  return text_kernels<Unit>(active());
}

// Whether [data, data + size) is UTF-8 that the host's strict decoder accepts.
bool utf8_valid(Isa isa, const char* data, std::size_t size) noexcept;

}  // namespace tarnel::simd
