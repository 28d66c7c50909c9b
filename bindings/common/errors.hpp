// The fault barrier of every call: how engine failures become Python
// exceptions.  The two modules map them the same way but for the class an
// engine failure is raised as, and what an allocation that failed becomes:
//
//   failure                      tovrik               tovrik_lab
//   InternalFailure, any other   InternalFailure      EngineError
//   C++ exception (reported)     (a BaseException)    (an Exception)
//   std::bad_alloc               InternalFailure      MemoryError
//                                "out of memory"
//   Interrupted (a stop)         KeyboardInterrupt, unless Python already
//                                holds the exception that stopped the call
//   PythonError                  the Python exception already set
#pragma once

#include <string>

#include "common/py.hpp"
#include "tovrik/error.hpp"

namespace tovrik::bind {

struct ErrorMap {
  // The process-wide class an engine failure is raised as, created on first
  // use; nullptr with an error set when it cannot be made.
  PyObject* (*failure_class)();
  // True: std::bad_alloc is the host's MemoryError.  False: an engine
  // failure "out of memory".
  bool memory_error;
};

// Sets the Python exception for the C++ exception being handled (call only
// inside a catch block).
void raise_current_exception(const ErrorMap& map);

// Sets the engine-failure exception of `map` with `message`.
void raise_failure(const ErrorMap& map, const std::string& message);

// Runs `f` (which returns a new host object, or nullptr with an error set) so
// that no C++ exception leaves it, but for the unwinding of a thread that the
// interpreter ends inside the call: that goes on to the thread's start.
template <class F>
PyObject* guarded(const ErrorMap& map, F&& f) {
  try {
    return f();
  } catch (const PythonError&) {
    return nullptr;
  } TOVRIK_CATCH_ALL {
    raise_current_exception(map);
    return nullptr;
  }
}

}  // namespace tovrik::bind
