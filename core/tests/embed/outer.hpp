/*
 * Includes inner.hpp, then defines a global int named outer, set to 2.
 */
#pragma once
#include "embed/inner.hpp"
int outer = 2;  // ü
