// The instruction sets the block-wise kernels (string skipping, nested-value
// skipping, UTF-8 validation) are built for, and the one in use.
//
// Every path is compiled into the one binary: the wider ones are kernels with
// a target attribute, run only once the CPU has been found to support them.
// The path in use is the widest the CPU runs, as the C library reports the
// CPU's usable features. The C library's own switch for them therefore narrows
// the choice as on a CPU without the feature: GLIBC_TUNABLES=glibc.cpu.hwcaps=
// -AVX2 gives the SSE2 path, with ,-SSE2 added the portable one. The AVX-512
// path is chosen only by force(), until it has run on such a CPU.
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

// The name of a path, as tests and benchmarks show it.
std::string_view name(Isa isa) noexcept;
// The path a name names, if any.
std::optional<Isa> parse(std::string_view value) noexcept;

// Whether this build holds the path and this CPU (with its operating system) can run it.
bool supported(Isa isa) noexcept;
// The widest supported path that is chosen without force().
Isa best() noexcept;

namespace detail {
extern std::atomic<int> current;  // the path in use, or -1 before the first use
Isa choose_once() noexcept;
}  // namespace detail

// The path in use: on first use, the best.
inline Isa active() noexcept {
  const int isa = detail::current.load(std::memory_order_relaxed);
  return isa >= 0 ? Isa(isa) : detail::choose_once();
}
// Makes `isa` the path in use, for tests and benchmarks. Returns false and
// changes nothing when the path is not supported.
bool force(Isa isa) noexcept;

}  // namespace tarnel::simd
