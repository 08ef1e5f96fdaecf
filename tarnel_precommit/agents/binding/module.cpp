// The module tarnel_precommit.agents.entire as CPython loads it: its
// definition, the create and exec steps, and the state it owns.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "adapter/git_query.h"

#include "module_body.h"
#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

namespace {

// What loading needs to know across the process: the module loads into one
// interpreter per process and is made once there. These are the only values
// outside the module's own state: they must be known before a module object
// exists (to refuse a second interpreter, and to hand back the module already
// made). The module stays alive for the rest of the process.
std::atomic<std::int64_t> loaded_interpreter{-1};
PyObject* loaded_module = nullptr;
ModuleState* loaded_state = nullptr;  // where that module's state lies

bool same_interpreter() {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return false;
  std::int64_t expected = -1;
  if (loaded_interpreter.compare_exchange_strong(expected, current) || expected == current)
    return true;
  PyErr_SetString(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one "
                  "interpreter per process.");
  return false;
}

PyObject* create_module(PyObject* module_spec, PyModuleDef*) {
  if (!same_interpreter()) return nullptr;
  if (loaded_module != nullptr) return Py_NewRef(loaded_module);
  Ref name = Ref::steal(PyObject_GetAttrString(module_spec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

// The module's state lies in the block CPython gave the module when its body
// ran, and stays there. When the create step hands back that module again (a
// new import of it, or importlib's module_from_spec), CPython drops its
// pointer to that block and later gives the module a new, zeroed one. Moving
// the state into it would free the block under calls that other threads are
// making meanwhile (they hold the state while they wait on git), so the
// module's state is always found through `loaded_state`.
ModuleState* state_block(PyObject* module) {
  if (module == loaded_module) return loaded_state;
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// At the very end of the interpreter's life, the git children that threads
// still wait on (daemon threads CPython no longer runs) are killed, and any a
// thread starts afterwards dies as it starts: none outlives the interpreter.
void end_git_children() {
  git::refuse_new_children();
  git::kill_running_children();
}

// Registers end_git_children once per process (exec steps run with the
// interpreter lock held). Best effort: CPython keeps a fixed number of such
// hooks, and the module works without one; only a child left by a daemon
// thread could then outlive the process.
void register_exit_hook() {
  static bool registered = false;
  if (registered) return;
  registered = Py_AtExit(end_git_children) == 0;
}

int exec_module(PyObject* module) {
  if (loaded_module != nullptr) {
    if (loaded_module != module) {
      PyErr_SetString(
          PyExc_RuntimeError,
          "Module 'entire' has already been imported. Re-initialisation is not supported.");
      return -1;
    }
    return 0;
  }
  loaded_module = Py_NewRef(module);
  loaded_state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (!run_body(module, *loaded_state)) {
    clear_state(*loaded_state);
    loaded_state = nullptr;
    Py_CLEAR(loaded_module);
    return -1;
  }
  register_exit_hook();
  return 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = state_block(module);
  return state != nullptr ? traverse_state(*state, visit, arg) : 0;
}

int clear_module(PyObject* module) {
  ModuleState* state = state_block(module);
  if (state != nullptr) clear_state(*state);
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Declared as supported by every interpreter, even one with its own lock,
    // so that CPython's generic refusal never answers first: every
    // interpreter reaches the create step, which refuses all but the first
    // with the module's own ImportError.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "entire",
    "EntireAdapter: reads normalized telemetry from Entire CLI's checkpoint data.",
    sizeof(ModuleState),
    nullptr,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

ModuleState* state_of(PyObject* module) {
  ModuleState* state = module != nullptr ? state_block(module) : nullptr;
  if (state == nullptr || !state->ready) {
    PyErr_SetString(PyExc_RuntimeError, "the module's state is gone: it is being torn down");
    return nullptr;
  }
  return state;
}

}  // namespace tarnel::binding

PyMODINIT_FUNC PyInit_entire(void) { return PyModuleDef_Init(&tarnel::binding::module_def); }
