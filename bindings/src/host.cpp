#include "host.hpp"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

namespace tovrik::host {

// ---- messages ---------------------------------------------------------------

namespace {

std::string full_name(const SignatureInfo& sig) {
  std::string s;
  if (sig.cls != nullptr) {
    s += sig.cls;
    s += '.';
  }
  s += sig.func;
  s += "()";
  return s;
}

// Owned reference holder, for scopes in which no Python code runs (see
// for_each_item).
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* o) : p(o) {}
  ~Ref() { Py_XDECREF(p); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace

void raise_not_instance(PyObject* obj, const char* target) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    return;
  }
  Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (!qualname) return;
  if (!PyUnicode_Check(qualname.p)) {
    PyErr_Format(PyExc_TypeError, "'%S' object is not an instance of '%s'", qualname.p, target);
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.p, target);
}

bool match_arguments(const SignatureInfo& sig, PyObject* args, PyObject* kwargs,
                     PyObject** slots) {
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given < 0) return false;
  const auto n_given = static_cast<std::size_t>(given);
  if (n_given > sig.n_params) {
    const std::string full = full_name(sig);
    const char* verb = n_given == 1 ? "was" : "were";
    if (sig.n_required == sig.n_params) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                   full.c_str(), sig.n_params, given, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                   full.c_str(), sig.n_required, sig.n_params, given, verb);
    }
    return false;
  }
  for (std::size_t i = 0; i < n_given; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::size_t hit = sig.n_params;
      if (PyUnicode_Check(key)) {
        for (std::size_t i = 0; i < sig.n_params; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
            hit = i;
            break;
          }
        }
      }
      if (hit == sig.n_params) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                     full_name(sig).c_str(), key);
        return false;
      }
      if (slots[hit] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'",
                     full_name(sig).c_str(), key);
        return false;
      }
      slots[hit] = value;
    }
  }

  if (n_given < sig.n_required) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.n_required; ++i)
      if (slots[i] == nullptr) missing.push_back(sig.names[i]);
    if (!missing.empty()) {
      std::string list;
      const std::size_t count = missing.size();
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
          if (count == 2) list += " and ";
          else if (i + 1 == count) list += ", and ";
          else list += ", ";
        }
        list += '\'';
        list += missing[i];
        list += '\'';
      }
      PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s",
                   full_name(sig).c_str(), count, count == 1 ? "argument" : "arguments",
                   list.c_str());
      return false;
    }
  }
  return true;
}

void name_conversion_error(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (type != PyExc_TypeError || value == nullptr) {  // only an exact TypeError is renamed
    PyErr_Restore(type, value, tb);
    return;
  }
  Ref text(PyObject_Str(value));
  Ref cause(PyException_GetCause(value));
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  if (!text) return;
  Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.p));
  if (!message) return;
  Ref exc(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.p, nullptr));
  if (!exc) return;
  if (cause) {
    PyException_SetCause(exc.p, cause.p);  // steals
    cause.p = nullptr;
  }
  PyErr_SetObject(PyExc_TypeError, exc.p);
}

// ---- conversion kinds -------------------------------------------------------

bool Float::convert(PyObject* o, double& out) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

namespace {
bool to_u64(PyObject* o, unsigned long long& out) {
  unsigned long long v;
  if (PyLong_Check(o)) {
    v = PyLong_AsUnsignedLongLong(o);
  } else {
    Ref index(PyNumber_Index(o));
    if (!index) return false;
    v = PyLong_AsUnsignedLongLong(index.p);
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

// ---- results ----------------------------------------------------------------

PyObject* to_host(double v) { return PyFloat_FromDouble(v); }

PyObject* to_host(bool v) {
  PyObject* r = v ? Py_True : Py_False;
  Py_INCREF(r);
  return r;
}

PyObject* to_host(const std::vector<double>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.p, static_cast<Py_ssize_t>(i), f);  // steals
  }
  PyObject* r = list.p;
  list.p = nullptr;
  return r;
}

PyObject* to_host(const std::vector<std::array<double, 3>>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* t = Py_BuildValue("(ddd)", v[i][0], v[i][1], v[i][2]);
    if (t == nullptr) return nullptr;
    PyList_SetItem(list.p, static_cast<Py_ssize_t>(i), t);
  }
  PyObject* r = list.p;
  list.p = nullptr;
  return r;
}

// ---- fault barrier ----------------------------------------------------------

PyObject* internal_failure_class() {
  // Created on first use and kept for the life of the process.
  static PyObject* cls = PyErr_NewExceptionWithDoc(
      "tovrik.InternalFailure",
      "A violated internal requirement of the tovrik engine.  Derived from\n"
      "BaseException so that `except Exception` does not swallow it.",
      PyExc_BaseException, nullptr);
  return cls;
}

void raise_internal(const std::string& message) {
  PyObject* cls = internal_failure_class();
  if (cls == nullptr) return;  // the class could not be created: that error stays set
  PyErr_SetString(cls, message.c_str());
}

void raise_current_exception() {
  try {
    throw;
  } catch (const InternalFailure& e) {
    raise_internal(e.message());
  } catch (const Interrupted&) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const std::bad_alloc&) {
    InternalFailure f("out of memory");  // reports on this thread
    raise_internal(f.message());
  } catch (const std::exception& e) {
    InternalFailure f(e.what());
    raise_internal(f.message());
  } TOVRIK_CATCH_ALL {
    InternalFailure f("unknown C++ exception");
    raise_internal(f.message());
  }
}

bool host_should_stop(void*) { return PyErr_CheckSignals() != 0; }

}  // namespace tovrik::host
