// The GPU entry points: whether the device path is usable, and the crowded
// effective diffusion run on the device.
#include <string>
#include <utility>

#include "defs.hpp"
#include "host.hpp"
#include "tovrik/gpu.hpp"
#include "tovrik/observables.hpp"

namespace tovrik::host {
namespace {

PyObject* gpu_available_fn(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { return bind::to_python(gpu::gpu_cache::available()); });
}

// Eleven parameters, of which the first 8 are required; as the docstring shows, seed, precision
// and vram_fraction fall back to 0, "f32" and 0.5 when left out.
const Signature<Float, Float, Count, Count, Float, Triples, Float, Float, U64, Text, Float>
    CROWDED_DIFFUSION_DEFF_GPU{"crowded_diffusion_deff_gpu",
                               nullptr,
                               {"d0", "dt", "steps", "replicas", "box_l", "crowders", "sigma",
                                "eps", "seed", "precision", "vram_fraction"},
                               8,
                               {0.0, 0.0, 0, 0, 0.0, {}, 0.0, 0.0, 0, "f32", 0.5}};

// Raises a RuntimeError, not InternalFailure, with the engine error's display text behind a "gpu
// run: " prefix. It returns nullptr so that callers can return its result directly.
PyObject* run_error(const TovrikError& e) {
  PyErr_SetString(PyExc_RuntimeError, ("gpu run: " + e.display()).c_str());
  return nullptr;
}

PyObject* crowded_diffusion_deff_gpu(double d0, double dt, std::size_t steps, std::size_t replicas,
                                     double box_l, std::vector<std::array<double, 3>> crowders,
                                     double sigma, double eps, std::uint64_t seed,
                                     const std::string& precision, double vram_fraction) {
  // Precision is matched exactly, so "F32" or "float32" fails here with a RuntimeError before the
  // kernel limits or the device are looked at.
  gpu::Precision p;
  if (precision == "f32") {
    p = gpu::Precision::F32;
  } else if (precision == "f64") {
    p = gpu::Precision::F64;
  } else {
    const std::string message = "precision must be \"f32\" or \"f64\", got " + quoted(precision);
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return nullptr;
  }
  // What the 32-bit kernel interface cannot carry fails before the device is
  // touched.
  if (auto e = gpu::check_kernel_limits(steps, crowders.size(), replicas)) return run_error(*e);

  // The crowders move into the scenario here, so their count has to be read first, as the limit
  // check above does.
  const Scenario scenario{std::move(crowders), d0, dt, steps, box_l, sigma, eps};
  // The device budget is taken inside the cached-backend call, from vram_fraction of free device
  // memory. A budget error ends the lambda and is reported through run_error like a failed run.
  auto total = gpu::gpu_cache::with([&](gpu::GpuBackend& backend) -> Result<EnsembleTally> {
    auto budget = gpu::device_budget(vram_fraction);
    if (!budget.ok()) return budget.error();
    return backend.msd_tally(scenario, replicas, seed, budget.value(), p);
  });
  // The error here comes either from the cache itself or from the budget or msd_tally inside the
  // lambda; each gets the same "gpu run: " RuntimeError.
  if (!total.ok()) return run_error(total.error());

  // Only the tally's sum feeds device_deff, with replicas and steps passed as doubles together
  // with dt.
  return bind::to_python(
      device_deff(total.value().sum, static_cast<double>(replicas), static_cast<double>(steps), dt));
}

PyObject* crowded_diffusion_deff_gpu_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return call(CROWDED_DIFFUSION_DEFF_GPU, args, kwargs, &crowded_diffusion_deff_gpu);
}

}  // namespace

PyMethodDef def_gpu_available = {
    "gpu_available", reinterpret_cast<PyCFunction>(gpu_available_fn), METH_NOARGS,
    "gpu_available()\n--\n\n"
    "Whether GPU acceleration is usable from this wheel: it was built with the\n"
    "`gpu` feature AND a CUDA device initialises now. Always present, so callers\n"
    "can branch on it without catching an exception."};

PyMethodDef def_crowded_diffusion_deff_gpu = {
    "crowded_diffusion_deff_gpu", TOVRIK_VARARGS(crowded_diffusion_deff_gpu_fn),
    METH_VARARGS | METH_KEYWORDS,
    "crowded_diffusion_deff_gpu(d0, dt, steps, replicas, box_l, crowders, sigma, eps, seed=0, "
    "precision=\"f32\", vram_fraction=0.5)\n--\n\n"
    "GPU-accelerated crowded effective diffusion: the same observable as\n"
    "[`crowded_diffusion_deff`], run on the device. `precision` is `\"f32\"`\n"
    "(throughput, default) or `\"f64\"` (the correctness reference). The batch is\n"
    "sized to `vram_fraction` of free device memory. Raises `RuntimeError` if the\n"
    "wheel lacks GPU support or no CUDA device is present."};

}  // namespace tovrik::host
