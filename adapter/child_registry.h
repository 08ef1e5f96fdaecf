// The children that runs are waiting on: each from its start until it is
// reaped, and the process-wide registry that kills them at the end of the
// process, for a thread that is being ended, and forgets them in a fork.
#pragma once

#include <csignal>

#include <pthread.h>

#include "adapter/unique_fd.h"

namespace tarnel::git {

// Sends SIGKILL to every child that a run in any thread of the process is
// waiting on. Safe to call from an exit hook: it takes one short lock and makes
// no allocation. The runs themselves reap their children.
void kill_running_children() noexcept;

// From now on, a child is killed as soon as it starts (its run then ends as it
// does for a killed child). For the end of the process, with
// kill_running_children(), so that no child started later outlives it.
void refuse_new_children() noexcept;

// Kills and reaps the children of the runs the calling thread is inside, for a
// thread that is being ended in a callback and will never return to its runs.
void kill_children_of_this_thread() noexcept;

// Where a child is in its life, as its run knows it.
enum class ChildState {
  running,
  exited,  // reaped, with its exit status
  lost,    // gone, and its exit status with it: another waiter reaped it
  killed,  // killed and reaped by kill_and_reap()
};

// A started child, from its start until it is reaped, and the process-wide
// registry of such children: the end of the process kills them all, and a
// thread that is being ended kills its own.
//
// A child leaves the registry before it is reaped, because once reaped its pid
// may name another process, and so also before its pidfd is closed. The
// registry is plain data that is never destroyed: daemon threads can still run
// queries while the process's static objects are torn down.
class RunningChild {
 public:
  // Opens the child's pidfd (where the runner uses pidfds and the kernel gives
  // one) and lists it.
  explicit RunningChild(pid_t pid) noexcept;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  // However the run is left, by a return or an exception, the child is killed
  // and reaped.
  ~RunningChild() { kill_and_reap(); }

  ChildState state() const noexcept { return state_; }
  bool reaped() const noexcept { return state_ != ChildState::running; }
  // The exit code, or minus the signal number, once the state is `exited`.
  int exit_status() const noexcept { return exit_status_; }
  bool has_pidfd() const noexcept { return pidfd_.valid(); }
  int pidfd() const noexcept { return pidfd_.get(); }

  // Reaps the child if it has ended. When another waiter reaped it first (the
  // process ignores SIGCHLD, or a thread waits for any child), its status is
  // taken from what the kernel kept for the pidfd, or is lost.
  void try_reap() noexcept;

  // Kills the child and waits until it is gone (nothing once it is reaped).
  void kill_and_reap() noexcept;

  // See kill_running_children() and kill_children_of_this_thread().
  static void kill_all() noexcept;
  static void kill_and_reap_own() noexcept;
  static void refuse_new() noexcept;

  // In a process forked from this one, the listed children are the parent's:
  // the fork's copy of the registry forgets them (never waits on, kills or
  // unlists them), and its lock, which another thread may have held at the
  // fork, starts anew. Registered once, with the first child.
  static void forget_after_fork() noexcept;

 private:
  // The mutex is taken only for list updates and signal sends, never around a
  // wait.
  class Lock {
   public:
    Lock() noexcept { pthread_mutex_lock(&mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { pthread_mutex_unlock(&mutex_); }
  };

  void send_kill() const noexcept;
  void leave() noexcept;
  // Waits on exactly this child: through the pidfd where there is one, so that
  // a pid reaped by someone else and taken over can never be waited on.
  int wait_for(siginfo_t& info, int options) const noexcept;

  pid_t pid_;
  UniqueFd pidfd_;
  pthread_t thread_;
  ChildState state_ = ChildState::running;
  int exit_status_ = 0;
  bool listed_ = false;
  RunningChild* prev_ = nullptr;
  RunningChild* next_ = nullptr;

  static pthread_mutex_t mutex_;
  static RunningChild* first_;
  static bool refusing_;
};

}  // namespace tarnel::git
