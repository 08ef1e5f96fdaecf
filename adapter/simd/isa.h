// The instruction sets the block-wise kernels (string skipping, nested-value
// skipping, UTF-8 validation) are built for, and the one in use.
//
// Every path is compiled into the one binary: the wider ones are kernels with
// a target attribute, run only once the CPU has been found to support them.
// The path in use is chosen on first use: the environment variable
// TARNEL_SCANNER_ISA (portable, sse2, avx2 or avx512) forces one for tests and
// benchmarks; an unknown value, or one this CPU cannot run, gives the best path
// it can run.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

namespace tarnel::simd {

enum class Isa {
  portable,  // plain loops, no vector instructions
  sse2,      // 16-byte vectors (part of every x86-64 CPU)
  avx2,      // 32-byte vectors, with BMI1, POPCNT and PCLMULQDQ
  avx512,    // 64-byte vectors with byte masks (AVX-512 F and BW)
};

inline constexpr Isa all_isas[] = {Isa::portable, Isa::sse2, Isa::avx2, Isa::avx512};

// The value of TARNEL_SCANNER_ISA that names `isa`.
std::string_view name(Isa isa) noexcept;
// The path a value names, if any.
std::optional<Isa> parse(std::string_view value) noexcept;

// Whether this build holds the path and this CPU (with its operating system) can run it.
bool supported(Isa isa) noexcept;
// The widest supported path.
Isa best() noexcept;
// The path a value of the environment switch selects: the named one if supported,
// else the best (also when there is no value).
Isa choose(const char* value) noexcept;

namespace detail {
extern std::atomic<int> current;  // the path in use, or -1 before the first use
Isa choose_once() noexcept;
}  // namespace detail

// The path in use: on first use, the choice of the environment switch.
inline Isa active() noexcept {
  const int isa = detail::current.load(std::memory_order_relaxed);
  return isa >= 0 ? Isa(isa) : detail::choose_once();
}
// Makes `isa` the path in use, for tests and benchmarks. Returns false and
// changes nothing when the path is not supported.
bool force(Isa isa) noexcept;

}  // namespace tarnel::simd
