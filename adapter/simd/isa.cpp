#include "simd/isa.h"

#include <atomic>
#include <cstdlib>

namespace tarnel::simd {

namespace detail {

std::atomic<int> current{-1};

Isa choose_once() noexcept {
  // Read once: later changes to the environment do not switch paths.
  int expected = -1;
  current.compare_exchange_strong(expected, int(choose(std::getenv("TARNEL_SCANNER_ISA"))),
                                  std::memory_order_relaxed);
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
    case Isa::avx512:
      return "avx512";
  }
  return "portable";
}

std::optional<Isa> parse(std::string_view value) noexcept {
  for (const Isa isa : all_isas)
    if (value == name(isa)) return isa;
  return std::nullopt;
}

bool supported(Isa isa) noexcept {
#if defined(__x86_64__)
  switch (isa) {
    case Isa::portable:
    case Isa::sse2:  // part of every x86-64 CPU
      return true;
    case Isa::avx2:
      // The CPU's feature bits, and for the vector registers also the
      // operating system's consent to save them (the compiler runtime checks XGETBV).
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
    case Isa::avx512:
      return supported(Isa::avx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
  }
  return false;
#else
  return isa == Isa::portable;
#endif
}

Isa best() noexcept {
  Isa widest = Isa::portable;
  for (const Isa isa : all_isas)
    if (supported(isa)) widest = isa;
  return widest;
}

Isa choose(const char* value) noexcept {
  if (value != nullptr) {
    const std::optional<Isa> named = parse(value);
    if (named && supported(*named)) return *named;
  }
  return best();
}

bool force(Isa isa) noexcept {
  if (!supported(isa)) return false;
  detail::current.store(int(isa), std::memory_order_relaxed);
  return true;
}

}  // namespace tarnel::simd
