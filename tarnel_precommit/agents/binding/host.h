// Small helpers for calling into host objects the way Python code does.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "ref.h"

namespace tarnel::binding {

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
inline PyObject* text_from_code_points(std::u32string_view text) {
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), Py_ssize_t(text.size()));
}

// Code points of host text; false with an exception set on failure.
inline bool code_points_of(PyObject* text, std::u32string& out) {
  const Py_ssize_t length = PyUnicode_GetLength(text);
  if (length < 0) return false;
  out.resize(size_t(length));
  if (length == 0) return true;
  return PyUnicode_AsUCS4(text, reinterpret_cast<Py_UCS4*>(out.data()), length, 0) != nullptr;
}

}  // namespace tarnel::binding
