// Conversion kinds: how a parameter crosses from the host into the engine,
// and how a result crosses back.
//
// A kind is a type with `type` (the engine's value) and
// `static bool convert(PyObject*, type&)`, which returns false with the
// host's error indicator set when it refuses the object (before the argument
// rule of signature.hpp names the parameter).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/py.hpp"

namespace tovrik::bind {

// ---- numbers and text ---------------------------------------------------------

struct Float {  // the host's float protocol
  using type = double;
  static bool convert(PyObject* o, type& out);
};
struct Count {  // an unsigned pointer-width integer, through the index protocol
  using type = std::size_t;
  static bool convert(PyObject* o, type& out);
};
struct U64 {  // an unsigned 64-bit integer, through the index protocol
  using type = std::uint64_t;
  static bool convert(PyObject* o, type& out);
};
struct Bool {  // True or False, nothing else
  using type = bool;
  static bool convert(PyObject* o, type& out);
};
struct Text {  // a str, as UTF-8
  using type = std::string;
  static bool convert(PyObject* o, type& out);
};
struct Bytes {  // a bytes object, borrowed for the call
  using type = std::string_view;
  static bool convert(PyObject* o, type& out);
};

// ---- sequences ------------------------------------------------------------------

struct FloatSeq {  // any sequence but a str, of floats
  using type = std::vector<double>;
  static bool convert(PyObject* o, type& out);
};
struct RowTable {  // a sequence of float sequences, rows of any length
  using type = std::vector<std::vector<double>>;
  static bool convert(PyObject* o, type& out);
};
struct Triples {  // a sequence of 3-tuples of floats
  using type = std::vector<std::array<double, 3>>;
  static bool convert(PyObject* o, type& out);
};

// ---- objects ----------------------------------------------------------------------

// A borrowed object, as it is.
struct Object {
  using type = PyObject*;
  static bool convert(PyObject* o, type& out) {
    out = o;
    return true;
  }
};
// None, or something to call: nullptr for None.
struct Callable {
  using type = PyObject*;
  static bool convert(PyObject* o, type& out);
};
// None, or a value of kind K.
template <class K>
struct Optional {
  using type = std::optional<typename K::type>;
  static bool convert(PyObject* o, type& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    return K::convert(o, out.emplace());
  }
};

// ---- results ----------------------------------------------------------------------
// Each gives a new host object, or nullptr with an error set.

PyObject* to_python(double v);
PyObject* to_python(bool v);
PyObject* to_python(std::uint64_t v);
PyObject* to_python(const std::vector<double>& v);
PyObject* to_python(const std::vector<std::array<double, 3>>& v);
PyObject* to_python(const std::string& text);
inline PyObject* to_python(PyObject* o) { return o; }  // already a new reference
inline PyObject* to_python(Ref&& o) { return o.release(); }
struct Nothing {};
inline PyObject* to_python(Nothing) { Py_RETURN_NONE; }

// A new tuple of the given new references (each checked), or PythonError.
Ref tuple_of(std::initializer_list<PyObject*> items);
// A new dict of (key, new reference) pairs (each checked), or PythonError.
Ref dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items);

}  // namespace tovrik::bind
