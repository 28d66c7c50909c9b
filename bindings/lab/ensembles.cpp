// Ensembles as data: per-replica values of the stochastic estimators for any
// range of replicas, recorded series, the fixed-tree sums that make shards
// combine exactly, and the formulas that turn sums into observables.
//
// A run takes its plan (one dict, plan.hpp) and returns a dict:
// "total" (the fixed-tree sum of its values), "values" and "flags" (one per
// replica), and for the walks "series" (replicas x times, or None) and
// "blocks", the partial sums of the recorded series as
// (begin, level, index, sums) with one row of 2 * times sums per block, or
// None when nothing was recorded.
#include <cstring>
#include <optional>
#include <stdexcept>
#include <span>
#include <vector>

#include "functions.hpp"
#include "lab.hpp"
#include "tovrik/backend.hpp"
#include "tovrik/crowding.hpp"
#include "tovrik/diffusion.hpp"
#include "tovrik/kinetics.hpp"
#include "tovrik/observables.hpp"
#include "tovrik/rng.hpp"
#include "tovrik/sum.hpp"

namespace tovrik::lab {

// ---- run plans -----------------------------------------------------------

struct FreePlan {
  // The walk's diffusion coefficient, time step and step count go unchanged to free_ensemble, and
  // steps also bounds every recorded time. The replica range first .. first+count-1 must pass
  // check_range, so count is at least 1 and first+count does not wrap.
  double d0 = 0.0, dt = 0.0;
  std::uint64_t steps = 0, seed = 0, first = 0, count = 0;
  // When given, times is a 1-d array of strictly increasing step counts in 1 .. steps. Absent or
  // empty, nothing is recorded, and the result's "blocks" and "series" are None.
  std::optional<Array<const std::uint64_t>> times;
  // Setting this without a non-empty times raises ValueError; when set, the series must fit the
  // host budget.
  bool keep_series = false;
  // A given value becomes the budget's cap in bytes, narrowed to size_t.
  std::optional<std::uint64_t> max_bytes;  // None: TOVRIK_MAX_BYTES, or the default
};

struct CrowdedPlan {
  double d0 = 0.0, dt = 0.0;
  std::uint64_t steps = 0;
  double box_l = 0.0;
  // scenario_of copies n * sizeof(Crowder) bytes from these rows, so each 3-wide row is read as
  // one Crowder.
  Array<const double> crowders;  // N x 3
  // sigma and eps go straight into the Scenario; with radii given, the per-crowder contact
  // distances are filled in beside them.
  double sigma = 0.0, eps = 0.0;
  std::uint64_t seed = 0, first = 0, count = 0;
  std::optional<Array<const std::uint64_t>> times;
  bool keep_series = false;
  std::optional<std::uint64_t> max_bytes;
  // One radius per crowder, in place of sigma, and the tracer's radius:
  // crowder i's contact distance is tracer_radius + radii[i].
  std::optional<Array<const double>> radii;
  // This is used only when radii is given: it is added to each radius.
  double tracer_radius = 0.0;
  // scenario_of accepts only these two strings; any other raises ValueError quoting it.
  std::string start = "origin";  // or "random"
};

struct EscapePlan {
  // walk_of passes these in this order, after the two step counts and before the profile pointer,
  // into WalkParams.
  double barrier = 0.0, r_b = 0.0, d0 = 0.0, dt = 0.0, accel = 0.0;
  // escape_path_run needs count == 1; it records the replica whose index is first.
  std::uint64_t reorient_steps = 0, max_steps = 0, seed = 0, first = 0, count = 0;
  // A tabulated pocket instead of the smoothstep barrier: its knots (K + 1,
  // the last r_b) and the slope coefficients of its pieces (K x 3: a2, a1, a0).
  std::optional<Array<const double>> profile_knots, profile_slopes;
};

using Times = Optional<ArrayOf<const std::uint64_t>>;

}  // namespace tovrik::lab

namespace tovrik::bind {

using lab::CrowdedPlan;
using lab::EscapePlan;
using lab::FreePlan;

// Binds each key of the plan dict to the member it fills and the type its value is read as.
template <>
struct PlanFields<FreePlan> {
  static constexpr auto list = std::make_tuple(
      field<Float>("d0", &FreePlan::d0), field<Float>("dt", &FreePlan::dt),
      field<U64>("steps", &FreePlan::steps), field<U64>("seed", &FreePlan::seed),
      field<U64>("first", &FreePlan::first), field<U64>("count", &FreePlan::count),
      field<lab::Times>("times", &FreePlan::times), field<Bool>("keep_series", &FreePlan::keep_series),
      field<Optional<U64>>("max_bytes", &FreePlan::max_bytes));
};

template <>
struct PlanFields<CrowdedPlan> {
  // radii is the only optional array; tracer_radius and start are plain fields with their
  // defaults.
  static constexpr auto list = std::make_tuple(
      field<Float>("d0", &CrowdedPlan::d0), field<Float>("dt", &CrowdedPlan::dt),
      field<U64>("steps", &CrowdedPlan::steps), field<Float>("box_l", &CrowdedPlan::box_l),
      field<ArrayOf<const double>>("crowders", &CrowdedPlan::crowders),
      field<Float>("sigma", &CrowdedPlan::sigma), field<Float>("eps", &CrowdedPlan::eps),
      field<U64>("seed", &CrowdedPlan::seed), field<U64>("first", &CrowdedPlan::first),
      field<U64>("count", &CrowdedPlan::count), field<lab::Times>("times", &CrowdedPlan::times),
      field<Bool>("keep_series", &CrowdedPlan::keep_series),
      field<Optional<U64>>("max_bytes", &CrowdedPlan::max_bytes),
      field<Optional<ArrayOf<const double>>>("radii", &CrowdedPlan::radii),
      field<Float>("tracer_radius", &CrowdedPlan::tracer_radius), field<Text>("start", &CrowdedPlan::start));
};

template <>
struct PlanFields<EscapePlan> {
  // The two profile arrays are optional separately here, but profile_of rejects a plan that gives
  // only one of them.
  static constexpr auto list = std::make_tuple(
      field<Float>("barrier", &EscapePlan::barrier), field<Float>("r_b", &EscapePlan::r_b),
      field<Float>("d0", &EscapePlan::d0), field<Float>("dt", &EscapePlan::dt),
      field<Float>("accel", &EscapePlan::accel), field<U64>("reorient_steps", &EscapePlan::reorient_steps),
      field<U64>("max_steps", &EscapePlan::max_steps), field<U64>("seed", &EscapePlan::seed),
      field<U64>("first", &EscapePlan::first), field<U64>("count", &EscapePlan::count),
      field<Optional<ArrayOf<const double>>>("profile_knots", &EscapePlan::profile_knots),
      field<Optional<ArrayOf<const double>>>("profile_slopes", &EscapePlan::profile_slopes));
};

}  // namespace tovrik::bind

namespace tovrik::lab {
namespace {

// ---- what every run checks and makes --------------------------------------------

// The replica range first .. first+count-1 must be indexable.
void check_range(std::uint64_t first, std::uint64_t count) {
  // The second test catches unsigned wrap. For example, first = 2^64-1 and count = 1 give
  // first+count = 0, which is less than first, so the last usable replica index is 2^64-2.
  if (count == 0 || first + count < first) raise(PyExc_ValueError, "a run covers at least one replica, below 2^64");
}

// Renders a 128-bit count in base 10, since std::to_string has no overload for it. The do-while
// emits "0" for zero, and 120 builds "0", then "20", then "120".
std::string decimal(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// The outputs of a walk run, made before it starts, and where its series go.
struct WalkOutputs {
  // Views the plan's array memory without copying, so it is valid only while the call holds the
  // plan.
  std::span<const std::uint64_t> times;
  // Resolved once in walk_outputs and then shared by the budget check and the run.
  MemoryBudget budget;
  Array<double> values;
  Array<std::uint8_t> flags;
  // This is set only with keep_series; it has count rows and one column per recorded time.
  std::optional<Array<double>> series;

  // Bundles the output pointers with the index of the first replica. Without kept series the
  // series pointer is null, so the run writes no per-replica series.
  ReplicaOutputs replicas(std::uint64_t first) const {
    return {first, values.data(), flags.data(), series ? series->data() : nullptr};
  }
};

// Checks the recording of a walk run of `steps` steps (times strictly
// increasing within 1 .. steps; kept series only with times, and within the
// host budget), resolves the budget and makes the outputs.  `estimator` names
// the companion's function in the message of a budget the series do not fit.
WalkOutputs walk_outputs(const char* estimator, std::uint64_t first, std::uint64_t count,
                         std::uint64_t steps, const std::optional<Array<const std::uint64_t>>& times,
                         bool keep_series, const std::optional<std::uint64_t>& max_bytes) {
  // The range is checked first, so a bad first or count is reported before any array is inspected.
  check_range(first, count);
  // This stays empty when times is None, which makes the run record nothing.
  std::span<const std::uint64_t> t;
  if (times) {
    if (times->ndim() != 1) raise(PyExc_ValueError, "times is a 1-d array");
    t = {times->data(), times->size()};
    // With steps = 10, [1, 5, 10] passes; [0, 5] fails the lower bound, [5, 5] fails strictness
    // and [3, 11] exceeds steps.
    for (std::size_t k = 0; k < t.size(); ++k)
      if (t[k] < 1 || t[k] > steps || (k > 0 && t[k] <= t[k - 1]))
        raise(PyExc_ValueError, "times are strictly increasing step counts between 1 and steps");
  }
  if (keep_series && t.empty()) raise(PyExc_ValueError, "keep_series needs times");
  // An explicit max_bytes wins. Otherwise the cap comes from the environment or
  // DEFAULT_HOST_BUDGET.
  const MemoryBudget budget = max_bytes ? MemoryBudget{"host ensemble", static_cast<std::size_t>(*max_bytes)}
                                        : MemoryBudget::from_env_or(DEFAULT_HOST_BUDGET, "host ensemble");
  if (keep_series) {
    // This is computed in 128 bits so it cannot wrap. For example, 2^40 walkers times 2^30 times
    // times 8 bytes is 2^73, which is still compared correctly.
    const unsigned __int128 need = static_cast<unsigned __int128>(count) * t.size() * sizeof(double);
    // This raises MemoryError before any series array is allocated, and the message gives the
    // exact byte count from decimal.
    if (need > budget.cap_bytes)
      raise(PyExc_MemoryError,
            std::string(estimator) + ": keep_series needs " + decimal(need) + " bytes for " + std::to_string(count) +
                " walkers x " + std::to_string(t.size()) + " times, more than the " +
                std::to_string(budget.cap_bytes) +
                "-byte host budget (raise max_bytes or TOVRIK_MAX_BYTES, record fewer times, or leave "
                "keep_series off: the ensemble MSD is recorded either way)");
  }
  // values and flags always get one entry per replica, whether or not series are kept.
  WalkOutputs out{t, budget, Array<double>::empty(count), Array<std::uint8_t>::empty(count), {}};
  if (keep_series) out.series = Array<double>::empty(count, t.size());
  return out;
}

// The partial sums of recorded series as (begin, level, index, sums).
Ref blocks_of(const PartialSeries& p) {
  // Each block becomes one entry of level (narrowed to uint8), one of index and one row of width
  // sums. The result has the same tuple form that BlocksOf reads back.
  const unsigned n = p.size();
  Array<std::uint8_t> level = Array<std::uint8_t>::empty(n);
  Array<std::uint64_t> index = Array<std::uint64_t>::empty(n);
  Array<double> sums = Array<double>::empty(n, p.width());
  for (unsigned i = 0; i < n; ++i) {
    level.data()[i] = static_cast<std::uint8_t>(p.block(i).level);
    index.data()[i] = p.block(i).index;
    // block_sums(i) supplies width contiguous doubles, copied into row i of the 2-d sums array.
    std::memcpy(sums.data() + i * p.width(), p.block_sums(i), p.width() * sizeof(double));
  }
  // The first element is the series' begin, so the tuple can be rebuilt by SeriesBlocks::series.
  return tuple_of({to_python(std::uint64_t{p.begin()}), level.share(), index.share(), sums.share()});
}

Ref walk_result(const EnsembleSums& sums, const WalkOutputs& out) {
  PyObject* blocks = nullptr;
  // Each value handed to dict_of is an owned reference: release() gives up a Ref's, and None is
  // incremented to match.
  if (out.times.empty()) {
    Py_INCREF(Py_None);
    blocks = Py_None;
  } else {
    blocks = blocks_of(sums.series).release();
  }
  // None when series were not kept, with its reference taken the same way as for blocks.
  PyObject* series = out.series ? out.series->share() : (Py_INCREF(Py_None), Py_None);
  // This is the fixed-tree total that EnsembleSums accumulated over the run's replicas.
  return dict_of({{"total", to_python(sums.values.total())},
                  {"values", out.values.share()},
                  {"flags", out.flags.share()},
                  {"series", series},
                  {"blocks", blocks}});
}

// ---- the runs ---------------------------------------------------------------------

const Signature<PlanOf<FreePlan>, Callable> FREE_RUN{"free_run", nullptr, {"plan", "progress"}, 1};

// Checks and allocations in walk_outputs happen before without_lock, and the Python result is
// built after it. The work inside touches only the buffers made beforehand.
PyObject* free_run_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(FREE_RUN, args, kwargs, [](const FreePlan& s, PyObject* progress) {
    const WalkOutputs out = walk_outputs("free_diffusion", s.first, s.count, s.steps, s.times, s.keep_series,
                                         s.max_bytes);
    // One series column per recorded time, anchored at the first replica, so its blocks line up
    // with other shards of the same ensemble.
    EnsembleSums sums(out.times.size(), s.first);
    without_lock(progress, [&] {
      // Only the cap in bytes is passed here, while the crowded run hands its backend the whole
      // budget.
      free_ensemble(s.d0, s.dt, s.steps, s.seed, s.first, s.count, out.times, out.budget.cap_bytes,
                    out.replicas(s.first), sums);
      // The true is only a value for without_lock to return; it is not used.
      return true;
    });
    return walk_result(sums, out);
  });
}

// The scenario of a crowded plan, with its own copy of the crowders (and of
// their contact distances), read straight from the arrays' memory.
Scenario scenario_of(const CrowdedPlan& s) {
  // Shapes are checked before copying, since the memcpy below reads rows * sizeof(Crowder) bytes.
  if (s.crowders.ndim() != 2 || s.crowders.cols() != 3) raise(PyExc_ValueError, "crowders is an N x 3 array");
  const std::size_t n = s.crowders.rows();
  // Without radii, contact stays empty and sigma alone sets the contact distance.
  if (s.radii && (s.radii->ndim() != 1 || s.radii->size() != n))
    raise(PyExc_ValueError, "radii holds one radius per crowder");
  if (s.start != "origin" && s.start != "random")
    raise(PyExc_ValueError, "start is \"origin\" or \"random\", not " + quoted(s.start));
  // Every crowder is first made by value-initialising the vector, then overwritten by the copy.
  Scenario scenario{std::vector<Crowder>(n), s.d0, s.dt, s.steps, s.box_l, s.sigma, s.eps};
  // The guard skips memcpy for zero crowders, where an empty vector's data pointer may be null.
  if (n > 0) std::memcpy(scenario.crowders.data(), s.crowders.data(), n * sizeof(Crowder));
  if (s.radii) {
    scenario.contact.resize(n);
    // For example, tracer_radius 0.5 with radii [1.0, 2.0] gives contact distances [1.5, 2.5].
    for (std::size_t i = 0; i < n; ++i) scenario.contact[i] = s.tracer_radius + s.radii->data()[i];
  }
  scenario.start = s.start == "random" ? Start::Random : Start::Origin;
  return scenario;
}

const Signature<PlanOf<CrowdedPlan>, Callable> CROWDED_RUN{
    "crowded_run", nullptr, {"plan", "progress"}, 1};

PyObject* crowded_run_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(CROWDED_RUN, args, kwargs, [](const CrowdedPlan& s, PyObject* progress) {
    // The scenario is built before the outputs, so crowder, radii and start errors come before
    // range and times errors.
    const Scenario scenario = scenario_of(s);
    const WalkOutputs out = walk_outputs("crowded_diffusion", s.first, s.count, s.steps, s.times,
                                         s.keep_series, s.max_bytes);
    EnsembleSums sums(out.times.size(), s.first);
    // The backend reports a budget failure as a Result instead of raising, since it runs inside
    // without_lock.
    const Result<bool> r = without_lock(progress, [&] {
      return CpuBackend().run(scenario, s.seed, s.first, s.count, out.times, out.budget, out.replicas(s.first),
                              sums);
    });
    // This is raised after without_lock returns. The message joins host_budget_failure's text with
    // the error's own display.
    if (!r) raise(PyExc_MemoryError, host_budget_failure(r.error()) + "; " + r.error().display());
    return walk_result(sums, out);
  });
}

// The plan's tabulated pocket, when it has one, checked and built by the core.
std::optional<PocketProfile> profile_of(const EscapePlan& s) {
  // With neither array given, the walk uses the smoothstep barrier and WalkParams gets a null
  // profile.
  if (!s.profile_knots && !s.profile_slopes) return std::nullopt;
  if (!s.profile_knots || !s.profile_slopes) raise(PyExc_ValueError, "a profile has knots and slopes, or neither");
  const Array<const double>& knots = *s.profile_knots;
  const Array<const double>& slopes = *s.profile_slopes;
  // Slopes must be K x 3; the knot count's relation to K is left to pocket_profile.
  if (knots.ndim() != 1 || slopes.ndim() != 2 || slopes.cols() != 3)
    raise(PyExc_ValueError, "a profile's knots are a 1-d array and its slopes a K x 3 array");
  // Empty knots are rejected before the last element is read. The !(==) form also rejects a NaN
  // last knot.
  if (knots.size() == 0 || !(knots.data()[knots.size() - 1] == s.r_b))
    raise(PyExc_ValueError, "a profile's last knot is r_b");
  // pocket_profile's own validation errors surface as ValueError with the same text.
  try {
    // The slopes are passed flattened: all K * 3 coefficients, row by row.
    return pocket_profile({knots.data(), knots.size()}, {slopes.data(), slopes.size()});
  } catch (const std::invalid_argument& e) {
    raise(PyExc_ValueError, e.what());
  }
}

WalkParams walk_of(const EscapePlan& s, const std::optional<PocketProfile>& profile) {
  // Points into the caller's optional, so each caller keeps the profile alive as a local for the
  // whole walk.
  return {s.barrier, s.r_b, s.d0, s.dt, s.accel, s.reorient_steps, s.max_steps, profile ? &*profile : nullptr};
}

const Signature<PlanOf<CrowdedPlan>> WALK_STARTS{"walk_starts", nullptr, {"plan"}, 1};

// Where walkers first .. first+count-1 of a crowded plan start (count x 3).
PyObject* walk_starts_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(WALK_STARTS, args, kwargs, [](const CrowdedPlan& s) {
    // This runs its own range check, since no walk_outputs is called here.
    check_range(s.first, s.count);
    const Scenario scenario = scenario_of(s);
    // One row of three coordinates per walker, filled by walk_starts.
    Array<double> starts = Array<double>::empty(s.count, 3);
    // No progress callback is given for this short computation.
    without_lock(nullptr, [&] {
      walk_starts(scenario, s.seed, s.first, s.count, starts.data());
      return true;
    });
    return Ref(starts.share());
  });
}

const Signature<PlanOf<EscapePlan>, Callable> ESCAPE_RUN{
    "escape_run", nullptr, {"plan", "progress"}, 1};

PyObject* escape_run_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(ESCAPE_RUN, args, kwargs, [](const EscapePlan& s, PyObject* progress) {
    // The range is checked before the profile is built and the outputs allocated.
    check_range(s.first, s.count);
    const std::optional<PocketProfile> profile = profile_of(s);
    Array<double> values = Array<double>::empty(s.count);
    Array<std::uint8_t> flags = Array<std::uint8_t>::empty(s.count);
    // Zero recorded times, so only the values' fixed-tree sum is kept, anchored at first.
    EnsembleSums sums(0, s.first);
    without_lock(progress, [&] {
      // A null series pointer means no per-replica series is written for escape runs.
      escape_ensemble(walk_of(s, profile), s.seed, s.first, s.count,
                      ReplicaOutputs{s.first, values.data(), flags.data(), nullptr}, sums);
      return true;
    });
    // Unlike the walk runs, the result has no "series" or "blocks" keys.
    return dict_of({{"total", to_python(sums.values.total())}, {"values", values.share()}, {"flags", flags.share()}});
  });
}

const Signature<PlanOf<EscapePlan>, U64> ESCAPE_PATH_RUN{"escape_path_run", nullptr, {"plan", "stride"}, 2};

// The path of replica `first` (count 1): the walk the estimators run for it,
// recorded every `stride` moves.
PyObject* escape_path_run_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(ESCAPE_PATH_RUN, args, kwargs, [](const EscapePlan& s, std::uint64_t stride) {
    // Only count is checked; first selects the replica whose walk is recorded.
    if (s.count != 1) raise(PyExc_ValueError, "a path run records one replica");
    const std::optional<PocketProfile> profile = profile_of(s);
    const EscapeRecord record = without_lock(nullptr, [&] {
      // The stream is seeded from the plan seed and the replica index, so the same replica in
      // escape_run uses this walk.
      return record_escape_path(walk_of(s, profile), stride, stream_seed(s.seed, s.first), path_entry_limit());
    });
    Array<double> positions = Array<double>::empty(record.path.size(), 3);
    // Each recorded Position is copied as one row of three doubles.
    std::memcpy(positions.data(), record.path.data(), record.path.size() * sizeof(Position));
    return dict_of({{"positions", positions.share()},
                    {"escaped", to_python(record.escaped)},
                    {"time", to_python(record.time)}});
  });
}

// ---- sums of shards ---------------------------------------------------------------

const Signature<ArrayOf<const double>, U64> TREE_SUM{"tree_sum", nullptr, {"values", "first"}, 2};

PyObject* tree_sum_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(TREE_SUM, args, kwargs, [](const Array<const double>& values, std::uint64_t first) {
    // first places the values at their replicas' positions in the fixed tree, so shards summed
    // separately combine exactly.
    return without_lock(nullptr, [&] { return tovrik::tree_sum(values.data(), values.size(), first); });
  });
}

const Signature<ArrayOf<const double>, U64> MOMENTS{"moments", nullptr, {"values", "first"}, 2};

// The sums of the values of replicas first .. first+len(values)-1 and of
// their squares, per maximal aligned block: (begin, level, index, sums) with
// a row (sum, sum of squares) per block.
PyObject* moments_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(MOMENTS, args, kwargs, [](const Array<const double>& values, std::uint64_t first) {
    // Only 1-d values are accepted, and an empty array fails check_range because its count is 0.
    if (values.ndim() != 1) raise(PyExc_ValueError, "values is a 1-d array");
    check_range(first, values.size());
    // Returns the per-block sums and sums of squares, width 2, in blocks_of's tuple form.
    const PartialSeries m = without_lock(nullptr, [&] { return tovrik::moments(values.data(), values.size(), first); });
    return blocks_of(m);
  });
}

const Signature<U64, U64> RANGE_BLOCKS{"range_blocks", nullptr, {"first", "count"}, 2};

// The maximal aligned blocks of replicas first .. first+count-1 as (level, index).
PyObject* range_blocks_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(RANGE_BLOCKS, args, kwargs, [](std::uint64_t first, std::uint64_t count) {
    check_range(first, count);
    // Width 0 yields the block layout with no sums. The exclusive end first+count cannot wrap
    // after check_range.
    const PartialSeries p = PartialSeries::of_range(0, first, first + count);
    Array<std::uint8_t> level = Array<std::uint8_t>::empty(p.size());
    Array<std::uint64_t> index = Array<std::uint64_t>::empty(p.size());
    // Levels are narrowed to uint8 here just as in blocks_of, so both describe blocks the same
    // way.
    for (unsigned i = 0; i < p.size(); ++i) {
      level.data()[i] = static_cast<std::uint8_t>(p.block(i).level);
      index.data()[i] = p.block(i).index;
    }
    return tuple_of({level.share(), index.share()});
  });
}

// Partial sums of recorded series: (begin, level, index, sums), one row of
// sums per block.
struct SeriesBlocks {
  std::uint64_t begin = 0;
  Array<const std::uint8_t> level;
  Array<const std::uint64_t> index;
  Array<const double> sums;

  // Rebuilt; an engine failure unless they are the blocks of one range.
  PartialSeries series() const {
    // Each block is rebuilt from its index and level, paired with row i of sums.
    std::vector<SumBlock> blocks(level.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = SumBlock{index.data()[i], level.data()[i]};
    // The width is taken from the sums' column count, which BlocksOf has already tied to one row
    // per block.
    return PartialSeries::from_blocks(sums.cols(), begin, blocks, sums.data());
  }
};

struct BlocksOf {
  using type = SeriesBlocks;
  // On failure it returns false with a Python error set, either here or by the element converter
  // that failed.
  static bool convert(PyObject* o, SeriesBlocks& out) {
    if (!PyTuple_Check(o) || PyTuple_Size(o) != 4) {
      PyErr_SetString(PyExc_TypeError, "expected a tuple (begin, level, index, sums)");
      return false;
    }
    // Stops at the first element that fails to convert, leaving that converter's error in place.
    if (!U64::convert(PyTuple_GetItem(o, 0), out.begin) || !out.level.read(PyTuple_GetItem(o, 1)) ||
        !out.index.read(PyTuple_GetItem(o, 2)) || !out.sums.read(PyTuple_GetItem(o, 3)))
      return false;
    // Checks one level, one index and one sums row per block; the column count stays free and is
    // the series width.
    if (out.level.size() != out.index.size() || out.sums.ndim() != 2 || out.sums.rows() != out.level.size()) {
      PyErr_SetString(PyExc_ValueError, "one level, one index and one row of sums per block");
      return false;
    }
    return true;
  }
};

const Signature<BlocksOf> SERIES_TOTALS{"series_totals", nullptr, {"blocks"}, 1};

// The totals of a partial series.
PyObject* series_totals_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  // One total per column, that is per recorded time or per moment.
  return call(SERIES_TOTALS, args, kwargs, [](const SeriesBlocks& b) {
    Array<double> totals = Array<double>::empty(b.sums.cols());
    without_lock(nullptr, [&] {
      b.series().totals(totals.data());
      return true;
    });
    return Ref(totals.share());
  });
}

const Signature<BlocksOf, BlocksOf> SERIES_MERGE{"series_merge", nullptr, {"left", "right"}, 2};

// The partial series of two adjacent ranges merged.
PyObject* series_merge_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(SERIES_MERGE, args, kwargs, [](const SeriesBlocks& a, const SeriesBlocks& b) {
    // Only the widths are compared here; the rebuilt series must then be appendable in
    // left-to-right order.
    if (a.sums.cols() != b.sums.cols()) raise(PyExc_ValueError, "the series record different times");
    const PartialSeries merged = without_lock(nullptr, [&] {
      PartialSeries left = a.series();
      left.append(b.series());
      return left;
    });
    // The result has the same tuple form as the inputs, so merges chain and can be fed to
    // series_totals.
    return blocks_of(merged);
  });
}

// ---- crowders and formulas --------------------------------------------------------

const Signature<Float, U64> CUBIC_LATTICE{"cubic_lattice", nullptr, {"box_l", "n"}, 2, {0.0, 0}};

PyObject* cubic_lattice_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(CUBIC_LATTICE, args, kwargs, [](double box_l, std::uint64_t n) {
    // Rows are copied as Crowders into an array with 3 columns, so the output matches the crowders
    // a crowded plan expects.
    const std::vector<Crowder> points = without_lock(nullptr, [&] { return tovrik::cubic_lattice(box_l, n); });
    Array<double> out = Array<double>::empty(points.size(), 3);
    // The guard skips memcpy when the lattice is empty.
    if (!points.empty()) std::memcpy(out.data(), points.data(), points.size() * sizeof(Crowder));
    return Ref(out.share());
  });
}

const Signature<U64, Float, Float> VOLUME_FRACTION{
    "volume_fraction", nullptr, {"n_crowders", "sigma", "box_l"}, 3, {0, 0.0, 0.0}};

PyObject* volume_fraction_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(VOLUME_FRACTION, args, kwargs, [](std::uint64_t n, double sigma, double box_l) {
    return tovrik::volume_fraction(n, sigma, box_l);
  });
}

// A float, or a 1-d array of them.
struct Values {
  // When scalar is true only value is meaningful; otherwise only array is.
  bool scalar = true;
  double value = 0.0;
  Array<const double> array;

  // A scalar counts as length 1, but each only uses array lengths to size its output.
  std::size_t size() const { return scalar ? 1 : array.size(); }
  double at(std::size_t i) const { return scalar ? value : array.data()[i]; }
};

struct ValuesOf {
  using type = Values;
  static bool convert(PyObject* o, Values& out) {
    // Python floats and ints, including bool as an int subclass, are scalars; anything else must
    // read as a 1-d array.
    out.scalar = PyFloat_Check(o) || PyLong_Check(o);
    if (out.scalar) return Float::convert(o, out.value);
    if (!out.array.read(o)) return false;
    if (out.array.ndim() == 1) return true;
    PyErr_SetString(PyExc_ValueError, "expected a float or a 1-d array");
    return false;
  }
};

// f(x[i], y[i], ...) for each i: a float when all are floats, else an array
// of the arrays' common length (a float standing for every entry).
template <class F, class... V>
Ref each(F&& f, const V&... v) {
  // With every argument scalar, the result is a plain float, not a length-1 array.
  if ((v.scalar && ...)) return Ref(checked(to_python(f(v.value...))));
  std::size_t n = 0;
  bool sized = false;
  // Every array must share one length, while scalars repeat. For example, a total array of 4 with
  // steps 100 gives 4 results, each using 100.
  for (const Values* x : {&v...}) {
    if (x->scalar) continue;
    if (sized && x->size() != n) raise(PyExc_ValueError, "arrays of different lengths");
    n = x->size();
    sized = true;
  }
  // At least one argument is an array here, since the all-scalar case returned, so n was set from
  // it.
  Array<double> out = Array<double>::empty(n);
  for (std::size_t i = 0; i < n; ++i) out.data()[i] = f(v.at(i)...);
  return Ref(out.share());
}

const Signature<Text, ValuesOf, U64, ValuesOf, Float> DEFF{
    "deff", nullptr, {"kind", "total", "replicas", "steps", "dt"}, 5};

// The effective diffusion coefficient of a free or crowded ensemble from its
// total (or the totals at recorded times) after `steps` steps.
PyObject* deff_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(DEFF, args, kwargs,
              [](const std::string& kind, const Values& total, std::uint64_t replicas, const Values& steps,
                 double dt) {
                // The replica count is converted to double once and shared by both formulas.
                const double R = static_cast<double>(replicas);
                if (kind == "free")
                  return each([&](double s, double t) { return free_deff(s, R, t, dt); }, total, steps);
                if (kind == "crowded")
                  return each([&](double s, double t) { return crowded_deff(s, R, t, dt); }, total, steps);
                raise(PyExc_ValueError, "kind is \"free\" or \"crowded\", not " + quoted(kind));
              });
}

const Signature<ValuesOf, U64> MEAN{"mean", nullptr, {"total", "n"}, 2};

PyObject* mean_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(MEAN, args, kwargs, [](const Values& total, std::uint64_t n) {
    // n is wrapped as a scalar Values, so an array of per-time totals gives an array of means.
    const Values count{true, static_cast<double>(n), {}};
    return each(&ensemble_mean, total, count);
  });
}

const Signature<ValuesOf, ValuesOf, U64> STDERR{"stderr", nullptr, {"total", "squares", "n"}, 3};

// The standard error of the mean of n values from their total and the total
// of their squares (or those totals at recorded times).
PyObject* stderr_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(STDERR, args, kwargs, [](const Values& total, const Values& squares, std::uint64_t n) {
    const double N = static_cast<double>(n);
    // total and squares may each be a float or an array. For example, per-time arrays of both give
    // one standard error per time.
    return each([&](double s, double q) { return standard_error(s, q, N); }, total, squares);
  });
}

const Signature<Float, Float, U64, Float, Float> DEFF_STDERR{
    "deff_stderr", nullptr, {"total", "squares", "replicas", "steps", "dt"}, 5};

PyObject* deff_stderr_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(DEFF_STDERR, args, kwargs,
              [](double total, double squares, std::uint64_t replicas, double steps, double dt) {
                // Unlike deff, this takes only floats, so it gives one standard error per call.
                return deff_standard_error(total, squares, static_cast<double>(replicas), steps, dt);
              });
}

const Signature<U64, U64> UNSTABLE{"unstable_walkers", nullptr, {"unstable", "walkers"}, 2, {0, 0}};

PyObject* unstable_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  // The core function is passed as the callable, since its two whole-number arguments match the
  // signature directly.
  return call(UNSTABLE, args, kwargs, &unstable_walkers);
}

const Signature<U64, U64> CENSORED{"censored_replicas", nullptr, {"censored", "replicas"}, 2, {0, 0}};

PyObject* censored_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(CENSORED, args, kwargs, &censored_replicas);
}

}  // namespace

// The text before "\n--\n\n" in each docstring is the signature line Python shows for the
// function. The table ends with the all-null entry Python requires.
PyMethodDef ENSEMBLE_FUNCTIONS[] = {
    {"free_run", TOVRIK_VARARGS(free_run_fn), METH_VARARGS | METH_KEYWORDS,
     "free_run(plan, progress=None)\n--\n\n"
     "Replicas first .. first+count-1 of a free ensemble."},
    {"crowded_run", TOVRIK_VARARGS(crowded_run_fn), METH_VARARGS | METH_KEYWORDS,
     "crowded_run(plan, progress=None)\n--\n\n"
     "Walkers first .. first+count-1 of a crowded ensemble."},
    {"walk_starts", TOVRIK_VARARGS(walk_starts_fn), METH_VARARGS | METH_KEYWORDS,
     "walk_starts(plan)\n--\n\n"
     "Where walkers first .. first+count-1 of a crowded plan start, one row each."},
    {"escape_run", TOVRIK_VARARGS(escape_run_fn), METH_VARARGS | METH_KEYWORDS,
     "escape_run(plan, progress=None)\n--\n\n"
     "Replicas first .. first+count-1 of an escape ensemble."},
    {"escape_path_run", TOVRIK_VARARGS(escape_path_run_fn), METH_VARARGS | METH_KEYWORDS,
     "escape_path_run(plan, stride)\n--\n\n"
     "The recorded walk of replica first (count 1) of an escape ensemble."},
    {"tree_sum", TOVRIK_VARARGS(tree_sum_fn), METH_VARARGS | METH_KEYWORDS,
     "tree_sum(values, first)\n--\n\n"
     "The fixed-tree sum of the values of replicas first .. first+len(values)-1."},
    {"moments", TOVRIK_VARARGS(moments_fn), METH_VARARGS | METH_KEYWORDS,
     "moments(values, first)\n--\n\n"
     "The block sums of the values of replicas first .. and of their squares."},
    {"range_blocks", TOVRIK_VARARGS(range_blocks_fn), METH_VARARGS | METH_KEYWORDS,
     "range_blocks(first, count)\n--\n\nThe maximal aligned blocks of a replica range, as (level, index)."},
    {"series_totals", TOVRIK_VARARGS(series_totals_fn), METH_VARARGS | METH_KEYWORDS,
     "series_totals(blocks)\n--\n\nThe totals of a partial series."},
    {"series_merge", TOVRIK_VARARGS(series_merge_fn), METH_VARARGS | METH_KEYWORDS,
     "series_merge(left, right)\n--\n\nThe partial series of two adjacent ranges, merged."},
    {"cubic_lattice", TOVRIK_VARARGS(cubic_lattice_fn), METH_VARARGS | METH_KEYWORDS,
     "cubic_lattice(box_l, n)\n--\n\nThe n^3 crowder centres of a cubic lattice."},
    {"volume_fraction", TOVRIK_VARARGS(volume_fraction_fn), METH_VARARGS | METH_KEYWORDS,
     "volume_fraction(n_crowders, sigma, box_l)\n--\n\nThe fraction of the box the crowders occupy."},
    {"deff", TOVRIK_VARARGS(deff_fn), METH_VARARGS | METH_KEYWORDS,
     "deff(kind, total, replicas, steps, dt)\n--\n\n"
     "The effective diffusion coefficient of a free or crowded ensemble."},
    {"mean", TOVRIK_VARARGS(mean_fn), METH_VARARGS | METH_KEYWORDS,
     "mean(total, n)\n--\n\nThe mean of n values from their total."},
    {"stderr", TOVRIK_VARARGS(stderr_fn), METH_VARARGS | METH_KEYWORDS,
     "stderr(total, squares, n)\n--\n\nThe standard error of the mean of n values from their sums."},
    {"deff_stderr", TOVRIK_VARARGS(deff_stderr_fn), METH_VARARGS | METH_KEYWORDS,
     "deff_stderr(total, squares, replicas, steps, dt)\n--\n\n"
     "The standard error of the effective diffusion coefficient."},
    {"unstable_walkers", TOVRIK_VARARGS(unstable_fn), METH_VARARGS | METH_KEYWORDS,
     "unstable_walkers(unstable, walkers)\n--\n\nWhat unstable walkers mean for a result."},
    {"censored_replicas", TOVRIK_VARARGS(censored_fn), METH_VARARGS | METH_KEYWORDS,
     "censored_replicas(censored, replicas)\n--\n\nWhat censored replicas mean for a result."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
