// Git queries from the binding: converts arguments and the repository root by
// CPython's path rules, runs the native query with the interpreter lock
// released (letting signal handlers run while it waits), decodes text output,
// and calls the caller's `subprocess.run` instead, with the same arguments, once
// it has replaced the original.
#pragma once

#include <Python.h>

#include <chrono>
#include <span>

#include "adapter/git_query.h"

#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

enum class OutputMode { bytes, text };

// How one query ended, as the call sites see it.
struct GitResult {
  bool completed = false;  // false: no result (time-out, start failure, undecodable output)
  int exit_status = 0;     // the native runner's exit status
  Ref returncode;          // a replaced subprocess.run's `returncode`
  Ref stdout_text;         // text mode: the decoded stdout with line ends as "\n"
};

// Runs `git` with `argv` (Python objects, the first one "git") in `repo_root`.
// Returns false with a Python exception set for what must reach the caller: an
// argument or root that CPython's path rules refuse, a signal handler that raised
// while waiting, memory exhausted while the query ran (MemoryError), or an
// exception from a replaced subprocess.run other than its time-out and OSError.
bool run_git(const ModuleState& state, std::span<PyObject* const> argv, PyObject* repo_root,
             OutputMode mode, std::chrono::seconds timeout, GitResult& result);

// 1 when a completed query exited with status 0, 0 when not, -1 on error.
int exited_zero(const GitResult& result);

// Whether queries run natively: subprocess.run is still the object bound at
// import. Returns -1 on error.
int runs_natively(const ModuleState& state);

// Whether text capture decodes as UTF-8 (CPython's UTF-8 mode, or a locale
// encoding that the codec registry takes for UTF-8 under any of its names).
// Returns -1 on error.
int text_is_utf8(const ModuleState& state);

// Runs a query natively and hands back the raw outcome (for callers that read
// the output bytes themselves). `on_output`, when set, sees the standard output
// as it arrives, with the interpreter lock released: it must not touch Python
// objects. It returns how many bytes at the front it is done with, which are
// dropped (see git::Query::on_output); outcome.out then holds what it left.
// Same error rules as run_git.
bool run_git_raw(const ModuleState& state, std::span<PyObject* const> argv, PyObject* repo_root,
                 std::chrono::seconds timeout, git::Outcome& outcome,
                 git::OutputObserver on_output = {});

}  // namespace tarnel::binding
