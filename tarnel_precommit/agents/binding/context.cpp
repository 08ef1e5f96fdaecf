/*
 * Defines the garbage-collected host object that carries the module's dict and four callable
 * slots, and resolves names through it. make_context_type has to run first, since make_context
 * allocates from the type it returns and fills in only the globals. lookup_global reads the dict
 * anew on each call, so a replaced global takes effect at once, and lookup_facility builds on it
 * to fetch an attribute.
 */
#include "context.h"

#include "ref.h"

namespace tarnel::binding {

namespace {

int context_traverse(PyObject* self, visitproc visit, void* arg) {
  Context* ctx = as_context(self);
  // Instances of a heap type own a reference to it, so the collector must see that one too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(ctx->globals);
  Py_VISIT(ctx->json_loads);
  Py_VISIT(ctx->subprocess_run);
  Py_VISIT(ctx->read_transcript_lines);
  Py_VISIT(ctx->parse_transcript);
  return 0;
}

int context_clear(PyObject* self) {
  Context* ctx = as_context(self);
  Py_CLEAR(ctx->globals);
  Py_CLEAR(ctx->json_loads);
  Py_CLEAR(ctx->subprocess_run);
  Py_CLEAR(ctx->read_transcript_lines);
  Py_CLEAR(ctx->parse_transcript);
  return 0;
}

void context_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first so that the collector cannot visit half-cleared fields. The type is
  // released last because tp_free is read from it.
  PyObject_GC_UnTrack(self);
  context_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot context_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(context_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(context_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
    {0, nullptr},
};

PyType_Spec context_spec = {
    "tarnel_precommit.agents.entire.context",
    sizeof(Context),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    context_slots,
};

}  // namespace

PyObject* make_context_type() { return PyType_FromSpec(&context_spec); }

PyObject* make_context(PyObject* type, PyObject* globals) {
  Context* ctx = PyObject_GC_New(Context, reinterpret_cast<PyTypeObject*>(type));
  if (ctx == nullptr) return nullptr;
  ctx->globals = Py_NewRef(globals);
  // PyObject_GC_New leaves these fields uninitialized; they must be null before tracking lets the
  // collector traverse them.
  ctx->json_loads = nullptr;
  ctx->subprocess_run = nullptr;
  ctx->read_transcript_lines = nullptr;
  ctx->parse_transcript = nullptr;
  PyObject_GC_Track(ctx);
  return reinterpret_cast<PyObject*>(ctx);
}

PyObject* lookup_global(Context* ctx, const char* name) {
  PyObject* value = nullptr;
  // The result is 1 when found, 0 when missing and -1 on error, where `value` is null; only 0 goes
  // on to the builtins.
  if (PyDict_GetItemStringRef(ctx->globals, name, &value) != 0) return value;  // found, or error
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins != nullptr && PyDict_GetItemStringRef(builtins, name, &value) != 0) return value;
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return nullptr;
}

PyObject* lookup_facility(Context* ctx, const char* module, const char* attr) {
  Ref holder = Ref::steal(lookup_global(ctx, module));
  if (!holder) return nullptr;
  return PyObject_GetAttrString(holder.get(), attr);
}

}  // namespace tarnel::binding
