#include "adapter/fork_exec.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adapter/child_spawn.h"
#include "adapter/runner_platform.h"
#include "adapter/unique_fd.h"

namespace tarnel::git {
namespace {

// A program-visible stream: `fd` onto `target`, close-on-exec cleared when it
// is already there.
bool put_stream(int fd, int target) noexcept {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

bool close_range_from(unsigned first, unsigned last, const ForkPlan& plan) noexcept {
  if ((plan.withheld & unsigned(Fallback::no_close_range)) != 0) return false;
  return first > last || platform::close_range(first, last) == 0;
}

// A directory entry as getdents64 gives it.
struct LinuxDirent {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Closes what /proc/self/fd lists above the standard streams, but `keep`
// (Linux only).
bool close_listed(int keep, const ForkPlan& plan) noexcept {
  if (!platform::linux_kernel || (plan.withheld & unsigned(Fallback::no_proc_fd)) != 0)
    return false;
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = platform::directory_entries(dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent*>(entries + at);
      at += entry->reclen;
      int fd = 0;
      const char* digit = entry->name;
      if (*digit < '0' || *digit > '9') continue;
      for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
      if (fd > STDERR_FILENO && fd != keep && fd != dir) close(fd);
    }
  }
  close(dir);
  return true;
}

// The child inherits only its standard streams and the report pipe, which
// closes at exec: whatever this process left open without close-on-exec is
// closed, by close_range, else from the list in /proc, else one by one up to
// the descriptor limit (the only way on a Mac).
void close_other_descriptors(const ForkPlan& plan) noexcept {
  const auto keep = unsigned(plan.report_fd);
  if (close_range_from(STDERR_FILENO + 1, keep - 1, plan) && close_range_from(keep + 1, ~0U, plan))
    return;
  if (close_listed(plan.report_fd, plan)) return;
  for (int fd = STDERR_FILENO + 1; fd < plan.descriptor_limit; ++fd)
    if (fd != plan.report_fd) close(fd);
}

// Signals the child must not see handled before exec: what the parent handles
// (its handlers are not for the child), and SIGPIPE and SIGXFSZ, which
// CPython ignores and the program gets at their defaults (an ignored
// disposition survives exec). Other ignored signals stay ignored, as with a
// spawn.
void default_signals() noexcept {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;  // one the C library keeps
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0
                             ? current.sa_sigaction != nullptr
                             : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (!handled && sig != SIGPIPE && sig != SIGXFSZ) continue;
    struct sigaction to_default = {};
    to_default.sa_handler = SIG_DFL;
    sigemptyset(&to_default.sa_mask);
    sigaction(sig, &to_default, nullptr);
  }
}

[[noreturn]] void report_and_exit(const ForkPlan& plan) noexcept {
  const int error = errno;
  ssize_t written;
  do {
    written = write(plan.report_fd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  _exit(127);
}

// The forked child, all signals blocked on entry: it becomes the program or
// reports why not.
[[noreturn]] void become_program(const char* path, const ForkPlan& plan) noexcept {
  default_signals();
  if (setpgid(0, 0) != 0) report_and_exit(plan);
  if (!put_stream(plan.out_fd, STDOUT_FILENO) || !put_stream(plan.err_fd, STDERR_FILENO))
    report_and_exit(plan);
  close_other_descriptors(plan);
  if (plan.cwd != nullptr && chdir(plan.cwd) != 0) report_and_exit(plan);
  sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  execve(path, plan.argv, plan.envp);
  report_and_exit(plan);
}
}  // namespace

pid_t fork_program(const char* path, ForkPlan plan) noexcept {
  int fds[2];
  if (!open_cloexec_pipe(fds)) return -1;
  const UniqueFd report_read_end(fds[0]);
  UniqueFd report_write_end(fds[1]);
  plan.report_fd = report_write_end.get();

  // No handler of the parent may run in the child before its signals are
  // reset; the mask the thread had is the program's.
  sigset_t all;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &plan.mask) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) become_program(path, plan);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  report_write_end.reset();
  if (pid < 0) {
    errno = fork_error;
    return -1;
  }

  int child_error = 0;
  ssize_t n;
  do {
    n = read(report_read_end.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the report pipe closed at exec
  // Failed, or the read did: either way the child ends without running.
  if (n < 0) kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = n == sizeof child_error ? child_error : EIO;
  return -1;
}

int descriptor_limit() noexcept {
  constexpr rlim_t most = rlim_t{1} << 20;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > most)
    return int(most);
  return int(limit.rlim_cur);
}

}  // namespace tarnel::git
