// Small helpers for calling into Python objects the way Python code does.
#pragma once

#include <Python.h>

#include <cstddef>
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

// The truth of `value` as Python's `if` sees it: 1, 0, or -1 on error.
inline int truth(const Ref& value) { return PyObject_IsTrue(value.get()); }

// `self.<name>(a, b)`: one of the adapter's steps, looked up on the instance.
inline Ref call_step(PyObject* self, PyObject* name, PyObject* a, PyObject* b) {
  PyObject* args[] = {self, a, b};
  return Ref::steal(
      PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A str of ASCII (or UTF-8) bytes.
inline Ref text_of(std::string_view utf8) {
  return Ref::steal(PyUnicode_FromStringAndSize(utf8.data(), Py_ssize_t(utf8.size())));
}

// A str from code points.
inline Ref text_from_code_points(std::u32string_view text) {
  return Ref::steal(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), Py_ssize_t(text.size())));
}

// Code points of a str; false with an exception set on failure.
inline bool code_points_of(PyObject* text, std::u32string& out) {
  const Py_ssize_t length = PyUnicode_GetLength(text);
  if (length < 0) return false;
  out.resize(size_t(length));
  if (length == 0) return true;
  return PyUnicode_AsUCS4(text, reinterpret_cast<Py_UCS4*>(out.data()), length, 0) != nullptr;
}

// Whether the str `text` holds a NUL character. Such a checkpoint id is
// no id: it cannot name a file, and git is not asked.
inline bool holds_nul(PyObject* text) {
  return PyUnicode_FindChar(text, 0, 0, PyUnicode_GET_LENGTH(text), 1) >= 0;
}

// json.loads(text) through the module's `json` as it stands now. 1 with the
// decoded value in `out`; 0 when the text does not decode (the decoder's
// error, any ValueError, a RecursionError); -1 with any other exception set.
int decode_json(const ModuleState& state, PyObject* text, Ref& out);

}  // namespace tarnel::binding
