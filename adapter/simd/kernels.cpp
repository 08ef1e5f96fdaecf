/*
 * Routes kernel calls to the code built for one instruction set. The JSON kernels are reached
 * through one table per unit width, which text_kernels() indexes with the Isa value, while the
 * UTF-8 check is chosen by a switch.
 */
#include "adapter/simd/kernels.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "adapter/simd/isa.h"
#include "adapter/simd/paths.h"

namespace tarnel::simd {

namespace detail {

#if defined(TARNEL_SIMD_X86)
// The order must follow the enumerators of Isa: avx2 has value 2, so its kernels stand at index 2.
#define TARNEL_SIMD_PATHS(member) \
  { &portable::member, &sse2::member, &avx2::member }
#else
#define TARNEL_SIMD_PATHS(member) \
  { &portable::member, &portable::member, &portable::member }
#endif

const TextKernels<std::uint8_t>* const text8[std::size(all_isas)] = TARNEL_SIMD_PATHS(text8);
const TextKernels<char16_t>* const text16[std::size(all_isas)] = TARNEL_SIMD_PATHS(text16);
const TextKernels<char32_t>* const text32[std::size(all_isas)] = TARNEL_SIMD_PATHS(text32);

}  // namespace detail

bool utf8_valid(Isa isa, const char* data, std::size_t size) noexcept {
  switch (isa) {
#if defined(TARNEL_SIMD_X86)
    case Isa::sse2:
      return sse2::utf8_valid(data, size);
    case Isa::avx2:
      return avx2::utf8_valid(data, size);
#endif
    // Also taken for sse2 and avx2 where TARNEL_SIMD_X86 is not defined, since their namespaces
    // are not declared there.
    default:
      return portable::utf8_valid(data, size);
  }
}

}  // namespace tarnel::simd
