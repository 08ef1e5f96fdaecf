#include "function.h"

#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>

#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

namespace {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;  // the call entry CPython takes (PEP 590)
  const FunctionDef* def;
  PyObject* owner;        // the module: its state and its namespace (__globals__)
  PyObject* name;         // __name__
  PyObject* qualname;     // __qualname__
  PyObject* module;       // __module__
  PyObject* doc;          // __doc__
  PyObject* annotations;  // __annotations__
};
// __dict__ and the weak reference list are kept by CPython (managed).

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// The arity error, worded for a callable with exactly `expected` parameters.
void raise_arity(const FunctionDef& def, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               def.name, "exactly", Py_ssize_t(def.nparams()), def.nparams() == 1 ? "" : "s",
               given);
}

bool names_param(PyObject* key, const Param& param) {
  return PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, param.name) == 1;
}

// Index of the parameter named by `key`, or -1.
int param_index(const FunctionDef& def, PyObject* key) {
  for (int i = 0; i < def.nparams(); ++i) {
    if (names_param(key, def.params[i])) return i;
  }
  return -1;
}

// Position in `kwnames` of the keyword naming `param`, or -1.
Py_ssize_t keyword_position(PyObject* kwnames, const Param& param) {
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    if (names_param(PyTuple_GET_ITEM(kwnames, k), param)) return k;
  }
  return -1;
}

// Attaches a note to the exception being raised.
void add_note(PyObject* note) {
  Ref raised = take_raised();
  Ref name = Ref::steal(PyUnicode_InternFromString("add_note"));
  if (!name) return;  // that failure replaces the original error
  Ref result = Ref::steal(PyObject_CallMethodOneArg(raised.get(), name.get(), note));
  if (!result) return;
  raise_again(std::move(raised));
}

bool check_type(const Param& param, PyObject* value) {
  PyTypeObject* expected = nullptr;
  switch (param.check) {
    case ArgCheck::none:
      return true;
    case ArgCheck::exact_str:
      expected = &PyUnicode_Type;
      break;
    case ArgCheck::exact_list:
      expected = &PyList_Type;
      break;
  }
  if (Py_IS_TYPE(value, expected)) return true;
  Ref given_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (!given_name) return false;
  const char* given = PyUnicode_AsUTF8(given_name.get());
  if (given == nullptr) return false;
  Ref note;
  if (PyObject_TypeCheck(value, expected)) {
    note =
        Ref::steal(PyUnicode_FromFormat("Subclasses of built-in types are refused: pass an exact "
                                        "%s, not an instance of a subclass.",
                                        expected->tp_name));
    if (!note) return false;
  }
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param.name,
               expected->tp_name, given);
  if (note) add_note(note.get());
  return false;
}

// Fills `values` from a vector call's arguments (CPython has checked that the
// keywords are text), in the order the checks are made: too many positional
// arguments; a parameter left unfilled after keywords; keywords that name a
// positional parameter again, or none at all.
bool parse_arguments(const FunctionDef& def, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** values) {
  if (nargs > def.nparams()) {
    raise_arity(def, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
  const Py_ssize_t nkwargs = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (nkwargs == 0) {
    if (nargs != def.nparams()) {
      raise_arity(def, nargs);
      return false;
    }
    return true;
  }
  PyObject* const* keyword_values = args + nargs;
  Py_ssize_t unused = nkwargs;
  for (int i = int(nargs); i < def.nparams(); ++i) {
    const Py_ssize_t at = keyword_position(kwnames, def.params[i]);
    if (at < 0) {
      raise_arity(def, i);
      return false;
    }
    values[i] = keyword_values[at];
    --unused;
  }
  if (unused == 0) return true;
  for (Py_ssize_t k = 0; k < nkwargs; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {  // only a C caller that breaks the protocol gets here
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return false;
    }
    const int index = param_index(def, key);
    if (index >= nargs) continue;
    if (index >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def.name,
                   key);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name, key);
    }
    return false;
  }
  return true;
}

// The arguments of a vector call, parsed and checked, in parameter order.
// Kept out of line so that the frame of a call that re-enters stays small.
[[gnu::noinline]] bool take_arguments(const FunctionDef& def, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames, PyObject** values) {
  if (!parse_arguments(def, args, PyVectorcall_NARGS(nargsf), kwnames, values)) return false;
  for (int i = 0; i < def.nparams(); ++i) {
    if (!check_type(def.params[i], values[i])) return false;
  }
  return true;
}

// Native memory that runs out is MemoryError, as CPython's own allocations
// report it. Nothing else is caught here: an unwind that ends the
// thread must pass.
PyObject* run_impl(const FunctionDef& def, ModuleState& state, PyObject* const* values) {
  try {
    return def.impl(state, values);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  }
}

// Every callable can be reached again from the Python code it calls (a
// subclass's step, a replaced facility, a value's own methods). Each call
// passes CPython's check on nested native calls (Py_EnterRecursiveCall), as
// its own native calls do, and the frames that stay on the stack while Python code runs are
// kept small, so that a nesting too deep ends with RecursionError before the
// stack runs out, also on a thread with a small stack.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  FunctionObject* fn = as_function(self);
  const FunctionDef& def = *fn->def;
  PyObject* values[max_params] = {};
  if (!take_arguments(def, args, nargsf, kwnames, values)) return nullptr;
  ModuleState* state = state_of(fn->owner);
  if (state == nullptr) return nullptr;
  if (Py_EnterRecursiveCall(def.recursion_where) != 0) return nullptr;
  PyObject* result = run_impl(def, *state, values);
  Py_LeaveRecursiveCall();
  return result;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* fn = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn->owner);
  Py_VISIT(fn->name);
  Py_VISIT(fn->qualname);
  Py_VISIT(fn->module);
  Py_VISIT(fn->doc);
  Py_VISIT(fn->annotations);
  return PyObject_VisitManagedDict(self, visit, arg);
}

// Breaks reference cycles. The name and qualified name are strings, which hold
// no references, so they stay (repr and the getters never see them missing);
// every field that is cleared reads as a Python function's does once cleared.
int function_clear(PyObject* self) {
  FunctionObject* fn = as_function(self);
  Py_CLEAR(fn->owner);
  Py_CLEAR(fn->module);
  Py_CLEAR(fn->doc);
  Py_CLEAR(fn->annotations);
  PyObject_ClearManagedDict(self);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(as_function(self)->name);
  Py_CLEAR(as_function(self)->qualname);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Setters for the text attributes, which a Python function also lets one replace.
int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&as_function(self)->qualname, value, "__qualname__");
}

// __doc__ and __module__ read as None once deleted or cleared, as a Python
// function's do.
PyObject* none_if_cleared(PyObject* field) { return Py_NewRef(field != nullptr ? field : Py_None); }
PyObject* get_doc(PyObject* self, void*) { return none_if_cleared(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(as_function(self)->doc, Py_NewRef(value == nullptr ? Py_None : value));
  return 0;
}
PyObject* get_module(PyObject* self, void*) { return none_if_cleared(as_function(self)->module); }
int set_module(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(as_function(self)->module, Py_NewRef(value == nullptr ? Py_None : value));
  return 0;
}

// The annotations dict, made anew (empty) when it was cleared, as a Python
// function does.
PyObject* annotations_of(FunctionObject* fn) {
  if (fn->annotations == nullptr) fn->annotations = PyDict_New();
  return fn->annotations;
}
PyObject* get_annotations(PyObject* self, void*) {
  return Py_XNewRef(annotations_of(as_function(self)));
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->annotations, Py_NewRef(value));
  return 0;
}
PyObject* get_globals(PyObject* self, void*) {
  PyObject* owner = as_function(self)->owner;
  if (owner == nullptr) Py_RETURN_NONE;
  return Py_XNewRef(PyModule_GetDict(owner));
}

// inspect.Signature of the parameters, annotated with the stored annotation
// texts as they stand now in __annotations__.
PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* fn = as_function(self);
  const FunctionDef& def = *fn->def;
  // Held while the signature is built: inspect's Python code runs meanwhile,
  // and may replace the function's __annotations__.
  Ref annotations_ref = Ref::borrow(annotations_of(fn));
  if (!annotations_ref) return nullptr;
  PyObject* annotations = annotations_ref.get();
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!parameter) return nullptr;
  Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
  if (!kind) return nullptr;
  Ref empty = Ref::steal(PyObject_GetAttrString(parameter.get(), "empty"));
  if (!empty) return nullptr;
  // The annotation stored under `key`, or inspect's empty marker.
  const auto annotation_of = [&](const char* key) -> Ref {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(annotations, key, &found) < 0) return {};
    return found != nullptr ? Ref::steal(found) : Ref::borrow(empty.get());
  };
  Ref params = Ref::steal(PyList_New(0));
  if (!params) return nullptr;
  for (int i = 0; i < def.nparams(); ++i) {
    Ref annotation = annotation_of(def.params[i].name);
    if (!annotation) return nullptr;
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "annotation", annotation.get()));
    if (!kwargs) return nullptr;
    Ref args = Ref::steal(Py_BuildValue("(sO)", def.params[i].name, kind.get()));
    if (!args) return nullptr;
    Ref param = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
    if (!param || PyList_Append(params.get(), param.get()) < 0) return nullptr;
  }
  Ref returns = annotation_of("return");
  if (!returns) return nullptr;
  Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!signature_type) return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
  if (!args) return nullptr;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "return_annotation", returns.get()));
  if (!kwargs) return nullptr;
  return PyObject_Call(signature_type.get(), args.get(), kwargs.get());
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "tarnel_precommit.agents.entire.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// The annotations dict: parameters in order (self has none), then "return".
Ref make_annotations(const FunctionDef& def) {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return {};
  const auto store = [&](const char* key, const char* annotation) {
    Ref text = Ref::steal(PyUnicode_FromString(annotation));
    return text && PyDict_SetItemString(annotations.get(), key, text.get()) == 0;
  };
  for (int i = 0; i < def.nparams(); ++i) {
    const Param& param = def.params[i];
    if (param.annotation != nullptr && !store(param.name, param.annotation)) return {};
  }
  if (!store("return", def.return_annotation)) return {};
  return annotations;
}

// A str of `text`, or None for no text.
Ref text_or_none(const char* text) {
  return text != nullptr ? Ref::steal(PyUnicode_FromString(text)) : Ref::borrow(Py_None);
}

}  // namespace

Ref make_function_type(PyObject* module) {
  return Ref::steal(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
}

Ref make_function(PyObject* module, const FunctionDef* def, PyObject* module_name) {
  ModuleState* state = state_of(module);
  if (state == nullptr) return {};
  Ref name = Ref::steal(PyUnicode_FromString(def->name));
  if (!name) return {};
  Ref qualname = Ref::steal(PyUnicode_FromString(def->qualname));
  if (!qualname) return {};
  Ref doc = text_or_none(def->doc);
  if (!doc) return {};
  Ref annotations = make_annotations(*def);
  if (!annotations) return {};
  auto* fn = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(state->function_type));
  if (fn == nullptr) return {};
  fn->vectorcall = function_vectorcall;
  fn->def = def;
  fn->owner = Py_NewRef(module);
  fn->name = name.release();
  fn->qualname = qualname.release();
  fn->module = Py_NewRef(module_name);
  fn->doc = doc.release();
  fn->annotations = annotations.release();
  PyObject_GC_Track(fn);
  return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

}  // namespace tarnel::binding
