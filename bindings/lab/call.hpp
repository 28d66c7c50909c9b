// The companion module's calling convention.
//
// Its functions are called only by the tovrik_lab package, which checks every
// argument first and hands arrays over as the address of their first element
// (it keeps the arrays alive and of the right shape for the whole call).  Each
// function declares one `Signature` of conversion kinds and calls `call()`:
// conversion in parameter order, the engine run without the interpreter lock
// while the calling thread answers Ctrl-C and reports progress, and the one
// place where engine failures become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "tovrik/error.hpp"

namespace tovrik::lab {

// ---- conversion kinds ---------------------------------------------------------

struct Real {
  using type = double;
  static bool convert(PyObject* o, type& out);
};
struct Index {  // a non-negative int below 2^64
  using type = std::uint64_t;
  static bool convert(PyObject* o, type& out);
};
struct Flag {
  using type = bool;
  static bool convert(PyObject* o, type& out);
};
// The address of an array's first element, as an int; None is nullptr.
template <class T>
struct Address {
  using type = T*;
  static bool convert(PyObject* o, type& out) {
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    void* p = PyLong_AsVoidPtr(o);
    if (p == nullptr && PyErr_Occurred()) return false;
    out = static_cast<T*>(p);
    return true;
  }
};
// A borrowed object (a callable, or None).
struct Object {
  using type = PyObject*;
  static bool convert(PyObject* o, type& out) {
    out = o;
    return true;
  }
};

template <class... K>
struct Signature {
  const char* name;
  std::array<const char*, sizeof...(K)> params;
};

// The progress callable (or None) first, then exactly one positional
// argument per parameter; false with an error set.
template <class... K, std::size_t... I>
bool parse(const Signature<K...>& sig, PyObject* args, PyObject*& progress,
           std::tuple<typename K::type...>& out, std::index_sequence<I...>) {
  const Py_ssize_t given = PyTuple_Size(args);
  if (given != static_cast<Py_ssize_t>(sizeof...(K) + 1)) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu arguments (%zd given)", sig.name,
                 sizeof...(K) + 1, given);
    return false;
  }
  progress = PyTuple_GetItem(args, 0);
  bool ok = true;
  ((ok = ok && K::convert(PyTuple_GetItem(args, static_cast<Py_ssize_t>(I + 1)), std::get<I>(out))),
   ...);
  return ok;
}

// ---- running an engine --------------------------------------------------------

// The state of one call while its engine runs without the interpreter lock:
// the calling thread's saved state, the progress callable (or None) and the
// first Python error met while checking for signals or reporting progress.
// Constructed with the lock held, it releases it and installs the stop hook
// and the progress report on this thread; end() takes the lock back.
//
// Each time the thread takes the lock back it may instead be ended by the
// interpreter (during finalisation, pthread_exit), and so may Python code it
// runs with the lock (the progress callable).  The thread then unwinds
// without the lock and must not touch Python again: the destructor leaves
// the lock and the references alone when the thread was ended that way.
class Released {
 public:
  explicit Released(PyObject* progress);
  ~Released();
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

  // Takes the lock back and restores a Python error that was waiting
  // (KeyboardInterrupt, or an exception of the progress callable); true when
  // there was one.
  bool end();

 private:
  static bool should_stop(void* self);
  static void progress(void* self, std::uint64_t done, std::uint64_t total);
  // Runs f() with the lock held, then releases it again.
  template <class F>
  void with_lock(F&& f);
  void hold();
  void release();
  void keep_error();

  PyThreadState* saved_ = nullptr;
  // From the moment the thread asks for the lock until it has let it go
  // again (or, in end(), until it holds it for good): set while unwinding
  // only when the interpreter ended the thread in between.
  bool in_python_ = false;
  PyObject* progress_;
  PyObject* error_type_ = nullptr;
  PyObject* error_value_ = nullptr;
  PyObject* error_tb_ = nullptr;
  std::uint64_t last_done_ = ~std::uint64_t{0};
  void* hook_;  // the installed StopHook::Scope
};

// A workload that does not fit its memory budget: raised as MemoryError with
// its text.
struct BudgetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a call's engine threw, kept until the interpreter lock is held again.
struct Thrown {
  Failure failure;
  bool budget = false;  // a BudgetError, whose text is failure.message()
  // Inside a catch block: the exception being handled.
  static Thrown current();
};

// Sets the Python exception for what the engine threw: EngineError for engine
// failures, KeyboardInterrupt for a stop, MemoryError for an allocation that
// failed or a budget that does not fit.
void raise_exception(const Thrown& thrown);

// The process-wide tovrik_lab.EngineError class (a plain, picklable
// Exception), created on first use; nullptr with an error set on failure.
PyObject* engine_error_class();

PyObject* to_python(double v);
PyObject* to_python(std::uint64_t v);
PyObject* to_python(bool v);
inline PyObject* to_python(PyObject* o) { return o; }  // a new reference, or None
struct Nothing {};
inline PyObject* to_python(Nothing) { Py_RETURN_NONE; }

// Converts the arguments, runs engine(values...) without the interpreter lock
// (with the stop hook and the progress report installed on this thread) and
// converts its result.  The first argument is the progress callable, which
// receives (done, total), or None.  The engine must not touch Python objects.
template <class... K, class Engine>
PyObject* call(const Signature<K...>& sig, PyObject* args, Engine&& engine) {
  PyObject* progress = nullptr;
  std::tuple<typename K::type...> values;
  if (!parse(sig, args, progress, values, std::index_sequence_for<K...>{})) return nullptr;
  using R = decltype(std::apply(engine, std::move(values)));
  std::optional<R> result;
  std::optional<Thrown> thrown;
  Released released(progress);
  try {
    result.emplace(std::apply(engine, std::move(values)));
  } TOVRIK_CATCH_ALL {
    thrown = Thrown::current();
  }
  if (released.end()) return nullptr;
  if (thrown) {
    raise_exception(*thrown);
    return nullptr;
  }
  return to_python(*result);
}

}  // namespace tovrik::lab
