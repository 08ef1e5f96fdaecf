// The agent session id of a commit, from its checkpoint's metadata.
#include <Python.h>

#include "callables.h"
#include "host_calls.h"
#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

namespace {

// The document and its session id, for a commit's checkpoint id. Kept out of
// line: the frame that stays on the stack while the first step runs (and may
// call back into the adapter) holds only what that step needs.
[[gnu::noinline]] PyObject* session_id_of_checkpoint(const ModuleState& state, PyObject* self,
                                                     PyObject* checkpoint_id, PyObject* repo_root) {
  const Names& n = state.names;
  Ref document = call_step(self, n.read_checkpoint_metadata, checkpoint_id, repo_root);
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

}  // namespace

PyObject* get_agent_session_id_for_commit(ModuleState& state, PyObject* const* args) {
  Ref checkpoint_id = call_step(args[0], state.names.get_checkpoint_id, args[1], args[2]);
  if (!checkpoint_id) return nullptr;
  const int has_id = truth(checkpoint_id);
  if (has_id < 0) return nullptr;
  if (has_id == 0) Py_RETURN_NONE;
  return session_id_of_checkpoint(state, args[0], checkpoint_id.get(), args[2]);
}

}  // namespace tarnel::binding
