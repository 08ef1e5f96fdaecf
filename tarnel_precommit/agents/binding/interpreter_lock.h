// Giving the interpreter lock up and taking it back, for a thread that
// CPython may be ending meanwhile, and the pacing of long native work that
// holds the lock.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>

namespace tarnel::binding {

// Takes the interpreter lock back after a wait (the thread state that
// PyEval_SaveThread gave); never returns to a thread that CPython is ending.
void retake_lock(PyThreadState* state);

// Releases the interpreter lock and takes it back, so that threads waiting for
// it get their turn during long native work, as they would in CPython's own
// eval loop. A thread that CPython is ending does not come back.
void let_other_threads_run();

// Keeps a long scan responsive while it holds the interpreter lock: every so
// many steps (lines, or found names) it runs pending signal handlers, so that
// Ctrl-C is answered promptly, and once CPython's default switch interval has
// passed it lets waiting threads take the lock, as the eval loop would.
class Pacer {
 public:
  Pacer() : last_(std::chrono::steady_clock::now()) {}
  // False with an exception set when a signal handler raised.
  bool step() { return ++count_ % check_interval != 0 || check(); }

 private:
  // Runs the signal handlers and, when the interval has passed, hands the lock over.
  bool check();

  static constexpr std::uint64_t check_interval = 1024;
  static constexpr std::chrono::milliseconds switch_interval{5};
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace tarnel::binding
