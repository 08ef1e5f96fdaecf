// Starting a child: what it is given (arguments, environment, working
// directory, standard input, signals, descriptors, process group), how the
// program is found on the search path, and the fork that stands in for the
// spawn (every test runs once for each way of starting a child).

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "adapter/git_query.h"
#include "adapter/tests/child_process_fixture.h"
#include "adapter/tests/system_call_filter.h"

namespace tarnel::git {
namespace {

class EveryStart : public EveryStartTest {};
TARNEL_ON_EVERY_START(EveryStart);

// --- how the child is started ----------------------------------------------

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
  // CPython ignores SIGPIPE; an ignored signal would stay ignored across exec.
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

TEST_F(GitQueryTest, GivenEnvironmentIsTheChildsWhole) {
  fake_git(R"(printf '%s|%s\n' "$TARNEL_GIVEN" "${HOME-unset}")");
  Query query;
  query.argv = {"git"};
  query.environment = std::vector<std::string>{"TARNEL_GIVEN=given value", "PATH=" + bin_.string()};
  Outcome outcome = run(query);
  ASSERT_EQ(outcome.ending, Ending::completed);
  EXPECT_EQ(outcome.out.view(), "given value|unset\n");
}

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

TEST_P(EveryStart, SearchPathAsSubprocessRunReadsIt) {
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

// --- the child's process group ------------------------------------------------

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

// --- descriptors -------------------------------------------------------------

TEST_P(EveryStart, ChildInheritsOnlyTheStandardStreams) {
  // A descriptor this process left inheritable, which the child must not get.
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

// --- sandboxes ---------------------------------------------------------------

TEST_F(GitQueryTest, SandboxRefusalsStillGiveTheAnswers) {
  // Sandboxes whose filter refuses the call the C library spawns with
  // (clone3), or calls the runner can do without. Each case runs in a forked
  // process, where the filter stays; its exit code says which check failed.
  const fs::path repo = real_repository();
  ASSERT_FALSE(repo.empty());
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

}  // namespace
}  // namespace tarnel::git
