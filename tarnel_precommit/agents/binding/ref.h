// An owning handle for a Python object reference. Taking ownership is always
// spelled out: Ref::steal for a new reference, Ref::borrow for a borrowed one.
//
// How results travel through the binding, with an exception set exactly when
// a call failed:
// - a value: a Ref, empty on error;
// - a value that may be absent: an int as CPython's PyDict_GetItemRef gives
//   it, 1 with the value stored in a `Ref& out`, 0 without one, -1 on error;
// - a truth: an int, 1 or 0, -1 on error;
// - an action: a bool, false on error.
// The callables' entry points return new references (nullptr on error), as
// CPython expects.
#pragma once

#include <Python.h>

#include <utility>

namespace tarnel::binding {

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  // A thread that CPython ends while it waits for the interpreter lock (after
  // finalization began) is unwound without it, through these frames too: then
  // the reference is left alone, as the interpreter is going away, rather than
  // dropped without the lock.
  ~Ref() {
    if (p_ != nullptr && PyThreadState_GetUnchecked() != nullptr) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (for returning a new reference).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // A new reference to the same object, the handle keeping its own.
  PyObject* new_ref() const noexcept { return Py_XNewRef(p_); }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// The exception being raised, taken out of the thread's error state into a
// handle, and put back.
inline Ref take_raised() noexcept { return Ref::steal(PyErr_GetRaisedException()); }
inline void raise_again(Ref raised) noexcept { PyErr_SetRaisedException(raised.release()); }

}  // namespace tarnel::binding
