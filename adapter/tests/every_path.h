// A test fixture that runs its tests once on every instruction-set path of the
// kernels (see simd/isa.h); a path this CPU cannot run is reported as skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "adapter/simd/isa.h"

namespace tarnel {

class OnEveryPath : public ::testing::TestWithParam<simd::Isa> {
 protected:
  void SetUp() override {
    if (!simd::force(GetParam()))
      GTEST_SKIP() << "this CPU cannot run the " << simd::name(GetParam()) << " path";
  }
  void TearDown() override { simd::force(previous_); }

 private:
  simd::Isa previous_ = simd::active();
};

inline std::string path_name(const ::testing::TestParamInfo<simd::Isa>& info) {
  return std::string(simd::name(info.param));
}

}  // namespace tarnel

// Runs the TEST_P tests of `suite` (an alias of OnEveryPath) on every path.
#define TARNEL_ON_EVERY_PATH(suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::ValuesIn(::tarnel::simd::all_isas), \
                           ::tarnel::path_name)
