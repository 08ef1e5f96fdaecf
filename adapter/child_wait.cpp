#include "adapter/child_wait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include "adapter/child_registry.h"
#include "adapter/git_query.h"
#include "adapter/output_buffer.h"
#include "adapter/unique_fd.h"

namespace tarnel::git {
namespace {

// A child's output is first left in its pipes: the output of a short run is
// read in one go once the child has ended, which spares a wake-up of the reader
// for each write of the child (on a virtual machine each costs more than the
// read itself). From this long after the start, or at once when no pidfd can
// tell that the child ended, the pipes are served as they fill.
constexpr std::chrono::milliseconds unread_period{5};

// How often the child's state is checked when no pidfd can tell us it ended.
constexpr std::chrono::milliseconds exit_poll_interval{10};

// The most room a read is given once the observer consumes: the window it
// leaves is reused, read after read, so that a large output passes through the
// same few pages (in cache) rather than through fresh ones as large as the pipe.
constexpr std::size_t observed_read_room = std::size_t{128} * 1024;

// Shows the sink's output to its observer and drops what it consumed. While the
// observer keeps up and reads fill all their room (the pipe holds more than a
// read takes), each read gets twice the room of the last, up to the pipe's
// size and observed_read_room; an output that arrives in small pieces keeps
// the small room. As with the stop check, only a std::exception is caught.
PipeState show_to_observer(Sink& sink, bool read_filled) {
  std::size_t consumed;
  try {
    consumed = (*sink.observe)(sink.buffer);
  } catch (const std::bad_alloc&) {
    return PipeState::out_of_memory;
  } catch (const std::exception&) {
    return PipeState::failed;
  }
  if (consumed > 0) {
    sink.buffer.drop_front(consumed);
    const std::size_t most = std::min(sink.pipe_size, observed_read_room);
    if (read_filled) sink.read_room = std::max(sink.read_room, std::min(2 * sink.read_room, most));
  }
  return PipeState::open;
}

// A drain reads what a pipe holds now, but at most this many times, so that a
// writer faster than the reader cannot keep the run from its time-out and its
// stop checks: the pipe is served again after them.
constexpr int reads_per_drain = 16;

// Reads what `fd` holds now (up to the budget) into the sink, showing each
// read to its observer. A read of a pipe takes all it holds up to the room
// given, so one that leaves room over has emptied the pipe: the drain ends
// there, without a read that would only find the pipe empty (or at its end,
// which the next wait reports).
PipeState drain_kept(int fd, Sink& sink) {
  OutputBuffer& buffer = sink.buffer;
  for (int reads = 0; reads < reads_per_drain; ++reads) {
    if (buffer.room() < sink.read_room && !buffer.reserve_more(sink.read_room))
      return PipeState::out_of_memory;
    const std::size_t room = buffer.room();
    const ssize_t n = read(fd, buffer.data() + buffer.size(), room);
    if (n > 0) {
      buffer.commit(static_cast<std::size_t>(n));
      const bool filled = static_cast<std::size_t>(n) == room;
      if (sink.observe != nullptr) {
        const PipeState shown = show_to_observer(sink, filled);
        if (shown != PipeState::open) return shown;
      }
      if (!filled) return PipeState::open;
      continue;
    }
    if (n == 0) return PipeState::at_end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeState::open;
    return PipeState::failed;
  }
  return PipeState::open;
}

// Reads what `fd` holds now, up to a budget as above, and drops it.
PipeState drain_discarded(int fd) noexcept {
  char scratch[4096];
  for (int reads = 0; reads < 16 * reads_per_drain; ++reads) {
    const ssize_t n = read(fd, scratch, sizeof scratch);
    if (n > 0) continue;
    if (n == 0) return PipeState::at_end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeState::open;
    return PipeState::failed;
  }
  return PipeState::open;
}

// Whole milliseconds to wait for, rounded up so that a wait never ends just
// before the moment it waits for.
int poll_timeout(Clock::time_point now, Clock::time_point until) noexcept {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A stop check that throws a std::exception is taken as a request to stop:
// the run cannot report it, and the child must not outlive it. Anything else,
// a forced unwind of the thread among them, is let through (the child is
// killed and reaped on the way out): a catch-all here would swallow an unwind,
// which aborts the process.
bool stop_requested(const StopCheck& should_stop) {
  if (!should_stop) return false;
  try {
    return should_stop();
  } catch (const std::exception&) {
    return true;
  }
}

// A pipe that failed ends the run; exhausted memory says so.
std::optional<Ending> ending_if_a_pipe_failed(PipeState out, PipeState err) noexcept {
  if (out == PipeState::out_of_memory || err == PipeState::out_of_memory)
    return Ending::out_of_memory;
  if (out == PipeState::failed || err == PipeState::failed) return Ending::no_result;
  return std::nullopt;
}

}  // namespace

// The descriptors one wait watches for input, and the slot each took.
class PollSet {
 public:
  int add(int fd) noexcept {
    fds_[count_] = {fd, POLLIN, 0};
    return int(count_++);
  }
  // Whether the wait found the descriptor in `slot` ready (-1: not watched).
  bool ready(int slot) const noexcept { return slot >= 0 && fds_[slot].revents != 0; }
  // Waits until input, the time `until`, or a signal; poll()'s result.
  int wait(Clock::time_point now, Clock::time_point until) noexcept {
    return poll(fds_, count_, poll_timeout(now, until));
  }

 private:
  pollfd fds_[3];  // standard output, standard error, the child's pidfd
  nfds_t count_ = 0;
};

PipeState ChildStreams::drain_out(int fd) { return drain_kept(fd, out_sink_); }

template <class Drain>
PipeState ChildStreams::serve_one(const PollSet& set, int slot, UniqueFd& fd, Drain drain) {
  if (!set.ready(slot)) return PipeState::open;
  const PipeState state = drain(fd.get());
  if (state != PipeState::open) fd.reset();
  return state;
}

std::optional<Ending> ChildStreams::drain_now() {
  const PipeState out = out_.valid() ? drain_out(out_.get()) : PipeState::at_end;
  const PipeState err = err_.valid() ? drain_discarded(err_.get()) : PipeState::at_end;
  return ending_if_a_pipe_failed(out, err);
}

void ChildStreams::watch(PollSet& set, bool reading) noexcept {
  out_slot_ = reading && out_.valid() ? set.add(out_.get()) : -1;
  err_slot_ = reading && err_.valid() ? set.add(err_.get()) : -1;
}

std::optional<Ending> ChildStreams::serve(const PollSet& set) {
  const PipeState out = serve_one(set, out_slot_, out_, [this](int fd) { return drain_out(fd); });
  const PipeState err = serve_one(set, err_slot_, err_, drain_discarded);
  return ending_if_a_pipe_failed(out, err);
}

Schedule Schedule::starting(Clock::time_point start, std::chrono::milliseconds timeout,
                            bool has_pidfd, bool checks_stop) noexcept {
  // Clamped so that adding it to the clock cannot overflow.
  constexpr std::chrono::milliseconds longest_timeout = std::chrono::hours{24 * 365};
  return {start + std::clamp(timeout, std::chrono::milliseconds{0}, longest_timeout),
          has_pidfd ? start + unread_period : start, checks_stop, start + stop_check_interval};
}

Clock::time_point Schedule::wake(Clock::time_point now, bool has_pidfd) const noexcept {
  Clock::time_point wake = deadline;
  if (checks_stop && next_stop_check < wake) wake = next_stop_check;
  if (!has_pidfd && now + exit_poll_interval < wake) wake = now + exit_poll_interval;
  if (now < read_from && read_from < wake) wake = read_from;
  return wake;
}

std::optional<Ending> serve_until_reaped(RunningChild& child, ChildStreams& streams,
                                         Schedule& schedule, const StopCheck& should_stop) {
  for (;;) {
    if (!child.has_pidfd()) child.try_reap();
    if (child.reaped()) return streams.drain_now();

    Clock::time_point now = Clock::now();
    if (now >= schedule.deadline) return Ending::no_result;
    if (schedule.checks_stop && now >= schedule.next_stop_check) {
      if (stop_requested(should_stop)) return Ending::interrupted;
      now = Clock::now();
      schedule.next_stop_check = now + stop_check_interval;
    }

    PollSet set;
    streams.watch(set, now >= schedule.read_from);
    const int pid_slot = child.has_pidfd() ? set.add(child.pidfd()) : -1;
    const int ready = set.wait(now, schedule.wake(now, child.has_pidfd()));
    if (ready < 0) {
      if (errno != EINTR) return Ending::no_result;
      if (stop_requested(should_stop)) return Ending::interrupted;
      continue;
    }
    if (ready == 0) continue;
    if (const std::optional<Ending> failed = streams.serve(set)) return failed;
    if (set.ready(pid_slot)) child.try_reap();
  }
}

Outcome outcome_of_reaped_child(const RunningChild& child, Outcome outcome) noexcept {
  switch (child.state()) {
    case ChildState::exited:
      outcome.ending = Ending::completed;
      outcome.exit_status = child.exit_status();
      return outcome;
    case ChildState::lost:
      // Another waiter reaped it and the kernel kept no status: how it ended
      // is unknown, and taking it for success would turn failures into
      // answers.
    case ChildState::running:  // not reached: the child has been reaped
    case ChildState::killed:   // by kill_children_of_this_thread() from a callback
      break;
  }
  return outcome_without_output(Ending::no_result);
}

Outcome outcome_without_output(Ending ending) noexcept {
  Outcome outcome;
  outcome.ending = ending;
  return outcome;
}

}  // namespace tarnel::git
