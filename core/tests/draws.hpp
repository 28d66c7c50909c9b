// The tests' own generator of random scenarios: uniform doubles and indices
// from a seeded std::mt19937_64, independent of the engine's streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

struct Generator {
  std::mt19937_64 gen;
  explicit Generator(std::uint64_t seed) : gen(seed) {}
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(gen() >> 11) * 0x1p-53);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(gen() % n); }
};
