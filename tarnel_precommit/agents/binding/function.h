// The module's own function type: a callable that binds like a Python function
// (a descriptor), carries the usual function attributes, checks its arguments
// with the module's exact messages, and gives inspect the real signature.
#pragma once

#include <Python.h>

namespace tarnel::binding {

// The exact-type check a parameter gets before any work is done.
enum class ArgCheck { none, exact_str, exact_list };

struct Param {
  const char* name;
  const char* annotation;  // stored annotation text; nullptr for `self`
  ArgCheck check;
};

// Implementation of one callable: receives the shared run-time context and the
// checked arguments in parameter order (`self` first for instance methods).
// Returns a new reference, or nullptr with a host exception set.
using Impl = PyObject* (*)(PyObject* context, PyObject* const* args);

inline constexpr int max_params = 3;

struct FunctionDef {
  const char* name;
  const char* qualname;
  const char* doc;  // nullptr: no docstring
  const Param* params;
  int nparams;
  const char* return_annotation;
  Impl impl;
};

// Creates the function type (a heap type). Returns a new reference.
PyObject* make_function_type();

// A new function object of `type` running `def`, with `context` passed to the
// implementation and `globals` as its __globals__. Returns a new reference.
PyObject* make_function(PyObject* type, const FunctionDef* def, PyObject* context,
                        PyObject* globals, PyObject* module_name);

}  // namespace tarnel::binding
