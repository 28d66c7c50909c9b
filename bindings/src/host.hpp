// The host module's policy over the shared binding layer (bindings/common):
// every call keeps the interpreter lock from entry to return, answers Ctrl-C
// by polling for signals with it, and raises engine failures as the
// process-wide InternalFailure, a BaseException.
#pragma once

#include <string>

#include "common/errors.hpp"
#include "common/signature.hpp"
#include "tovrik/stop.hpp"

namespace tovrik::host {

using bind::Count;
using bind::Float;
using bind::FloatSeq;
using bind::RowTable;
using bind::Signature;
using bind::Text;
using bind::Triples;
using bind::U64;

// The process-wide internal-failure class, derived from BaseException.
PyObject* internal_failure_class();
// Sets the internal-failure exception with `message`.
void raise_internal(const std::string& message);

// Engine failures as InternalFailure; a failed allocation too.
inline constexpr bind::ErrorMap ERRORS{&internal_failure_class, false};

// Polls the host for pending signals (KeyboardInterrupt); installed on the
// calling thread for the length of every call.
bool host_should_stop(void*);

// Runs `f` (which returns a new host object or nullptr with an error set)
// behind the fault barrier, with the stop hook installed.
template <class F>
PyObject* guarded(F&& f) {
  return bind::guarded(ERRORS, [&]() -> PyObject* {
    StopHook::Scope stop(&host_should_stop, nullptr);
    return f();
  });
}

// The whole calling sequence (bind::run) behind the fault barrier.
template <class... K, class Engine>
PyObject* call(const Signature<K...>& sig, PyObject* args, PyObject* kwargs, Engine&& engine) {
  return guarded([&] { return bind::run(sig, args, kwargs, engine); });
}

}  // namespace tovrik::host
