/*
 * Calls whatever `loads` the module's global `json` holds at the moment and sorts the outcome into
 * a value, undecodable text or an error to pass on.
 */
#include "host_calls.h"

#include <utility>

#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

int decode_json(const ModuleState& state, PyObject* text, Ref& out) {
  const Names& n = state.names;
  Ref loads = lookup_facility(state, n.json, n.loads);
  if (!loads) return -1;
  out = Ref::steal(PyObject_CallOneArg(loads.get(), text));
  if (out) return 1;
  if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_RecursionError)) {
    PyErr_Clear();
    return 0;
  }
  // Taken out of the thread state first, because the lookup below may run Python code, which must
  // not start with an exception pending.
  Ref raised = take_raised();
  Ref error_type = lookup_facility(state, n.json, n.JSONDecodeError);
  if (error_type && PyErr_GivenExceptionMatches(raised.get(), error_type.get())) return 0;
  if (!error_type) PyErr_Clear();
  raise_again(std::move(raised));
  return -1;
}

}  // namespace tarnel::binding
