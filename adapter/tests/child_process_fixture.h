// The fixtures of the runner's tests: a temporary directory whose bin/ comes
// first on PATH, where a test installs a small shell script as `git`, and the
// same once for each way of starting a child.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>

#include "adapter/child_spawn.h"
#include "adapter/git_query.h"

namespace tarnel::git {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True when this process has no child at all, running or zombie.
inline bool no_children() {
  int status;
  errno = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

inline int open_descriptor_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

inline std::string seq_output(long first, long step, long last) {
  std::string text;
  for (long i = first; step > 0 ? i <= last : i >= last; i += step) {
    text += std::to_string(i);
    text += '\n';
  }
  return text;
}

// A temporary directory with a bin/ that comes first on PATH for the test.
class GitQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "git-query-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    bin_ = dir_ / "bin";
    fs::create_directory(bin_);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "/usr/bin:/bin";
    setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  }

  void TearDown() override {
    stop_watchdog();
    setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Installs a `git` that runs `body` under /bin/sh.
  void fake_git(const std::string& body) {
    const fs::path script = bin_ / "git";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // Installs a `git` that prints a line and then hangs. A watchdog ends the
  // hang after 20 s, so a run that never kills the child fails the test
  // instead of blocking it.
  void fake_hanging_git() {
    fake_git("echo $$ > '" + (dir_ / "hang.pid").string() + "'; echo partial; exec sleep 1000");
    stop_watchdog();
    watchdog_fired_ = false;
    watchdog_ = std::thread([this] {
      std::unique_lock lock(watchdog_mutex_);
      if (watchdog_cv_.wait_for(lock, 20s, [this] { return watchdog_stop_; })) return;
      if (const pid_t pid = hanging_pid(); pid > 0) kill(pid, SIGKILL);
      watchdog_fired_ = true;
    });
  }

  pid_t hanging_pid() const {
    pid_t pid = 0;
    std::ifstream(dir_ / "hang.pid") >> pid;
    return pid;
  }

  // True when the hanging child was killed by the run and is gone, zombie
  // included. A child killed before it wrote its pid is known gone when this
  // process has no child left.
  bool hanging_child_ended_by_run() {
    stop_watchdog();
    if (watchdog_fired_) return false;
    const pid_t pid = hanging_pid();
    if (pid <= 0) return no_children();
    return kill(pid, 0) == -1 && errno == ESRCH;
  }

  void stop_watchdog() {
    if (!watchdog_.joinable()) return;
    {
      std::lock_guard lock(watchdog_mutex_);
      watchdog_stop_ = true;
    }
    watchdog_cv_.notify_all();
    watchdog_.join();
    watchdog_stop_ = false;
  }

  // Takes the test's bin/ off PATH, so that the real git runs, and makes an
  // empty repository with it; its path, or an empty one when git init failed.
  fs::path real_repository() {
    setenv("PATH", saved_path_.c_str(), 1);
    const fs::path repo = dir_ / "repo";
    fs::create_directory(repo);
    Query init;
    init.argv = {"git", "init", "-q", "-b", "main"};
    init.cwd = repo.string();
    return run(init).ending == Ending::completed ? repo : fs::path();
  }

  Outcome run_git(std::vector<std::string> args, std::chrono::milliseconds timeout = 10s,
                  const StopCheck& stop = {}) {
    Query query;
    query.argv = {"git"};
    query.argv.insert(query.argv.end(), args.begin(), args.end());
    query.timeout = timeout;
    return run(query, stop);
  }

  fs::path dir_;
  fs::path bin_;
  std::string saved_path_;
  std::thread watchdog_;
  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_cv_;
  bool watchdog_stop_ = false;
  std::atomic<bool> watchdog_fired_{false};
};

// The tests of how a child is started, once for each way of starting it: the
// spawn, and the fork that stands in where the C library lacks a spawn file
// action or a sandbox refuses the spawn, with each way the forked child has of
// closing descriptors.
class EveryStartTest : public GitQueryTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    GitQueryTest::SetUp();
    withhold(GetParam());
  }
  void TearDown() override {
    withhold(0);
    GitQueryTest::TearDown();
  }
};

constexpr unsigned refused_spawn = unsigned(Fallback::no_posix_spawn);

// The name of each way of starting a child, for the names of the tests.
inline std::string start_name(const ::testing::TestParamInfo<unsigned>& info) {
  switch (info.param) {
    case 0:
      return "spawn";
    case unsigned(Fallback::no_addclosefrom):
      return "fork_without_closefrom_action";
    case unsigned(Fallback::no_addchdir):
      return "fork_without_chdir_action";
    case refused_spawn:
      return "fork_after_refused_spawn";
    case refused_spawn | unsigned(Fallback::no_close_range):
      return "fork_closing_from_proc";
    default:
      return "fork_closing_up_to_the_limit";
  }
}

}  // namespace tarnel::git

// Runs the TEST_P tests of `suite` (an alias of EveryStartTest) once for each
// way of starting a child.
#define TARNEL_ON_EVERY_START(suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(                                                                  \
      , suite,                                                                               \
      ::testing::Values(                                                                     \
          0U, unsigned(::tarnel::git::Fallback::no_addclosefrom),                            \
          unsigned(::tarnel::git::Fallback::no_addchdir), ::tarnel::git::refused_spawn,      \
          ::tarnel::git::refused_spawn | unsigned(::tarnel::git::Fallback::no_close_range),  \
          ::tarnel::git::refused_spawn | unsigned(::tarnel::git::Fallback::no_close_range) | \
              unsigned(::tarnel::git::Fallback::no_proc_fd)),                                \
      ::tarnel::git::start_name)
