// The implementations behind the module's callables, in the order the module
// binds them. Each receives the module's state and its checked arguments
// (`self` first for instance methods) and returns a new reference, or nullptr
// with a Python exception set.
#pragma once

#include <Python.h>

#include "module_state.h"

namespace tarnel::binding {

PyObject* is_available(ModuleState& state, PyObject* const* args);
PyObject* get_agent_session_id_for_commit(ModuleState& state, PyObject* const* args);
PyObject* get_telemetry_for_commit(ModuleState& state, PyObject* const* args);
PyObject* get_checkpoint_id(ModuleState& state, PyObject* const* args);
PyObject* read_checkpoint_metadata(ModuleState& state, PyObject* const* args);
PyObject* read_transcript_lines(ModuleState& state, PyObject* const* args);
PyObject* parse_transcript(ModuleState& state, PyObject* const* args);
PyObject* safe_float(ModuleState& state, PyObject* const* args);
PyObject* safe_str(ModuleState& state, PyObject* const* args);

}  // namespace tarnel::binding
