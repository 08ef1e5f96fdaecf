// Starting a child: its pipes, the search for the program on the search path,
// and the spawn, or the fork that stands in for it.
#pragma once

#include <sys/types.h>

#include "adapter/git_query.h"
#include "adapter/runner_platform.h"
#include "adapter/unique_fd.h"

namespace tarnel::git {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Held by a run from the making of its pipes until its child has started,
// where a pipe cannot be made close-on-exec in the call that makes it
// (platform::atomic_cloexec_pipes): a run then never starts a child while
// another run's pipe end is not close-on-exec yet. Where it can, the lock
// does nothing.
class SpawnLock {
 public:
  SpawnLock() noexcept {
    if constexpr (!platform::atomic_cloexec_pipes) take();
  }
  SpawnLock(const SpawnLock&) = delete;
  SpawnLock& operator=(const SpawnLock&) = delete;
  ~SpawnLock() { release(); }
  // Lets the lock go before the end of the scope.
  void release() noexcept {
    if constexpr (!platform::atomic_cloexec_pipes) give_back();
  }

 private:
  void take() noexcept;
  void give_back() noexcept;
  bool held_ = false;
};

// A pipe whose ends are close-on-exec: made so by pipe2() where there is one,
// else by fcntl() under the SpawnLock that the caller holds. true when made.
bool open_cloexec_pipe(int fds[2]) noexcept;

// A pipe whose ends are close-on-exec (see open_cloexec_pipe()) and whose read
// end does not block.
bool make_pipe(Pipe& pipe) noexcept;

// Makes the standard output pipe large (best effort: the pipe works as well at
// its default size). Its size, or 0 or less when it cannot be told.
int enlarge_output_pipe(const Pipe& out) noexcept;

// Starts the child of `query`, found as run() finds it, with `out` and `err`
// as its standard output and standard error; -1 when it cannot be started.
pid_t spawn(const Query& query, const Pipe& out, const Pipe& err) noexcept;

// For the tests: each way of starting a child that stands in for a missing or
// refused facility, made to run where the facility is there. The program is
// normally spawned; it is forked where the C library lacks a spawn file action
// that the run needs (closefrom, or chdir for a run with a working directory)
// or where the spawn is refused (EPERM or ENOSYS), and the forked child closes
// the descriptors it must not keep by close_range, else from /proc/self/fd,
// else one by one.
enum class Fallback : unsigned {
  no_posix_spawn = 1U << 0,   // every spawn fails as a sandbox's refusal would
  no_addclosefrom = 1U << 1,  // the C library lacks the closefrom file action
  no_addchdir = 1U << 2,      // the C library lacks the chdir file action
  no_close_range = 1U << 3,   // the forked child cannot use close_range
  no_proc_fd = 1U << 4,       // the forked child cannot list /proc/self/fd
};
// Makes the facilities in `fallbacks` (Fallback values or-ed together; 0 for
// none) unavailable to the runs that start from now on, in every thread.
void withhold(unsigned fallbacks) noexcept;

}  // namespace tarnel::git
