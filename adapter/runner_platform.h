// What the system under the runner offers, in one place: constexpr facts that
// the runner's files test with `if constexpr`, and thin wrappers over the
// calls that only some systems have. Where a call is missing, its wrapper
// fails with ENOSYS (a null result for a mapping), so a caller's code stays
// the same on every system and the facts only choose which path runs.
//
// Two runners are built from the same files:
// - the Linux runner (the default on Linux): pidfds, pipe2(), pipe sizes,
//   mremap() and the spawn's closefrom file action;
// - the portable runner (Apple, and Linux when built with
//   TARNEL_PORTABLE_RUNNER): plain pipe() made close-on-exec under a lock, the
//   wait that polls the child's state, and copied mappings. On Linux it uses
//   what Apple uses, except that Apple's spawn closes the descriptors it is not
//   told to pass on (POSIX_SPAWN_CLOEXEC_DEFAULT), where the portable build on
//   Linux closes them as the Linux runner does (the closefrom file action, or
//   the forked child's own closing).
#pragma once

#include <cerrno>
#include <cstddef>

#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__linux__) && !defined(TARNEL_PORTABLE_RUNNER)
#define TARNEL_LINUX_RUNNER 1
#include <fcntl.h>
#else
#define TARNEL_LINUX_RUNNER 0
#endif

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

namespace tarnel::git::platform {

// What the wrapper of a call the system lacks does with its arguments: fails
// with ENOSYS.
template <class... Arguments>
int unavailable(const Arguments&...) noexcept {
  errno = ENOSYS;
  return -1;
}

// The Linux runner's calls: pidfds, pipe2(), pipe sizes, mremap().
inline constexpr bool linux_runner = TARNEL_LINUX_RUNNER != 0;
// Children are waited for through a pidfd, where the kernel gives one.
inline constexpr bool has_pidfd = linux_runner;
// A pipe can be made close-on-exec in the call that makes it; without that,
// our own starts take a lock while their pipes are made (see SpawnLock).
inline constexpr bool atomic_cloexec_pipes = linux_runner;
// A pipe's size can be set.
inline constexpr bool resizable_pipes = linux_runner;
// A mapping can grow by moving its pages rather than copying its bytes.
inline constexpr bool remappable_memory = linux_runner;
// The kernel is Linux, whatever runner is built: the forked child may close
// descriptors with close_range() and from the list in /proc/self/fd.
#if defined(__linux__)
inline constexpr bool linux_kernel = true;
#else
inline constexpr bool linux_kernel = false;
#endif
// Apple's spawn closes every descriptor its file actions do not name
// (POSIX_SPAWN_CLOEXEC_DEFAULT), and can pass one on as it is
// (posix_spawn_file_actions_addinherit_np).
#if defined(__APPLE__)
inline constexpr bool spawn_closes_by_default = true;
inline constexpr short spawn_close_by_default_flag = POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
inline constexpr bool spawn_closes_by_default = false;
inline constexpr short spawn_close_by_default_flag = 0;
#endif

// The environment of this process. A shared library on Apple has no `environ`
// of its own: the program's is reached through _NSGetEnviron().
inline char** process_environment() noexcept {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

// Passes descriptor `fd` on to the child as it is (Apple only: the other
// systems' spawn passes on every descriptor that is not close-on-exec).
inline int add_inherit(posix_spawn_file_actions_t* actions, int fd) noexcept {
#if defined(__APPLE__)
  return posix_spawn_file_actions_addinherit_np(actions, fd);
#else
  unavailable(actions, fd);
  return ENOSYS;
#endif
}

// pipe2(fds, O_CLOEXEC).
inline int pipe_cloexec(int fds[2]) noexcept {
#if TARNEL_LINUX_RUNNER
  return pipe2(fds, O_CLOEXEC);
#else
  return unavailable(fds);
#endif
}

// Sets the size of the pipe of `fd`; the size it has, or -1.
inline int set_pipe_size(int fd, int size) noexcept {
#if TARNEL_LINUX_RUNNER
  return fcntl(fd, F_SETPIPE_SZ, size);
#else
  return unavailable(fd, size);
#endif
}

// The size of the pipe of `fd`, or -1.
inline int pipe_size(int fd) noexcept {
#if TARNEL_LINUX_RUNNER
  return fcntl(fd, F_GETPIPE_SZ);
#else
  return unavailable(fd);
#endif
}

// A pidfd for child `pid`, or -1.
inline int pidfd_open(pid_t pid) noexcept {
#if TARNEL_LINUX_RUNNER
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  return unavailable(pid);
#endif
}

// Sends `signal` to the process of `pidfd`; 0, or -1.
inline int pidfd_send_signal(int pidfd, int signal) noexcept {
#if TARNEL_LINUX_RUNNER
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
  return unavailable(pidfd, signal);
#endif
}

// mremap(): the mapping at `old` resized to `size` bytes, moved when
// `may_move`; MAP_FAILED when it cannot be.
inline void* remap(void* old, std::size_t old_size, std::size_t size, bool may_move) noexcept {
#if TARNEL_LINUX_RUNNER
  return mremap(old, old_size, size, may_move ? MREMAP_MAYMOVE : 0);
#else
  unavailable(old, old_size, size, may_move);
  return MAP_FAILED;
#endif
}

// close_range(first, last, 0) on Linux; 0, or -1.
inline int close_range(unsigned first, unsigned last) noexcept {
#if defined(__linux__) && defined(SYS_close_range)
  return static_cast<int>(syscall(SYS_close_range, first, last, 0));
#else
  return unavailable(first, last);
#endif
}

// getdents64() on Linux: the directory entries of `dir` read into `buffer`;
// the bytes read, 0 at the end, or -1.
inline long directory_entries(int dir, char* buffer, std::size_t size) noexcept {
#if defined(__linux__)
  return syscall(SYS_getdents64, dir, buffer, size);
#else
  return unavailable(dir, buffer, size);
#endif
}

}  // namespace tarnel::git::platform
