#include "adapter/child_registry.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "adapter/runner_platform.h"
#include "adapter/unique_fd.h"

namespace tarnel::git {
namespace {

// waitid()'s P_PIDFD, which the C library's headers may lack.
constexpr auto wait_by_pidfd = static_cast<idtype_t>(3);

// The exit code, or minus the signal number for a death by signal.
int exit_status_of(const siginfo_t& info) noexcept {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;  // CLD_KILLED or CLD_DUMPED
}

// The same from a wait status word.
int exit_status_of_wait_status(int status) noexcept {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -WTERMSIG(status);
}

// What the kernel keeps of a process's end for the holders of a pidfd once the
// process has been reaped, by whoever reaped it (Linux 6.15 and later), in the
// layout of the structure's first version. Only the mask and the exit code
// are used.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroup_id;
  std::uint32_t ids[11];   // pid, tgid, ppid, then the real, effective, saved and fs ids
  std::int32_t exit_code;  // a wait status word
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t pidfd_info_exit = std::uint64_t{1} << 3;

// The exit status of a process that another waiter reaped, when the kernel
// kept it for `pidfd`. That waiter may still be releasing the process when our
// wait finds it gone, and the status is kept only at the end of the release;
// until then the kernel answers without it, or with ESRCH. So it is asked for
// again for a few milliseconds.
std::optional<int> kept_exit_status(int pidfd) noexcept {
  constexpr int attempts = 40;
  constexpr timespec pause_between{0, 250'000};
  for (int attempt = 0; attempt < attempts; ++attempt) {
    PidfdInfo info{};
    info.mask = pidfd_info_exit;
    if (ioctl(pidfd, pidfd_get_info, &info) == 0) {
      if ((info.mask & pidfd_info_exit) != 0) return exit_status_of_wait_status(info.exit_code);
    } else if (errno != ESRCH) {
      return std::nullopt;  // a kernel that keeps nothing
    }
    nanosleep(&pause_between, nullptr);
  }
  return std::nullopt;
}

}  // namespace

pthread_mutex_t RunningChild::mutex_ = PTHREAD_MUTEX_INITIALIZER;
RunningChild* RunningChild::first_ = nullptr;
bool RunningChild::refusing_ = false;

RunningChild::RunningChild(pid_t pid) noexcept : pid_(pid), thread_(pthread_self()) {
  static pthread_once_t fork_handler = PTHREAD_ONCE_INIT;
  pthread_once(&fork_handler, [] { pthread_atfork(nullptr, nullptr, forget_after_fork); });
  // Without pidfds (platform::has_pidfd), the child is waited for by its pid,
  // which stays its own until it is reaped.
  const int pidfd = platform::has_pidfd ? platform::pidfd_open(pid) : -1;
  if (pidfd >= 0) {
    pidfd_ = UniqueFd(pidfd);
    // Another waiter may have reaped the child before the pidfd was opened, and
    // the pid gone to another process: a pidfd that is not this process's
    // child is dropped.
    siginfo_t info = {};
    if (waitid(wait_by_pidfd, id_t(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD) {
      pidfd_ = UniqueFd();
      state_ = ChildState::lost;
      return;
    }
  } else if (platform::has_pidfd && errno == ESRCH) {
    // Already reaped by another waiter: its pid may name another process by
    // now, so it is neither listed nor waited for.
    state_ = ChildState::lost;
    return;
  }
  const Lock lock;
  next_ = first_;
  if (first_ != nullptr) first_->prev_ = this;
  first_ = this;
  listed_ = true;
  // Started after the process's end began: it must not outlive the process.
  if (refusing_) send_kill();
}

void RunningChild::send_kill() const noexcept {
  // The child's process group first, with what git started in it. The group
  // is named by the child's pid, which cannot go to another process while
  // the child is still this process's, running or not yet reaped; once
  // another waiter has reaped it, the group is left alone.
  siginfo_t info;
  if (wait_for(info, WNOHANG | WNOWAIT) == 0) kill(-pid_, SIGKILL);
  // Without a pidfd the pid is still this child's: it has not been reaped.
  if (pidfd_.valid()) {
    platform::pidfd_send_signal(pidfd_.get(), SIGKILL);
  } else {
    kill(pid_, SIGKILL);
  }
}

void RunningChild::leave() noexcept {
  const Lock lock;
  if (!listed_) return;
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (first_ == this) first_ = next_;
  prev_ = next_ = nullptr;
  listed_ = false;
}

int RunningChild::wait_for(siginfo_t& info, int options) const noexcept {
  bool by_pidfd = pidfd_.valid();
  for (;;) {
    info = {};
    const int r = by_pidfd ? waitid(wait_by_pidfd, id_t(pidfd_.get()), &info, WEXITED | options)
                           : waitid(P_PID, id_t(pid_), &info, WEXITED | options);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    // A kernel that has pidfds but cannot wait on one: waiting by pid is the
    // best there is.
    if (errno == EINVAL && by_pidfd) {
      by_pidfd = false;
      continue;
    }
    return r;
  }
}

void RunningChild::try_reap() noexcept {
  if (reaped()) return;
  siginfo_t info;
  // A look first, leaving the child a zombie, so that it leaves the registry
  // while its pid is still its own.
  if (wait_for(info, WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) return;
  leave();
  if (wait_for(info, 0) == 0) {
    exit_status_ = exit_status_of(info);
    state_ = ChildState::exited;
    return;
  }
  const std::optional<int> kept = pidfd_.valid() ? kept_exit_status(pidfd_.get()) : std::nullopt;
  if (!kept) {
    state_ = ChildState::lost;
    return;
  }
  exit_status_ = *kept;
  state_ = ChildState::exited;
}

void RunningChild::kill_and_reap() noexcept {
  if (reaped()) return;
  send_kill();
  leave();
  state_ = ChildState::killed;
  siginfo_t info;
  wait_for(info, 0);
}

void RunningChild::kill_all() noexcept {
  const Lock lock;
  for (const RunningChild* child = first_; child != nullptr; child = child->next_)
    child->send_kill();
}

void RunningChild::refuse_new() noexcept {
  const Lock lock;
  refusing_ = true;
}

void RunningChild::forget_after_fork() noexcept {
  for (RunningChild* child = first_; child != nullptr; child = child->next_) {
    child->listed_ = false;
    child->state_ = ChildState::lost;
  }
  first_ = nullptr;
  refusing_ = false;
  pthread_mutex_init(&mutex_, nullptr);
}

void RunningChild::kill_and_reap_own() noexcept {
  const pthread_t self = pthread_self();
  for (;;) {
    RunningChild* own = nullptr;
    {
      const Lock lock;
      for (RunningChild* child = first_; child != nullptr && own == nullptr; child = child->next_)
        if (pthread_equal(child->thread_, self)) own = child;
    }
    if (own == nullptr) return;
    own->kill_and_reap();  // which takes it off the list
  }
}

void kill_running_children() noexcept { RunningChild::kill_all(); }

void refuse_new_children() noexcept { RunningChild::refuse_new(); }

void kill_children_of_this_thread() noexcept { RunningChild::kill_and_reap_own(); }

}  // namespace tarnel::git
