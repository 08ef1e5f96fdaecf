// Test support: the instruction-set path that a name (as simd::name gives it)
// names, for tests that read paths by name.
#pragma once

#include <optional>
#include <string_view>

#include "adapter/simd/isa.h"

namespace tarnel::simd {

// The path a name names, if any; names are exact.
inline std::optional<Isa> parse(std::string_view value) noexcept {
  for (const Isa isa : all_isas)
    if (value == name(isa)) return isa;
  return std::nullopt;
}

}  // namespace tarnel::simd
