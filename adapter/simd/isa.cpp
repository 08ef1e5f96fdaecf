#include "adapter/simd/isa.h"

#include <atomic>
#include <string_view>

#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
// The header's inline functions are spelled with C's _Bool, which g++ takes
// and clang++ does not (glibc 2.36); bool is the same type in C++.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define TARNEL_LIBC_CPU_FEATURES 1
#endif

namespace tarnel::simd {

namespace detail {

std::atomic<int> current{-1};

Isa choose_once() noexcept {
  int expected = -1;
  current.compare_exchange_strong(expected, int(best()), std::memory_order_relaxed);
  return Isa(current.load(std::memory_order_relaxed));
}

}  // namespace detail

std::string_view name(Isa isa) noexcept {
  switch (isa) {
    case Isa::portable:
      return "portable";
    case Isa::sse2:
      return "sse2";
    case Isa::avx2:
      return "avx2";
  }
  return "portable";
}

namespace {

#if defined(TARNEL_LIBC_CPU_FEATURES)
// The C library's view: the CPU's feature bits, whether the operating system
// saves the vector registers, and what GLIBC_TUNABLES takes away.
#define TARNEL_CPU_HAS(feature) CPU_FEATURE_ACTIVE(feature)
#elif defined(__x86_64__)
// The compiler runtime's view (it checks XGETBV for the vector registers too).
#define TARNEL_CPU_HAS(feature) tarnel_cpu_has_##feature()
inline bool tarnel_cpu_has_SSE2() { return true; }
inline bool tarnel_cpu_has_AVX2() { return __builtin_cpu_supports("avx2"); }
inline bool tarnel_cpu_has_BMI1() { return __builtin_cpu_supports("bmi"); }
inline bool tarnel_cpu_has_POPCNT() { return __builtin_cpu_supports("popcnt"); }
inline bool tarnel_cpu_has_PCLMULQDQ() { return __builtin_cpu_supports("pclmul"); }
#endif

}  // namespace

bool supported(Isa isa) noexcept {
#if defined(__x86_64__)
  switch (isa) {
    case Isa::portable:
      return true;
    case Isa::sse2:
      return TARNEL_CPU_HAS(SSE2);
    case Isa::avx2:
      return TARNEL_CPU_HAS(AVX2) && TARNEL_CPU_HAS(BMI1) && TARNEL_CPU_HAS(POPCNT) &&
             TARNEL_CPU_HAS(PCLMULQDQ);
  }
  return false;
#else
  return isa == Isa::portable;
#endif
}

Isa best() noexcept {
  for (const Isa isa : {Isa::avx2, Isa::sse2})
    if (supported(isa)) return isa;
  return Isa::portable;
}

bool force(Isa isa) noexcept {
  if (!supported(isa)) return false;
  detail::current.store(int(isa), std::memory_order_relaxed);
  return true;
}

}  // namespace tarnel::simd
