// Ensembles as data: per-replica values of the stochastic estimators for any
// range of replicas, recorded series, and the fixed-tree sums that make
// shards combine exactly.
//
// Every run writes into arrays the package hands over: per-replica values and
// flags, optionally per-replica series, and the partial sums of the recorded
// series as their blocks (at most 128, each a row of 2 * n_times sums).  It
// returns (values total over its range, flagged count, number of blocks).
#include <cstring>
#include <span>
#include <vector>

#include "call.hpp"
#include "functions.hpp"
#include "tovrik/backend.hpp"
#include "tovrik/crowding.hpp"
#include "tovrik/diffusion.hpp"
#include "tovrik/kinetics.hpp"
#include "tovrik/sum.hpp"

namespace tovrik::lab {
namespace {

struct RunResult {
  double total;
  std::uint64_t flagged;
  std::uint64_t blocks;
};

PyObject* to_python(const RunResult& r) {
  return Py_BuildValue("(dKK)", r.total, static_cast<unsigned long long>(r.flagged),
                       static_cast<unsigned long long>(r.blocks));
}

// Where a run's recorded series and their partial sums go.
struct SeriesOut {
  const std::uint64_t* times;
  std::uint64_t n_times;
  double* series;              // per replica, or nullptr
  std::uint8_t* block_level;   // 128 entries
  std::uint64_t* block_index;  // 128 entries
  double* block_sums;          // 128 rows of 2 * n_times
};

RunResult finish(const EnsembleSums& sums, const SeriesOut& s) {
  const PartialSeries& p = sums.series;
  if (s.n_times > 0) {
    for (unsigned i = 0; i < p.size(); ++i) {
      s.block_level[i] = static_cast<std::uint8_t>(p.block(i).level);
      s.block_index[i] = p.block(i).index;
      std::memcpy(s.block_sums + i * p.width(), p.block_sums(i), p.width() * sizeof(double));
    }
  }
  return {sums.values.total(), sums.flagged, s.n_times > 0 ? p.size() : 0u};
}

std::span<const std::uint64_t> times_of(const SeriesOut& s) { return {s.times, s.n_times}; }

const Signature<Real, Real, Index, Index, Index, Index, Index, Address<const std::uint64_t>,
                Index, Address<double>, Address<std::uint8_t>, Address<double>,
                Address<std::uint8_t>, Address<std::uint64_t>, Address<double>>
    FREE_RUN{"free_run",
             {"d0", "dt", "steps", "seed", "first", "count", "budget_bytes", "times", "n_times",
              "values", "flags", "series", "block_level", "block_index", "block_sums"}};

PyObject* free_run_fn(PyObject*, PyObject* args) {
  return call(FREE_RUN, args,
              [](double d0, double dt, std::uint64_t steps, std::uint64_t seed, std::uint64_t first,
                 std::uint64_t count, std::uint64_t budget_bytes, const std::uint64_t* times,
                 std::uint64_t n_times, double* values, std::uint8_t* flags, double* series,
                 std::uint8_t* level, std::uint64_t* index, double* block_sums) {
                const SeriesOut s{times, n_times, series, level, index, block_sums};
                EnsembleSums sums(n_times, first);
                free_ensemble(d0, dt, steps, seed, first, count, times_of(s), budget_bytes,
                              ReplicaOutputs{first, values, flags, series}, sums);
                return finish(sums, s);
              });
}

const Signature<Real, Real, Index, Real, Address<const double>, Index, Real, Real, Index, Index,
                Index, Index, Address<const std::uint64_t>, Index, Address<double>,
                Address<std::uint8_t>, Address<double>, Address<std::uint8_t>,
                Address<std::uint64_t>, Address<double>>
    CROWDED_RUN{"crowded_run",
                {"d0", "dt", "steps", "box_l", "crowders", "n_crowders", "sigma", "eps", "seed",
                 "first", "count", "budget_bytes", "times", "n_times", "values", "flags", "series",
                 "block_level", "block_index", "block_sums"}};

PyObject* crowded_run_fn(PyObject*, PyObject* args) {
  return call(CROWDED_RUN, args,
              [](double d0, double dt, std::uint64_t steps, double box_l, const double* crowders,
                 std::uint64_t n_crowders, double sigma, double eps, std::uint64_t seed,
                 std::uint64_t first, std::uint64_t count, std::uint64_t budget_bytes,
                 const std::uint64_t* times, std::uint64_t n_times, double* values,
                 std::uint8_t* flags, double* series, std::uint8_t* level, std::uint64_t* index,
                 double* block_sums) {
                const SeriesOut s{times, n_times, series, level, index, block_sums};
                // The scenario keeps its own copy of the crowders, read
                // straight from the array's memory.
                Scenario scenario{std::vector<Crowder>(n_crowders), d0, dt, steps, box_l, sigma, eps};
                if (n_crowders > 0)
                  std::memcpy(scenario.crowders.data(), crowders, n_crowders * sizeof(Crowder));
                const MemoryBudget budget{"host ensemble", budget_bytes};
                EnsembleSums sums(n_times, first);
                const Result<bool> r = CpuBackend().run(scenario, seed, first, count, times_of(s), budget,
                                                        ReplicaOutputs{first, values, flags, series}, sums);
                if (!r) throw BudgetError(host_budget_failure(r.error()) + "; " + r.error().display());
                return finish(sums, s);
              });
}

const Signature<Real, Real, Real, Real, Real, Index, Index, Index, Index, Index, Address<double>,
                Address<std::uint8_t>>
    ESCAPE_RUN{"escape_run",
               {"barrier", "r_b", "d0", "dt", "accel", "reorient_steps", "max_steps", "seed",
                "first", "count", "values", "flags"}};

PyObject* escape_run_fn(PyObject*, PyObject* args) {
  return call(ESCAPE_RUN, args,
              [](double barrier, double r_b, double d0, double dt, double accel,
                 std::uint64_t reorient_steps, std::uint64_t max_steps, std::uint64_t seed,
                 std::uint64_t first, std::uint64_t count, double* values, std::uint8_t* flags) {
                EnsembleSums sums(0, first);
                escape_ensemble(WalkParams{barrier, r_b, d0, dt, accel, reorient_steps, max_steps},
                                seed, first, count, ReplicaOutputs{first, values, flags, nullptr}, sums);
                return RunResult{sums.values.total(), sums.flagged, 0};
              });
}

const Signature<Address<const double>, Index, Index> TREE_SUM{"tree_sum", {"values", "n", "first"}};

PyObject* tree_sum_fn(PyObject*, PyObject* args) {
  return call(TREE_SUM, args, [](const double* values, std::uint64_t n, std::uint64_t first) {
    return tovrik::tree_sum(values, n, first);
  });
}

// Rebuilds a partial series from arrays of blocks.
PartialSeries series_of(std::uint64_t width, std::uint64_t begin, std::uint64_t n,
                        const std::uint8_t* level, const std::uint64_t* index, const double* sums) {
  std::vector<SumBlock> blocks(n);
  for (std::uint64_t i = 0; i < n; ++i) blocks[i] = SumBlock{index[i], level[i]};
  return PartialSeries::from_blocks(width, begin, blocks, sums);
}

const Signature<Index, Index, Index, Address<const std::uint8_t>, Address<const std::uint64_t>,
                Address<const double>, Index, Index, Address<const std::uint8_t>,
                Address<const std::uint64_t>, Address<const double>, Address<std::uint8_t>,
                Address<std::uint64_t>, Address<double>, Address<double>>
    SERIES_MERGE{"series_merge",
                 {"width", "a_begin", "a_n", "a_level", "a_index", "a_sums", "b_begin", "b_n",
                  "b_level", "b_index", "b_sums", "level", "index", "sums", "totals"}};

// The partial series of two adjacent ranges merged: its blocks and totals.
PyObject* series_merge_fn(PyObject*, PyObject* args) {
  return call(SERIES_MERGE, args,
              [](std::uint64_t width, std::uint64_t a_begin, std::uint64_t a_n,
                 const std::uint8_t* a_level, const std::uint64_t* a_index, const double* a_sums,
                 std::uint64_t b_begin, std::uint64_t b_n, const std::uint8_t* b_level,
                 const std::uint64_t* b_index, const double* b_sums, std::uint8_t* level,
                 std::uint64_t* index, double* sums, double* totals) {
                PartialSeries a = series_of(width, a_begin, a_n, a_level, a_index, a_sums);
                a.append(series_of(width, b_begin, b_n, b_level, b_index, b_sums));
                for (unsigned i = 0; i < a.size(); ++i) {
                  level[i] = static_cast<std::uint8_t>(a.block(i).level);
                  index[i] = a.block(i).index;
                  std::memcpy(sums + i * width, a.block_sums(i), width * sizeof(double));
                }
                a.totals(totals);
                return static_cast<std::uint64_t>(a.size());
              });
}

const Signature<Index, Index, Index, Address<const std::uint8_t>, Address<const std::uint64_t>,
                Address<const double>, Address<double>>
    SERIES_TOTALS{"series_totals", {"width", "begin", "n", "level", "index", "sums", "totals"}};

PyObject* series_totals_fn(PyObject*, PyObject* args) {
  return call(SERIES_TOTALS, args,
              [](std::uint64_t width, std::uint64_t begin, std::uint64_t n, const std::uint8_t* level,
                 const std::uint64_t* index, const double* sums, double* totals) {
                series_of(width, begin, n, level, index, sums).totals(totals);
                return Nothing{};
              });
}

const Signature<Real, Index, Address<double>> CUBIC_LATTICE{"cubic_lattice", {"box_l", "n", "out"}};

PyObject* cubic_lattice_fn(PyObject*, PyObject* args) {
  return call(CUBIC_LATTICE, args, [](double box_l, std::uint64_t n, double* out) {
    const std::vector<Crowder> points = tovrik::cubic_lattice(box_l, n);
    if (!points.empty()) std::memcpy(out, points.data(), points.size() * sizeof(Crowder));
    return static_cast<std::uint64_t>(points.size());
  });
}

const Signature<> DEFAULT_BUDGET{"default_budget", {}};

PyObject* default_budget_fn(PyObject*, PyObject* args) {
  return call(DEFAULT_BUDGET, args, [] {
    return static_cast<std::uint64_t>(MemoryBudget::from_env_or(DEFAULT_HOST_BUDGET, "host ensemble").cap_bytes);
  });
}

}  // namespace

PyMethodDef ENSEMBLE_FUNCTIONS[] = {
    {"free_run", free_run_fn, METH_VARARGS,
     "free_run(progress, d0, dt, steps, seed, first, count, budget_bytes, times, n_times, values, "
     "flags, series, block_level, block_index, block_sums): replicas first .. first+count-1 of a "
     "free ensemble into the arrays at the given addresses; returns (total, flagged, blocks)."},
    {"crowded_run", crowded_run_fn, METH_VARARGS,
     "crowded_run(progress, d0, dt, steps, box_l, crowders, n_crowders, sigma, eps, seed, first, "
     "count, budget_bytes, times, n_times, values, flags, series, block_level, block_index, "
     "block_sums): walkers of a crowded ensemble; returns (total, flagged, blocks)."},
    {"escape_run", escape_run_fn, METH_VARARGS,
     "escape_run(progress, barrier, r_b, d0, dt, accel, reorient_steps, max_steps, seed, first, "
     "count, values, flags): replicas of an escape ensemble; returns (total, flagged, 0)."},
    {"tree_sum", tree_sum_fn, METH_VARARGS,
     "tree_sum(progress, values, n, first): the fixed-tree sum of replicas first .. first+n-1."},
    {"series_merge", series_merge_fn, METH_VARARGS,
     "series_merge(progress, width, a_begin, a_n, a_level, a_index, a_sums, b_begin, b_n, b_level, "
     "b_index, b_sums, level, index, sums, totals): the partial series of two adjacent ranges "
     "merged; returns its block count."},
    {"series_totals", series_totals_fn, METH_VARARGS,
     "series_totals(progress, width, begin, n, level, index, sums, totals): the totals of a "
     "partial series into totals."},
    {"cubic_lattice", cubic_lattice_fn, METH_VARARGS,
     "cubic_lattice(progress, box_l, n, out): the n^3 crowder centres into out; returns n^3."},
    {"default_budget", default_budget_fn, METH_VARARGS,
     "default_budget(progress): the host budget in force, in bytes."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
