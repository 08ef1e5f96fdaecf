// The runner's platform paths: which ones a build takes (the Linux runner, or
// the portable one that Apple builds), the pipes made close-on-exec, and the
// spawn lock that the portable runner takes while it makes them.
#include "adapter/runner_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "adapter/child_registry.h"
#include "adapter/child_spawn.h"
#include "adapter/git_query.h"
#include "adapter/tests/child_process_fixture.h"

namespace tarnel::git {
namespace {

// Whether this kernel gives pidfds.
bool kernel_gives_pidfds() {
  const long fd = syscall(SYS_pidfd_open, getpid(), 0);
  if (fd < 0) return false;
  close(int(fd));
  return true;
}

TEST(RunnerPlatformTest, EachBuildTakesItsOwnPaths) {
  // The Linux runner waits through a pidfd and enlarges the output pipe; the
  // portable one does neither, on Linux as on a Mac.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pause();
    _exit(0);
  }
  {
    RunningChild child(pid);  // killed and reaped at the end of the scope
    EXPECT_EQ(child.has_pidfd(), platform::has_pidfd && kernel_gives_pidfds());
  }
  EXPECT_TRUE(no_children());

  Pipe out;
  ASSERT_TRUE(make_pipe(out));
  const int size = enlarge_output_pipe(out);
  if (platform::resizable_pipes) {
    EXPECT_GE(size, 64 * 1024);
  } else {
    EXPECT_EQ(size, 0);
  }
}

TEST(RunnerPlatformTest, PipesAreCloseOnExecWithANonBlockingReadEnd) {
  const SpawnLock lock;
  Pipe pipe;
  ASSERT_TRUE(make_pipe(pipe));
  for (const int fd : {pipe.read_end.get(), pipe.write_end.get()})
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  EXPECT_NE(fcntl(pipe.read_end.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fcntl(pipe.write_end.get(), F_GETFL) & O_NONBLOCK, 0);
}

// Holds the spawn lock in a thread of its own until release() is called.
class LockHolder {
 public:
  LockHolder() {
    thread_ = std::thread([this] {
      const SpawnLock lock;
      std::unique_lock guard(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return released_; });
    });
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return held_; });
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  void release() {
    {
      const std::lock_guard guard(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(GitQueryTest, ARunStartsNoChildWhileAnotherHoldsTheSpawnLock) {
  if (platform::atomic_cloexec_pipes)
    GTEST_SKIP() << "the Linux runner makes its pipes close-on-exec at once and takes no lock";
  fake_git("echo started");
  LockHolder holder;
  std::atomic<bool> ended{false};
  Outcome outcome;
  std::thread runner([&] {
    outcome = run_git({}, 60s);
    ended = true;
  });
  // A run that did not wait for the lock ends well within this.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ended);
  holder.release();
  runner.join();
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.view(), "started\n");
  EXPECT_TRUE(no_children());
}

TEST_F(GitQueryTest, AProcessForkedWhileTheSpawnLockIsHeldCanStillRun) {
  if (platform::atomic_cloexec_pipes)
    GTEST_SKIP() << "the Linux runner makes its pipes close-on-exec at once and takes no lock";
  // Another thread holds the lock at the fork; in the forked process that
  // thread is gone and the lock starts anew. A lock that stayed taken would
  // hang the run: the alarm then ends the process.
  fake_git("echo forked");
  LockHolder holder;
  EXPECT_EXIT(
      {
        alarm(20);
        const Outcome outcome = run_git({}, 10s);
        std::_Exit(outcome.ending == Ending::completed && outcome.out.view() == "forked\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnel::git
