// The kernels of each path, as the dispatch in kernels.cpp sees them. Paths a
// build does not hold are not declared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/simd/kernels.h"

#define TARNEL_SIMD_DECLARE_PATH(ns)                            \
  namespace tarnel::simd::ns {                                  \
  extern const TextKernels<std::uint8_t> text8;                 \
  extern const TextKernels<char16_t> text16;                    \
  extern const TextKernels<char32_t> text32;                    \
  bool utf8_valid(const char* data, std::size_t size) noexcept; \
  }

TARNEL_SIMD_DECLARE_PATH(portable)
#if defined(__x86_64__)
#define TARNEL_SIMD_X86 1
TARNEL_SIMD_DECLARE_PATH(sse2)
TARNEL_SIMD_DECLARE_PATH(avx2)
#endif

namespace tarnel::simd::portable {
// Checks the UTF-8 sequences of [p, end) that start before `stop` (<= end):
// the position after the last of them, or null when one is refused. Sequences
// may reach past `stop`, up to `end`.
const unsigned char* utf8_sequences(const unsigned char* p, const unsigned char* end,
                                    const unsigned char* stop) noexcept;
}  // namespace tarnel::simd::portable
