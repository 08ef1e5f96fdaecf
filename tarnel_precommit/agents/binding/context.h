// The run-time context every callable of the module shares: the module's
// namespace and the host facilities as they were bound at import, so that a
// call can tell whether a test suite has replaced one of them.
#pragma once

#include <Python.h>

namespace tarnel::binding {

struct Context {
  PyObject_HEAD
  PyObject* globals;                // the module's dict
  PyObject* json_loads;             // json.loads as bound at import
  PyObject* subprocess_run;         // subprocess.run as bound at import
  PyObject* read_transcript_lines;  // the adapter's own step functions, for
  PyObject* parse_transcript;       // telling when a subclass replaced them
};

inline Context* as_context(PyObject* p) { return reinterpret_cast<Context*>(p); }

// Creates the context type (a heap type). Returns a new reference.
PyObject* make_context_type();

// A new, empty context of `type` for the module namespace `globals`.
PyObject* make_context(PyObject* type, PyObject* globals);

// The module global `name` (falling back to the builtins as a name lookup
// does), as a new reference; NameError when it is missing.
PyObject* lookup_global(Context* ctx, const char* name);

// `<module>.<attr>` for the module global `module` as it stands now (a test
// suite may have replaced either), as a new reference.
PyObject* lookup_facility(Context* ctx, const char* module, const char* attr);

}  // namespace tarnel::binding
