/*
 * Reads numpy arrays in place through their __array_interface__ and makes new ones with
 * numpy.empty. The numpy module and its ndarray type are looked up once and kept in function
 * statics. read_array checks, in order, the object's type, the interface dict, the typestr, the
 * dimension count, the contiguity of the strides, the pointer's alignment and its writability, and
 * fills ArrayData only once every check has passed.
 */
#include "common/arrays.hpp"

namespace tovrik::bind {

namespace {

// The module numpy, imported once and kept for the life of the process (a
// borrowed reference), or nullptr with an error set.
PyObject* numpy() {
  static PyObject* module = nullptr;
  // Only a successful import is cached; after a failed one, module stays nullptr and the next call
  // tries again.
  if (module == nullptr) module = PyImport_ImportModule("numpy");
  return module;
}

// numpy.ndarray (borrowed), or nullptr with an error set.
PyTypeObject* ndarray_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    PyObject* np = numpy();
    if (np == nullptr) return nullptr;
    // The new reference from the lookup is never released, so the type object lives for the
    // process, like the module.
    type = PyObject_GetAttrString(np, "ndarray");
    if (type == nullptr) return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// A size from an int of a shape, or -1 with an error set.
Py_ssize_t extent(PyObject* item) {
  if (item == nullptr || !PyLong_Check(item)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__array_interface__: a shape holds ints");
    return -1;
  }
  return PyLong_AsSsize_t(item);
}

}  // namespace

bool read_array(PyObject* o, const char* typestr, std::size_t itemsize, std::size_t align,
                bool writable, ArrayData& out) {
  // Only numpy's own arrays: their interface is read without running any
  // Python code.
  PyTypeObject* ndarray = ndarray_type();
  if (ndarray == nullptr) return false;
  if (!PyObject_TypeCheck(o, ndarray)) {
    raise_not_instance(o, "ndarray");
    return false;
  }
  Ref face(PyObject_GetAttrString(o, "__array_interface__"));
  if (!face) return false;
  if (!PyDict_Check(face.get())) {
    PyErr_SetString(PyExc_TypeError, "__array_interface__ is not a dict");
    return false;
  }
  PyObject* type = PyDict_GetItemString(face.get(), "typestr");
  PyObject* shape = PyDict_GetItemString(face.get(), "shape");
  PyObject* strides = PyDict_GetItemString(face.get(), "strides");
  PyObject* data = PyDict_GetItemString(face.get(), "data");
  if (type == nullptr || !PyUnicode_Check(type) || shape == nullptr || !PyTuple_Check(shape) ||
      data == nullptr || !PyTuple_Check(data) || PyTuple_Size(data) != 2) {
    PyErr_SetString(PyExc_TypeError, "__array_interface__ lacks typestr, shape or data");
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(type, typestr) != 0) {
    PyErr_Format(PyExc_TypeError, "expected an array of typestr '%s', got '%U'", typestr, type);
    return false;
  }
  const Py_ssize_t ndim = PyTuple_Size(shape);
  if (ndim < 1 || ndim > 2) {
    PyErr_Format(PyExc_ValueError, "expected an array of 1 or 2 dimensions, got %zd", ndim);
    return false;
  }
  // A 1-d array keeps dims[1] at 1, so rows times cols is still its element count.
  std::size_t dims[2] = {0, 1};
  for (Py_ssize_t d = 0; d < ndim; ++d) {
    const Py_ssize_t n = extent(PyTuple_GetItem(shape, d));
    if (n < 0) return false;
    dims[d] = static_cast<std::size_t>(n);
  }
  // None is what numpy gives for a C-contiguous array; explicit strides must
  // be those of one.
  if (strides != nullptr && strides != Py_None) {
    bool contiguous = PyTuple_Check(strides) && PyTuple_Size(strides) == ndim;
    std::size_t step = itemsize;
    // Strides are checked from the last dimension outward against the size of one step there. For
    // an (3, 4) array of 8-byte items, dimension 1 must have stride 8 and dimension 0 stride 32. A
    // dimension of extent 0 or 1 accepts any stride, because its stride is never used to step.
    for (Py_ssize_t d = ndim - 1; contiguous && d >= 0; --d) {
      const Py_ssize_t s = extent(PyTuple_GetItem(strides, d));
      if (s < 0 && PyErr_Occurred()) return false;
      contiguous = dims[d] <= 1 || static_cast<std::size_t>(s) == step;
      step *= dims[d];
    }
    if (!contiguous) {
      PyErr_SetString(PyExc_ValueError, "expected a C-contiguous array");
      return false;
    }
  }
  // The data entry is the tuple (address, read-only flag).
  void* p = PyLong_AsVoidPtr(PyTuple_GetItem(data, 0));
  if (p == nullptr && PyErr_Occurred()) return false;
  const int read_only = PyObject_IsTrue(PyTuple_GetItem(data, 1));
  if (read_only < 0) return false;
  // align must be nonzero, since it is used as a divisor here.
  if (reinterpret_cast<std::uintptr_t>(p) % align != 0) {
    PyErr_SetString(PyExc_ValueError, "expected an aligned array");
    return false;
  }
  if (writable && read_only != 0) {
    PyErr_SetString(PyExc_ValueError, "expected a writable array");
    return false;
  }
  // The reference to the array is held in out, so the memory at p stays valid while the engine
  // uses it.
  out.owner = Ref::borrowed(o);
  out.data = p;
  out.ndim = static_cast<int>(ndim);
  out.shape[0] = dims[0];
  out.shape[1] = dims[1];
  return true;
}

Ref empty_array(const char* dtype, std::size_t rows, std::size_t cols, int ndim) {
  PyObject* np = numpy();
  check(np != nullptr);
  Ref shape(ndim == 1 ? Py_BuildValue("(n)", static_cast<Py_ssize_t>(rows))
                      : Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(cols)));
  check(static_cast<bool>(shape));
  // numpy.empty(shape, dtype), with dtype passed as its name, such as "float64".
  return Ref(checked(PyObject_CallMethod(np, "empty", "Os", shape.get(), dtype)));
}

}  // namespace tovrik::bind
