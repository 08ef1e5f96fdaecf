#include "interpreter_lock.h"

#include <chrono>

#include <unistd.h>

#include "adapter/git_query.h"

namespace tarnel::binding {

namespace {

// Stops a thread that CPython is ending, for good. Once the interpreter is
// finalizing, CPython 3.13 ends a thread that takes the interpreter lock back
// with pthread_exit, which unwinds the thread's stack like an exception. The
// frames above hold references whose destructors would then run without the
// lock, in an interpreter being torn down, and the query's child would be left
// behind. So the unwind goes no further: the children of this thread's runs are
// killed and reaped, and the thread waits, holding nothing, until the process
// ends (as later CPython versions leave such threads waiting). Called only from
// the handler of the forced unwind: leaving that handler without rethrowing
// would abort the process.
[[noreturn]] void park_ending_thread() noexcept {
  git::kill_children_of_this_thread();
  for (;;) pause();
}

}  // namespace

// PyEval_RestoreThread is C, so the only thing that can leave it is that forced
// unwind, and the handler never ends. (A catch of abi::__forced_unwind by name
// would bind a reference to no object.)
void retake_lock(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    park_ending_thread();
  }
}

void let_other_threads_run() { retake_lock(PyEval_SaveThread()); }

bool Pacer::check() {
  if (PyErr_CheckSignals() < 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ >= switch_interval) {
    let_other_threads_run();
    last_ = std::chrono::steady_clock::now();
  }
  return true;
}

}  // namespace tarnel::binding
