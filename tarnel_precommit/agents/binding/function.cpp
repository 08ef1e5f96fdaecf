#include "function.h"

#include <structmember.h>

#include <new>
#include <stdexcept>

#include "ref.h"

namespace tarnel::binding {

namespace {

struct FunctionObject {
  PyObject_HEAD
  const FunctionDef* def;
  PyObject* context;      // handed to the implementation
  PyObject* globals;      // the module's dict, as __globals__
  PyObject* name;         // __name__
  PyObject* qualname;     // __qualname__
  PyObject* module;       // __module__
  PyObject* doc;          // __doc__
  PyObject* annotations;  // __annotations__
  PyObject* dict;         // __dict__
  PyObject* weakrefs;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// The arity error, worded for a callable with exactly `expected` parameters.
void raise_arity(const FunctionDef& def, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               def.name, "exactly", Py_ssize_t(def.nparams), def.nparams == 1 ? "" : "s", given);
}

// Index of the parameter named by `key` (a str), or -1.
int param_index(const FunctionDef& def, PyObject* key) {
  for (int i = 0; i < def.nparams; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, def.params[i].name) == 0) return i;
  }
  return -1;
}

// Value of keyword `name` in `kwargs`, borrowed, or nullptr.
PyObject* keyword_value(PyObject* kwargs, const char* name) {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) return value;
  }
  return nullptr;
}

// Attaches a note to the exception being raised.
void add_note(PyObject* note) {
  PyObject* exc = PyErr_GetRaisedException();
  Ref result = Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note));
  if (!result) {
    Py_DECREF(exc);  // the failure of add_note replaces the original error
    return;
  }
  PyErr_SetRaisedException(exc);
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

// Fills `values` from the call's arguments, in the order the checks are made:
// too many positional arguments; a parameter left unfilled after keywords;
// keywords that name a positional parameter again, or none at all, or are not text.
bool parse_arguments(const FunctionDef& def, PyObject* args, PyObject* kwargs, PyObject** values) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > def.nparams) {
    raise_arity(def, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = PyTuple_GET_ITEM(args, i);
  const Py_ssize_t nkwargs = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  if (nkwargs == 0) {
    if (nargs != def.nparams) {
      raise_arity(def, nargs);
      return false;
    }
    return true;
  }
  Py_ssize_t unused = nkwargs;
  for (int i = int(nargs); i < def.nparams; ++i) {
    values[i] = keyword_value(kwargs, def.params[i].name);
    if (values[i] == nullptr) {
      raise_arity(def, i);
      return false;
    }
    --unused;
  }
  if (unused == 0) return true;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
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

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  FunctionObject* fn = as_function(self);
  const FunctionDef& def = *fn->def;
  PyObject* values[max_params] = {};
  if (!parse_arguments(def, args, kwargs, values)) return nullptr;
  for (int i = 0; i < def.nparams; ++i) {
    if (!check_type(def.params[i], values[i])) return nullptr;
  }
  // Native memory that runs out is the host's MemoryError, as the host's own
  // allocations report it. Nothing else is caught here: an unwind that ends the
  // thread must pass.
  try {
    return def.impl(fn->context, values);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  }
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* fn = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn->context);
  Py_VISIT(fn->globals);
  Py_VISIT(fn->annotations);
  Py_VISIT(fn->dict);
  Py_VISIT(fn->doc);
  Py_VISIT(fn->module);
  return 0;
}

int function_clear(PyObject* self) {
  FunctionObject* fn = as_function(self);
  Py_CLEAR(fn->context);
  Py_CLEAR(fn->globals);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  Py_CLEAR(fn->module);
  Py_CLEAR(fn->doc);
  Py_CLEAR(fn->annotations);
  Py_CLEAR(fn->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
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
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) {
  Py_SETREF(as_function(self)->doc, Py_NewRef(value == nullptr ? Py_None : value));
  return 0;
}
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
int set_module(PyObject* self, PyObject* value, void*) {
  Py_SETREF(as_function(self)->module, Py_NewRef(value == nullptr ? Py_None : value));
  return 0;
}
PyObject* get_annotations(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_SETREF(as_function(self)->annotations, Py_NewRef(value));
  return 0;
}
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }

// inspect.Signature of the parameters, annotated with the stored annotation
// texts as they stand now in __annotations__.
PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* fn = as_function(self);
  const FunctionDef& def = *fn->def;
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!parameter) return nullptr;
  Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
  if (!kind) return nullptr;
  Ref empty = Ref::steal(PyObject_GetAttrString(parameter.get(), "empty"));
  if (!empty) return nullptr;
  Ref params = Ref::steal(PyList_New(0));
  if (!params) return nullptr;
  for (int i = 0; i < def.nparams; ++i) {
    PyObject* annotation = PyDict_GetItemString(fn->annotations, def.params[i].name);
    Ref kwargs =
        Ref::steal(Py_BuildValue("{s:O}", "annotation", annotation ? annotation : empty.get()));
    if (!kwargs) return nullptr;
    Ref args = Ref::steal(Py_BuildValue("(sO)", def.params[i].name, kind.get()));
    if (!args) return nullptr;
    Ref param = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
    if (!param || PyList_Append(params.get(), param.get()) < 0) return nullptr;
  }
  PyObject* returns = PyDict_GetItemString(fn->annotations, "return");
  Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!signature_type) return nullptr;
  Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
  if (!args) return nullptr;
  Ref kwargs =
      Ref::steal(Py_BuildValue("{s:O}", "return_annotation", returns ? returns : empty.get()));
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
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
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
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// The annotations dict: parameters in order (self has none), then "return".
PyObject* make_annotations(const FunctionDef& def) {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return nullptr;
  for (int i = 0; i < def.nparams; ++i) {
    if (def.params[i].annotation == nullptr) continue;
    Ref text = Ref::steal(PyUnicode_FromString(def.params[i].annotation));
    if (!text || PyDict_SetItemString(annotations.get(), def.params[i].name, text.get()) < 0) {
      return nullptr;
    }
  }
  Ref returns = Ref::steal(PyUnicode_FromString(def.return_annotation));
  if (!returns || PyDict_SetItemString(annotations.get(), "return", returns.get()) < 0)
    return nullptr;
  return annotations.release();
}

}  // namespace

PyObject* make_function_type() { return PyType_FromSpec(&function_spec); }

PyObject* make_function(PyObject* type, const FunctionDef* def, PyObject* context,
                        PyObject* globals, PyObject* module_name) {
  Ref name = Ref::steal(PyUnicode_FromString(def->name));
  Ref qualname = Ref::steal(PyUnicode_FromString(def->qualname));
  Ref doc = def->doc ? Ref::steal(PyUnicode_FromString(def->doc)) : Ref::borrow(Py_None);
  Ref annotations = Ref::steal(make_annotations(*def));
  if (!name || !qualname || !doc || !annotations) return nullptr;
  auto* fn = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(type));
  if (fn == nullptr) return nullptr;
  fn->def = def;
  fn->context = Py_NewRef(context);
  fn->globals = Py_NewRef(globals);
  fn->name = name.release();
  fn->qualname = qualname.release();
  fn->module = Py_NewRef(module_name);
  fn->doc = doc.release();
  fn->annotations = annotations.release();
  fn->dict = nullptr;
  fn->weakrefs = nullptr;
  PyObject_GC_Track(fn);
  return reinterpret_cast<PyObject*>(fn);
}

}  // namespace tarnel::binding
