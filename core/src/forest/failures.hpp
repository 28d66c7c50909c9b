// Internal failures of fitting and evaluating trees, with the messages that
// name the row and the feature at fault.
#pragma once

#include <cstddef>
#include <string>

#include "tovrik/error.hpp"

namespace tovrik::ml {

// Thrown when a row has no target; the message sets the row beside the number of values y holds.
[[noreturn]] inline void fail_no_target(std::size_t row, std::size_t y_len) {
  throw InternalFailure("row " + std::to_string(row) + " has no target: y holds " + std::to_string(y_len) +
                        " values");
}

// Thrown when a row is shorter than a feature examined at a node: len is that row's feature count,
// feature the index examined.
[[noreturn]] inline void fail_short_row(std::size_t row, std::size_t len, std::size_t feature) {
  throw InternalFailure("row " + std::to_string(row) + " has " + std::to_string(len) + " features, but feature " +
                        std::to_string(feature) + " is examined at a node that holds it");
}

// Thrown for a NaN met while a node's split is searched, naming the feature and the row.
[[noreturn]] inline void fail_nan(std::size_t row, std::size_t feature) {
  throw InternalFailure("feature " + std::to_string(feature) + " of row " + std::to_string(row) +
                        " is NaN at a node that is searched for a split");
}

// Kept out of line and marked cold so its string building stays off a caller's fast path; it names
// the row's length and the feature, but no row index.
[[noreturn]] __attribute__((noinline, cold)) inline void fail_predict_short(std::size_t len, std::size_t feature) {
  throw InternalFailure("the row has " + std::to_string(len) + " features, but a tree splits on feature " +
                        std::to_string(feature));
}

}  // namespace tovrik::ml
