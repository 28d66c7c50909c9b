// The coefficient of determination and the `Forest` class: an immutable heap
// type, which refuses to be called, whose instances each own one core forest
// (common/forest_object.hpp).  Instances come only from the static method
// `fit` (and from the companion package, which fits, loads and unpickles
// forests of this same class); the class defines nothing else, so its
// representation, comparison, hashing and pickling are Python's defaults.
#include <memory>
#include <string>
#include <utility>

#include "common/forest_object.hpp"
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

// The receiver's core forest, or nullptr with a TypeError set when the
// receiver is not a Forest or holds none.
const tovrik::Forest* forest_of(PyObject* self) {
  PyObject* type = forest_type();
  if (type == nullptr) return nullptr;
  return bind::core_forest(type, self);
}

// Wraps a finished core forest in a new host object, or nullptr with an error set.
PyObject* wrap(tovrik::Forest&& core) {
  PyObject* type = forest_type();
  if (type == nullptr) return nullptr;
  return bind::new_forest_object(type, std::make_unique<tovrik::Forest>(std::move(core)));
}

// Calling the class, the one way the host has to make an instance.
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
    if (!bind::match_arguments(sig.info(), args, kwargs, slots)) return nullptr;
    const tovrik::Forest* forest = forest_of(self);
    if (forest == nullptr) return nullptr;
    std::tuple<typename K::type> values;
    if (!bind::convert_slots(sig, slots, values, std::index_sequence<0>{})) return nullptr;
    return bind::to_python(engine(*forest, std::get<0>(values)));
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

PyMethodDef FOREST_METHODS[] = {
    {"fit", TOVRIK_VARARGS(forest_fit), METH_STATIC | METH_VARARGS | METH_KEYWORDS,
     "fit(x, y, n_trees=200, max_depth=8, min_split=4, mtry=0, seed=0)\n--\n\n"
     "Fit a forest of `n_trees` bootstrap-resampled CART trees on rows `x` with\n"
     "targets `y`. `mtry = 0` considers every feature at each split."},
    {"predict", TOVRIK_VARARGS(forest_predict), METH_VARARGS | METH_KEYWORDS,
     "predict($self, x)\n--\n\nPredict the target for one descriptor row."},
    {"predict_many", TOVRIK_VARARGS(forest_predict_many), METH_VARARGS | METH_KEYWORDS,
     "predict_many($self, x)\n--\n\nPredict the target for many descriptor rows."},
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
      {Py_tp_dealloc, reinterpret_cast<void*>(&bind::forest_dealloc)},
      {Py_tp_methods, FOREST_METHODS},
      {0, nullptr},
  };
  static PyType_Spec type_spec = {"builtins.Forest", static_cast<int>(sizeof(bind::ForestObject)), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  PyObject* made = PyType_FromSpec(&type_spec);
  if (made == nullptr) return nullptr;
  // The class refuses to be called through its new-slot, with the host's
  // message for a class that cannot be instantiated.  (The host's own flag
  // for such classes would name the class by its full type name,
  // "builtins.Forest".)  The host also lists that slot in the class's
  // dictionary as `__new__`; the entry is taken out again here, before the
  // class is handed out, so that the class defines its three methods and
  // nothing else.  The slot stays, and with it the refusal; `__new__` is then
  // object's, which refuses to make a Forest as well.  Should the entry not
  // come out, it stays and the class refuses all the same.
  if (PyObject* name = PyUnicode_InternFromString("__new__")) {
    if (PyObject_GenericSetAttr(made, name, nullptr) < 0) PyErr_Clear();
    Py_DECREF(name);
    PyType_Modified(reinterpret_cast<PyTypeObject*>(made));
  } else {
    PyErr_Clear();
  }
  type = made;
  return type;
}

}  // namespace tovrik::host
