// The registry of running children: killed at the end of the process, with
// their process groups, and by a thread that is being ended; and an exit status
// that another waiter took.
#include "adapter/child_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "adapter/git_query.h"
#include "adapter/tests/child_process_fixture.h"
#include "adapter/tests/system_call_filter.h"

namespace tarnel::git {
namespace {

class KillEveryWay : public EveryStartTest {};
TARNEL_ON_EVERY_START(KillEveryWay);

// --- children in flight -----------------------------------------------------

// Waits up to 20 s for `file` to hold a pid; 0 when it never does.
pid_t wait_for_pid_file(const fs::path& file) {
  for (int i = 0; i < 2000; ++i) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    if (pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST_F(GitQueryTest, KillRunningChildrenEndsTheRunsOfEveryThread) {
  const fs::path pids = dir_ / "pids";
  fs::create_directory(pids);
  fake_git("echo $$ > '" + pids.string() + "/'$1; exec sleep 1000");
  Outcome outcomes[2];
  std::atomic<int> ended{0};
  std::thread runners[2];
  for (int i = 0; i < 2; ++i) {
    runners[i] = std::thread([&, i] {
      outcomes[i] = run_git({std::to_string(i)}, 60s);
      ++ended;
    });
  }
  const pid_t first = wait_for_pid_file(pids / "0");
  const pid_t second = wait_for_pid_file(pids / "1");
  ASSERT_TRUE(first > 0 && second > 0);
  const auto killed_at = std::chrono::steady_clock::now();
  // A child may write its pid file before its runner has listed it (the runner
  // lists it once the start returns), so the kill is repeated until both runs
  // have ended.
  while (ended < 2 && std::chrono::steady_clock::now() - killed_at < 5s) {
    kill_running_children();
    std::this_thread::sleep_for(20ms);
  }
  for (std::thread& runner : runners) runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 5s);
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.ending, Ending::completed);
    EXPECT_EQ(outcome.exit_status, -SIGKILL);
  }
  EXPECT_TRUE(no_children());
}

TEST_F(GitQueryTest, ChildrenStartedAfterRefusalDieAtOnce) {
  // Refusal lasts for the process: in a forked one.
  auto checks = [this] {
    fake_git("exec sleep 1000");
    refuse_new_children();
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = run_git({}, 60s);
    if (outcome.ending != Ending::completed || outcome.exit_status != -SIGKILL) return 10;
    if (std::chrono::steady_clock::now() - started > 5s) return 11;
    return no_children() ? 0 : 12;
  };
  EXPECT_EXIT(std::_Exit(checks()), ::testing::ExitedWithCode(0), "");
}

TEST_F(GitQueryTest, KillingTheChildrenOfThisThreadSparesOtherThreads) {
  // One thread's stop check kills its own run's child: that run gives no
  // result, while another thread's run completes.
  fake_git("if [ \"$1\" = hang ]; then exec sleep 1000; fi; sleep 0.5; echo done");
  Outcome other;
  std::thread other_thread([&] { other = run_git({"finish"}, 60s); });
  Outcome own = run_git({"hang"}, 60s, [] {
    kill_children_of_this_thread();
    return false;
  });
  other_thread.join();
  EXPECT_EQ(own.ending, Ending::no_result);
  ASSERT_EQ(other.ending, Ending::completed);
  EXPECT_EQ(other.out.view(), "done\n");
  EXPECT_TRUE(no_children());
}

TEST_F(GitQueryTest, ThreadEndedInACallbackTakesItsChildWithIt) {
  // pthread_exit() in the stop check unwinds the thread through run(), which
  // must let the unwind pass (not swallow it, which aborts) and kill and reap
  // the child on the way. In a forked process, so that an abort fails only
  // this test.
  auto checks = [this] {
    fake_hanging_git();
    std::function<void()> query = [this] {
      run_git({}, 60s, [this]() -> bool {
        if (hanging_pid() > 0) pthread_exit(nullptr);
        return false;
      });
    };
    auto body = [](void* query) -> void* {
      (*static_cast<std::function<void()>*>(query))();
      return query;  // not reached: the thread ends inside the query
    };
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, &query) != 0) return 10;
    void* result = &query;
    if (pthread_join(thread, &result) != 0 || result != nullptr) return 11;
    if (!hanging_child_ended_by_run() || !no_children()) return 12;
    return 0;
  };
  EXPECT_EXIT(std::_Exit(checks()), ::testing::ExitedWithCode(0), "");
}

// --- the child's process group ------------------------------------------------

// Whether process `pid` has ended (gone, or a zombie its new parent has not
// reaped yet), waiting up to 20 s for it: a killed process takes a moment to
// die.
bool ended_soon(pid_t pid) {
  for (int tries = 0; tries < 2000; ++tries) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_P(KillEveryWay, WhatGitStartedDiesWithItOnATimeOutOrAStop) {
  // A wrapper that runs a child of its own (as git runs a fetch or a hook):
  // the grandchild is in the child's process group and is killed with it.
  const fs::path grandchild_pid = dir_ / "grandchild.pid";
  fake_git("sleep 1000 & echo $! > '" + grandchild_pid.string() + "'; echo started; wait");
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    StopCheck stop;
    Ending ending;
  };
  // The time-out leaves the wrapper time to start its child on a loaded or emulated
  // machine, where starting a shell script can take most of a second.
  const Case cases[] = {
      {"time-out", 2s, {}, Ending::no_result},
      {"stop", 60s, [&] { return fs::exists(grandchild_pid) && fs::file_size(grandchild_pid) > 0; },
       Ending::interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(grandchild_pid);
    EXPECT_EQ(run_git({}, c.timeout, c.stop).ending, c.ending);
    pid_t grandchild = 0;
    std::ifstream(grandchild_pid) >> grandchild;
    ASSERT_GT(grandchild, 0);
    const bool ended = ended_soon(grandchild);
    if (!ended) kill(grandchild, SIGKILL);
    EXPECT_TRUE(ended);
  }
  EXPECT_TRUE(no_children());
}

// --- exit status taken by another waiter -------------------------------------

TEST_F(GitQueryTest, StatusReapedByAnotherWaiterIsKeptOrNoResult) {
  // With SIGCHLD ignored the kernel reaps the child itself. The status then
  // comes from what the kernel keeps for the pidfd (recent kernels), or the
  // run gives no result; it is never taken for success. Without a pidfd it is
  // always no result. In a forked process, for the disposition and the filter.
  auto checks = [this] {
    signal(SIGCHLD, SIG_IGN);
    for (const int code : {0, 3}) {
      fake_git("sleep 0.05; exit " + std::to_string(code));
      const Outcome outcome = run_git({});
      if (outcome.ending == Ending::completed ? outcome.exit_status != code
                                              : outcome.ending != Ending::no_result)
        return 10 + code;
    }
    if (!deny_pidfd_open()) return 20;
    fake_git("exit 0");
    if (run_git({}).ending != Ending::no_result) return 21;
    return no_children() ? 0 : 22;
  };
  EXPECT_EXIT(std::_Exit(checks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnel::git
