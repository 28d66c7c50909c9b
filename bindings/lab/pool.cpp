// The thread pool as the companion sees it: its size and thread limits.
#include <memory>

#include "functions.hpp"
#include "lab.hpp"
#include "tovrik/pool.hpp"

namespace tovrik::lab {
namespace {

PyObject* pool_threads_fn(PyObject*, PyObject*) {
  return guarded(ERRORS, [] { return to_python(std::uint64_t{tovrik::pool_threads()}); });
}

void release_limit(PyObject* capsule) {
  delete static_cast<tovrik::ThreadLimit*>(PyCapsule_GetPointer(capsule, "tovrik_lab.ThreadLimit"));
}

const Signature<U64> LIMIT_THREADS{"limit_threads", nullptr, {"n"}, 1, {0}};

// A thread limit, held as long as the returned capsule lives.
PyObject* limit_threads_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(LIMIT_THREADS, args, kwargs, [](std::uint64_t n) {
    if (n < 1) raise(PyExc_ValueError, "a thread limit is at least 1");
    auto limit = std::make_unique<tovrik::ThreadLimit>(static_cast<std::size_t>(n));
    Ref capsule(checked(PyCapsule_New(limit.get(), "tovrik_lab.ThreadLimit", &release_limit)));
    limit.release();
    return capsule;
  });
}

}  // namespace

PyMethodDef POOL_FUNCTIONS[] = {
    {"pool_threads", pool_threads_fn, METH_NOARGS, "pool_threads()\n--\n\nThreads a call runs on now."},
    {"limit_threads", TOVRIK_VARARGS(limit_threads_fn), METH_VARARGS | METH_KEYWORDS,
     "limit_threads(n)\n--\n\nLimits every call to n threads while the returned handle lives."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
