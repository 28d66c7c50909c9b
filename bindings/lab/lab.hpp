// The companion module's policy over the shared binding layer
// (bindings/common): its functions are called only by the tovrik_lab
// package, which checks every user-facing argument first and hands over a
// run plan (plan.hpp) and numpy arrays (arrays.hpp).  The engine
// runs without the interpreter lock (without_lock, released.hpp) while the
// calling thread answers Ctrl-C and reports progress, and engine failures
// are raised as tovrik_lab.EngineError, an ordinary picklable Exception; an
// allocation that failed, or a workload beyond its memory budget, as
// MemoryError.
#pragma once

#include <string>

#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/released.hpp"
#include "common/signature.hpp"
#include "common/plan.hpp"

namespace tovrik::lab {

using namespace tovrik::bind;

// The process-wide tovrik_lab.EngineError class, created on first use;
// nullptr with an error set on failure.
PyObject* engine_error_class();

inline constexpr ErrorMap ERRORS{&engine_error_class, true};

// Raises `cls` with `message` (MemoryError for a budget the run does not
// fit, ValueError for a payload that is not a forest): PythonError.
[[noreturn]] void raise(PyObject* cls, const std::string& message);

// The whole calling sequence (bind::run) behind the fault barrier.  The
// engine receives the converted values with the lock held, and runs its work
// through without_lock().
template <class... K, class Engine>
PyObject* call(const Signature<K...>& sig, PyObject* args, PyObject* kwargs, Engine&& engine) {
  return guarded(ERRORS, [&] { return run(sig, args, kwargs, engine); });
}

}  // namespace tovrik::lab
