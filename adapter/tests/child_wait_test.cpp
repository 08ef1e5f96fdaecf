// Waiting for a child: how its end is reported, its output drained and shown
// to an observer, the time-out, the stop check, and the wait without a pidfd.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "adapter/git_query.h"
#include "adapter/tests/child_process_fixture.h"
#include "adapter/tests/system_call_filter.h"

namespace tarnel::git {
namespace {

class WaitEveryWay : public EveryStartTest {};
TARNEL_ON_EVERY_START(WaitEveryWay);

// --- how the run ended --------------------------------------------------------

TEST_P(WaitEveryWay, ExitStatusAndSignalDeath) {
  struct Case {
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"exit 0", 0},          {"exit 3", 3},         {"exit 255", 255},
      {"kill -TERM $$", -15}, {"kill -KILL $$", -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_git(c.body);
    Outcome outcome = run_git({});
    EXPECT_EQ(outcome.ending, Ending::completed);
    EXPECT_EQ(outcome.exit_status, c.status);
  }
  EXPECT_TRUE(no_children());
}

// --- output ------------------------------------------------------------------

TEST_F(GitQueryTest, StandardErrorIsDrainedAndDropped) {
  // 1 MiB on stderr must be drained although nobody keeps it, or the child
  // blocks on a full pipe.
  fake_git("echo out; head -c 1048576 /dev/zero >&2; echo tail >&2");
  Outcome outcome = run_git({});
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out.view(), "out\n");
}

TEST_F(GitQueryTest, LargeOutputOnBothStreamsAtOnce) {
  // About 68 MiB on each stream, written at the same time: a reader that
  // serves one stream to its end before the other deadlocks. The exit status
  // is the stderr writer's, which a closed or unread pipe would spoil.
  fake_git("seq 9000000 -1 1 >&2 & seq 1 9000000; wait $!");
  Outcome outcome = run_git({}, 120s);
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.exit_status, 0);
  const std::string expected_out = seq_output(1, 1, 9000000);
  ASSERT_GT(expected_out.size(), std::size_t{64} << 20);
  EXPECT_EQ(outcome.out.size(), expected_out.size());
  EXPECT_TRUE(outcome.out.view() == expected_out);
}

TEST_F(GitQueryTest, AWriterFasterThanTheObserverStillMeetsTheTimeOutAndStopChecks) {
  // The pipe never runs dry: without a bound on each drain, neither the
  // time-out nor the stop check would come round again.
  fake_git("exec cat /dev/zero");
  Query query;
  query.argv = {"git"};
  query.timeout = 500ms;
  query.on_output = [](const OutputBuffer& out) {
    std::this_thread::sleep_for(100us);
    return out.size();
  };
  int stop_checks = 0;
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = run(query, [&stop_checks] {
    ++stop_checks;
    return false;
  });
  EXPECT_EQ(outcome.ending, Ending::no_result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_GT(stop_checks, 0);
  EXPECT_TRUE(no_children());
}

TEST_F(GitQueryTest, ObserverThatConsumesNothingSeesTheOutputAsItGrows) {
  // Three pieces with pauses, then 300 KiB at once: the observer runs while
  // the child still writes, sees a prefix of the final output each time, and
  // last sees all of it (also past the buffer's move to a mapping of its own).
  fake_git("printf one; sleep 0.2; printf two; sleep 0.2; printf three; head -c 307200 /dev/zero");
  std::vector<std::string> seen;
  Query query;
  query.argv = {"git"};
  query.on_output = [&seen](const OutputBuffer& out) {
    seen.emplace_back(out.view());
    return std::size_t{0};
  };
  Outcome outcome = run(query);
  ASSERT_EQ(outcome.ending, Ending::completed);
  ASSERT_EQ(outcome.out.size(), 11u + 307200);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "one");
  EXPECT_EQ(seen[1], "onetwo");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].size(), seen[i - 1].size());
    EXPECT_EQ(seen[i].compare(0, seen[i - 1].size(), seen[i - 1]), 0) << i;
  }
  EXPECT_TRUE(seen.back() == outcome.out.view());
}

TEST_F(GitQueryTest, ObserverThatConsumesEverythingSeesEachPieceOnce) {
  fake_git("printf one; sleep 0.2; printf two; sleep 0.2; printf three");
  std::vector<std::string> seen;
  Query query;
  query.argv = {"git"};
  query.on_output = [&seen](const OutputBuffer& out) {
    seen.emplace_back(out.view());
    return out.size();
  };
  Outcome outcome = run(query);
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(outcome.out.size(), 0u);
}

TEST_F(GitQueryTest, ConsumerOfWholeLinesHoldsOnlyAWindow) {
  // About 23 MiB of lines. The consumer takes the whole lines and leaves the
  // partial last one, which must come back at the front of the next call; the
  // buffer stays near one pipe's read instead of growing with the output.
  fake_git("seq 1 3000000");
  const std::string expected = seq_output(1, 1, 3000000);
  std::string consumed;
  std::size_t largest_buffer = 0;
  bool tail_kept = false;
  Query query;
  query.argv = {"git"};
  query.on_output = [&](const OutputBuffer& out) {
    largest_buffer = std::max(largest_buffer, out.size() + out.room());
    const std::size_t last_newline = out.view().rfind('\n');
    const std::size_t done = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    tail_kept = tail_kept || done < out.size();
    consumed.append(out.data(), done);
    return done;
  };
  Outcome outcome = run(query);
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.size(), 0u);
  EXPECT_TRUE(consumed == expected);
  EXPECT_TRUE(tail_kept);
  EXPECT_LE(largest_buffer, std::size_t{4} << 20);

  // A consumer that keeps a fixed tail: what it kept is handed back in front
  // of the new bytes, and is left in the outcome at the end.
  std::string taken;
  query.on_output = [&taken](const OutputBuffer& out) {
    const std::size_t done = out.size() > 7 ? out.size() - 7 : 0;
    taken.append(out.data(), done);
    return done;
  };
  Outcome kept = run(query);
  ASSERT_EQ(kept.ending, Ending::completed);
  EXPECT_EQ(kept.out.view(), expected.substr(expected.size() - 7));
  EXPECT_TRUE(taken + std::string(kept.out.view()) == expected);
}

TEST_F(GitQueryTest, ObserverThatThrowsEndsTheRun) {
  struct Case {
    std::function<void()> raise;
    Ending ending;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("observer"); }, Ending::no_result},
      {[] { throw std::bad_alloc(); }, Ending::out_of_memory},
  };
  for (const Case& c : cases) {
    fake_hanging_git();
    Query query;
    query.argv = {"git"};
    query.on_output = [&c](const OutputBuffer&) -> std::size_t {
      c.raise();
      return 0;
    };
    EXPECT_EQ(run(query).ending, c.ending);
    EXPECT_TRUE(hanging_child_ended_by_run());
    EXPECT_TRUE(no_children());
  }

  // What is no std::exception leaves the run, and the child is gone first.
  fake_hanging_git();
  Query query;
  query.argv = {"git"};
  query.on_output = [](const OutputBuffer&) -> std::size_t { throw 7; };
  EXPECT_THROW(run(query), int);
  EXPECT_TRUE(hanging_child_ended_by_run());
  EXPECT_TRUE(no_children());
}

// The address space this process uses now, in bytes.
std::size_t address_space_in_use() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * std::size_t(sysconf(_SC_PAGESIZE));
}

TEST_F(GitQueryTest, OutputThatCannotBeHeldEndsTheRunAsOutOfMemory) {
  // In a forked process whose address space is capped 64 MiB above its use,
  // a child writes 400 MB that nobody consumes: the buffer cannot grow, the
  // child is killed and reaped.
  auto checks = [this] {
    fake_git("head -c 400000000 /dev/zero; exec sleep 1000");
    const rlim_t cap = address_space_in_use() + (rlim_t{64} << 20);
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
    Outcome outcome = run_git({}, 60s);
    if (outcome.ending != Ending::out_of_memory) return 11;
    if (!no_children()) return 12;
    return 0;
  };
  EXPECT_EXIT(std::_Exit(checks()), ::testing::ExitedWithCode(0), "");
}

// --- time-out --------------------------------------------------------------

TEST_F(GitQueryTest, HangingChildIsKilledAndReaped) {
  fake_hanging_git();
  Outcome outcome = run_git({}, 300ms);
  EXPECT_EQ(outcome.ending, Ending::no_result);
  EXPECT_EQ(outcome.out.size(), 0u);  // what was read is discarded
  EXPECT_TRUE(hanging_child_ended_by_run());
  EXPECT_TRUE(no_children());
}

TEST_F(GitQueryTest, ChildThatExitedIsFinishedWhileAGrandchildHoldsThePipes) {
  // The child writes on both streams, leaves a background process holding
  // them, and exits: the run takes what was written and ends at once, without
  // waiting for the pipes' end (nor for the time-out).
  const fs::path pid_file = dir_ / "grandchild.pid";
  fake_git("sleep 30 & echo $! > '" + pid_file.string() + "'; head -c 200000 /dev/zero; " +
           "echo done; echo warn >&2; exit 4");
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = run_git({}, 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  std::ifstream pid_in(pid_file);
  pid_t grandchild = 0;
  pid_in >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(kill(grandchild, 0), 0);  // still holding the pipes
  kill(grandchild, SIGKILL);

  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.exit_status, 4);
  EXPECT_EQ(outcome.out.size(), 200005u);
  EXPECT_EQ(outcome.out.view().substr(200000), "done\n");
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(no_children());
}

// --- stop check ------------------------------------------------------------

TEST_F(GitQueryTest, StopCheckEndsTheRun) {
  fake_hanging_git();
  int calls = 0;
  Outcome stopped = run_git({}, 60s, [&] { return ++calls == 2; });
  EXPECT_EQ(stopped.ending, Ending::interrupted);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(hanging_child_ended_by_run());

  // A stop check that throws cannot be reported; the run stops instead.
  fake_hanging_git();
  Outcome thrown = run_git({}, 60s, []() -> bool { throw std::runtime_error("x"); });
  EXPECT_EQ(thrown.ending, Ending::interrupted);
  EXPECT_TRUE(hanging_child_ended_by_run());
  EXPECT_TRUE(no_children());
}

TEST_F(GitQueryTest, StopCheckRunsWhileWaitingWithoutStopping) {
  fake_git("sleep 0.5; echo finished");
  int calls = 0;
  Outcome outcome = run_git({}, 10s, [&] { return ++calls, false; });
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.view(), "finished\n");
  EXPECT_GE(calls, 1);
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

TEST_F(GitQueryTest, InterruptedWaitsAreRetriedAndChecked) {
  // A handler without SA_RESTART makes poll() fail with EINTR, as CPython's
  // own signal handlers do.
  struct sigaction action {
  }, previous{};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t runner = pthread_self();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) {
      pthread_kill(runner, SIGUSR1);
      std::this_thread::sleep_for(5ms);
    }
  });

  // Signals alone do not end the run, nor lose output.
  signals_seen = 0;
  fake_git("head -c 3000000 /dev/zero; sleep 0.3; echo end");
  Outcome completed = run_git({}, 30s, [] { return false; });
  EXPECT_EQ(completed.ending, Ending::completed);
  EXPECT_EQ(completed.out.size(), 3000004u);
  EXPECT_GT(signals_seen.load(), 0);

  // The stop check sees what a signal handler recorded.
  signals_seen = 0;
  fake_hanging_git();
  Outcome stopped =
      run_git({}, 60s, [this] { return signals_seen.load() > 0 && hanging_pid() > 0; });
  EXPECT_EQ(stopped.ending, Ending::interrupted);
  EXPECT_TRUE(hanging_child_ended_by_run());

  done = true;
  sender.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(no_children());
}

// --- without pidfd -----------------------------------------------------------

TEST_F(GitQueryTest, FallsBackToPollingWhenPidfdIsUnavailable) {
  // Runs in a forked process, so that the filter stays there; exit code 0
  // when every check held.
  auto checks = [this] {
    if (!deny_pidfd_open()) return 10;
    fake_git("head -c 1000000 /dev/zero; exit 7");
    Outcome done = run_git({});
    if (done.ending != Ending::completed || done.exit_status != 7 || done.out.size() != 1000000)
      return 11;
    fake_hanging_git();
    if (run_git({}, 300ms).ending != Ending::no_result) return 12;
    if (!hanging_child_ended_by_run() || !no_children()) return 13;
    // A grandchild holding the pipes does not keep the run waiting.
    const fs::path grandchild_pid = dir_ / "grandchild.pid";
    fake_git("sleep 30 & echo $! > '" + grandchild_pid.string() + "'; echo done");
    const Outcome held = run_git({}, 20s);
    pid_t grandchild = 0;
    std::ifstream(grandchild_pid) >> grandchild;
    if (grandchild > 0) kill(grandchild, SIGKILL);
    if (held.ending != Ending::completed || held.out.view() != "done\n") return 14;
    return 0;
  };
  EXPECT_EXIT(std::_Exit(checks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnel::git
