// Starting a program by fork and exec, where the spawn cannot be used.
#pragma once

#include <csignal>

namespace tarnel::git {

// Everything a forked child needs, made before the fork: the child only makes
// system calls that are safe after a fork in a process with threads.
struct ForkPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: stay in the parent's directory
  int out_fd = -1;
  int err_fd = -1;
  int report_fd = -1;  // where the child writes the errno of a failed chdir or exec
  int descriptor_limit = 0;
  unsigned withheld = 0;  // see Fallback
  sigset_t mask;          // the signal mask to give the program
};

// Starts the program at `path` by a fork, as the caller's `subprocess.run`
// does where it does not spawn; -1 (errno set) when it cannot be
// started, the child that failed having been reaped.
pid_t fork_program(const char* path, ForkPlan plan) noexcept;

// The highest descriptor the fork path closes one by one, when it must.
int descriptor_limit() noexcept;

}  // namespace tarnel::git
