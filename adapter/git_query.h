// One run of `git` as a short-lived child process: spawned from PATH without a
// shell, both output streams drained while waiting, bounded by a time-out,
// killed and reaped when the time-out passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The runner's interface: what a run is given and what it gives back, with the
// parts a caller uses beside it.
#include "adapter/child_registry.h"   // IWYU pragma: export
#include "adapter/git_environment.h"  // IWYU pragma: export
#include "adapter/output_buffer.h"    // IWYU pragma: export

namespace tarnel::git {

// How a run ended.
enum class Ending {
  completed,      // the child ended; exit_status tells how
  no_result,      // the time-out passed, the child could not be started or served, or
                  // another waiter reaped it and its exit status is lost
  interrupted,    // the stop check asked to stop; the child was killed and reaped
  out_of_memory,  // an output buffer could not grow, or the observer threw
                  // std::bad_alloc; the child was killed and reaped
};

struct Outcome {
  Ending ending = Ending::no_result;
  // The exit code when the child exited, minus the signal number when a signal
  // ended it (as the caller's `subprocess.run` reports it).
  int exit_status = 0;
  // The standard output: all of it, or what the observer left unconsumed.
  // Standard error is drained while the child runs (so that it never blocks on
  // a full pipe) and dropped.
  OutputBuffer out;
};

// Sees a run's standard output after each read and returns how many bytes at
// its front it is done with (see Query::on_output).
using OutputObserver = std::function<std::size_t(const OutputBuffer& out)>;

struct Query {
  // argv[0] ("git") is looked up on the search path, unless it holds a '/'.
  std::vector<std::string> argv;
  std::optional<std::string> cwd;  // working directory; nullopt: the caller's
  // The child's environment, "NAME=value" each. nullopt: this process's, read
  // as run() starts (no other thread may change it while run() starts).
  std::optional<std::vector<std::string>> environment;
  // Where argv[0] is looked up, ':'-separated like PATH. nullopt: the PATH of
  // the child's environment, or default_search_path when it has none.
  std::optional<std::string> search_path;
  std::chrono::milliseconds timeout{5000};
  // Called after each read of standard output with the output kept so far, so
  // that a caller can work on it while the child still writes. It returns how
  // many bytes at the front it is done with; those are dropped before the next
  // read, so a consumer that keeps up holds only a window of the output (one
  // read of up to the pipe's size plus what it left). Returning 0 keeps
  // everything. The buffer may move when it grows and its bytes move when the
  // front is dropped: an observer keeps offsets into the kept output, never
  // pointers. An observer that throws std::bad_alloc ends the run as
  // Ending::out_of_memory, another std::exception as Ending::no_result;
  // anything else leaves run() (see there).
  OutputObserver on_output;
};

// Where a bare program name is looked up when there is no PATH (CPython's
// `os.defpath`).
inline constexpr std::string_view default_search_path = "/bin:/usr/bin";

// Called while the child runs: after a wait was interrupted by a signal and at
// least every `stop_check_interval`. Returning true, or throwing a
// std::exception, kills and reaps the child and ends the run as
// Ending::interrupted.
using StopCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds stop_check_interval{100};

// Runs one query. The program is found as the caller's `subprocess.run`
// finds it: each entry of the search path in order, `entry/argv[0]` (a
// relative entry taken from `cwd`), skipping each that cannot be executed (a
// missing file, a directory, a file without execute permission, a script
// without a "#!" line); it is started by that path, with argv[0] unchanged.
// None that runs gives no result. The child gets the environment (this
// process's, or the one given) and standard input, runs in `cwd`, writes its
// standard output and standard error to pipes of its own, and inherits no
// other descriptor. Every child it starts is reaped. It throws only what a
// callback throws that is no std::exception, a forced unwind of the thread
// among them, and kills and reaps the child on the way out; thread
// cancellation is held off while it runs. The output of a run that ends within a few milliseconds
// is read after the child has ended; a longer run's output is read as it comes.
Outcome run(const Query& query, const StopCheck& should_stop = {});

}  // namespace tarnel::git
