// What every part of the binding layer needs from the host: the limited
// interface of the interpreter, owned references, and the one way a call
// leaves with a Python exception already set.
//
// The layer serves both native modules over the engine: the host module
// tovrik (bindings/src) and the companion's tovrik_lab._native (bindings/lab).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tovrik::bind {

// Thrown once a Python exception has been set, to leave a call by the fault
// barrier (guarded(), errors.hpp), which returns nullptr with it.
struct PythonError {};

// Throws PythonError unless `ok`.
inline void check(bool ok) {
  if (!ok) throw PythonError{};
}
// `o`, a new reference, or PythonError when it is null.
inline PyObject* checked(PyObject* o) {
  if (o == nullptr) throw PythonError{};
  return o;
}

// Whether the interpreter has ended this thread while it waited for the
// interpreter lock inside a call (the interpreter does so during
// finalisation): the thread then unwinds without the lock, and nothing may
// touch Python on its way out.  Set by Released (released.hpp), which is the
// one place a call waits for the lock.
bool python_lost();
void lose_python();

// An owned reference, dropped when the holder goes, unless this thread has
// lost the interpreter (then it is left alone).  References held across
// Python code that can end the thread outside a Released scope (a
// conversion's __float__) are dropped by hand instead (convert.cpp).
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : p_(o) {}
  ~Ref() {
    if (p_ != nullptr && !python_lost()) Py_DECREF(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  // A new reference to a borrowed object.
  static Ref borrowed(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference over.
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

// Sets the TypeError "'{type}' object is not an instance of '{target}'"
// ("'None' is not an instance of '{target}'" for None), {type} the
// __qualname__ of the object's type.
void raise_not_instance(PyObject* obj, const char* target);

}  // namespace tovrik::bind
