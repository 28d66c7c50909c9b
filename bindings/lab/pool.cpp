// The thread pool as the companion sees it: its size and thread limits.
#include "call.hpp"
#include "functions.hpp"
#include "tovrik/pool.hpp"

namespace tovrik::lab {
namespace {

PyObject* pool_threads_fn(PyObject*, PyObject*) {
  return PyLong_FromSize_t(tovrik::pool_threads());
}

void release_limit(PyObject* capsule) {
  delete static_cast<tovrik::ThreadLimit*>(PyCapsule_GetPointer(capsule, "tovrik_lab.ThreadLimit"));
}

// A thread limit, held as long as the returned capsule lives.
PyObject* limit_threads_fn(PyObject*, PyObject* arg) {
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n < 1) {
    PyErr_SetString(PyExc_ValueError, "a thread limit is at least 1");
    return nullptr;
  }
  auto* limit = new tovrik::ThreadLimit(static_cast<std::size_t>(n));
  PyObject* capsule = PyCapsule_New(limit, "tovrik_lab.ThreadLimit", &release_limit);
  if (capsule == nullptr) delete limit;
  return capsule;
}

}  // namespace

PyMethodDef POOL_FUNCTIONS[] = {
    {"pool_threads", pool_threads_fn, METH_NOARGS, "Threads a call runs on now."},
    {"limit_threads", limit_threads_fn, METH_O,
     "Limits every call to n threads while the returned handle lives."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
