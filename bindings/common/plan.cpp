/*
 * Checks that a plan dict carries exactly the expected field names, before PlanOf converts its
 * values.
 */
#include "common/plan.hpp"

namespace tovrik::bind {

bool plan_keys(PyObject* dict, const char* const* names, std::size_t n) {
  if (!PyDict_Check(dict)) {
    raise_not_instance(dict, "dict");
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (PyDict_GetItemString(dict, names[i]) == nullptr) {
      PyErr_Format(PyExc_TypeError, "the plan has no key '%s'", names[i]);
      return false;
    }
  }
  // With every name present, equal sizes rule out extra keys. For example, 3 names and 4 entries
  // forces the scan below.
  if (static_cast<std::size_t>(PyDict_Size(dict)) == n) return true;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // A key that is not a str never matches and is reported as unknown.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    bool known = false;
    for (std::size_t i = 0; i < n && !known; ++i)
      known = PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0;
    if (!known) {
      PyErr_Format(PyExc_TypeError, "the plan has an unknown key %R", key);
      return false;
    }
  }
  return true;
}

}  // namespace tovrik::bind
