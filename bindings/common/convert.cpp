#include "common/convert.hpp"

#include <new>
#include <stdexcept>

namespace tovrik::bind {

namespace {

bool to_u64(PyObject* o, unsigned long long& out) {
  unsigned long long v;
  if (PyLong_Check(o)) {
    v = PyLong_AsUnsignedLongLong(o);
  } else {
    Ref index(PyNumber_Index(o));
    if (!index) return false;
    v = PyLong_AsUnsignedLongLong(index.get());
  }
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// The str refusal and the sequence check shared by every sequence kind.
bool check_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a sequence of numbers");
    return false;
  }
  if (!PySequence_Check(o)) {
    raise_not_instance(o, "Sequence");
    return false;
  }
  return true;
}

// Calls `each(item)` (borrowed) for every element of the sequence `o`, in
// iteration order; lists and tuples are walked by index.  The references
// held across Python code (the iteration, the conversion of an item) are
// dropped by hand, never by a destructor: should the interpreter end this
// thread inside that code (during finalisation), the thread unwinds without
// the interpreter lock, and Python must not be touched again.
template <class Each>
bool for_each_item(PyObject* o, Each&& each) {
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool list = PyList_CheckExact(o);
    for (Py_ssize_t i = 0;; ++i) {
      // A list may change length while its items are converted.
      const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
      if (i >= n) break;
      PyObject* item = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
      if (item == nullptr) return false;
      Py_INCREF(item);
      const bool ok = each(item);
      Py_DECREF(item);
      if (!ok) return false;
    }
    return true;
  }
  PyObject* it = PyObject_GetIter(o);
  if (it == nullptr) return false;
  bool ok = true;
  for (;;) {
    PyObject* item = PyIter_Next(it);
    if (item == nullptr) {
      ok = !PyErr_Occurred();
      break;
    }
    ok = each(item);
    Py_DECREF(item);
    if (!ok) break;
  }
  Py_DECREF(it);
  return ok;
}

// Reserves room for the object's length, if it can be taken.  The length is
// only a hint: any failure to take it (no length, one beyond the index range,
// an error of the object's own __len__), and a length too large to reserve,
// is ignored and the elements are taken as the iteration yields them.  Only
// Ctrl-C pressed while __len__ runs is never swallowed: it ends the
// conversion (false).
template <class V>
bool reserve_for(V& out, PyObject* o) {
  const Py_ssize_t n = PyObject_Size(o);
  if (n < 0) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
    PyErr_Clear();
    return true;
  }
  try {
    out.reserve(static_cast<std::size_t>(n));
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  return true;
}

}  // namespace

// ---- numbers and text ---------------------------------------------------------

bool Float::convert(PyObject* o, double& out) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Count::convert(PyObject* o, std::size_t& out) {
  unsigned long long v;
  if (!to_u64(o, v)) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

bool U64::convert(PyObject* o, std::uint64_t& out) {
  unsigned long long v;
  if (!to_u64(o, v)) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool Bool::convert(PyObject* o, bool& out) {
  if (!PyBool_Check(o)) {
    raise_not_instance(o, "bool");
    return false;
  }
  out = o == Py_True;
  return true;
}

bool Text::convert(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    raise_not_instance(o, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool Bytes::convert(PyObject* o, std::string_view& out) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// ---- sequences ------------------------------------------------------------------

bool FloatSeq::convert(PyObject* o, std::vector<double>& out) {
  if (!check_sequence(o)) return false;
  out.clear();
  if (!reserve_for(out, o)) return false;
  return for_each_item(o, [&](PyObject* item) {
    double v;
    if (!Float::convert(item, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool RowTable::convert(PyObject* o, std::vector<std::vector<double>>& out) {
  if (!check_sequence(o)) return false;
  out.clear();
  if (!reserve_for(out, o)) return false;
  return for_each_item(o, [&](PyObject* item) {
    out.emplace_back();
    return FloatSeq::convert(item, out.back());
  });
}

bool Triples::convert(PyObject* o, std::vector<std::array<double, 3>>& out) {
  if (!check_sequence(o)) return false;
  out.clear();
  if (!reserve_for(out, o)) return false;
  return for_each_item(o, [&](PyObject* item) {
    if (!PyTuple_Check(item)) {
      raise_not_instance(item, "tuple");
      return false;
    }
    const Py_ssize_t n = PyTuple_Size(item);
    if (n != 3) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", n);
      return false;
    }
    std::array<double, 3> p{};
    for (Py_ssize_t k = 0; k < 3; ++k)
      if (!Float::convert(PyTuple_GetItem(item, k), p[static_cast<std::size_t>(k)])) return false;
    out.push_back(p);
    return true;
  });
}

// ---- objects ----------------------------------------------------------------------

bool Callable::convert(PyObject* o, PyObject*& out) {
  if (o == Py_None) {
    out = nullptr;
    return true;
  }
  if (!PyCallable_Check(o)) {
    raise_not_instance(o, "Callable");
    return false;
  }
  out = o;
  return true;
}

// ---- results ----------------------------------------------------------------------

PyObject* to_python(double v) { return PyFloat_FromDouble(v); }

PyObject* to_python(bool v) {
  PyObject* r = v ? Py_True : Py_False;
  Py_INCREF(r);
  return r;
}

PyObject* to_python(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* to_python(const std::vector<double>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);  // steals
  }
  return list.release();
}

PyObject* to_python(const std::vector<std::array<double, 3>>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* t = Py_BuildValue("(ddd)", v[i][0], v[i][1], v[i][2]);
    if (t == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

PyObject* to_python(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
  bool ok = true;
  for (PyObject* o : items) ok = ok && o != nullptr;
  Ref t(ok ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr);
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    if (t) {
      PyTuple_SetItem(t.get(), i++, o);  // steals
    } else {
      Py_XDECREF(o);
    }
  }
  if (!t) throw PythonError{};
  return t;
}

Ref dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  bool ok = true;
  for (const auto& [key, o] : items) ok = ok && o != nullptr;
  Ref d(ok ? PyDict_New() : nullptr);
  for (const auto& [key, o] : items) {
    if (d && PyDict_SetItemString(d.get(), key, o) < 0) d = Ref();
    Py_XDECREF(o);
  }
  if (!d) throw PythonError{};
  return d;
}

}  // namespace tovrik::bind
