// The agent session id of a commit, from its checkpoint's metadata.
#include <Python.h>

#include "callables.h"
#include "host_calls.h"
#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

PyObject* get_agent_session_id_for_commit(ModuleState& state, PyObject* const* args) {
  const Names& n = state.names;
  PyObject* self = args[0];
  Ref checkpoint_id = call_step(self, n.get_checkpoint_id, args[1], args[2]);
  if (!checkpoint_id) return nullptr;
  const int has_id = truth(checkpoint_id);
  if (has_id < 0) return nullptr;
  if (has_id == 0) Py_RETURN_NONE;
  Ref document = call_step(self, n.read_checkpoint_metadata, checkpoint_id.get(), args[2]);
  if (!document) return nullptr;
  const int has_document = truth(document);
  if (has_document < 0) return nullptr;
  if (has_document == 0 || !PyDict_Check(document.get())) Py_RETURN_NONE;
  Ref session_id = get_key(state, document.get(), n.session_id);
  if (!session_id) return nullptr;
  if (!PyUnicode_Check(session_id.get())) Py_RETURN_NONE;
  Ref stripped = call_method(session_id.get(), n.strip);
  if (!stripped) return nullptr;
  const int nonblank = truth(stripped);
  if (nonblank < 0) return nullptr;
  if (nonblank == 0) Py_RETURN_NONE;
  return session_id.release();
}

}  // namespace tarnel::binding
