// The module body, run once into the module object by its exec step.
#pragma once

#include <Python.h>

#include "module_state.h"

namespace tarnel::binding {

// Binds the module's names in order, each after the one before it succeeded,
// and fills the module's `state` on the way. False with an exception set.
bool run_body(PyObject* module, ModuleState& state);

}  // namespace tarnel::binding
