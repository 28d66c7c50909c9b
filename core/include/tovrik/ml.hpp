// Descriptor regression: CART regression trees grown on bootstrap samples,
// averaged into a random forest, the coefficient of determination, and the
// forest's saved form.
#pragma once

#include "tovrik/ml_forest.hpp"
#include "tovrik/ml_format.hpp"
#include "tovrik/ml_table.hpp"
#include "tovrik/ml_tree.hpp"
