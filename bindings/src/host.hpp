// The host module's calling convention, built once for every exported callable.
//
// Each callable declares a static `Signature` (its name, parameter names, how
// many are required, the conversion kind of each parameter and the defaults of
// the optional ones) and calls `call()` with its engine.  Matching of
// positional and keyword arguments, conversion with its exact messages, the
// fault barrier and the result conversion all live here; no callable parses
// its own arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tovrik/error.hpp"
#include "tovrik/stop.hpp"

namespace tovrik::host {

// ---- conversion kinds -------------------------------------------------------
// Each kind converts one host object into its engine type.  On failure it
// returns false with the host's error indicator set (before the argument rule).

struct Float {
  using type = double;
  static bool convert(PyObject* o, type& out);
};
struct Count {  // unsigned pointer-width integer
  using type = std::size_t;
  static bool convert(PyObject* o, type& out);
};
struct U64 {
  using type = std::uint64_t;
  static bool convert(PyObject* o, type& out);
};
struct Text {  // UTF-8
  using type = std::string;
  static bool convert(PyObject* o, type& out);
};
struct FloatSeq {
  using type = std::vector<double>;
  static bool convert(PyObject* o, type& out);
};
struct RowTable {
  using type = std::vector<std::vector<double>>;
  static bool convert(PyObject* o, type& out);
};
struct Triples {
  using type = std::vector<std::array<double, 3>>;
  static bool convert(PyObject* o, type& out);
};

// "'{type}' object is not an instance of '{target}'" (or the None form).
void raise_not_instance(PyObject* obj, const char* target);

// ---- signatures -------------------------------------------------------------

struct SignatureInfo {
  const char* func;        // "escape_path", or "fit" for a method
  const char* cls;         // nullptr for module functions, "Forest" for methods
  const char* const* names;
  std::size_t n_params;
  std::size_t n_required;
};

template <class... K>
struct Signature {
  const char* func;
  const char* cls;
  std::array<const char*, sizeof...(K)> names;
  std::size_t n_required;
  std::tuple<typename K::type...> defaults;  // read for the optional parameters only

  SignatureInfo info() const { return {func, cls, names.data(), sizeof...(K), n_required}; }
};

// Matches positional and keyword arguments to parameter slots (borrowed
// references, nullptr where omitted).  False with a TypeError set on mismatch.
bool match_arguments(const SignatureInfo& sig, PyObject* args, PyObject* kwargs,
                     PyObject** slots);

// Applies the argument rule to the pending conversion error of parameter `name`.
void name_conversion_error(const char* name);

template <class... K, std::size_t... I>
bool convert_slots(const Signature<K...>& sig, PyObject* const* slots,
                   std::tuple<typename K::type...>& out, std::index_sequence<I...>) {
  bool ok = true;
  auto one = [&](auto kind, std::size_t i, auto& value, const auto& fallback) {
    using Kind = decltype(kind);
    if (!ok) return;
    if (slots[i] == nullptr) {
      value = fallback;
    } else if (!Kind::convert(slots[i], value)) {
      name_conversion_error(sig.names[i]);
      ok = false;
    }
  };
  (one(K{}, I, std::get<I>(out), std::get<I>(sig.defaults)), ...);
  return ok;
}

// Matching then conversion, in declaration order; false with an error set.
template <class... K>
bool parse(const Signature<K...>& sig, PyObject* args, PyObject* kwargs,
           std::tuple<typename K::type...>& out) {
  PyObject* slots[sizeof...(K) > 0 ? sizeof...(K) : 1] = {};
  if (!match_arguments(sig.info(), args, kwargs, slots)) return false;
  return convert_slots(sig, slots, out, std::index_sequence_for<K...>{});
}

// ---- results ----------------------------------------------------------------

PyObject* to_host(double v);
PyObject* to_host(bool v);
PyObject* to_host(const std::vector<double>& v);
PyObject* to_host(const std::vector<std::array<double, 3>>& v);
inline PyObject* to_host(PyObject* o) { return o; }  // already a new host object

// ---- fault barrier ----------------------------------------------------------

// The process-wide internal-failure class, derived from BaseException.
PyObject* internal_failure_class();
// Sets the internal-failure exception with `message`.
void raise_internal(const std::string& message);
// Sets the host exception for the C++ exception being handled.
void raise_current_exception();

// Polls the host for pending signals (KeyboardInterrupt); installed on the
// calling thread for the length of every call.
bool host_should_stop(void*);

// Runs `f` (which returns a new host object or nullptr with an error set) so
// that no C++ exception can leave it, but for the unwinding of a thread that
// the interpreter ends while Python code of the call runs (a conversion's
// __float__ or __len__) during finalisation: that goes on to the thread's start.
template <class F>
PyObject* guarded(F&& f) {
  try {
    StopHook::Scope stop(&host_should_stop, nullptr);
    return f();
  } TOVRIK_CATCH_ALL {
    raise_current_exception();
    return nullptr;
  }
}

// The whole calling sequence: match, convert, run the engine on the converted
// values, convert the result.
template <class... K, class Engine>
PyObject* call(const Signature<K...>& sig, PyObject* args, PyObject* kwargs, Engine&& engine) {
  return guarded([&]() -> PyObject* {
    std::tuple<typename K::type...> values;
    if (!parse(sig, args, kwargs, values)) return nullptr;
    return to_host(std::apply(engine, std::move(values)));
  });
}

// Method-table entry of a function taking positional and keyword arguments.
#define TOVRIK_VARARGS(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

}  // namespace tovrik::host
