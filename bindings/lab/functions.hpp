// The function tables of the companion module, one per engine.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrik::lab {

extern PyMethodDef ENSEMBLE_FUNCTIONS[];  // ensembles.cpp
extern PyMethodDef FOREST_FUNCTIONS[];    // forest.cpp
extern PyMethodDef GEOMETRY_FUNCTIONS[];  // geometry.cpp
extern PyMethodDef POOL_FUNCTIONS[];      // pool.cpp

}  // namespace tovrik::lab
