// Waiting for a started child: the moments a run wakes for, the drains of its
// pipes while it runs, and the outcome once it has been reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "adapter/child_registry.h"
#include "adapter/git_query.h"
#include "adapter/output_buffer.h"
#include "adapter/unique_fd.h"

namespace tarnel::git {

using Clock = std::chrono::steady_clock;

// Room made before a read of kept output; a read takes all the room there is.
constexpr std::size_t least_read_room = std::size_t{16} * 1024;

enum class PipeState { open, at_end, failed, out_of_memory };

// Where the standard output goes, and who sees it.
struct Sink {
  OutputBuffer& buffer;
  const OutputObserver* observe = nullptr;  // set when the query has an observer
  // Room made before each read. It grows while the observer consumes and reads
  // fill it (up to the pipe's size, at most 128 KiB), so that the window a read
  // leaves is reused rather than grown.
  std::size_t read_room = least_read_room;
  std::size_t pipe_size = least_read_room;
};

class PollSet;

// The read ends of the child's standard output (kept in a sink) and standard
// error (read and dropped), until each reaches its end.
class ChildStreams {
 public:
  ChildStreams(UniqueFd out, UniqueFd err, Sink& out_sink) noexcept
      : out_(std::move(out)), err_(std::move(err)), out_sink_(out_sink) {}

  // Reads what the pipes hold now, without waiting for their end. An ending
  // when a pipe failed.
  std::optional<Ending> drain_now();

  // Adds the open pipes to the next wait, when `reading`.
  void watch(PollSet& set, bool reading) noexcept;

  // Serves the pipes the wait found ready. An ending when a pipe failed.
  std::optional<Ending> serve(const PollSet& set);

 private:
  PipeState drain_out(int fd);

  // Drains a ready pipe; one that reached its end or failed is closed.
  template <class Drain>
  static PipeState serve_one(const PollSet& set, int slot, UniqueFd& fd, Drain drain);

  UniqueFd out_, err_;
  Sink& out_sink_;
  int out_slot_ = -1, err_slot_ = -1;
};

// The moments a run waits for while its child has not been reaped.
struct Schedule {
  Clock::time_point deadline;   // the time-out passes
  Clock::time_point read_from;  // the pipes are served from here on
  bool checks_stop = false;
  Clock::time_point next_stop_check;

  static Schedule starting(Clock::time_point start, std::chrono::milliseconds timeout,
                           bool has_pidfd, bool checks_stop) noexcept;

  // When the next wait must end, seen at `now`.
  Clock::time_point wake(Clock::time_point now, bool has_pidfd) const noexcept;
};

// Serves the child's pipes until it is reaped, then reads what they still hold.
// All that the child wrote is in the pipes by then. Whatever may still hold
// their write ends (a background process of its own, or a process CPython
// forked meanwhile) is not the child, so their end is not waited for. An
// ending when the run ends early: the time-out passed, the stop check asked to
// stop, or a wait or a pipe failed.
std::optional<Ending> serve_until_reaped(RunningChild& child, ChildStreams& streams,
                                         Schedule& schedule, const StopCheck& should_stop);

// The outcome of a run whose child has been reaped, with the output read.
Outcome outcome_of_reaped_child(const RunningChild& child, Outcome outcome) noexcept;

// The outcome of a run that ended as `ending`, with no output.
Outcome outcome_without_output(Ending ending) noexcept;

}  // namespace tarnel::git
