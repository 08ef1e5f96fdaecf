// The lenient coercers for scalars taken from a metadata document.
#include <Python.h>

#include <limits>

#include "callables.h"
#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

PyObject* safe_float(ModuleState&, PyObject* const* args) {
  PyObject* val = args[0];
  if (PyBool_Check(val)) return PyFloat_FromDouble(0.0);
  if (PyFloat_CheckExact(val)) return Py_NewRef(val);
  if (PyLong_Check(val) || PyFloat_Check(val)) {
    PyObject* converted = PyNumber_Float(val);
    if (converted != nullptr || !PyLong_Check(val) ||
        !PyErr_ExceptionMatches(PyExc_OverflowError)) {
      return converted;
    }
    // An integer beyond the double range becomes the infinity of its sign, as
    // the same number written with an exponent decodes; a coercer of document
    // data does not fail.
    PyErr_Clear();
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return nullptr;
    const int negative = PyObject_RichCompareBool(val, zero.get(), Py_LT);
    if (negative < 0) return nullptr;
    const double inf = std::numeric_limits<double>::infinity();
    return PyFloat_FromDouble(negative ? -inf : inf);
  }
  return PyFloat_FromDouble(0.0);
}

PyObject* safe_str(ModuleState&, PyObject* const* args) {
  PyObject* val = args[0];
  if (val == Py_None) Py_RETURN_NONE;
  if (PyUnicode_CheckExact(val)) return Py_NewRef(val);
  return PyObject_Str(val);
}

}  // namespace tarnel::binding
