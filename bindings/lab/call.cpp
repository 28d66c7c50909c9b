/*
 * Converts the companion's scalar arguments and results, runs engines without the interpreter lock
 * through Released, and maps what an engine threw to Python exceptions. Released retakes the lock
 * only briefly, in its stop hook and progress callback, and keeps the first Python error for
 * end(). Thrown captures the exception inside the catch block, so raise_exception can rethrow it
 * after end() has taken the lock back.
 */
#include "call.hpp"

#include <new>

#include "tovrik/error.hpp"
#include "tovrik/stop.hpp"

namespace tovrik::lab {

bool Real::convert(PyObject* o, double& out) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a valid result, so only a pending error means failure.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Index::convert(PyObject* o, std::uint64_t& out) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // Negative ints and ints of 2^64 or more raise OverflowError. 2^64-1 equals the error value, so
  // the pending-error check tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Flag::convert(PyObject* o, bool& out) {
  // Any truth value is accepted; only an error from the object's truth test fails.
  const int v = PyObject_IsTrue(o);
  if (v < 0) return false;
  out = v != 0;
  return true;
}

Released::Released(PyObject* progress)
    : progress_(progress == Py_None ? nullptr : progress),
      hook_(new StopHook::Scope(&Released::should_stop, this, &Released::progress)) {
  release();
}

Released::~Released() {
  delete static_cast<StopHook::Scope*>(hook_);
  if (in_python_) return;  // the interpreter has ended this thread: Python is out of reach
  hold();
  Py_XDECREF(error_type_);
  Py_XDECREF(error_value_);
  Py_XDECREF(error_tb_);
}

template <class F>
void Released::with_lock(F&& f) {
  in_python_ = true;
  hold();
  f();
  release();
  in_python_ = false;
}

void Released::release() {
  if (saved_ == nullptr) saved_ = PyEval_SaveThread();
}

void Released::hold() {
  if (saved_ != nullptr) {
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
  }
}

void Released::keep_error() {
  if (error_type_ != nullptr) {  // the first one stays
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&error_type_, &error_value_, &error_tb_);
}

bool Released::end() {
  // The flag covers only the wait for the lock, which is then held for good.
  in_python_ = true;
  hold();
  in_python_ = false;
  if (error_type_ == nullptr) return false;
  PyErr_Restore(error_type_, error_value_, error_tb_);
  error_type_ = error_value_ = error_tb_ = nullptr;
  return true;
}

bool Released::should_stop(void* self) {
  auto* r = static_cast<Released*>(self);
  if (r->error_type_ != nullptr) return true;
  r->with_lock([r] {
    if (PyErr_CheckSignals() != 0) r->keep_error();
  });
  return r->error_type_ != nullptr;
}

void Released::progress(void* self, std::uint64_t done, std::uint64_t total) {
  auto* r = static_cast<Released*>(self);
  if (r->progress_ == nullptr || r->error_type_ != nullptr || done == r->last_done_) return;
  r->last_done_ = done;
  r->with_lock([r, done, total] {
    PyObject* out = PyObject_CallFunction(r->progress_, "KK", static_cast<unsigned long long>(done),
                                          static_cast<unsigned long long>(total));
    if (out == nullptr) r->keep_error();
    Py_XDECREF(out);
  });
}

PyObject* engine_error_class() {
  static PyObject* cls = PyErr_NewExceptionWithDoc(
      "tovrik_lab.EngineError",
      "A failure inside the tovrik engine (a violated internal requirement, such as\n"
      "a noise amplitude sqrt(2 d0 dt) that is not a real number).  An ordinary,\n"
      "picklable Exception, so process pools, joblib and Dask report it.",
      PyExc_Exception, nullptr);
  return cls;
}

Thrown Thrown::current() {
  Thrown t;
  try {
    // Rethrows the exception being handled, so the catch clauses below dispatch on its type.
    throw;
  } catch (const BudgetError& e) {
    t.budget = true;
    try {
      // A BudgetError is rewrapped as an InternalFailure to keep its text in failure.message().
      // The budget flag later sends it to MemoryError rather than EngineError.
      throw InternalFailure(InternalFailure::Reported{}, e.what(), std::source_location::current());
    } TOVRIK_CATCH_ALL {
      t.failure = Failure::current();
    }
  } TOVRIK_CATCH_ALL {
    t.failure = Failure::current();
  }
  return t;
}

void raise_exception(const Thrown& thrown) {
  if (thrown.budget) {
    PyErr_SetString(PyExc_MemoryError, thrown.failure.message().c_str());
    return;
  }
  try {
    // Rethrowing restores the failure's C++ type, so the catch clauses pick the Python exception.
    thrown.failure.raise();
  } catch (const InternalFailure& e) {
    // If the class cannot be created, the error from that creation is left set instead.
    if (PyObject* cls = engine_error_class()) PyErr_SetString(cls, e.message().c_str());
  } catch (const Interrupted&) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
PyObject* to_python(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_python(bool v) { return PyBool_FromLong(v ? 1 : 0); }

}  // namespace tovrik::lab
