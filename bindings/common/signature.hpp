// The calling convention of every exported callable of both modules.
//
// Each callable declares a static `Signature` (its name, parameter names, how
// many are required, the conversion kind of each parameter and the defaults of
// the optional ones) and hands it, with its engine, to its module's call()
// (bindings/src/host.hpp, bindings/lab/lab.hpp).  Matching of positional and
// keyword arguments, conversion with its exact messages and the result
// conversion all live here; no callable parses its own arguments.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/convert.hpp"

namespace tovrik::bind {

struct SignatureInfo {
  const char* func;  // "escape_path", or "fit" for a method
  const char* cls;   // nullptr for module functions, "Forest" for methods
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
  // Read for the optional parameters only; a signature whose kinds hold
  // values that cannot be copied (arrays) leaves them value-initialised.
  std::tuple<typename K::type...> defaults{};

  SignatureInfo info() const { return {func, cls, names.data(), sizeof...(K), n_required}; }
};

// Matches positional and keyword arguments to parameter slots (borrowed
// references, nullptr where omitted).  False with a TypeError set on mismatch.
bool match_arguments(const SignatureInfo& sig, PyObject* args, PyObject* kwargs,
                     PyObject** slots);

// Applies the argument rule to the pending conversion error of parameter
// `name`: an exact TypeError is raised again as "argument '{name}': ...".
void name_conversion_error(const char* name);
// The same with any prefix in place of "argument '{name}': "; with
// `values`, an exact ValueError or OverflowError is prefixed as well.
void prefix_error(const std::string& prefix, bool values = false);

template <class... K, std::size_t... I>
bool convert_slots(const Signature<K...>& sig, PyObject* const* slots,
                   std::tuple<typename K::type...>& out, std::index_sequence<I...>) {
  bool ok = true;
  auto one = [&](auto kind, std::size_t i, auto& value, const auto& fallback) {
    using Kind = decltype(kind);
    if (!ok) return;
    if (slots[i] == nullptr) {
      // Only optional parameters are ever omitted; a kind whose values
      // cannot be copied has no default.
      if constexpr (std::is_copy_assignable_v<typename Kind::type>) value = fallback;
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

// The whole calling sequence: match, convert, run the engine on the converted
// values, convert the result.  The converted values live until the result is
// made.  Called inside a module's fault barrier.
template <class... K, class Engine>
PyObject* run(const Signature<K...>& sig, PyObject* args, PyObject* kwargs, Engine&& engine) {
  std::tuple<typename K::type...> values;
  if (!parse(sig, args, kwargs, values)) return nullptr;
  return to_python(std::apply(engine, std::move(values)));
}

// Method-table entry of a function taking positional and keyword arguments.
#define TOVRIK_VARARGS(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

}  // namespace tovrik::bind
