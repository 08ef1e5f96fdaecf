// Runs of a child `git`: real git in a temporary repository, and small shell
// scripts installed as `git` first on PATH where a fault must be provoked.
#include "adapter/git_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/prctl.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnel::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True when this process has no child at all, running or zombie.
bool no_children() {
  int status;
  errno = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

int open_descriptor_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

std::string seq_output(long first, long step, long last) {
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
class EveryStart : public GitQueryTest, public ::testing::WithParamInterface<unsigned> {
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
INSTANTIATE_TEST_SUITE_P(, EveryStart,
                         ::testing::Values(0U, unsigned(Fallback::no_addclosefrom),
                                           unsigned(Fallback::no_addchdir), refused_spawn,
                                           refused_spawn | unsigned(Fallback::no_close_range),
                                           refused_spawn | unsigned(Fallback::no_close_range) |
                                               unsigned(Fallback::no_proc_fd)),
                         [](const ::testing::TestParamInfo<unsigned>& info) -> std::string {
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
                         });

// --- real git -------------------------------------------------------------

TEST_P(EveryStart, RealGitRunsInTheGivenDirectory) {
  setenv("PATH", saved_path_.c_str(), 1);
  const fs::path repo = dir_ / "repo";
  fs::create_directory(repo);

  Query init;
  init.argv = {"git", "init", "-q", "-b", "main"};
  init.cwd = repo.string();
  ASSERT_EQ(run(init).ending, Ending::completed);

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

// --- how the child is started ----------------------------------------------

TEST_P(EveryStart, ExitStatusAndSignalDeath) {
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

TEST_P(EveryStart, ArgumentsReachTheChildVerbatim) {
  fake_git(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  Outcome outcome = run_git({"a b", "*", "$HOME", "", "'q'", "x;y", "\xC3\xA9"});
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.view(), "[a b]\n[*]\n[$HOME]\n[]\n['q']\n[x;y]\n[\xC3\xA9]\n");
}

TEST_P(EveryStart, ChildInheritsEnvironmentAndRunsInCwd) {
  setenv("TARNEL_GIT_QUERY_TEST", "inherited value", 1);
  fake_git(R"(pwd; printf '%s\n' "$TARNEL_GIT_QUERY_TEST")");
  Query query;
  query.argv = {"git"};
  query.cwd = dir_.string();
  Outcome outcome = run(query);
  unsetenv("TARNEL_GIT_QUERY_TEST");
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.view(), fs::canonical(dir_).string() + "\ninherited value\n");
}

TEST_P(EveryStart, ChildInheritsStandardInput) {
  const fs::path input = dir_ / "input";
  std::ofstream(input) << "from the caller's stdin\n";
  fake_git("exec cat");

  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  const int fd = open(input.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dup2(fd, STDIN_FILENO);
  close(fd);
  Outcome outcome = run_git({});
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);

  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.view(), "from the caller's stdin\n");
}

TEST_P(EveryStart, WorksWithTheStandardStreamsClosed) {
  // The pipes then get descriptors 0..2 from the kernel; the child must still
  // see its output pipe on 1 and its error pipe on 2: what it writes to 2
  // neither fails nor shows up in its output.
  fake_git("echo out; echo err >&2 && echo err-written");
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) close(fd);
  Outcome outcome = run_git({});
  for (int fd = 0; fd < 3; ++fd) {
    if (saved[fd] >= 0) {
      dup2(saved[fd], fd);
      close(saved[fd]);
    }
  }
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.view(), "out\nerr-written\n");
}

TEST_P(EveryStart, ChildGetsDefaultSigpipeAndSigxfsz) {
  // The host ignores SIGPIPE; an ignored signal would stay ignored across exec.
  struct sigaction ignore {
  }, old_pipe{}, old_xfsz{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGXFSZ, &ignore, &old_xfsz);
  // The child gets the calling thread's signal mask, whatever the run blocks
  // while it starts the child.
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  fs::create_symlink("/bin/cat", bin_ / "git");
  Outcome outcome = run_git({"/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGXFSZ, &old_xfsz, nullptr);
  ASSERT_EQ(outcome.ending, Ending::completed);

  const std::string_view status = outcome.out.view();
  auto field = [status](std::string_view name) {
    const auto at = status.find(name);
    EXPECT_NE(at, std::string_view::npos) << name;
    if (at == std::string_view::npos) return 0ULL;
    return std::stoull(std::string(status.substr(at + name.size(), 16)), nullptr, 16);
  };
  const unsigned long long ignored = field("SigIgn:\t");
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(ignored & (1ULL << (SIGXFSZ - 1)), 0u);
  const unsigned long long blocked = field("SigBlk:\t");
  EXPECT_NE(blocked & (1ULL << (SIGUSR2 - 1)), 0u);
  EXPECT_EQ(blocked & (1ULL << (SIGINT - 1)), 0u);
}

TEST_P(EveryStart, SpawnFailuresGiveNoResult) {
  fake_git("echo should not run");
  const fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  const fs::path empty_bin = dir_ / "empty-bin";
  fs::create_directory(empty_bin);

  struct Case {
    const char* name;
    std::optional<std::string> cwd;
    std::string path;
  };
  const Case cases[] = {
      {"git not on PATH", std::nullopt, empty_bin.string()},
      {"cwd missing", (dir_ / "missing").string(), getenv("PATH")},
      {"cwd is a file", file.string(), getenv("PATH")},
      {"cwd holds a NUL", std::string("a\0b", 3), getenv("PATH")},
  };
  const std::string path = getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("PATH", c.path.c_str(), 1);
    Query query;
    query.argv = {"git"};
    query.cwd = c.cwd;
    Outcome outcome = run(query);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(outcome.ending, Ending::no_result);
    EXPECT_EQ(outcome.out.size(), 0u);
  }
  EXPECT_EQ(run(Query{}).ending, Ending::no_result);  // no argv at all
  EXPECT_TRUE(no_children());
}

// --- output ------------------------------------------------------------------

// --- finding the program ----------------------------------------------------

TEST_P(EveryStart, SearchPathEntriesThatCannotRunAreSkipped) {
  // Before the git that runs: a script without "#!" (the kernel cannot run
  // it), a file without execute permission, a directory named git, a missing
  // directory and an entry that is a file. The one found is started by its
  // path with argv[0] still "git" (bash -c prints its argv[0] as $0).
  auto make_bin = [this](const std::string& name) {
    const fs::path bin = dir_ / name;
    fs::create_directory(bin);
    return bin;
  };
  const fs::path no_shebang = make_bin("no-shebang");
  std::ofstream(no_shebang / "git") << "echo wrong\n";
  fs::permissions(no_shebang / "git", fs::perms::owner_all);
  const fs::path not_executable = make_bin("not-executable");
  std::ofstream(not_executable / "git") << "#!/bin/sh\necho wrong\n";
  fs::permissions(not_executable / "git", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path directory = make_bin("directory");
  fs::create_directory(directory / "git");
  const fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  const fs::path right = make_bin("right");
  fs::create_symlink("/bin/bash", right / "git");

  const std::string search_path = no_shebang.string() + ":" + not_executable.string() + ":" +
                                  directory.string() + ":" + (dir_ / "missing").string() + ":" +
                                  file.string() + ":" + right.string();
  Query query;
  query.argv = {"git", "-c", "echo $0"};
  // Through the PATH of the process, of a given environment, and given apart.
  setenv("PATH", search_path.c_str(), 1);
  Outcome from_process = run(query);
  setenv("PATH", saved_path_.c_str(), 1);
  query.environment = std::vector<std::string>{"PATH=" + search_path};
  Outcome from_environment = run(query);
  query.environment.reset();
  query.search_path = search_path;
  Outcome given = run(query);
  for (const Outcome* outcome : {&from_process, &from_environment, &given}) {
    ASSERT_EQ(outcome->ending, Ending::completed);
    EXPECT_EQ(outcome->out.view(), "git\n");
  }

  // Without one that runs: no result.
  query.search_path =
      no_shebang.string() + ":" + not_executable.string() + ":" + directory.string();
  EXPECT_EQ(run(query).ending, Ending::no_result);
  EXPECT_TRUE(no_children());
}

TEST_P(EveryStart, SearchPathAsTheHostReadsIt) {
  fake_git("echo found");
  const std::string bin = bin_.string();
  // A relative entry is taken from this process's working directory, never
  // from the child's: a git in the directory being read never runs.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere / "bin");
  for (const fs::path& planted : {elsewhere / "git", elsewhere / "bin" / "git"}) {
    std::ofstream(planted) << "#!/bin/sh\necho planted\n";
    fs::permissions(planted, fs::perms::owner_all);
  }
  struct Case {
    const char* name;
    std::optional<std::string> search_path;
    std::optional<std::string> cwd;
    fs::path process_directory;
  };
  const Case cases[] = {
      {"entry with a trailing slash", bin + "/", std::nullopt, dir_},
      {"empty entries around it", "::" + bin + ":", std::nullopt, dir_},
      {"relative entry", "bin", elsewhere.string(), dir_},
      {"dot entry", ".:/nonexistent", elsewhere.string(), bin_},
      {"empty entry", ":/nonexistent", elsewhere.string(), bin_},
  };
  const fs::path initial = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::current_path(c.process_directory);
    Query query;
    query.argv = {"git"};
    query.search_path = c.search_path;
    query.cwd = c.cwd;
    Outcome outcome = run(query);
    fs::current_path(initial);
    ASSERT_EQ(outcome.ending, Ending::completed);
    EXPECT_EQ(outcome.out.view(), "found\n");
  }

  // Without PATH, the default search path finds the system's git.
  unsetenv("PATH");
  Query query;
  query.argv = {"git", "--version"};
  Outcome outcome = run(query);
  setenv("PATH", saved_path_.c_str(), 1);
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.view().substr(0, 12), "git version ");
}

TEST_F(GitQueryTest, GivenEnvironmentIsTheChildsWhole) {
  fake_git(R"(printf '%s|%s\n' "$TARNEL_GIVEN" "${HOME-unset}")");
  Query query;
  query.argv = {"git"};
  query.environment = std::vector<std::string>{"TARNEL_GIVEN=given value", "PATH=" + bin_.string()};
  Outcome outcome = run(query);
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.view(), "given value|unset\n");
}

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
  // A handler without SA_RESTART makes poll() fail with EINTR, as the host's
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

TEST_P(EveryStart, WhatGitStartedDiesWithItOnATimeOutOrAStop) {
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
  const Case cases[] = {
      {"time-out", 300ms, {}, Ending::no_result},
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

TEST_P(EveryStart, ChildLeadsAProcessGroupOfItsOwn) {
  fs::create_symlink("/bin/cat", bin_ / "git");
  const Outcome outcome = run_git({"/proc/self/stat"});
  ASSERT_EQ(outcome.ending, Ending::completed);
  // pid (comm) state ppid pgrp ...
  std::istringstream fields{
      std::string(outcome.out.view().substr(outcome.out.view().rfind(')') + 2))};
  std::string state;
  pid_t parent = 0, group = 0;
  fields >> state >> parent >> group;
  const pid_t pid = std::stoi(std::string(outcome.out.view()));
  EXPECT_EQ(group, pid);
  EXPECT_EQ(parent, getpid());
}

// --- exit status taken by another waiter -------------------------------------

bool deny_pidfd_open();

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

// --- descriptors -------------------------------------------------------------

TEST_P(EveryStart, ChildInheritsOnlyTheStandardStreams) {
  // A descriptor the host left inheritable, which the child must not get.
  const fs::path marker = dir_ / "leak-marker";
  std::ofstream(marker) << "x";
  const int leaked = open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  fs::create_symlink("/bin/ls", bin_ / "git");  // no shell in between
  Outcome outcome = run_git({"-l", "/proc/self/fd"});
  close(leaked);
  ASSERT_EQ(outcome.ending, Ending::completed);

  std::map<int, std::string> targets;  // descriptor -> what it refers to
  std::istringstream lines{std::string(outcome.out.view())};
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto name = line.rfind(' ', arrow - 1);
    targets[std::stoi(line.substr(name + 1, arrow - name - 1))] = line.substr(arrow + 4);
  }
  ASSERT_TRUE(targets.count(1) && targets.count(2)) << outcome.out.view();
  EXPECT_EQ(targets[1].rfind("pipe:", 0), 0u);
  EXPECT_EQ(targets[2].rfind("pipe:", 0), 0u);
  EXPECT_NE(targets[1], targets[2]);
  for (const auto& [fd, target] : targets) {
    if (fd <= 2) continue;
    // Only the listing's own handle on the directory it reads.
    EXPECT_EQ(target.rfind("/proc/", 0), 0u) << fd << " -> " << target;
  }
}

TEST_P(EveryStart, NoDescriptorLeftOpenAfterManyRuns) {
  fake_git("echo x; echo y >&2");
  const std::string path = getenv("PATH");
  const std::string empty_bin = (dir_ / "empty-bin").string();
  fs::create_directory(empty_bin);
  const int before = open_descriptor_count();
  for (int i = 0; i < 200; ++i) {
    Query query;
    query.argv = {"git"};
    switch (i % 4) {
      case 0:
      case 1:
        break;
      case 2:
        query.cwd = (dir_ / "missing").string();
        break;
      case 3:
        setenv("PATH", empty_bin.c_str(), 1);
        break;
    }
    Outcome outcome = run(query);
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(outcome.ending, i % 4 < 2 ? Ending::completed : Ending::no_result) << i;
  }
  // The killing paths too: a time-out and a stop.
  fake_hanging_git();
  EXPECT_EQ(run_git({}, 50ms).ending, Ending::no_result);
  EXPECT_EQ(run_git({}, 60s, [] { return true; }).ending, Ending::interrupted);
  stop_watchdog();
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_TRUE(no_children());
}

// --- without pidfd -----------------------------------------------------------

// A system call a sandbox refuses, and the errno it answers with.
struct Refusal {
  long call;
  int error;
};

// Installs a system-call filter in this process (for good: call it in a
// forked process) that answers each of `refusals` with its errno. A call made
// through another architecture's calling convention is refused too, so that
// no number is taken for another call's.
bool refuse_system_calls(std::initializer_list<Refusal> refusals) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const Refusal& refusal : refusals) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(refusal.call), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | std::uint32_t(refusal.error)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes pidfd_open fail in this process, as on a kernel without it.
bool deny_pidfd_open() {
  return refuse_system_calls({{SYS_pidfd_open, ENOSYS}}) &&
         syscall(SYS_pidfd_open, getpid(), 0) == -1;
}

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

TEST_F(GitQueryTest, SandboxRefusalsStillGiveTheAnswers) {
  // Sandboxes whose filter refuses the call the C library spawns with
  // (clone3), or calls the runner can do without. Each case runs in a forked
  // process, where the filter stays; its exit code says which check failed.
  setenv("PATH", saved_path_.c_str(), 1);
  const fs::path repo = dir_ / "repo";
  fs::create_directory(repo);
  Query init;
  init.argv = {"git", "init", "-q", "-b", "main"};
  init.cwd = repo.string();
  ASSERT_EQ(run(init).ending, Ending::completed);
  const fs::path no_shebang = dir_ / "no-shebang";
  fs::create_directory(no_shebang);
  std::ofstream(no_shebang / "git") << "echo wrong\n";
  fs::permissions(no_shebang / "git", fs::perms::owner_all);
  const std::string search_path = no_shebang.string() + ":" + saved_path_;

  auto checks = [&] {
    Query query;
    query.argv = {"git", "rev-parse", "--show-toplevel"};
    query.cwd = repo.string();
    query.search_path = search_path;  // an unrunnable candidate comes first
    const Outcome top = run(query);
    if (top.ending != Ending::completed || top.exit_status != 0) return 20;
    if (top.out.view() != fs::canonical(repo).string() + "\n") return 21;
    query.argv = {"git", "rev-parse", "--verify", "entire/checkpoints/v1"};
    const Outcome missing = run(query);
    if (missing.ending != Ending::completed || missing.exit_status == 0) return 22;
    query.cwd = (dir_ / "missing").string();
    if (run(query).ending != Ending::no_result) return 23;
    // A descriptor left inheritable is still not the child's.
    const int leaked = fcntl(STDIN_FILENO, F_DUPFD, 50);
    query.argv = {"bash", "-c", "ls /proc/self/fd"};
    query.cwd.reset();
    query.search_path = "/bin";
    const Outcome listing = run(query);
    close(leaked);
    if (leaked < 0 || listing.ending != Ending::completed) return 24;
    if (listing.out.view().find("\n" + std::to_string(leaked) + "\n") != std::string_view::npos)
      return 25;
    return no_children() ? 0 : 26;
  };
  struct Case {
    const char* name;
    std::vector<Refusal> refusals;
  };
  const Case cases[] = {
      {"clone3 refused", {{SYS_clone3, EPERM}}},
      {"clone3 unknown", {{SYS_clone3, ENOSYS}}},
      {"pidfd_open refused", {{SYS_pidfd_open, EPERM}}},
      {"close_range refused", {{SYS_close_range, EPERM}}},
      {"clone3 and close_range refused", {{SYS_clone3, EPERM}, {SYS_close_range, EPERM}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          bool installed = true;
          for (const Refusal& refusal : c.refusals)
            installed = installed && refuse_system_calls({refusal});
          std::_Exit(installed ? checks() : 10);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// --- configuration through the environment ----------------------------------

TEST(AddConfigTest, AppendsAfterTheEntriesGiven) {
  using Env = std::vector<std::string>;
  struct Case {
    const char* name;
    Env before;
    Env after;
  };
  const Case cases[] = {
      {"none given",
       {"HOME=/h"},
       {"HOME=/h", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v", "GIT_CONFIG_COUNT=1"}},
      {"two given, a stale third replaced",
       {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=x.y", "GIT_CONFIG_VALUE_0=1",
        "GIT_CONFIG_KEY_1=x.z", "GIT_CONFIG_VALUE_1=2", "GIT_CONFIG_KEY_2=old.key"},
       {"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=x.y", "GIT_CONFIG_VALUE_0=1",
        "GIT_CONFIG_KEY_1=x.z", "GIT_CONFIG_VALUE_1=2", "GIT_CONFIG_KEY_2=a.b",
        "GIT_CONFIG_VALUE_2=v"}},
      {"empty count is none",
       {"GIT_CONFIG_COUNT="},
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v"}},
      {"settings of an enclosing git -c are joined, last",
       {"GIT_CONFIG_PARAMETERS='x.y'='1'"},
       {"GIT_CONFIG_PARAMETERS='x.y'='1' 'a.b'='v'", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v",
        "GIT_CONFIG_COUNT=1"}},
      {"a setting of an enclosing git -c given without a value",
       {"GIT_CONFIG_PARAMETERS='x.y'="},
       {"GIT_CONFIG_PARAMETERS='x.y'= 'a.b'='v'", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v",
        "GIT_CONFIG_COUNT=1"}},
      {"empty settings of an enclosing git -c",
       {"GIT_CONFIG_PARAMETERS="},
       {"GIT_CONFIG_PARAMETERS='a.b'='v'", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v",
        "GIT_CONFIG_COUNT=1"}},
      {"a longer name is another variable",
       {"GIT_CONFIG_COUNTX=5"},
       {"GIT_CONFIG_COUNTX=5", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v",
        "GIT_CONFIG_COUNT=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.before;
    EXPECT_TRUE(add_config(env, "a.b", "v"));
    EXPECT_EQ(env, c.after);
  }
  // Counts git refuses leave the environment alone.
  for (const char* count : {"x", "2x", "-1", "2147483647", "99999999999999999999999"}) {
    SCOPED_TRACE(count);
    Env env = {std::string("GIT_CONFIG_COUNT=") + count, "GIT_CONFIG_KEY_0=x.y"};
    const Env before = env;
    EXPECT_FALSE(add_config(env, "a.b", "v"));
    EXPECT_EQ(env, before);
  }
}

// --- OutputBuffer ------------------------------------------------------------

TEST(OutputBufferTest, GrowsKeepingItsContent) {
  OutputBuffer buffer;
  std::string expected;
  // Odd-sized pieces across many doublings from the first 64 KiB.
  for (std::size_t i = 0; expected.size() < (std::size_t{8} << 20); ++i) {
    const std::size_t n = 1 + (i * 7919) % 100000;
    ASSERT_TRUE(buffer.reserve_more(n));
    for (std::size_t k = 0; k < n; ++k) buffer.data()[buffer.size() + k] = char('a' + (i + k) % 26);
    expected.append(buffer.data() + buffer.size(), n);
    buffer.commit(n);
  }
  EXPECT_TRUE(buffer.view() == expected);

  buffer.truncate(buffer.size() + 10);  // never grows
  EXPECT_EQ(buffer.size(), expected.size());
  buffer.truncate(3);
  EXPECT_EQ(buffer.view(), expected.substr(0, 3));
  EXPECT_FALSE(buffer.reserve_more(SIZE_MAX));  // refused, buffer intact
  EXPECT_EQ(buffer.view(), expected.substr(0, 3));
  buffer.truncate(0);
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_TRUE(buffer.reserve_more(1));
}

TEST(OutputBufferTest, DroppingTheFrontKeepsTheRestAndTheMemory) {
  OutputBuffer buffer;
  ASSERT_TRUE(buffer.reserve_more(100));
  std::memcpy(buffer.data(), "0123456789", 10);
  buffer.commit(10);
  const char* storage = buffer.data();
  const std::size_t capacity = buffer.size() + buffer.room();

  buffer.drop_front(0);
  EXPECT_EQ(buffer.view(), "0123456789");
  buffer.drop_front(4);
  EXPECT_EQ(buffer.view(), "456789");
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer.size() + buffer.room(), capacity);
  buffer.drop_front(100);  // more than it holds: all of it
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.room(), capacity);
}

TEST(OutputBufferTest, AWindowGrownForALongLineShrinksOnceItIsGone) {
  OutputBuffer buffer;
  const std::size_t line = std::size_t{64} << 20;
  ASSERT_TRUE(buffer.reserve_more(line));
  std::memset(buffer.data(), 'x', line);
  buffer.commit(line);
  ASSERT_GE(buffer.room() + buffer.size(), line);
  buffer.drop_front(line - 10);  // the long line is done; a short tail stays
  EXPECT_EQ(buffer.view(), "xxxxxxxxxx");
  EXPECT_LE(buffer.size() + buffer.room(), std::size_t{4} << 20);
  // Still a working buffer.
  ASSERT_TRUE(buffer.reserve_more(std::size_t{8} << 20));
  std::memset(buffer.data() + buffer.size(), 'y', 5);
  buffer.commit(5);
  EXPECT_EQ(buffer.view(), "xxxxxxxxxxyyyyy");
}

TEST(OutputBufferTest, MovesTransferOwnership) {
  OutputBuffer a;
  ASSERT_TRUE(a.reserve_more(5));
  std::memcpy(a.data(), "hello", 5);
  a.commit(5);
  const char* storage = a.data();

  OutputBuffer b(std::move(a));
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.view(), "hello");
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);

  OutputBuffer c;
  ASSERT_TRUE(c.reserve_more(1));
  c = std::move(b);  // c's own mapping is released, b's taken over
  EXPECT_EQ(c.data(), storage);
  EXPECT_EQ(c.view(), "hello");
  EXPECT_EQ(b.data(), nullptr);
}

}  // namespace
}  // namespace tarnel::git
