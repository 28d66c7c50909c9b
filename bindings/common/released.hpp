// Running an engine without the interpreter lock, as the companion's calls
// do (the host module tovrik keeps the lock for the whole of every call).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "common/py.hpp"
#include "tovrik/error.hpp"
#include "tovrik/stop.hpp"

namespace tovrik::bind {

// The state of one call while its engine runs without the interpreter lock:
// the calling thread's saved state, the progress callable (or nullptr) and
// the first Python error met while checking for signals or reporting
// progress.  Constructed with the lock held, it releases it and installs the
// stop hook and the progress report on this thread; end() takes the lock
// back.
//
// Each time the thread takes the lock back it may instead be ended by the
// interpreter (during finalisation, pthread_exit), and so may Python code it
// runs with the lock (the progress callable).  The thread then unwinds
// without the lock and must not touch Python again: the destructor leaves
// the lock and the references alone when the thread was ended that way, and
// marks the thread as having lost Python (py.hpp), so that no reference held
// by the call is dropped on the way out either.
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
  StopHook::Scope hook_;
};

// Runs engine() without the interpreter lock, with the stop hook and the
// progress report (`progress` receives (done, total), or is nullptr) on this
// thread, and returns its result with the lock held again.  A Python error
// met meanwhile (Ctrl-C, the progress callable's) is raised as PythonError;
// a failure of the engine is raised again as the same kind of C++ exception
// (Failure), now that the lock is held.  The engine must not touch Python.
template <class Engine>
auto without_lock(PyObject* progress, Engine&& engine) -> decltype(engine()) {
  std::optional<decltype(engine())> result;
  Failure failure;
  {
    Released released(progress);
    try {
      result.emplace(engine());
    } TOVRIK_CATCH_ALL {
      failure = Failure::current();
    }
    if (released.end()) throw PythonError{};
  }
  if (failure) failure.raise();
  return std::move(*result);
}

}  // namespace tovrik::bind
