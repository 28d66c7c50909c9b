// Static definitions of the exported callables, one source file per engine.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrik::host {

extern PyMethodDef def_free_diffusion_deff;         // bind_diffusion.cpp
extern PyMethodDef def_crowded_diffusion_deff;      // bind_crowding.cpp
extern PyMethodDef def_cubic_lattice;               // bind_crowding.cpp
extern PyMethodDef def_volume_fraction;             // bind_crowding.cpp
extern PyMethodDef def_mean_residence_time;         // bind_kinetics.cpp
extern PyMethodDef def_binding_free_energy;         // bind_kinetics.cpp
extern PyMethodDef def_tauramd_egress_time;         // bind_kinetics.cpp
extern PyMethodDef def_escape_path;                 // bind_kinetics.cpp
extern PyMethodDef def_r2_score;                    // bind_ml.cpp
extern PyMethodDef def_gpu_available;               // bind_gpu.cpp
extern PyMethodDef def_crowded_diffusion_deff_gpu;  // bind_gpu.cpp

// The process-wide `Forest` class (bind_ml.cpp), created on first use: a
// borrowed reference, or nullptr with an error set.
PyObject* forest_type();

}  // namespace tovrik::host
