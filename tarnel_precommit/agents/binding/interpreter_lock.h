// Giving the interpreter lock up and taking it back, for a thread that the
// host may be ending meanwhile.
#pragma once

#include <Python.h>

namespace tarnel::binding {

// Takes the interpreter lock back after a wait (the thread state that
// PyEval_SaveThread gave); never returns to a thread that the host is ending.
void retake_lock(PyThreadState* state);

// Releases the interpreter lock and takes it back, so that threads waiting for
// it get their turn during long native work, as they would in the host's own
// loop. A thread that the host is ending does not come back.
void let_other_threads_run();

}  // namespace tarnel::binding
