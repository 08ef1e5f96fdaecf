#include "adapter/git_query.h"

#include <cstddef>
#include <optional>
#include <utility>

#include <pthread.h>

#include "adapter/child_registry.h"
#include "adapter/child_spawn.h"
#include "adapter/child_wait.h"

namespace tarnel::git {
namespace {

// Holds off thread cancellation while a run lasts. The waits, reads and closes
// here are cancellation points, and a cancellation acted on inside a noexcept
// function or a destructor ends the process; a pending one is acted on at the
// next cancellation point after the run.
class CancellationHeldOff {
 public:
  CancellationHeldOff() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  CancellationHeldOff(const CancellationHeldOff&) = delete;
  CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;
  ~CancellationHeldOff() { pthread_setcancelstate(previous_, nullptr); }

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};
}  // namespace

Outcome run(const Query& query, const StopCheck& should_stop) {
  const CancellationHeldOff held_off;
  SpawnLock spawn_lock;  // from the pipes' making until the child has started
  Pipe out_pipe, err_pipe;
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe))
    return outcome_without_output(Ending::no_result);
  const int out_pipe_size = enlarge_output_pipe(out_pipe);

  const Clock::time_point start = Clock::now();
  const pid_t pid = spawn(query, out_pipe, err_pipe);
  spawn_lock.release();
  if (pid < 0) return outcome_without_output(Ending::no_result);
  // From here on the child is killed and reaped however run() is left.
  RunningChild child(pid);
  // Only the child writes now: without these closed, the pipes would never
  // reach end of file.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  Outcome outcome;
  Sink out_sink{outcome.out};
  if (query.on_output) out_sink.observe = &query.on_output;
  if (out_pipe_size > 0) out_sink.pipe_size = std::size_t(out_pipe_size);
  ChildStreams streams(std::move(out_pipe.read_end), std::move(err_pipe.read_end), out_sink);
  Schedule schedule =
      Schedule::starting(start, query.timeout, child.has_pidfd(), bool(should_stop));

  if (const std::optional<Ending> early =
          serve_until_reaped(child, streams, schedule, should_stop)) {
    child.kill_and_reap();
    return outcome_without_output(*early);
  }
  return outcome_of_reaped_child(child, std::move(outcome));
}

}  // namespace tarnel::git
