// numpy arrays as the engine reads and writes them in place.
//
// The limited interface of the interpreter has no buffer protocol, so an
// array is read through its __array_interface__: its typestr, shape, strides
// (None, or those of a C-contiguous array), data pointer and read-only flag.
// An array is taken only when it is what the engine needs (the element type,
// C order, aligned, writable when the engine writes it), and a reference to
// it is held for the call, so its memory stays while the engine works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/py.hpp"

namespace tovrik::bind {

// What __array_interface__ tells of one array: its data and its shape (at
// most two dimensions; a 1-d array has shape[1] = 1).
struct ArrayData {
  Ref owner;
  void* data = nullptr;
  int ndim = 0;
  std::size_t shape[2] = {0, 1};
};

// The numpy dtype of an element type.
template <class T>
struct Dtype;
template <>
struct Dtype<double> {
  static constexpr const char* typestr = "<f8";
  static constexpr const char* name = "float64";
};
template <>
struct Dtype<std::uint8_t> {
  static constexpr const char* typestr = "|u1";
  static constexpr const char* name = "uint8";
};
template <>
struct Dtype<std::uint64_t> {
  static constexpr const char* typestr = "<u8";
  static constexpr const char* name = "uint64";
};

// Reads `o` as an array of elements of `typestr`, `itemsize` bytes aligned
// to `align`, C-contiguous, with at most two dimensions, and writable when
// `writable`; false with TypeError or ValueError set otherwise.
bool read_array(PyObject* o, const char* typestr, std::size_t itemsize, std::size_t align,
                bool writable, ArrayData& out);

// A new numpy array of `dtype` and the given shape (numpy.empty: its values
// are to be written), or PythonError.
Ref empty_array(const char* dtype, std::size_t rows, std::size_t cols, int ndim);

// An array of T (const T: read only) held for the call.
template <class T>
class Array {
 public:
  using Element = std::remove_const_t<T>;

  T* data() const { return static_cast<T*>(a_.data); }
  int ndim() const { return a_.ndim; }
  std::size_t rows() const { return a_.shape[0]; }
  std::size_t cols() const { return a_.shape[1]; }
  std::size_t size() const { return a_.shape[0] * a_.shape[1]; }
  PyObject* object() const { return a_.owner.get(); }
  // A new reference to the array, for a result.
  PyObject* share() const { return Ref::borrowed(a_.owner.get()).release(); }

  bool read(PyObject* o) {
    return read_array(o, Dtype<Element>::typestr, sizeof(Element), alignof(Element),
                      !std::is_const_v<T>, a_);
  }

  // A new array of `n` elements, or PythonError.
  static Array<T> empty(std::size_t n) { return made(empty_array(Dtype<Element>::name, n, 1, 1)); }
  // A new rows x cols array, or PythonError.
  static Array<T> empty(std::size_t rows, std::size_t cols) {
    return made(empty_array(Dtype<Element>::name, rows, cols, 2));
  }

 private:
  static Array<T> made(Ref o) {
    Array<T> a;
    check(a.read(o.get()));
    return a;
  }
  ArrayData a_;
};

// The conversion kind of an array of T.
template <class T>
struct ArrayOf {
  using type = Array<T>;
  static bool convert(PyObject* o, type& out) { return out.read(o); }
};

}  // namespace tovrik::bind
