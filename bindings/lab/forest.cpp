// The forest as the companion sees it: instances of the one forest class,
// tovrik.Forest (common/forest_object.hpp), fitted on and predicting over
// numpy arrays read in place, saved to and loaded from their bytes (which
// pickle them, tovrik_lab/_forest_pickle.py), grown in ranges of trees and
// joined (tovrik_lab.dask).
#include <memory>
#include <string>
#include <vector>

#include "common/forest_object.hpp"
#include "functions.hpp"
#include "lab.hpp"
#include "tovrik/ml.hpp"

namespace tovrik::lab {

// ---- run plans -----------------------------------------------------------

// The weights of a table's rows: one per row (ValueError otherwise), or
// null for None.
inline const std::uint32_t* weights_of(const std::optional<Array<const std::uint32_t>>& w,
                                       const Array<const double>& x) {
  if (!w) return nullptr;
  if (w->ndim() != 1 || (x.ndim() == 2 && w->size() != x.rows()))
    raise(PyExc_ValueError, "weights hold one whole number per row of x");
  return w->data();
}

// The real weights of a table's rows: one per row (ValueError otherwise),
// or null for None; never beside whole-number weights.
inline const double* real_weights_of(const std::optional<Array<const double>>& w, bool whole,
                                     const Array<const double>& x) {
  if (!w) return nullptr;
  if (whole) raise(PyExc_ValueError, "weights and real_weights cannot both be given");
  if (w->ndim() != 1 || (x.ndim() == 2 && w->size() != x.rows()))
    raise(PyExc_ValueError, "real_weights hold one number per row of x");
  return w->data();
}

// The bins of a binned fit: 0 (the exact search) or 2 .. 255 (ValueError
// otherwise).
inline std::size_t bins_of(std::uint64_t max_bins) {
  if (max_bins == 1 || max_bins > 255) raise(PyExc_ValueError, "max_bins is 0 (the exact search) or in [2, 255]");
  return static_cast<std::size_t>(max_bins);
}

// A fit of a forest, or of trees first .. first+count-1 of one.
struct FitPlan {
  Array<const double> x;  // rows x features
  Array<const double> y;  // one target per row
  std::uint64_t n_trees = 0, max_depth = 0, min_split = 0, mtry = 0, seed = 0;
  std::uint64_t min_leaf = 1, sample_rows = 0, max_bins = 0;
  bool bootstrap = true;
  std::optional<Array<const std::uint32_t>> weights;  // one per row, or None
  std::optional<Array<const double>> real_weights;    // one per row, or None
  bool importances = false, oob = false;

  FitParams params() const {
    return FitParams{n_trees,     max_depth, min_split, mtry, min_leaf, bootstrap,
                     sample_rows, weights_of(weights, x), real_weights_of(real_weights, weights.has_value(), x),
                     bins_of(max_bins)};
  }
};

struct TreesPlan {
  Array<const double> x;
  Array<const double> y;
  std::uint64_t first = 0, count = 0, max_depth = 0, min_split = 0, mtry = 0, seed = 0;
  std::uint64_t min_leaf = 1, sample_rows = 0, max_bins = 0;
  bool bootstrap = true;
  std::optional<Array<const std::uint32_t>> weights;
  std::optional<Array<const double>> real_weights;
  bool shares = false;

  FitParams params() const {
    return FitParams{0,           max_depth, min_split, mtry, min_leaf, bootstrap,
                     sample_rows, weights_of(weights, x), real_weights_of(real_weights, weights.has_value(), x),
                     bins_of(max_bins)};
  }
};

}  // namespace tovrik::lab

namespace tovrik::bind {

using lab::FitPlan;
using lab::TreesPlan;

template <>
struct PlanFields<FitPlan> {
  static constexpr auto list = std::make_tuple(
      field<ArrayOf<const double>>("x", &FitPlan::x), field<ArrayOf<const double>>("y", &FitPlan::y),
      field<U64>("n_trees", &FitPlan::n_trees), field<U64>("max_depth", &FitPlan::max_depth),
      field<U64>("min_split", &FitPlan::min_split), field<U64>("mtry", &FitPlan::mtry),
      field<U64>("seed", &FitPlan::seed), field<U64>("min_leaf", &FitPlan::min_leaf),
      field<Bool>("bootstrap", &FitPlan::bootstrap), field<U64>("sample_rows", &FitPlan::sample_rows),
      field<Optional<ArrayOf<const std::uint32_t>>>("weights", &FitPlan::weights),
      field<Optional<ArrayOf<const double>>>("real_weights", &FitPlan::real_weights),
      field<U64>("max_bins", &FitPlan::max_bins),
      field<Bool>("importances", &FitPlan::importances),
      field<Bool>("oob", &FitPlan::oob));
};

template <>
struct PlanFields<TreesPlan> {
  static constexpr auto list = std::make_tuple(
      field<ArrayOf<const double>>("x", &TreesPlan::x), field<ArrayOf<const double>>("y", &TreesPlan::y),
      field<U64>("first", &TreesPlan::first), field<U64>("count", &TreesPlan::count),
      field<U64>("max_depth", &TreesPlan::max_depth), field<U64>("min_split", &TreesPlan::min_split),
      field<U64>("mtry", &TreesPlan::mtry), field<U64>("seed", &TreesPlan::seed),
      field<U64>("min_leaf", &TreesPlan::min_leaf), field<Bool>("bootstrap", &TreesPlan::bootstrap),
      field<U64>("sample_rows", &TreesPlan::sample_rows),
      field<Optional<ArrayOf<const std::uint32_t>>>("weights", &TreesPlan::weights),
      field<Optional<ArrayOf<const double>>>("real_weights", &TreesPlan::real_weights),
      field<U64>("max_bins", &TreesPlan::max_bins),
      field<Bool>("shares", &TreesPlan::shares));
};

}  // namespace tovrik::bind

namespace tovrik::lab {
namespace {

// A table of rows x features as the forest reads it.
TableView table_of(const Array<const double>& x) {
  if (x.ndim() != 2) raise(PyExc_ValueError, "x is a 2-d array");
  return TableView::strided(x.data(), x.rows(), x.cols(), x.cols());
}

// The targets of a table: one per row.
const double* targets_of(const Array<const double>& y, const TableView& x) {
  if (y.ndim() != 1 || y.size() != x.rows()) raise(PyExc_ValueError, "y holds one target per row of x");
  return y.data();
}

// An instance of tovrik.Forest that owns `core`, or PythonError.
Ref wrap(tovrik::Forest&& core) {
  PyObject* cls = imported_forest_class();
  check(cls != nullptr);
  return Ref(checked(new_forest_object(cls, std::make_unique<tovrik::Forest>(std::move(core)))));
}

// The core forest of an instance of tovrik.Forest, borrowed for the call.
struct ForestOf {
  using type = const tovrik::Forest*;
  static bool convert(PyObject* o, type& out) {
    PyObject* cls = imported_forest_class();
    if (cls == nullptr) return false;
    out = core_forest(cls, o);
    return out != nullptr;
  }
};

Ref none() { return Ref::borrowed(Py_None); }

// ---- fitting and predicting ------------------------------------------------------

const Signature<PlanOf<FitPlan>> FIT{"forest_fit", nullptr, {"plan"}, 1};

// (forest, importances or None, out-of-bag predictions or None).
PyObject* fit_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(FIT, args, kwargs, [](const FitPlan& s) {
    const TableView x = table_of(s.x);
    const double* y = targets_of(s.y, x);
    std::optional<Array<double>> oob;
    if (s.oob) oob = Array<double>::empty(x.rows());
    std::vector<double> importances;
    const FitParams params = s.params();
    tovrik::Forest forest = without_lock(nullptr, [&] {
      tovrik::Forest f = tovrik::fit(x, y, x.rows(), params, s.seed, s.importances ? &importances : nullptr);
      if (oob) {
        const std::vector<double> pred = tovrik::oob_predictions(f, x, s.seed, params);
        std::copy(pred.begin(), pred.end(), oob->data());
      }
      return f;
    });
    Ref shares = none();
    if (s.importances) {
      Array<double> a = Array<double>::empty(importances.size());
      std::copy(importances.begin(), importances.end(), a.data());
      shares = Ref(a.share());
    }
    return tuple_of({wrap(std::move(forest)).release(), shares.release(), oob ? oob->share() : none().release()});
  });
}

const Signature<PlanOf<TreesPlan>> FIT_TREES{"forest_fit_trees", nullptr, {"plan"}, 1};

// (forest of trees first .. first+count-1, their shares (count x features) or None).
PyObject* fit_trees_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(FIT_TREES, args, kwargs, [](const TreesPlan& s) {
    const TableView x = table_of(s.x);
    const double* y = targets_of(s.y, x);
    std::vector<double> shares;
    const FitParams params = s.params();
    tovrik::Forest forest = without_lock(nullptr, [&] {
      return tovrik::fit_trees(x, y, x.rows(), params, s.seed, s.first, s.count, s.shares ? &shares : nullptr);
    });
    Ref rows = none();
    if (s.shares) {
      Array<double> a = Array<double>::empty(s.count, forest.n_features);
      std::copy(shares.begin(), shares.end(), a.data());
      rows = Ref(a.share());
    }
    return tuple_of({wrap(std::move(forest)).release(), rows.release()});
  });
}

const Signature<ForestOf, ArrayOf<const double>> PREDICT{"forest_predict", nullptr, {"forest", "x"}, 2};

PyObject* predict_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(PREDICT, args, kwargs, [](const tovrik::Forest* forest, const Array<const double>& rows) {
    const TableView x = table_of(rows);
    Array<double> out = Array<double>::empty(x.rows());
    without_lock(nullptr, [&] {
      tovrik::predict_many(*forest, x, out.data());
      return true;
    });
    return Ref(out.share());
  });
}

const Signature<ForestOf, ArrayOf<const double>, U64, U64, Optional<ArrayOf<const std::uint32_t>>> OOB{
    "forest_oob", nullptr, {"forest", "x", "seed", "sample_rows", "weights"}, 5};

// Per training row, the mean prediction of the trees that left it out of
// their bootstrap samples of `sample_rows` draws (0: one per row), weighted.
PyObject* oob_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(OOB, args, kwargs, [](const tovrik::Forest* forest, const Array<const double>& rows, std::uint64_t seed,
                                    std::uint64_t sample_rows,
                                    const std::optional<Array<const std::uint32_t>>& weights) {
    const TableView x = table_of(rows);
    Array<double> out = Array<double>::empty(x.rows());
    FitParams sampling;
    sampling.sample_rows = sample_rows;
    sampling.weights = weights_of(weights, rows);
    without_lock(nullptr, [&] {
      const std::vector<double> pred = tovrik::oob_predictions(*forest, x, seed, sampling);
      std::copy(pred.begin(), pred.end(), out.data());
      return true;
    });
    return Ref(out.share());
  });
}

const Signature<ForestOf, ArrayOf<const double>, Bool> WALK{
    "forest_walk", nullptr, {"forest", "x", "values"}, 3};

// Per row and tree (rows x trees): the index within the tree of the leaf the
// row reaches (uint32), or with `values` that leaf's value (float64).
PyObject* walk_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(WALK, args, kwargs, [](const tovrik::Forest* forest, const Array<const double>& rows, bool values) {
    const TableView x = table_of(rows);
    const std::size_t trees = forest->trees.size();
    if (values) {
      Array<double> out = Array<double>::empty(x.rows(), trees);
      without_lock(nullptr, [&] {
        tovrik::walk_trees(*forest, x, nullptr, out.data());
        return true;
      });
      return Ref(out.share());
    }
    Array<std::uint32_t> out = Array<std::uint32_t>::empty(x.rows(), trees);
    without_lock(nullptr, [&] {
      tovrik::walk_trees(*forest, x, out.data(), nullptr);
      return true;
    });
    return Ref(out.share());
  });
}

const Signature<U64, U64, U64, Bool, U64, Optional<ArrayOf<const std::uint32_t>>> COUNTS{
    "forest_sample_counts", nullptr, {"seed", "rows", "trees", "bootstrap", "sample_rows", "weights"}, 6};

// Per tree and row of the training table (trees x rows, uint32): the times
// the tree's row list holds the row (times drawn by its weight).
PyObject* counts_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(COUNTS, args, kwargs, [](std::uint64_t seed, std::uint64_t rows, std::uint64_t trees, bool bootstrap,
                                       std::uint64_t sample_rows,
                                       const std::optional<Array<const std::uint32_t>>& weights) {
    if (weights && (weights->ndim() != 1 || weights->size() != rows))
      raise(PyExc_ValueError, "weights hold one whole number per row");
    FitParams sampling;
    sampling.bootstrap = bootstrap;
    sampling.sample_rows = sample_rows;
    sampling.weights = weights ? weights->data() : nullptr;
    Array<std::uint32_t> out = Array<std::uint32_t>::empty(trees, rows);
    without_lock(nullptr, [&] {
      tovrik::sample_counts(seed, sampling, 0, trees, rows, out.data());
      return true;
    });
    return Ref(out.share());
  });
}

// ---- saved bytes and forests grown in pieces -----------------------------------------

const Signature<ForestOf> SAVE{"forest_save", nullptr, {"forest"}, 1, {{}}};

PyObject* save_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(SAVE, args, kwargs, [](const tovrik::Forest* forest) {
    const std::vector<std::uint8_t> bytes = without_lock(nullptr, [&] { return tovrik::save_forest(*forest); });
    return Ref(checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<Py_ssize_t>(bytes.size()))));
  });
}

const Signature<Bytes> LOAD{"forest_load", nullptr, {"payload"}, 1, {{}}};

// The forest saved as `payload`; ValueError for bytes that are not one.
PyObject* load_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(LOAD, args, kwargs, [](std::string_view payload) {
    std::string refused;
    tovrik::Forest forest = without_lock(nullptr, [&] {
      try {
        return tovrik::load_forest(payload.data(), payload.size());
      } catch (const PayloadError& e) {
        refused = e.what();
        return tovrik::Forest{};
      }
    });
    if (!refused.empty()) raise(PyExc_ValueError, refused);
    return wrap(std::move(forest));
  });
}

// A tuple of forests, borrowed for the call.
struct ForestTuple {
  using type = std::vector<const tovrik::Forest*>;
  static bool convert(PyObject* o, type& out) {
    if (!PyTuple_Check(o)) {
      raise_not_instance(o, "tuple");
      return false;
    }
    out.clear();
    for (Py_ssize_t i = 0; i < PyTuple_Size(o); ++i) {
      const tovrik::Forest* f = nullptr;
      if (!ForestOf::convert(PyTuple_GetItem(o, i), f)) return false;
      out.push_back(f);
    }
    return true;
  }
};

const Signature<ForestTuple, Optional<ArrayOf<const double>>> JOIN{
    "forest_join", nullptr, {"forests", "shares"}, 2};

// The forests of consecutive tree ranges of one fit joined in tree order, and
// with their trees' shares (trees x features, in tree order) the fit's
// importances: (forest, importances or None).
PyObject* join_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(JOIN, args, kwargs,
              [](const std::vector<const tovrik::Forest*>& parts, const std::optional<Array<const double>>& shares) {
                std::size_t trees = 0;
                for (const tovrik::Forest* f : parts) trees += f->trees.size();
                const std::size_t features = parts.empty() ? 0 : parts[0]->n_features;
                if (shares && (shares->ndim() != 2 || shares->rows() != trees || shares->cols() != features))
                  raise(PyExc_ValueError, "shares hold one row per tree and one column per feature");
                std::string refused;
                std::vector<double> importances;
                tovrik::Forest joined = without_lock(nullptr, [&] {
                  try {
                    if (shares) importances = importances_of_shares(shares->data(), trees, features);
                    return join_forests(parts);
                  } catch (const std::invalid_argument& e) {
                    refused = e.what();
                    return tovrik::Forest{};
                  }
                });
                if (!refused.empty()) raise(PyExc_ValueError, "forest_join: " + refused);
                Ref imp = none();
                if (shares) {
                  Array<double> a = Array<double>::empty(importances.size());
                  std::copy(importances.begin(), importances.end(), a.data());
                  imp = Ref(a.share());
                }
                return tuple_of({wrap(std::move(joined)).release(), imp.release()});
              });
}

}  // namespace

PyMethodDef FOREST_FUNCTIONS[] = {
    {"forest_fit", TOVRIK_VARARGS(fit_fn), METH_VARARGS | METH_KEYWORDS,
     "forest_fit(plan)\n--\n\n"
     "A tovrik.Forest fitted on a table, with its importances and out-of-bag predictions when asked."},
    {"forest_fit_trees", TOVRIK_VARARGS(fit_trees_fn), METH_VARARGS | METH_KEYWORDS,
     "forest_fit_trees(plan)\n--\n\n"
     "Trees first .. first+count-1 of a fit as a tovrik.Forest, with each tree's shares when asked."},
    {"forest_predict", TOVRIK_VARARGS(predict_fn), METH_VARARGS | METH_KEYWORDS,
     "forest_predict(forest, x)\n--\n\nOne prediction per row of x."},
    {"forest_oob", TOVRIK_VARARGS(oob_fn), METH_VARARGS | METH_KEYWORDS,
     "forest_oob(forest, x, seed, sample_rows, weights)\n--\n\nThe out-of-bag predictions of the training rows."},
    {"forest_walk", TOVRIK_VARARGS(walk_fn), METH_VARARGS | METH_KEYWORDS,
     "forest_walk(forest, x, values)\n--\n\nPer row and tree, the leaf reached (or with values its value)."},
    {"forest_sample_counts", TOVRIK_VARARGS(counts_fn), METH_VARARGS | METH_KEYWORDS,
     "forest_sample_counts(seed, rows, trees, bootstrap, sample_rows, weights)\n--\n\n"
     "Per tree and training row, the times the tree's row list holds the row."},
    {"forest_save", TOVRIK_VARARGS(save_fn), METH_VARARGS | METH_KEYWORDS,
     "forest_save(forest)\n--\n\nThe saved bytes of a tovrik.Forest."},
    {"forest_load", TOVRIK_VARARGS(load_fn), METH_VARARGS | METH_KEYWORDS,
     "forest_load(payload)\n--\n\nA tovrik.Forest from its saved bytes."},
    {"forest_join", TOVRIK_VARARGS(join_fn), METH_VARARGS | METH_KEYWORDS,
     "forest_join(forests, shares)\n--\n\n"
     "The forests of consecutive tree ranges joined in tree order, with the fit's importances."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
