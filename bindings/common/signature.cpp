/*
 * Matches a call's positional and keyword arguments to a signature's slots, using the
 * interpreter's own TypeError wording. It also renames conversion errors with the parameter or key
 * they came from. Positionals fill slots first, then keywords, and the required slots are checked
 * for gaps last; the header's templates convert whatever the slots hold.
 */
#include "common/signature.hpp"

#include <string>
#include <vector>

namespace tovrik::bind {

namespace {

// For example, "Forest.fit()" for a method and "escape_path()" for a module function.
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

}  // namespace

bool match_arguments(const SignatureInfo& sig, PyObject* args, PyObject* kwargs,
                     PyObject** slots) {
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  // A negative size means args is not a tuple, and an error is already set.
  if (given < 0) return false;
  const auto n_given = static_cast<std::size_t>(given);
  if (n_given > sig.n_params) {
    const std::string full = full_name(sig);
    const char* verb = n_given == 1 ? "was" : "were";
    // For example, with 3 given to 2 params, the message reads "takes 2 positional arguments" when
    // both are required and "takes from 1 to 2" when one is.
    if (sig.n_required == sig.n_params) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                   full.c_str(), sig.n_params, given, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                   full.c_str(), sig.n_required, sig.n_params, given, verb);
    }
    return false;
  }
  // Slots arrive null-filled, so a slot left null means the argument was omitted.
  for (std::size_t i = 0; i < n_given; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // hit stays at n_params when no name matches, including for a key that is not a str.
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
      // A slot already filled by position or by an earlier keyword is a duplicate, e.g. f(1, a=2)
      // where a is the first parameter.
      if (slots[hit] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%S'",
                     full_name(sig).c_str(), key);
        return false;
      }
      slots[hit] = value;
    }
  }

  // Keywords may fill required slots, so each required slot is checked only when the positionals
  // fall short.
  if (n_given < sig.n_required) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.n_required; ++i)
      if (slots[i] == nullptr) missing.push_back(sig.names[i]);
    if (!missing.empty()) {
      std::string list;
      const std::size_t count = missing.size();
      for (std::size_t i = 0; i < count; ++i) {
        // Joins names as the interpreter does: 'a' and 'b' for two, and 'a', 'b', and 'c' for
        // three.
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
  prefix_error(std::string("argument '") + name + "': ");
}

void prefix_error(const std::string& prefix, bool values) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing makes value an instance, so its text and cause can be read.
  PyErr_NormalizeException(&type, &value, &tb);
  // Only an exact TypeError (or, with `values`, ValueError or OverflowError)
  // is renamed.
  const bool renamed =
      type == PyExc_TypeError || (values && (type == PyExc_ValueError || type == PyExc_OverflowError));
  if (!renamed || value == nullptr) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyObject* const kind = type;  // one of the builtin classes, which live on
  Ref text(PyObject_Str(value));
  Ref cause(PyException_GetCause(value));
  // The original traceback is dropped; the new exception carries only the text and the cause.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  // If str() or the formatting fails, that error stays set instead.
  if (!text) return;
  Ref message(PyUnicode_FromFormat("%s%U", prefix.c_str(), text.get()));
  if (!message) return;
  Ref exc(PyObject_CallFunctionObjArgs(kind, message.get(), nullptr));
  if (!exc) return;
  if (cause) PyException_SetCause(exc.get(), cause.release());  // steals
  PyErr_SetObject(kind, exc.get());
}

}  // namespace tovrik::bind
