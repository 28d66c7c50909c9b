// Ensembles as data: per-replica values of the stochastic estimators, replica
// ranges, and the fixed-tree sums that make shards combine exactly.
#include "call.hpp"
#include "functions.hpp"
#include "tovrik/sum.hpp"

namespace tovrik::lab {
namespace {

const Signature<Address<const double>, Index> TREE_SUM{"tree_sum", {"values", "n"}};

PyObject* tree_sum_fn(PyObject*, PyObject* args) {
  return call(TREE_SUM, args, [](const double* values, std::uint64_t n) {
    return tovrik::tree_sum(values, n);
  });
}

}  // namespace

PyMethodDef ENSEMBLE_FUNCTIONS[] = {
    {"tree_sum", tree_sum_fn, METH_VARARGS,
     "tree_sum(progress, values, n): the fixed-tree sum of n values in index order."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
