// Where the time of one git query goes. For a few real git commands in a
// repository made here, it times, interleaved and over many runs:
//
//   null    posix_spawnp + waitpid, standard output and error to /dev/null
//           (what bench/run.py calls the git floor);
//   pipes   the same with two pipes, both drained with poll + read, then waitpid;
//   at exit the same with two pipes read only after waitpid (no wake-up before the
//           exit; safe here only because every output fits in a pipe);
//   run     git::run, the adapter's own runner;
//   observe git::run with an observer on standard output that does nothing.
//
// For each it reports the median wall time and the median CPU time of the
// child (user + system, from the kernel's accounting of reaped children), so
// that what git itself spends differently with a pipe is told apart from what
// the parent spends.
//
// Built by hand, not part of the tests:
//   c++ -O2 -std=c++20 -Wall -Wextra -I. bench/spawn_bench.cpp adapter/git_query.cpp
//       -o /tmp/spawn_bench
//   /tmp/spawn_bench [runs]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ratio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adapter/git_query.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
  double wall_us;
  double child_cpu_us;
};

double child_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "spawn_bench: %s failed: %s\n", what, std::strerror(errno));
    std::exit(1);
  }
}

void wait_for(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) != pid) must(errno == EINTR, "waitpid");
  must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "git");
}

void run_null(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args = c_argv(argv);
  pid_t pid;
  must(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0, "spawn");
  posix_spawn_file_actions_destroy(&actions);
  wait_for(pid);
}

// Starts `argv` with its stdout and stderr on pipes of their own; the read ends
// go to out and err.
pid_t spawn_with_pipes(const std::vector<std::string>& argv, int& out, int& err) {
  int out_pipe[2], err_pipe[2];
  must(pipe2(out_pipe, O_CLOEXEC) == 0 && pipe2(err_pipe, O_CLOEXEC) == 0, "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args = c_argv(argv);
  pid_t pid;
  must(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0, "spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out = out_pipe[0];
  err = err_pipe[0];
  return pid;
}

void run_pipes(const std::vector<std::string>& argv) {
  int out_fd, err_fd;
  const pid_t pid = spawn_with_pipes(argv, out_fd, err_fd);
  static char buffer[256 * 1024];
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      must(errno == EINTR, "poll");
      continue;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) continue;
      must(n == 0 || errno == EINTR, "read");
      if (n == 0) {
        close(p.fd);
        p.fd = -1;
        --open_count;
      }
    }
  }
  wait_for(pid);
}

void run_pipes_at_exit(const std::vector<std::string>& argv) {
  int out_fd, err_fd;
  const pid_t pid = spawn_with_pipes(argv, out_fd, err_fd);
  wait_for(pid);
  static char buffer[64 * 1024];
  for (const int fd : {out_fd, err_fd}) {
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }
}

void run_native(const std::vector<std::string>& argv, bool observed) {
  tarnel::git::Query query;
  query.argv = argv;
  std::size_t seen = 0;
  if (observed)
    query.on_output = [&seen](const tarnel::git::OutputBuffer& out) {
      seen = out.size();
      return std::size_t{0};
    };
  const tarnel::git::Outcome outcome = tarnel::git::run(query);
  must(outcome.ending == tarnel::git::Ending::completed && outcome.exit_status == 0, "git::run");
}

struct Variant {
  const char* name;
  std::function<void(const std::vector<std::string>&)> run;
};

Sample time_one(const Variant& variant, const std::vector<std::string>& argv) {
  const double cpu_before = child_cpu_us();
  const Clock::time_point start = Clock::now();
  variant.run(argv);
  const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return {wall, child_cpu_us() - cpu_before};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void shell(const std::string& command) { must(std::system(command.c_str()) == 0, command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 400;
  std::string templ = (fs::temp_directory_path() / "spawn-bench-XXXXXX").string();
  must(mkdtemp(templ.data()) != nullptr, "mkdtemp");
  const fs::path dir = templ;
  must(chdir(dir.c_str()) == 0, "chdir");
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);

  // A repository whose checkpoint branch holds a small document and a 40 KiB file.
  {
    std::ofstream("small.json")
        << "{\"session_id\": \"abc\", \"token_usage\": {\"input_tokens\": 1}}\n";
    std::ofstream big("transcript.jsonl");
    for (int i = 0; big.tellp() < 40 * 1024; ++i)
      big << "{\"type\":\"user\",\"message\":{\"content\":\"line " << i
          << " of the transcript\"}}\n";
  }
  shell(
      "git init -q -b main . && git -c user.name=b -c user.email=b@x commit -q --allow-empty -m c "
      "&&"
      " git add small.json transcript.jsonl &&"
      " git -c user.name=b -c user.email=b@x commit -q -m files &&"
      " git branch entire/checkpoints/v1");

  const std::vector<std::vector<std::string>> commands = {
      {"git", "rev-parse", "--verify", "entire/checkpoints/v1"},
      {"git", "show", "entire/checkpoints/v1:small.json"},
      {"git", "show", "entire/checkpoints/v1:transcript.jsonl"},
      {"git", "log", "-1", "--format=%(trailers:key=Entire-Checkpoint,valueonly)", "HEAD"},
  };
  const std::vector<Variant> variants = {
      {"null", run_null},
      {"pipes", run_pipes},
      {"at exit", run_pipes_at_exit},
      {"run", [](const auto& a) { run_native(a, false); }},
      {"observe", [](const auto& a) { run_native(a, true); }},
  };

  std::printf("%d runs per variant, interleaved; medians in microseconds\n", runs);
  for (const auto& command : commands) {
    std::string shown;
    for (const std::string& arg : command) shown += (shown.empty() ? "" : " ") + arg;
    std::vector<std::vector<double>> wall(variants.size()), cpu(variants.size());
    for (int warm = 0; warm < 20; ++warm)
      for (const Variant& v : variants) v.run(command);
    for (int r = 0; r < runs; ++r) {
      for (std::size_t k = 0; k < variants.size(); ++k) {
        const std::size_t i = (k + std::size_t(r)) % variants.size();
        const Sample s = time_one(variants[i], command);
        wall[i].push_back(s.wall_us);
        cpu[i].push_back(s.child_cpu_us);
      }
    }
    std::printf("\n%s\n  %-8s %9s %9s %12s %12s\n", shown.c_str(), "", "wall", "child cpu",
                "wall - null", "cpu - null");
    const double wall_null = median(wall[0]), cpu_null = median(cpu[0]);
    for (std::size_t i = 0; i < variants.size(); ++i) {
      const double w = median(wall[i]), c = median(cpu[i]);
      std::printf("  %-8s %9.1f %9.1f %12.1f %12.1f\n", variants[i].name, w, c, w - wall_null,
                  c - cpu_null);
    }
  }
  fs::remove_all(dir);
  return 0;
}
