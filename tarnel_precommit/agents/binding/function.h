// The module's own function type: a callable that binds like a Python function
// (a descriptor), carries the usual function attributes, checks its arguments
// with the module's exact messages, and gives inspect the real signature.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

// The exact-type check a parameter gets before any work is done.
enum class ArgCheck { none, exact_str, exact_list };

struct Param {
  const char* name;
  const char* annotation;  // stored annotation text; nullptr for `self`
  ArgCheck check;
};

// Implementation of one callable: receives the state of the module it belongs
// to and the checked arguments in parameter order (`self` first for instance
// methods). Returns a new reference, or nullptr with a Python exception set.
using Impl = PyObject* (*)(ModuleState& state, PyObject* const* args);

inline constexpr std::size_t max_params = 3;

struct FunctionDef {
  const char* name;
  const char* qualname;
  const char* doc;                // nullptr: no docstring
  std::span<const Param> params;  // in order; their count is the arity
  const char* return_annotation;
  Impl impl;
  // The tail of the RecursionError message when calls of it nest too deep
  // (" in <name>", as CPython words its own).
  const char* recursion_where;

  int nparams() const { return int(params.size()); }
};

// Creates the function type (a heap type) for `module`.
Ref make_function_type(PyObject* module);

// A new function object of the module's function type running `def`. Like a
// function defined in the module it holds the module (CPython's m_self of a
// built-in function), whose state the implementation receives and whose
// namespace is its __globals__; `module_name` is its __module__.
Ref make_function(PyObject* module, const FunctionDef* def, PyObject* module_name);

}  // namespace tarnel::binding
