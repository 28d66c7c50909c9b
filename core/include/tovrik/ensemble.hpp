// What an ensemble run of replicas produces: their values, flags and series
// where the caller wants them, and their sums along the fixed tree (sum.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovrik/sum.hpp"

namespace tovrik {

// Where an ensemble run writes its per-replica results: arrays whose entry 0
// belongs to replica `origin`, each of them optional.
struct ReplicaOutputs {
  std::uint64_t origin = 0;
  double* values = nullptr;       // each replica's value
  std::uint8_t* flags = nullptr;  // each replica's flag (its meaning is the estimator's)
  double* series = nullptr;       // each replica's recorded series: one value per recorded time
};

// What an ensemble run adds up over a range of replicas: their values, and
// for each recorded time k the series value s_k and its square s_k * s_k
// (width 2 * times: all s_k, then all squares), each along the fixed tree;
// and the number of flagged replicas.
struct EnsembleSums {
  EnsembleSums(std::size_t n_times, std::uint64_t first)
      : values(first), series(2 * n_times, first) {}
  std::uint64_t begin() const { return values.begin(); }
  std::uint64_t end() const { return values.end(); }
  void append(const EnsembleSums& right) {
    values.append(right.values);
    if (series.width() > 0) series.append(right.series);  // nothing recorded otherwise
    flagged += right.flagged;
  }

  PartialSum values;
  PartialSeries series;
  std::uint64_t flagged = 0;
};

}  // namespace tovrik
