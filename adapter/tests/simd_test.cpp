// The choice of the kernel path, and the kernels of every path against the
// portable one on random text built from the characters they look for, their
// lookalikes in wider units, and plain text.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "adapter/simd/isa.h"
#include "adapter/simd/kernels.h"
#include "adapter/tests/isa_names.h"

namespace tarnel::simd {
namespace {

TEST(IsaChoice, TheWidestSupportedPathWithoutForce) {
  EXPECT_TRUE(supported(Isa::portable));
  EXPECT_TRUE(supported(best()));
  for (const Isa isa : {Isa::portable, Isa::sse2, Isa::avx2}) {
    if (supported(isa)) {
      EXPECT_GE(int(best()), int(isa)) << name(isa);
    }
  }
  for (const Isa isa : all_isas) EXPECT_EQ(parse(name(isa)), isa);
  EXPECT_EQ(parse("AVX2"), std::nullopt);  // names are exact
}

TEST(IsaChoice, ForcingAnUnsupportedPathChangesNothing) {
  const Isa before = active();
  for (const Isa isa : all_isas) {
    EXPECT_EQ(force(isa), supported(isa));
    EXPECT_EQ(active(), supported(isa) ? isa : before);
    force(before);
  }
}

// Characters the kernels stop at or count, and units whose low byte is one of
// them (a wide unit narrowed wrongly would look like it).
const char32_t alphabet[] = {U'"',    U'\\',   U'{',    U'}',    U'[',    U']',    U'a',   U' ',
                             U'\x01', U'\x1f', U'\x7f', 0xE9,    0x122,   0x15C,   0x17B,  0x17D,
                             0xFF22,  0x10022, 0x1005C, 0x1007B, 0x1005D, 0x10001, 0xD800, 0x2028};

template <class Unit>
void compare_paths(const std::u32string& text, Isa isa) {
  const std::basic_string<Unit> units(text.begin(), text.end());
  const Unit* begin = units.data();
  const Unit* end = begin + units.size();
  const TextKernels<Unit>& want = text_kernels<Unit>(Isa::portable);
  const TextKernels<Unit>& got = text_kernels<Unit>(isa);
  const auto offset = [begin](const Unit* p) { return p == nullptr ? -1 : p - begin; };
  for (const Unit* p = begin; p <= end; ++p) {
    ASSERT_EQ(offset(got.find_string_stop(p, end)), offset(want.find_string_stop(p, end)));
    bool escaped_got = false, escaped_want = false;
    ASSERT_EQ(offset(got.skip_string(p, end, escaped_got)),
              offset(want.skip_string(p, end, escaped_want)));
    ASSERT_EQ(escaped_got, escaped_want);  // the skim's answer depends on it
    if (p < end && (*p == '[' || *p == '{')) {
      ASSERT_EQ(offset(got.skip_nested(p, end)), offset(want.skip_nested(p, end)));
    }
  }
}

TEST(Kernels, EveryPathAgreesWithThePortableOne) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 1500; ++round) {
    // Runs of plain text between special characters, so that strings and
    // nesting span block edges.
    std::u32string text;
    const std::size_t length = rng() % 400;
    while (text.size() < length) {
      if (rng() % 3 == 0) text.append(rng() % 70, U'x');
      const std::size_t pick = rng() % (round % 2 == 0 ? 8 : std::size(alphabet));
      text.push_back(alphabet[pick]);
    }
    bool latin1 = true, ucs2 = true;
    for (const char32_t c : text) {
      latin1 = latin1 && c < 0x100;
      ucs2 = ucs2 && c < 0x10000;
    }
    for (const Isa isa : all_isas) {
      if (!supported(isa)) continue;
      SCOPED_TRACE(std::string(name(isa)) + " round " + std::to_string(round));
      if (latin1) compare_paths<std::uint8_t>(text, isa);
      if (ucs2) compare_paths<char16_t>(text, isa);
      compare_paths<char32_t>(text, isa);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tarnel::simd
