// The coefficient of determination and the `Forest` class: an immutable heap
// type whose instances each own one core forest.  Instances come only from the
// static method `fit` and from unpickling; calling the class is refused.
//
// Pickling: `__reduce__` returns the process-wide rebuild function and the
// forest's saved bytes (ml_format.hpp).  The class lives in no importable
// module, so pickle cannot find a function by the class's name; the rebuild
// function instead names the module tovrik_lab._forest_pickle as its own, and
// that module binds this very object (taken from the `__reduce__` of a forest)
// under the function's name, so pickle's lookup by module and name finds it.
// The function only ever makes a forest from a payload that passes every
// check of the format.
#include <memory>
#include <string>
#include <utility>

#include "defs.hpp"
#include "host.hpp"
#include "tovrik/ml.hpp"

namespace tovrik::host {
namespace {

// ---- r2_score ------------------------------------------------------------------

const Signature<FloatSeq, FloatSeq> R2_SCORE{"r2_score", nullptr, {"y_true", "y_pred"}, 2, {{}, {}}};

PyObject* r2_score_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(R2_SCORE, args, kwargs, [](std::vector<double> y_true, std::vector<double> y_pred) {
    return tovrik::r2_score(y_true, y_pred);
  });
}

// ---- Forest ----------------------------------------------------------------------

struct ForestObject {
  PyObject_HEAD
  tovrik::Forest* forest;  // owned; never null once fit has returned the object
};

// The receiver's core forest, or nullptr with a TypeError set when the
// receiver is not a Forest or holds none.
const tovrik::Forest* forest_of(PyObject* self) {
  PyObject* type = forest_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
    raise_not_instance(self, "Forest");
    return nullptr;
  }
  const tovrik::Forest* f = reinterpret_cast<ForestObject*>(self)->forest;
  if (f == nullptr) PyErr_SetString(PyExc_TypeError, "this Forest object holds no fitted forest");
  return f;
}

// Wraps a finished core forest in a new host object, or nullptr with an error set.
PyObject* wrap(tovrik::Forest&& core) {
  PyObject* type = forest_type();
  if (type == nullptr) return nullptr;
  auto owned = std::make_unique<tovrik::Forest>(std::move(core));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<ForestObject*>(self)->forest = owned.release();
  return self;
}

void forest_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ForestObject*>(self)->forest;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* forest_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "cannot create 'Forest' instances");
  return nullptr;
}

const Signature<RowTable, FloatSeq, Count, Count, Count, Count, U64> FIT{
    "fit", "Forest", {"x", "y", "n_trees", "max_depth", "min_split", "mtry", "seed"}, 2,
    {{}, {}, 200, 8, 4, 0, 0}};

PyObject* forest_fit(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(FIT, args, kwargs,
              [](Table x, std::vector<double> y, std::size_t n_trees, std::size_t max_depth,
                 std::size_t min_split, std::size_t mtry, std::uint64_t seed) -> PyObject* {
                // The converted table and targets are released before the
                // forest is wrapped.
                tovrik::Forest core = [&] {
                  const Table table = std::move(x);
                  const std::vector<double> targets = std::move(y);
                  return tovrik::fit(TableView(table), targets.data(), targets.size(),
                                     FitParams{n_trees, max_depth, min_split, mtry}, seed);
                }();
                return wrap(std::move(core));
              });
}

// Matching, then the receiver check, then conversion and the engine.
template <class K, class Engine>
PyObject* method(const Signature<K>& sig, PyObject* self, PyObject* args, PyObject* kwargs,
                 Engine&& engine) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1] = {nullptr};
    if (!match_arguments(sig.info(), args, kwargs, slots)) return nullptr;
    const tovrik::Forest* forest = forest_of(self);
    if (forest == nullptr) return nullptr;
    std::tuple<typename K::type> values;
    if (!convert_slots(sig, slots, values, std::index_sequence<0>{})) return nullptr;
    return to_host(engine(*forest, std::get<0>(values)));
  });
}

const Signature<FloatSeq> PREDICT{"predict", "Forest", {"x"}, 1, {{}}};
const Signature<RowTable> PREDICT_MANY{"predict_many", "Forest", {"x"}, 1, {{}}};

PyObject* forest_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(PREDICT, self, args, kwargs, [](const tovrik::Forest& f, const std::vector<double>& row) {
    return tovrik::predict(f, row);
  });
}

PyObject* forest_predict_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return method(PREDICT_MANY, self, args, kwargs, [](const tovrik::Forest& f, const Table& rows) {
    return tovrik::predict_many(f, TableView(rows));
  });
}

// ---- pickling and representation --------------------------------------------------

PyObject* forest_rebuild(PyObject*, PyObject* payload) {
  return guarded([&]() -> PyObject* {
    if (!PyBytes_Check(payload)) {
      raise_not_instance(payload, "bytes");
      return nullptr;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(payload, &data, &size) < 0) return nullptr;
    tovrik::Forest core;
    try {
      core = tovrik::load_forest(data, static_cast<std::size_t>(size));
    } catch (const PayloadError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
      return nullptr;
    }
    return wrap(std::move(core));
  });
}

PyMethodDef REBUILD_DEF = {
    "_rebuild", forest_rebuild, METH_O,
    "_rebuild(payload)\n--\n\nA Forest from the bytes that its `__reduce__` saved."};

// The rebuild function, created once and kept for the life of the process: a
// borrowed reference, or nullptr with an error set.
PyObject* rebuild_function() {
  static PyObject* fn = nullptr;
  if (fn != nullptr) return fn;
  PyObject* module = PyUnicode_FromString("tovrik_lab._forest_pickle");
  if (module == nullptr) return nullptr;
  fn = PyCFunction_NewEx(&REBUILD_DEF, nullptr, module);
  Py_DECREF(module);
  return fn;
}

PyObject* forest_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const tovrik::Forest* forest = forest_of(self);
    if (forest == nullptr) return nullptr;
    PyObject* fn = rebuild_function();
    if (fn == nullptr) return nullptr;
    const std::vector<std::uint8_t> bytes = tovrik::save_forest(*forest);
    PyObject* payload =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
    if (payload == nullptr) return nullptr;
    return Py_BuildValue("(O(N))", fn, payload);
  });
}

PyObject* forest_repr(PyObject* self) {
  const tovrik::Forest* f = forest_of(self);
  if (f == nullptr) return nullptr;
  const std::size_t trees = f->trees.size(), features = f->n_features;
  return PyUnicode_FromFormat("<Forest of %zu tree%s over %zu feature%s>", trees, trees == 1 ? "" : "s",
                              features, features == 1 ? "" : "s");
}

PyMethodDef FOREST_METHODS[] = {
    {"fit", TOVRIK_VARARGS(forest_fit), METH_STATIC | METH_VARARGS | METH_KEYWORDS,
     "fit(x, y, n_trees=200, max_depth=8, min_split=4, mtry=0, seed=0)\n--\n\n"
     "Fit a forest of `n_trees` bootstrap-resampled CART trees on rows `x` with\n"
     "targets `y`. `mtry = 0` considers every feature at each split."},
    {"predict", TOVRIK_VARARGS(forest_predict), METH_VARARGS | METH_KEYWORDS,
     "predict($self, x)\n--\n\nPredict the target for one descriptor row."},
    {"predict_many", TOVRIK_VARARGS(forest_predict_many), METH_VARARGS | METH_KEYWORDS,
     "predict_many($self, x)\n--\n\nPredict the target for many descriptor rows."},
    {"__reduce__", forest_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nThe forest by value, for pickle and copy: its saved bytes and the\n"
     "function that rebuilds it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef def_r2_score = {
    "r2_score", TOVRIK_VARARGS(r2_score_fn), METH_VARARGS | METH_KEYWORDS,
    "r2_score(y_true, y_pred)\n--\n\nCoefficient of determination of a prediction against the truth."};

PyObject* forest_type() {
  // Created on first use and kept for the life of the process.
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "A random-forest regressor over CART trees, for predicting `log k_off` (or any\n"
                      "scalar target) from system descriptors.")},
      {Py_tp_new, reinterpret_cast<void*>(&forest_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&forest_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&forest_repr)},
      {Py_tp_methods, FOREST_METHODS},
      {0, nullptr},
  };
  static PyType_Spec type_spec = {"builtins.Forest", static_cast<int>(sizeof(ForestObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  type = PyType_FromSpec(&type_spec);
  return type;
}

}  // namespace tovrik::host
