// Small helpers for calling into host objects the way Python code does.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

// `obj.name()` and `obj.name(arg)` for an interned method name.
inline Ref call_method(PyObject* obj, PyObject* name) {
  return Ref::steal(PyObject_CallMethodNoArgs(obj, name));
}
inline Ref call_method(PyObject* obj, PyObject* name, PyObject* arg) {
  return Ref::steal(PyObject_CallMethodOneArg(obj, name, arg));
}

// `obj.get(key)` with an interned key.
inline Ref get_key(const ModuleState& state, PyObject* obj, PyObject* key) {
  return call_method(obj, state.names.get, key);
}

// The truth of `value` as the host's `if` sees it: 1, 0, or -1 on error.
inline int truth(const Ref& value) { return PyObject_IsTrue(value.get()); }

// `self.<name>(a, b)`: one of the adapter's steps, looked up on the instance.
inline Ref call_step(PyObject* self, PyObject* name, PyObject* a, PyObject* b) {
  PyObject* args[] = {self, a, b};
  return Ref::steal(
      PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name(arg)`, a new reference or nullptr with an exception set.
inline PyObject* call_method1(PyObject* obj, const char* name, PyObject* arg) {
  Ref method_name = Ref::steal(PyUnicode_InternFromString(name));
  if (!method_name) return nullptr;
  return PyObject_CallMethodOneArg(obj, method_name.get(), arg);
}

// `obj.get(key)` with a text key.
inline PyObject* get_key(PyObject* obj, const char* key) {
  Ref key_text = Ref::steal(PyUnicode_InternFromString(key));
  if (!key_text) return nullptr;
  return call_method1(obj, "get", key_text.get());
}

// `a == b` or `a != b` as a truth value: 1, 0, or -1 on error.
inline int compare_text(PyObject* a, const char* b, int op) {
  Ref text = Ref::steal(PyUnicode_FromString(b));
  if (!text) return -1;
  Ref result = Ref::steal(PyObject_RichCompare(a, text.get(), op));
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

// Host text from code points.
inline Ref text_from_code_points(std::u32string_view text) {
  return Ref::steal(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), Py_ssize_t(text.size())));
}

// Code points of host text; false with an exception set on failure.
inline bool code_points_of(PyObject* text, std::u32string& out) {
  const Py_ssize_t length = PyUnicode_GetLength(text);
  if (length < 0) return false;
  out.resize(size_t(length));
  if (length == 0) return true;
  return PyUnicode_AsUCS4(text, reinterpret_cast<Py_UCS4*>(out.data()), length, 0) != nullptr;
}

// json.loads(text) through the module's `json` as it stands now. 1 with the
// decoded value in `out`; 0 when the text does not decode (the decoder's
// error, any ValueError, a RecursionError); -1 with any other exception set.
int decode_json(const ModuleState& state, PyObject* text, Ref& out);

}  // namespace tarnel::binding
