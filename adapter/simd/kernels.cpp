#include "simd/kernels.h"

#include "simd/paths.h"

namespace tarnel::simd {

namespace {

template <class Unit>
struct Tables;

#if defined(TARNEL_SIMD_X86)
#define TARNEL_SIMD_TABLES(member)                                                           \
  static const TextKernels<Unit>& of(Isa isa) noexcept {                                     \
    switch (isa) {                                                                            \
      case Isa::sse2:                                                                         \
        return sse2::member;                                                                  \
      case Isa::avx2:                                                                         \
        return avx2::member;                                                                  \
      case Isa::avx512:                                                                       \
        return avx512::member;                                                                \
      default:                                                                                \
        return portable::member;                                                              \
    }                                                                                         \
  }
#else
#define TARNEL_SIMD_TABLES(member) \
  static const TextKernels<Unit>& of(Isa) noexcept { return portable::member; }
#endif

template <>
struct Tables<std::uint8_t> {
  using Unit = std::uint8_t;
  TARNEL_SIMD_TABLES(text8)
};
template <>
struct Tables<char16_t> {
  using Unit = char16_t;
  TARNEL_SIMD_TABLES(text16)
};
template <>
struct Tables<char32_t> {
  using Unit = char32_t;
  TARNEL_SIMD_TABLES(text32)
};

}  // namespace

template <class Unit>
const TextKernels<Unit>& text_kernels(Isa isa) noexcept {
  return Tables<Unit>::of(isa);
}

template const TextKernels<std::uint8_t>& text_kernels(Isa) noexcept;
template const TextKernels<char16_t>& text_kernels(Isa) noexcept;
template const TextKernels<char32_t>& text_kernels(Isa) noexcept;

bool utf8_valid(Isa isa, const char* data, std::size_t size) noexcept {
  switch (isa) {
#if defined(TARNEL_SIMD_X86)
    case Isa::sse2:
      return sse2::utf8_valid(data, size);
    case Isa::avx2:
      return avx2::utf8_valid(data, size);
    case Isa::avx512:
      return avx512::utf8_valid(data, size);
#endif
    default:
      return portable::utf8_valid(data, size);
  }
}

}  // namespace tarnel::simd
