// The forest as the companion sees it: fit and predict over numpy arrays read
// in place, fitted forests held in capsules, and the forest's saved bytes.
// The same core fit, prediction and payload format as the class
// tovrik.Forest, so a forest moves between the two by its bytes; the saved
// bytes of a tovrik.Forest and a tovrik.Forest made from them are what
// pickles that class (tovrik_lab/_forest_pickle.py).
#include <memory>
#include <string>
#include <vector>

#include "../src/forest_object.hpp"
#include "call.hpp"
#include "functions.hpp"
#include "tovrik/ml.hpp"

namespace tovrik::lab {
namespace {

constexpr const char* CAPSULE = "tovrik_lab.Forest";

void release_forest(PyObject* capsule) {
  delete static_cast<tovrik::Forest*>(PyCapsule_GetPointer(capsule, CAPSULE));
}

// A fitted forest held by a capsule.
struct ForestHandle {
  using type = const tovrik::Forest*;
  static bool convert(PyObject* o, type& out) {
    void* p = PyCapsule_GetPointer(o, CAPSULE);
    if (p == nullptr) return false;
    out = static_cast<const tovrik::Forest*>(p);
    return true;
  }
};

// The bytes of a bytes object, borrowed for the call.
struct Bytes {
  struct View {
    const char* data;
    std::size_t size;
  };
  using type = View;
  static bool convert(PyObject* o, type& out) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return false;
    out = View{data, static_cast<std::size_t>(size)};
    return true;
  }
};

// A new forest (or the reason a payload was refused), turned into a capsule.
struct NewForest {
  std::unique_ptr<tovrik::Forest> forest;
  std::string refused;
};

PyObject* to_python(NewForest& r) {
  if (!r.refused.empty()) {
    PyErr_SetString(PyExc_ValueError, r.refused.c_str());
    return nullptr;
  }
  PyObject* capsule = PyCapsule_New(r.forest.get(), CAPSULE, &release_forest);
  if (capsule != nullptr) r.forest.release();
  return capsule;
}

// The class tovrik.Forest, imported once and kept for the life of the
// process (a borrowed reference), or nullptr with an error set.  Refused
// unless its instances have the layout of forest_object.hpp.
PyObject* host_forest_class() {
  static PyObject* cls = nullptr;
  if (cls != nullptr) return cls;
  PyObject* module = PyImport_ImportModule("tovrik");
  if (module == nullptr) return nullptr;
  PyObject* found = PyObject_GetAttrString(module, "Forest");
  Py_DECREF(module);
  if (found == nullptr) return nullptr;
  PyObject* size = PyObject_GetAttrString(found, "__basicsize__");
  const long long basicsize = size != nullptr ? PyLong_AsLongLong(size) : -1;
  Py_XDECREF(size);
  if (basicsize != static_cast<long long>(sizeof(host::ForestObject))) {
    Py_DECREF(found);
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_TypeError, "tovrik.Forest is not the class this tovrik_lab was built with");
    return nullptr;
  }
  cls = found;
  return cls;
}

// The core forest of a tovrik.Forest, borrowed for the call.
struct HostForest {
  using type = const tovrik::Forest*;
  static bool convert(PyObject* o, type& out) {
    PyObject* cls = host_forest_class();
    if (cls == nullptr) return false;
    if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(cls)) {
      PyErr_Format(PyExc_TypeError, "expected a tovrik.Forest, got %R", reinterpret_cast<PyObject*>(Py_TYPE(o)));
      return false;
    }
    out = reinterpret_cast<host::ForestObject*>(o)->forest;
    if (out != nullptr) return true;
    PyErr_SetString(PyExc_TypeError, "this Forest object holds no fitted forest");
    return false;
  }
};

// A forest loaded from saved bytes, handed over as a new tovrik.Forest.
struct NewHostForest {
  NewForest loaded;
};

PyObject* to_python(NewHostForest& r) {
  if (!r.loaded.refused.empty()) return to_python(r.loaded);
  PyObject* cls = host_forest_class();
  if (cls == nullptr) return nullptr;
  return host::new_forest_object(cls, std::move(r.loaded.forest));
}

struct SavedBytes {
  std::vector<std::uint8_t> bytes;
};

PyObject* to_python(SavedBytes& s) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.bytes.data()),
                                   static_cast<Py_ssize_t>(s.bytes.size()));
}

struct Shape {
  std::uint64_t trees, features, nodes;
};

PyObject* to_python(Shape& s) {
  return Py_BuildValue("(KKK)", static_cast<unsigned long long>(s.trees),
                       static_cast<unsigned long long>(s.features), static_cast<unsigned long long>(s.nodes));
}

TableView view(const double* x, std::uint64_t rows, std::uint64_t cols, std::uint64_t stride) {
  return TableView::strided(x, rows, cols, stride);
}

const Signature<Address<const double>, Index, Index, Index, Address<const double>, Index, Index, Index, Index,
                Index, Address<double>, Address<double>>
    FIT{"forest_fit",
        {"x", "rows", "cols", "row_stride", "y", "n_trees", "max_depth", "min_split", "mtry", "seed",
         "importances", "oob"}};

PyObject* fit_fn(PyObject*, PyObject* args) {
  return call(FIT, args,
              [](const double* x, std::uint64_t rows, std::uint64_t cols, std::uint64_t stride, const double* y,
                 std::uint64_t n_trees, std::uint64_t max_depth, std::uint64_t min_split, std::uint64_t mtry,
                 std::uint64_t seed, double* importances, double* oob) {
                const TableView table = view(x, rows, cols, stride);
                std::vector<double> shares;
                NewForest out;
                out.forest = std::make_unique<tovrik::Forest>(
                    tovrik::fit(table, y, rows, FitParams{n_trees, max_depth, min_split, mtry}, seed,
                                importances != nullptr ? &shares : nullptr));
                for (std::size_t f = 0; f < shares.size(); ++f) importances[f] = shares[f];
                if (oob != nullptr) {
                  const std::vector<double> pred = tovrik::oob_predictions(*out.forest, table, seed);
                  for (std::size_t i = 0; i < pred.size(); ++i) oob[i] = pred[i];
                }
                return out;
              });
}

const Signature<ForestHandle, Address<const double>, Index, Index, Index, Address<double>> PREDICT{
    "forest_predict", {"forest", "x", "rows", "cols", "row_stride", "out"}};

PyObject* predict_fn(PyObject*, PyObject* args) {
  return call(PREDICT, args,
              [](const tovrik::Forest* forest, const double* x, std::uint64_t rows, std::uint64_t cols,
                 std::uint64_t stride, double* out) {
                tovrik::predict_many(*forest, view(x, rows, cols, stride), out);
                return Nothing{};
              });
}

SavedBytes save(const tovrik::Forest* forest) { return SavedBytes{tovrik::save_forest(*forest)}; }

const Signature<ForestHandle> SAVE{"forest_save", {"forest"}};

PyObject* save_fn(PyObject*, PyObject* args) { return call(SAVE, args, &save); }

// The forest saved as `payload`, or the reason the payload is not one.
NewForest load(Bytes::View payload) {
  NewForest out;
  try {
    out.forest = std::make_unique<tovrik::Forest>(tovrik::load_forest(payload.data, payload.size));
  } catch (const PayloadError& e) {
    out.refused = e.what();
  }
  return out;
}

const Signature<Bytes> LOAD{"forest_load", {"payload"}};

PyObject* load_fn(PyObject*, PyObject* args) { return call(LOAD, args, &load); }

const Signature<HostForest> HOST_SAVE{"host_forest_save", {"forest"}};

PyObject* host_save_fn(PyObject*, PyObject* args) { return call(HOST_SAVE, args, &save); }

const Signature<Bytes> HOST_LOAD{"host_forest_load", {"payload"}};

PyObject* host_load_fn(PyObject*, PyObject* args) {
  return call(HOST_LOAD, args, [](Bytes::View payload) { return NewHostForest{load(payload)}; });
}

const Signature<ForestHandle> SHAPE{"forest_shape", {"forest"}};

PyObject* shape_fn(PyObject*, PyObject* args) {
  return call(SHAPE, args, [](const tovrik::Forest* forest) {
    Shape s{forest->trees.size(), forest->n_features, 0};
    for (const Tree& t : forest->trees) s.nodes += t.nodes.size();
    return s;
  });
}

// ---- forests grown in pieces ----------------------------------------------------
//
// Tree t of a fit depends only on the table, the counts, the seed and t, so
// trees first .. first+count-1 grow anywhere, and forests of adjacent tree
// ranges, merged in tree order, are the forest of one fit, tree for tree.
// Their per-tree shares, added in tree order, give its importances exactly.

// A tuple of fitted forests (capsules), borrowed for the call.
struct ForestTuple {
  using type = std::vector<const tovrik::Forest*>;
  static bool convert(PyObject* o, type& out) {
    const Py_ssize_t n = PyTuple_Size(o);
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const tovrik::Forest* f = nullptr;
      if (!ForestHandle::convert(PyTuple_GetItem(o, i), f)) return false;
      out.push_back(f);
    }
    return true;
  }
};

const Signature<Address<const double>, Index, Index, Index, Address<const double>, Index, Index, Index, Index,
                Index, Index, Address<double>>
    FIT_TREES{"forest_fit_trees",
              {"x", "rows", "cols", "row_stride", "y", "first", "count", "max_depth", "min_split", "mtry", "seed",
               "shares"}};

PyObject* fit_trees_fn(PyObject*, PyObject* args) {
  return call(FIT_TREES, args,
              [](const double* x, std::uint64_t rows, std::uint64_t cols, std::uint64_t stride, const double* y,
                 std::uint64_t first, std::uint64_t count, std::uint64_t max_depth, std::uint64_t min_split,
                 std::uint64_t mtry, std::uint64_t seed, double* shares) {
                std::vector<double> grown_shares;
                NewForest out;
                out.forest = std::make_unique<tovrik::Forest>(tovrik::fit_trees(
                    view(x, rows, cols, stride), y, rows, FitParams{0, max_depth, min_split, mtry}, seed, first, count,
                    shares != nullptr ? &grown_shares : nullptr));
                for (std::size_t i = 0; i < grown_shares.size(); ++i) shares[i] = grown_shares[i];
                return out;
              });
}

const Signature<ForestTuple> MERGE{"forest_merge", {"forests"}};

PyObject* merge_fn(PyObject*, PyObject* args) {
  return call(MERGE, args, [](const std::vector<const tovrik::Forest*>& parts) {
    NewForest out;
    out.forest = std::make_unique<tovrik::Forest>();
    std::size_t n = 0;
    for (const tovrik::Forest* f : parts) n += f->trees.size();
    out.forest->trees.reserve(n);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0 && parts[i]->n_features != parts[0]->n_features) {
        out.refused = "forest_merge: forest " + std::to_string(i) + " reads " + std::to_string(parts[i]->n_features) +
                      " features, forest 0 reads " + std::to_string(parts[0]->n_features);
        return out;
      }
      out.forest->trees.insert(out.forest->trees.end(), parts[i]->trees.begin(), parts[i]->trees.end());
    }
    out.forest->n_features = parts.empty() ? 0 : parts[0]->n_features;
    return out;
  });
}

const Signature<ForestHandle, Address<const double>, Index, Index, Index, Index, Address<double>> OOB{
    "forest_oob", {"forest", "x", "rows", "cols", "row_stride", "seed", "out"}};

PyObject* oob_fn(PyObject*, PyObject* args) {
  return call(OOB, args,
              [](const tovrik::Forest* forest, const double* x, std::uint64_t rows, std::uint64_t cols,
                 std::uint64_t stride, std::uint64_t seed, double* out) {
                const std::vector<double> pred = tovrik::oob_predictions(*forest, view(x, rows, cols, stride), seed);
                for (std::size_t i = 0; i < pred.size(); ++i) out[i] = pred[i];
                return Nothing{};
              });
}

}  // namespace

PyMethodDef FOREST_FUNCTIONS[] = {
    {"forest_fit", fit_fn, METH_VARARGS,
     "forest_fit(progress, x, rows, cols, row_stride, y, n_trees, max_depth, min_split, mtry, seed, "
     "importances, oob): a fitted forest (a capsule); x and y are addresses of float64 data, importances "
     "(cols values) and oob (rows values) addresses to fill or None."},
    {"forest_predict", predict_fn, METH_VARARGS,
     "forest_predict(progress, forest, x, rows, cols, row_stride, out): one prediction per row into out."},
    {"forest_save", save_fn, METH_VARARGS, "forest_save(progress, forest): the forest's saved bytes."},
    {"forest_load", load_fn, METH_VARARGS,
     "forest_load(progress, payload): a forest from saved bytes; ValueError for a payload that is not one."},
    {"host_forest_save", host_save_fn, METH_VARARGS,
     "host_forest_save(progress, forest): the saved bytes of a tovrik.Forest."},
    {"host_forest_load", host_load_fn, METH_VARARGS,
     "host_forest_load(progress, payload): a tovrik.Forest from saved bytes; ValueError for a payload that is "
     "not one."},
    {"forest_shape", shape_fn, METH_VARARGS,
     "forest_shape(progress, forest): (trees, features, nodes) of a fitted forest."},
    {"forest_fit_trees", fit_trees_fn, METH_VARARGS,
     "forest_fit_trees(progress, x, rows, cols, row_stride, y, first, count, max_depth, min_split, mtry, seed, "
     "shares): trees first .. first+count-1 of the fit with these arguments (a capsule); shares (count x cols "
     "values) receives each tree's importances, or None."},
    {"forest_merge", merge_fn, METH_VARARGS,
     "forest_merge(progress, forests): one forest holding the trees of the given forests, in order."},
    {"forest_oob", oob_fn, METH_VARARGS,
     "forest_oob(progress, forest, x, rows, cols, row_stride, seed, out): out-of-bag predictions of the "
     "training rows into out."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
