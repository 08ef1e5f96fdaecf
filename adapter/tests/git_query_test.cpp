// A run of real git in a temporary repository, once for each way of starting
// the child.
#include "adapter/git_query.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>

#include "adapter/tests/child_process_fixture.h"

namespace tarnel::git {
namespace {

class RunEveryWay : public EveryStartTest {};
TARNEL_ON_EVERY_START(RunEveryWay);

// --- real git -------------------------------------------------------------

TEST_P(RunEveryWay, RealGitRunsInTheGivenDirectory) {
  const fs::path repo = real_repository();
  ASSERT_FALSE(repo.empty());

  Query toplevel;
  toplevel.argv = {"git", "rev-parse", "--show-toplevel"};
  toplevel.cwd = repo.string();
  Outcome top = run(toplevel);
  ASSERT_EQ(top.ending, Ending::completed);
  EXPECT_EQ(top.exit_status, 0);
  EXPECT_EQ(top.out.view(), fs::canonical(repo).string() + "\n");

  // A failing command is still a completed run; its message goes nowhere.
  Query probe;
  probe.argv = {"git", "rev-parse", "--verify", "entire/checkpoints/v1"};
  probe.cwd = repo.string();
  Outcome missing = run(probe);
  ASSERT_EQ(missing.ending, Ending::completed);
  EXPECT_NE(missing.exit_status, 0);
  EXPECT_EQ(missing.out.size(), 0u);
  EXPECT_TRUE(no_children());
}

}  // namespace
}  // namespace tarnel::git
